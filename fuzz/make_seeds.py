#!/usr/bin/env python3
"""Writes the seed corpora under corpus/. Run from anywhere; the files are committed, so this is
only needed when the input format of a target changes."""
import os
import shutil
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ----- lighting_wire_fuzz: one key-count byte, then steps of [time offset, op, arguments...]
KEYS = {0: 0, 1: 1, 8: 2, 88: 3, 128: 4, 1024: 5}
PATH = {"1": 0, "2": 1, "1.1": 2, "3": 3}


def u32(v):
    return list(struct.pack("<I", v))


def open_(p): return [0, 11, PATH[p]]
def close(p): return [0, 12, PATH[p]]
def start(p, seq): return [0, 13, PATH[p], 1] + u32(seq)  # every signal, id with time
def end(p): return [0, 14, PATH[p], 1]
def tick(n): return [0, 8, n]
def note(p, on, ch, n, vel=100, dt=5): return [dt, 3, PATH[p], (1 if on else 0) | ch << 4, n, vel]
def blob(p, data, dt=5): return [dt, 0, PATH[p], len(data)] + list(data)
def on_signal(p, s, data): return [5, 4, PATH[p], s, len(data)] + list(data)
def null(p, s): return [5, 5, PATH[p], s]
def path_item(p, s): return [5, 6, PATH[p], s, 1, 7, 3]
def reset(p, s, data): return [0, 15, PATH[p], s, 4, 1, 5, len(data)] + list(data)


SETTER = {"transpose": 0, "enable": 1, "direct_keys_prio": 2, "direct_notes_prio": 3,
          "midi_prio": 4, "enable_midi_for_color": 5, "enable_direct_keys_for_color": 6,
          "enable_direct_notes_for_color": 7, "channel_color": 8, "key": 9, "note": 10,
          "note_for_key": 11}


def setter(name, a=0, b=0, flag=0): return [0, 9, SETTER[name], a, b, flag]


def seq(keys, *steps):
    out = [KEYS[keys]]
    for s in steps:
        out += s
    return bytes(out)


put("lighting_wire", "note_on_off", seq(88, open_("1"), start("1", 1),
    setter("note_for_key", 40, 61, 1), setter("channel_color", 1, 1),
    note("1", True, 0, 60), tick(5), note("1", False, 0, 60), tick(5), end("1"), close("1")))
put("lighting_wire", "newest_wire", seq(8, open_("1"), start("1", 1), open_("2"), start("2", 2),
    setter("key", 1, 2), tick(2), setter("note_for_key", 3, 61, 1),
    setter("channel_color", 1, 3), note("1", True, 0, 60), tick(3), close("2"),
    setter("key", 2, 3), tick(3)))
put("lighting_wire", "odd_items", seq(8, open_("1"), start("1", 1), setter("note_for_key", 1, 61, 1),
    setter("channel_color", 1, 1), blob("1", b"\x90"), blob("1", b"\x90\x3c"), blob("1", b""),
    null("1", 1), path_item("1", 1), on_signal("1", 2, b"\x90\x3c\x64"),
    on_signal("1", 0, b"\x90\x3c\x64"), on_signal("1", 65, b"\x90\x3c\x64"),
    blob("1", b"\x90\x3c\x64\x80\x3c\x00"), reset("1", 1, b"\x90\x3c\x64"), tick(4), end("1")))
put("lighting_wire", "settings", seq(8, open_("1"), start("1", 1),
    setter("note_for_key", 1, 61, 0), setter("note_for_key", 2, 62, 0),
    setter("note_for_key", 1, 62, 1), setter("note", 62, 2), setter("key", 3, 4),
    setter("enable_direct_keys_for_color", 4, 0, 1), setter("midi_prio", 4),
    setter("direct_keys_prio", 0), setter("transpose", 125 + 12),
    setter("transpose", 110), setter("enable", 0, 0, 0), setter("enable", 0, 0, 1),
    setter("channel_color", 2, 250) + u32(0x101), note("1", True, 1, 60), tick(2)))
put("lighting_wire", "no_keys", seq(0, open_("1"), start("1", 1), setter("key", 1, 1),
    setter("note_for_key", 1, 61, 1), setter("channel_color", 1, 1),
    note("1", True, 0, 60), tick(2)))
put("lighting_wire", "reopen", seq(1, open_("1"), start("1", 1), setter("note_for_key", 1, 61, 1),
    setter("channel_color", 1, 1), note("1", True, 0, 60), open_("1"), note("1", True, 0, 60),
    start("1", 2), note("1", False, 0, 60), tick(1), open_("1.1"), start("1.1", 3),
    setter("key", 1, 2), end("1.1"), setter("key", 1, 3), close("1.1"), setter("key", 1, 1),
    tick(1)))


