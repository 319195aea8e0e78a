#!/usr/bin/env bash
# Checks the E1.31 stream with a receiver we did not write: OLA's daemon with only its E1.31
# plugin, in a private config dir, read back with its own recorder. keyglow plays a short song
# into two universes on 127.0.0.1; the recorder must see the keys' colors where the settings put
# them, then the dark strip, and olad must log the stream's end in both universes. olad is always
# stopped on the way out. olad refuses to run as root, so as root it runs as nobody.
# olad's RPC port is fixed for its client tools (9010, on 127.0.0.1): one check at a time on a
# machine. Our packets go to 127.0.0.1 only; OLA's E1.31 socket itself listens on every interface
# for the seconds of the check, since OLA will not take the loopback interface as its own.
# Usage: bash scripts/ci_strip.sh [preset]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
preset="${1:-default}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target keyglow
keyglow="$PWD/build/$preset/keyglow_cli/keyglow"

work="$(mktemp -d -t keyglow-ola.XXXXXX)"
olad_pid=""
stop_olad() {
    if [ -n "$olad_pid" ]; then
        kill "$olad_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$olad_pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$olad_pid" 2>/dev/null || true
        wait "$olad_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap stop_olad EXIT

if ola_dev_info >/dev/null 2>&1; then
    # The ola package's init script starts one as a service on some machines; not ours to stop.
    echo "ci_strip: an olad answers on port 9010 already (the ola service?);" \
        "stop it (systemctl stop olad) and run this again" >&2
    exit 1
fi

# Every plugin off but E1.31: nothing probes serial ports, USB or other networks.
config="$work/config"
mkdir -p "$config"
for plugin in artnet dummy espnet ftdidmx gpio karate kinet milinst opendmx openpixelcontrol \
    osc pathport renard sandnet shownet spi stageprofi uartdmx usbdmx usbserial; do
    echo "enabled = false" >"$config/ola-$plugin.conf"
done
cat >"$config/ola-e131.conf" <<'EOF'
enabled = true
ip = 127.0.0.1
input_ports = 2
output_ports = 0
ignore_preview = true
prepend_hostname = false
draft_discovery = false
revision = 0.46
dscp = 0
EOF

as_user=()
if [ "$(id -u)" -eq 0 ]; then
    chown -R nobody "$work"
    as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as_user[@]}" olad -c "$config" --no-http --no-register-with-dns-sd -l 3 >"$work/olad.log" 2>&1 &
olad_pid=$!

device=""
for _ in $(seq 100); do
    kill -0 "$olad_pid" 2>/dev/null || { cat "$work/olad.log"; echo "olad did not start" >&2; exit 1; }
    device="$(ola_dev_info 2>/dev/null | sed -n 's/^Device \([0-9]*\): E1\.31.*/\1/p' | head -1)"
    [ -n "$device" ] && break
    sleep 0.1
done
[ -n "$device" ] || { cat "$work/olad.log"; echo "olad has no E1.31 device" >&2; exit 1; }
ola_patch -d "$device" -p 0 -i -u 1
ola_patch -d "$device" -p 1 -i -u 2
echo "olad: E1.31 device $device, universes 1 and 2"

# A MIDI file of one note, C4 (key 40 on the piano), for half a second.
printf 'MThd\0\0\0\6\0\0\0\1\0\140MTrk\0\0\0\14\0\220\74\144\140\200\74\0\0\377\57\0' \
    >"$work/note.mid"
# Two LEDs a key over 200 LEDs: two universes. Key 1 red and key 88 green all along, by the
# settings; key 88's LEDs 174 and 175 are pixels 4 and 5 of universe 2.
cat >"$work/settings.json" <<'EOF'
{"direct_keys": {"1": "red", "88": "green"},
 "strip": {"leds": 200, "key_leds": {"per_key": 2}, "source_name": "keyglow ci"}}
EOF

ola_recorder --record "$work/show" --universes 1,2 --duration 4 >"$work/recorder.log" 2>&1 &
recorder_pid=$!
sleep 0.5
timeout 20 "$keyglow" play "$work/note.mid" --settings "$work/settings.json" \
    --strip e131://127.0.0.1:1 >/dev/null
timeout 10 tail --pid="$recorder_pid" -f /dev/null || kill "$recorder_pid" 2>/dev/null || true
wait "$recorder_pid" 2>/dev/null || true

# The recorder writes "UNIVERSE v1,v2,..." for every change, with delay lines between.
values() { awk -v u="$1" '$1 == u && NF == 2 { print $2 }' "$work/show"; }
# Whether universe $1 ever had the slots from $2 on equal to the list $3.
saw() {
    values "$1" | awk -F, -v from="$2" -v want="$3" '
        { n = split(want, w, ","); ok = 1
          for (i = 1; i <= n; ++i) if ($(from + i - 1) != w[i]) ok = 0
          if (ok) found = 1 }
        END { exit !found }'
}
fail() { echo "ci_strip: $1" >&2; echo "--- recorded:" >&2; cut -c1-120 "$work/show" >&2; exit 1; }

saw 1 1 "255,0,0,255,0,0" || fail "universe 1 never showed key 1 red on LEDs 0 and 1"
saw 1 235 "0,255,0,0,255,0" || fail "universe 1 never showed key 40 green on LEDs 78 and 79"
saw 2 13 "0,255,0,0,255,0" || fail "universe 2 never showed key 88 green on its pixels 4 and 5"
for u in 1 2; do
    last="$(values "$u" | tail -1)"
    [ -n "$last" ] && ! echo "$last" | tr ',' '\n' | grep -qv '^0$' ||
        fail "universe $u did not end dark"
    grep -q "sent a termination for universe $u" "$work/olad.log" ||
        { cat "$work/olad.log" >&2; fail "olad saw no end of stream in universe $u"; }
done
echo "ci_strip: olad read the strip in universes 1 and 2, then the dark strip and the stream's end"
