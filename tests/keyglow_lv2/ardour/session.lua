-- The LV2 plug-in in Ardour, run by ardour7-lua on the Dummy backend (scripts/ci_ardour.sh).
-- Usage: ardour7-lua session.lua make|reload FOLDER [lit-after-reload]
--   make    a new session in FOLDER: the plug-in is listed; a MIDI track with the test player,
--           keyglow (its controls set, its state from a preset) and the test recorder; the
--           player's notes give the LED messages expected at their samples; saved
--   reload  the saved session: the controls and the state are as saved, and the notes give the
--           same messages; before them, whether the lit keys come again after a second of quiet
--           (checked only when lit-after-reload is given)
-- Prints a line a check and ends with "N passed, N failed".
local mode, folder, lit_after_reload = arg[1], arg[2], arg[3] == "lit-after-reload"
local name = "keyglow"
local uri = "urn:keyglow:lv2:keyglow"
local passed, failed = 0, 0

local function check (ok, what, detail)
	if ok then
		passed = passed + 1
		print ("ok: " .. what)
	else
		failed = failed + 1
		print ("FAILED: " .. what .. (detail and (": " .. detail) or ""))
	end
	return ok
end

local function finish ()
	print (string.format ("%d passed, %d failed", passed, failed))
	close_session ()
	quit ()
end

-- The controls set, by the names the host shows.
local controls = { ["LED protocol"] = 1, ["Keys"] = 61, ["Layout"] = 1, ["First note"] = 36 }
-- With 61 keys from note 36, keys by index from 0. The preset's state lights key 0 red (3);
-- channel 1 lights green (1), channel 2 red (3).
local expected = {
	{ [0] = 3, [24] = 1 },
	{ [0] = 3, [24] = 1, [28] = 3 },
	{ [0] = 3, [28] = 3 },
	{ [0] = 3 },
}

