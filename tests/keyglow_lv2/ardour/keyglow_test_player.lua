ardour {
	["type"]    = "dsp",
	name        = "keyglow test player",
	category    = "Utility",
	license     = "MIT",
	author      = "keyglow developers",
	description = [[Sends the test's notes at their transport samples and keeps what it sent, with the sample it went out at, for the session script to read.]]
}

-- The notes, at samples from the session's start: channel 1 lights green, channel 2 red.
local notes = {
	{ 4800, { 0x90, 60, 100 } },
	{ 9617, { 0x91, 64, 100 } },
	{ 14405, { 0x80, 60, 0 } },
	{ 19263, { 0x91, 64, 0 } },
}
local record = 4 -- sample, then three bytes

function dsp_ioconfig ()
	return { { midi_in = 1, midi_out = 1, audio_in = 0, audio_out = 0 } }
end

function dsp_init (rate)
	self:shmem():allocate (1 + #notes * record)
	self:shmem():atomic_set_int (0, 0)
end

function dsp_run (_, _, n_samples)
	local out = 1
	for _, e in pairs (midiin) do
		midiout[out] = e
		out = out + 1
	end
	if not Session:transport_rolling () then return end
	local from = Session:transport_sample ()
	local sent = self:shmem():atomic_get_int (0)
	local log = self:shmem():to_int (1):array ()
	for i, n in ipairs (notes) do
		if i > sent and n[1] >= from and n[1] < from + n_samples then
			midiout[out] = { time = n[1] - from + 1, data = n[2] }
			out = out + 1
			log[(i - 1) * record + 1] = n[1]
			for b = 1, 3 do log[(i - 1) * record + 1 + b] = n[2][b] end
			sent = i
		end
	end
	self:shmem():atomic_set_int (0, sent)
end
