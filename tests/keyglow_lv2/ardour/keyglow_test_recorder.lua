ardour {
	["type"]    = "dsp",
	name        = "keyglow test recorder",
	category    = "Utility",
	license     = "MIT",
	author      = "keyglow developers",
	description = [[Keeps every MIDI message that reaches it with its transport sample, for the session script to read, and passes it on.]]
}

-- Each message: its sample, 1 if the transport rolled, its size, then its first bytes.
local kept_bytes = 96
local record = 3 + kept_bytes
local room = 256

function dsp_ioconfig ()
	return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 } }
end

function dsp_init (rate)
	self:shmem():allocate (1 + room * record)
	self:shmem():atomic_set_int (0, 0)
end

function dsp_run (_, _, n_samples)
	local kept = self:shmem():atomic_get_int (0)
	local log = self:shmem():to_int (1):array ()
	local from = Session:transport_sample ()
	local rolling = Session:transport_rolling () and 1 or 0
	local out = 1
	for _, e in pairs (midiin) do
		midiout[out] = e
		out = out + 1
		if kept < room then
			local at = kept * record
			local data = e["data"]
			log[at + 1] = from + e["time"] - 1
			log[at + 2] = rolling
			log[at + 3] = #data
			for b = 1, math.min (#data, kept_bytes) do log[at + 3 + b] = data[b] end
			kept = kept + 1
		end
	end
	self:shmem():atomic_set_int (0, kept)
end