# ----- midi_file_fuzz: Standard MIDI Files
def be(v, n): return v.to_bytes(n, "big")


def vl(v):
    out = [v & 0x7F]
    v >>= 7
    while v:
        out.insert(0, 0x80 | (v & 0x7F))
        v >>= 7
    return bytes(out)


def chunk(kind, body): return kind + be(len(body), 4) + body
def header(fmt, tracks, division): return chunk(b"MThd", be(fmt, 2) + be(tracks, 2) + be(division, 2))


EOT = b"\x00\xff\x2f\x00"
def track(events): return chunk(b"MTrk", events + EOT)


put("midi_file", "one_note.mid", header(0, 1, 96) + track(vl(0) + b"\x90\x3c\x64" + vl(96) + b"\x80\x3c\x40"))
put("midi_file", "two_tracks_tempo.mid", header(1, 2, 480)
    + track(vl(0) + b"\xff\x51\x03\x07\xa1\x20" + vl(960) + b"\xff\x51\x03\x03\xd0\x90")
    + track(vl(0) + b"\x91\x40\x50" + vl(480) + b"\x91\x43\x50" + vl(480) + b"\x81\x40\x00"
            + vl(0) + b"\x81\x43\x00" + vl(0) + b"\xc1\x05" + vl(0) + b"\xe1\x00\x40"))
put("midi_file", "running_status_sysex.mid", header(0, 1, 96)
    + track(vl(0) + b"\x90\x3c\x64" + vl(0) + b"\x3e\x64" + vl(0) + b"\xf0\x03\x7d\x01\xf7"
            + vl(10) + b"\xf8" + vl(0) + b"\x80\x3c\x00" + vl(0) + b"\x3e\x00"
            + vl(0) + b"\xff\x01\x04text"))
put("midi_file", "smpte.mid", header(0, 1, (0x100 - 25) << 8 | 40)
    + track(vl(0) + b"\x90\x3c\x64" + vl(1000) + b"\x80\x3c\x40"))
put("midi_file", "unknown_chunk.mid", header(1, 1, 96) + chunk(b"XFIH", b"\x01\x02")
    + track(vl(0) + b"\xb0\x07\x64"))
put("midi_file", "truncated.mid", header(0, 1, 96) + b"MTrk\x00\x00\x01\x00\x00")
put("midi_file", "long_delta.mid", header(0, 1, 1) + track(
    vl(0) + b"\xff\x51\x03\xff\xff\xff" + vl(0x0FFFFFFF) + b"\x90\x3c\x64" + vl(0x0FFFFFFF) + b"\x80\x3c\x00"))

# ----- settings_fuzz: settings files
put("settings", "empty.json", "{}\n")
put("settings", "full.json", """{
  // every entry once
  "keys": 49, "layout": {"first_note": 36},
  "midi_prio": 1, "direct_notes_prio": 2, "direct_keys_prio": 3,
  "enable": true, "transpose": -12,
  "channel_colors": {"1": "green", "2": "red", "10": 3},
  "direct_keys": {"1": "orange", "49": 4},
  "direct_notes": {"60": "red"},
  "enable_midi_for_color": {"green": true, "4": true},
  "enable_direct_notes_for_color": {"orange": false},
  "enable_direct_keys_for_color": {"4": true},
  "scale": {"root": "D", "mode": "dorian", "color": "orange"}
}
""")
put("settings", "layout_array.json", '{"layout": [60, 62, null, 64], "scale": "C# blues", "scale_color": 2}\n')
put("settings", "piano.json", '{"layout": "PIANO", "keys": 88, "transpose": 2147483647}\n')
put("settings", "bad.json", '{"keys": 0, "direct_keys": {"x": 1}}\n')

# ----- script_fuzz: scripts
scripts = os.path.join(here, "..", "tests", "keyglow_host", "scripts")
for name in sorted(os.listdir(scripts)):
    if name.endswith(".ks"):
        with open(os.path.join(scripts, name), "rb") as f:
            put("script", name, f.read())
put("script", "every_command.ks", """agent 8
open 1.3
start 1.3 0
midi 1.3 5 0x90 3c 64
data 1.3 2 6 90 3c
tick 10
set_midi_prio 4
set_direct_notes_prio 0
set_direct_keys_prio 1
set_enable false
set_enable 1
set_transpose -2147483648
set_key 4294967295 3
set_note 128 2
set_channel_color 16 1
set_enable_direct_keys_for_color 4 true
set_enable_direct_notes_for_color 4 0
set_enable_midi_for_color 2 false
set_note_for_key 1 61 true
end 1.3 20
close 1.3
destroy
agent 1
tick 30
""")
put("script", "bad_line.ks", "agent 1\nopen 1\nmidi 1 0 zz\n")