-- The key colours of one of our SysEx matrices, or nil: after the header, the key count in two
-- 7-bit bytes, then groups of up to seven keys, each group's high bits in a byte before it.
local header = { 0xF0, 0x7D, 0x4B, 0x47, 0x01 }
local function matrix_of (bytes)
	if #bytes < #header + 3 or bytes[#bytes] ~= 0xF7 then return nil end
	for i, b in ipairs (header) do
		if bytes[i] ~= b then return nil end
	end
	local n = bytes[#header + 1] * 128 + bytes[#header + 2]
	local keys, at = {}, #header + 3
	for g = 0, n - 1, 7 do
		local high = bytes[at]
		at = at + 1
		for i = 0, math.min (7, n - g) - 1 do
			local colour = bytes[at] + ((high >> i) & 1) * 128
			at = at + 1
			if colour ~= 0 then keys[g + i] = colour end
		end
	end
	return keys
end

local function same_keys (a, b)
	for k, v in pairs (a) do if b[k] ~= v then return false end end
	for k, v in pairs (b) do if a[k] ~= v then return false end end
	return true
end

local function keys_text (keys)
	local out = {}
	for k, v in pairs (keys) do out[#out + 1] = k .. "=" .. v end
	table.sort (out)
	return "{" .. table.concat (out, " ") .. "}"
end

local function shmem_of (proc)
	return proc:to_insert ():plugin (0):to_luaproc ():shmem ()
end

-- The records the test's processors keep (their scripts say what is in one).
local recorder_record, recorder_bytes, player_record = 99, 96, 4

-- The recorder's messages: { sample, rolling, bytes }.
local function recorded (recorder)
	local mem = shmem_of (recorder)
	local kept = mem:atomic_get_int (0)
	local log = mem:to_int (1):array ()
	local out = {}
	for i = 0, kept - 1 do
		local at = i * recorder_record
		local bytes = {}
		for b = 1, math.min (log[at + 3], recorder_bytes) do bytes[b] = log[at + 3 + b] end
		out[#out + 1] = { sample = log[at + 1], rolling = log[at + 2] == 1, bytes = bytes }
	end
	return out
end

-- The player's notes as sent: { sample, bytes }.
local function played (player)
	local mem = shmem_of (player)
	local sent = mem:atomic_get_int (0)
	local log = mem:to_int (1):array ()
	local out = {}
	for i = 0, sent - 1 do
		local at = i * player_record
		out[#out + 1] = { sample = log[at + 1], bytes = { log[at + 2], log[at + 3], log[at + 4] } }
	end
	return out
end

local function parameter (proc, label)
	local plugin = proc:to_insert ():plugin (0)
	for i = 0, plugin:parameter_count () - 1 do
		local _, t = plugin:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
		if t[2].label == label and plugin:parameter_is_input (i) then
			-- set_processor_param counts the control inputs only.
			local which = 0
			for j = 0, i - 1 do
				if plugin:parameter_is_control (j) and plugin:parameter_is_input (j) then which = which + 1 end
			end
			return which
		end
	end
	return nil
end

local function wait_until (done, seconds)
	for _ = 1, seconds * 100 do
		if done () then return true end
		ARDOUR.LuaAPI.usleep (10000)
	end
	return done ()
end

-- Rolls from the start until the last note has gone by, then stops.
local function play_notes ()
	Session:request_locate (0, false, ARDOUR.LocateTransportDisposition.MustStop, ARDOUR.TransportRequestSource.TRS_UI)
	wait_until (function () return Session:transport_sample () == 0 end, 5)
	Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
	local rolled = wait_until (function () return Session:transport_sample () > 24000 end, 10)
	Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
	wait_until (function () return not Session:transport_rolling () end, 5)
	return rolled
end

-- Each note gave one LED message, at its own sample, with the keys expected.
local function check_notes (player, recorder)
	local notes, messages = played (player), recorded (recorder)
	check (#notes == #expected, "the player sent its " .. #expected .. " notes", #notes .. " sent")
	for i, note in ipairs (notes) do
		local at = {}
		for _, m in ipairs (messages) do
			if m.rolling and m.sample == note.sample then at[#at + 1] = m end
		end
		local what = string.format ("note %d (%02x %02x %02x) at sample %d", i, note.bytes[1], note.bytes[2], note.bytes[3], note.sample)
		if check (#at == 1, what .. ": one LED message at its sample", #at .. " there") then
			local keys = matrix_of (at[1].bytes)
			check (keys and same_keys (keys, expected[i]), what .. ": keys " .. keys_text (expected[i]),
				keys and keys_text (keys) or "not our SysEx")
		end
	end
end

local function route_processors (route)
	local found = {}
	local i = 0
	while true do
		local proc = route:nth_plugin (i)
		if proc:isnil () then break end
		local plugin = proc:to_insert ():plugin (0)
		if plugin:unique_id () == uri then
			found.keyglow = proc
		elseif proc:name () == "keyglow test player" then
			found.player = proc
		elseif proc:name () == "keyglow test recorder" then
			found.recorder = proc
		end
		i = i + 1
	end
	return found
end

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
if not backend or AudioEngine:start () ~= 0 then
	print ("ci_ardour: the Dummy backend did not start")
	quit ()
end

if mode == "make" then
	-- A session first: listing the plug-ins before there is one crashes Ardour 7.3.
	if not create_session (folder, name, 48000) then
		print ("ci_ardour: no session made in " .. folder)
		quit ()
	end
	local listed
	for p in ARDOUR.LuaAPI.list_plugins ():iter () do
		if p.unique_id == uri then listed = p end
	end
	if not check (listed ~= nil, "Ardour lists " .. uri) then finish () return end
	print ("listed: " .. listed.name .. ", by " .. listed.creator)

	local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
		ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1), true, ARDOUR.PluginInfo (), nil, nil, 1,
		"keys", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
	local track = tracks:front ()
	local recorder = ARDOUR.LuaAPI.new_luaproc (Session, "keyglow test recorder")
	local keyglow = ARDOUR.LuaAPI.new_plugin (Session, uri, ARDOUR.PluginType.LV2, "")
	local player = ARDOUR.LuaAPI.new_luaproc (Session, "keyglow test player")
	if not check (not keyglow:isnil () and not recorder:isnil () and not player:isnil (),
		"the plug-in and the test's processors made") then finish () return end
	for _, proc in ipairs ({ recorder, keyglow, player }) do
		track:add_processor_by_index (proc, 0, nil, true)
	end
	local plugin = keyglow:to_insert ():plugin (0)
	local preset = plugin:preset_by_uri ("urn:keyglow:test:ardour-lit")
	check (preset and preset.valid, "the test's preset found")
	if preset and preset.valid then plugin:load_preset (preset) end
	for label, value in pairs (controls) do
		local which = parameter (keyglow, label)
		if check (which ~= nil, "a control named " .. label) then
			ARDOUR.LuaAPI.set_processor_param (keyglow, which, value)
		end
	end
	check (play_notes (), "the transport rolled")
	check_notes (player, recorder)
	check (Session:save_state ("", false, false, false, false, false) == 0, "the session saved")
elseif mode == "reload" then
	if not load_session (folder, name) then
		print ("ci_ardour: the session in " .. folder .. " did not load")
		quit ()
	end
	local route = Session:route_by_name ("keys")
	local found = route:isnil () and {} or route_processors (route)
	if not check (found.keyglow and found.player and found.recorder,
		"the track and its processors back") then finish () return end
	for label, value in pairs (controls) do
		local which = parameter (found.keyglow, label)
		local got = which and ARDOUR.LuaAPI.get_processor_param (found.keyglow, which)
		check (got == value, "control " .. label .. " kept at " .. value, tostring (got))
	end
	-- What the plug-in sends in its first cycles may reach no controller (Ardour's output is
	-- not connected yet, or the controller is plugged in later): the lit keys should come again
	-- after a second of quiet, with no control change and no note.
	ARDOUR.LuaAPI.usleep (500000)
	local first = #recorded (found.recorder)
	ARDOUR.LuaAPI.usleep (1500000)
	local lit = false
	for i, m in ipairs (recorded (found.recorder)) do
		local keys = matrix_of (m.bytes)
		if i > first and keys and same_keys (keys, expected[4]) then lit = true end
	end
	local what = "the lit keys come again after the reload with no control change and no note"
	if lit_after_reload then
		check (lit, what)
	else
		print ("not checked: " .. what .. " (" ..
			(lit and "they did: make it a check" or "they do not yet") .. ")")
	end
	-- The state came back: the notes light the preset's key as before.
	check (play_notes (), "the transport rolled")
	check_notes (found.player, found.recorder)
end
finish ()
