#!/usr/bin/env bash
# The bash completion as bash runs it: COMP_WORDS split as bash splits them (at ':' too), the
# completion function called, COMPREPLY compared. The JACK server is a stand-in jack_lsp on PATH
# that prints a fixed port list, fails, hangs, or is not there.
# Usage: bash completion_test.sh COMPLETION_FILE
set -uo pipefail
completion="$(realpath "$1")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A stand-in jack_lsp for each server state.
mkdir -p "$work/running" "$work/stopped" "$work/hung" "$work/absent"
cat > "$work/ports" <<'EOF'
system:capture_1
	properties: output,physical,terminal,
	32 bit float mono audio
system:midi_capture_1
	properties: output,physical,terminal,
	8 bit raw midi
system:midi_playback_1
	properties: input,physical,terminal,
	8 bit raw midi
Midi-Bridge:Arturia KeyStep 32 0:(capture_0) Arturia KeyStep 32 MIDI 1
	properties: output,physical,terminal,
	8 bit raw midi
keyglow:out
	properties: output,
	8 bit raw midi
keyglow:in
	properties: input,
	8 bit raw midi
EOF
# libjack may start a server for a client that does not forbid it; completion must forbid it.
cat > "$work/running/jack_lsp" <<EOF
#!/bin/sh
[ "\$JACK_NO_START_SERVER" = 1 ] && [ "\$*" = "-p -t" ] && exec cat "$work/ports"
echo "jack_lsp \$*: JACK_NO_START_SERVER=\$JACK_NO_START_SERVER" >&2
exit 3
EOF
printf '#!/bin/sh\necho "JACK server not running" >&2\nexit 1\n' > "$work/stopped/jack_lsp"
printf '#!/bin/sh\nexec sleep 30\n' > "$work/hung/jack_lsp"
chmod +x "$work"/*/jack_lsp
# Every tool but jack_lsp, for the case without the JACK tools.
for tool in bash cat timeout sleep sort; do ln -s "$(command -v "$tool")" "$work/absent/$tool"; done

# Song files and others to complete.
mkdir -p "$work/files/sub" "$work/other"
touch "$work/files"/{song.mid,SONG.MID,take.midi,karaoke.kar,notes.json,scenario.ks,readme.txt}
touch "$work/other/song.mid.bak"

# complete SERVER DIR WORD... : the replies, sorted, one a line, for the last word being
# completed; the words are given as bash splits them.
complete_words() {
    local server="$1" dir="$2"
    shift 2
    local path="$work/$server:$PATH"
    [ "$server" = absent ] && path="$work/absent"
    (cd "$work/$dir" && PATH="$path" bash -c '
        source "$1"
        shift
        declare -F _keyglow > /dev/null || { echo "_keyglow is not defined"; exit; }
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        _keyglow
        printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@" | sort)
}

check() { # what, expected (one reply a line), got
    if [ "$2" != "$3" ]; then
        echo "FAIL $1"$'\n'"  expected:"$'\n'"$2"$'\n'"  got:"$'\n'"$3"
        failures=$((failures + 1))
    else
        echo "ok   $1"
    fi
}

lines() { printf '%s\n' "$@" | sort; }
arturia='Midi-Bridge:Arturia\ KeyStep\ 32\ 0:\(capture_0\)\ Arturia\ KeyStep\ 32\ MIDI\ 1'
sends="$(lines "$arturia" keyglow:out system:midi_capture_1)"
receives="$(lines keyglow:in system:midi_playback_1)"

# what | server | expected | words
while IFS='|' read -r what server expected words; do
    eval "set -- $words"
    check "$what" "$(eval "echo \"$expected\"")" "$(complete_words "$server" files "$@")"
done <<'EOF'
--in: the MIDI ports that send, not audio, not inputs|running|$sends|keyglow live --in ''
--out: the MIDI ports that receive|running|$receives|keyglow live --out ''
learn's --in, as live's|running|$sends|keyglow learn song.mid --in ''
learn's --play-out: a synth's input|running|$receives|keyglow learn song.mid --play-out ''
--in and a beginning|running|system:midi_capture_1|keyglow live --in sys
--in after a client's colon, which bash splits at|running|midi_capture_1|keyglow live --in system : mi
--in right after the colon|running|midi_capture_1|keyglow live --in system :
--in on a name with spaces, escaped|running|Arturia\\ KeyStep\\ 32\\ 0:\\(capture_0\\)\\ Arturia\\ KeyStep\\ 32\\ MIDI\\ 1|keyglow live --in Midi-Bridge : 'Arturia\ Key'
an option after a port with a colon|running|--out|keyglow live --in system : midi_capture_1 --ou
no server running|stopped||keyglow live --in ''
no JACK tools installed|absent||keyglow live --in ''
songs for play: MIDI files and folders, in any case|running|$(lines SONG.MID karaoke.kar song.mid sub take.midi)|keyglow play ''
songs for render|running|$(lines SONG.MID karaoke.kar song.mid sub take.midi)|keyglow render ''
songs for learn|running|$(lines SONG.MID karaoke.kar song.mid sub take.midi)|keyglow learn ''
a take for learn|running|$(lines SONG.MID karaoke.kar song.mid sub take.midi)|keyglow learn song.mid --take ''
a song by its beginning, as bash matches file names|running|$(lines song.mid sub)|keyglow play s
scripts for script|running|$(lines scenario.ks sub)|keyglow script ''
settings: JSON files|running|$(lines notes.json sub)|keyglow play song.mid --settings ''
any file for an output|running|$(lines SONG.MID karaoke.kar notes.json readme.txt scenario.ks song.mid sub take.midi)|keyglow render song.mid -o ''
EOF

# Without a matching song, every file: a song may have any name.
check "every file when none is a song" "song.mid.bak" "$(complete_words running other keyglow play '')"

# Nothing without a server or the tools; a server that hangs (its stand-in sleeps 30 s) is
# given up on after the completion's one-second timeout, so the shell is back well before that.
for server in stopped absent hung; do
    start="$EPOCHREALTIME"
    got="$(complete_words "$server" files keyglow live --in '')"
    elapsed="$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')"
    check "$server server: nothing, and no wait for the stand-in (took ${elapsed} s)" "" \
        "$(awk -v e="$elapsed" -v g="$got" 'BEGIN { if (e > 20) print "waited for jack_lsp"; else print g }')"
done

# Installed as bash-completion looks for it, under the command's name, it completes keyglow.
if [ -f /usr/share/bash-completion/bash_completion ]; then
    mkdir -p "$work/user/completions"
    cp "$completion" "$work/user/completions/keyglow"
    loaded="$(BASH_COMPLETION_USER_DIR="$work/user" bash -c '
        source /usr/share/bash-completion/bash_completion
        _completion_loader keyglow
        complete -p keyglow')"
    check "bash-completion loads it by the command's name" "complete -F _keyglow keyglow" "$loaded"
else
    echo "skip bash-completion loads it: /usr/share/bash-completion/bash_completion is missing"
fi

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
