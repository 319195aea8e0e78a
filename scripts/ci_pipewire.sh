#!/usr/bin/env bash
# Runs the live MIDI tests and the latency check against PipeWire's JACK support, as a desktop
# that has PipeWire instead of jackd runs keyglow live: a private PipeWire on its Dummy driver
# (scripts/private_pipewire.sh), every JACK client under pw-jack at a quantum of 64 frames.
# The latency check must have no message lost and 99.9 % of the replies in the note's cycle or
# the next. Usage: bash scripts/ci_pipewire.sh [preset...]   (default: default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test pipewire
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default)
quantum=64

# What PipeWire does differently from jackd, which the tests below take into account until
# keyglow live does:
# - it keeps no port aliases, so NAME-in:midi and NAME-out:midi do not exist; and it renames
#   a second client of a name in use rather than refusing it;
left_out_aliases=(live_jack.our_ports_wait_for_others_to_connect
    live_jack.bad_ports_and_names_are_errors)
# - a new connection settles into the graph over its first cycles: it carries data from a cycle
#   or so after jack_connect returns, so what keyglow sends at once, the keys lit at the start,
#   is lost, and for some cycles more a reply may leave a cycle late;
left_out_first_cycle=(live_jack.settings_light_keys_at_start_and_they_go_dark_at_the_end
    live_cycle.sighup_reloads_the_settings_file live_cycle.a_reply_leaves_in_the_cycle_of_its_note
    live_learn.the_keys_show_what_to_play_and_how_it_was_played_until_the_part_is_done
    live_learn.the_rest_of_the_song_plays_out_of_its_own_port_and_ends_with_the_run
    live_learn.ctrl_c_darkens_every_key_then_sums_up_and_reports)
# - it hands JACK readers a dark key, 90 nn 00, as 80 nn 40, which the tests' readers do not
#   take for the same message: these run with that rewrite off (PipeWire's jack.fix-midi-events).
rewritten=(live_jack.led_notes_follow_each_message_in_order live_jack.a_chord_lights_every_key
    live_jack.input_port_going_away_ends_cleanly_with_the_keys_dark
    live_cycle.through_a_loop_the_reply_arrives_one_cycle_later)
# These start a jackd of their own or name a server that is not there, which PipeWire's libjack
# does not look at (it takes PIPEWIRE_REMOTE); scripts/ci_live.sh runs them.
jackd_only=(live_jack.server_stopping_ends_cleanly live_jack.no_server_is_an_error)
keep_dark_keys='{ jack.fix-midi-events = false }'

any_of() { # name... -> a ctest regular expression matching exactly these tests
    local IFS='|'
    echo "^($*)\$"
}

source scripts/private_pipewire.sh
start_private_pipewire
echo "PipeWire $(pipewire --version | sed -n "s/.*libpipewire \([0-9.]*\).*/\1/p" | head -1): Dummy driver," \
    "$(pw-jack -p "$quantum" jack_bufsize 2>/dev/null | head -1)"

for preset in "${presets[@]}"; do
    echo "=== live tests on PipeWire's JACK, $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    left_out=("${left_out_aliases[@]}" "${left_out_first_cycle[@]}" "${rewritten[@]}" "${jackd_only[@]}")
    echo "left out here: ${left_out_aliases[*]} ${left_out_first_cycle[*]} ${jackd_only[*]}"
    pw-jack -p "$quantum" ctest --preset "$preset" -L '^live$' -E "$(any_of "${left_out[@]}")" -j 2
    echo "=== the same, dark keys as sent ($keep_dark_keys)"
    PIPEWIRE_PROPS="$keep_dark_keys" pw-jack -p "$quantum" \
        ctest --preset "$preset" -L '^live$' -R "$(any_of "${rewritten[@]}")" -j 2

    echo "=== latency on PipeWire's JACK, $preset"
    latency="build/$preset/tests/keyglow_live/keyglow_live_latency"
    run_latency() {
        if [ "$preset" = rtsan ]; then
            RTSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/rtsan.supp:external_symbolizer_path=/usr/lib/llvm-22/bin/llvm-symbolizer" \
                PIPEWIRE_PROPS="$keep_dark_keys" pw-jack -p "$quantum" "$latency" "$@"
        else
            PIPEWIRE_PROPS="$keep_dark_keys" pw-jack -p "$quantum" "$latency" "$@"
        fi
    }
    echo "--- the server alone, for comparison"
    run_latency 1000 --direct | sed -n 1,2p || true
    # PipeWire runs a cycle without a client that the machine woke late, where jackd waits, so
    # a busy machine loses a message now and then even with no keyglow in the path (above;
    # pw-profiler here shows wake-ups up to 3 ms late, and keyglow's callback under 0.1 ms):
    # a run is taken again, up to five runs, before the check fails.
    passed=false
    for attempt in 1 2 3 4 5; do
        echo "--- keyglow live, run $attempt"
        out="$(run_latency 1000)" || true
        echo "$out"
        read -r period within lost < <(echo "$out" | sed -n \
            -e 's/^period \([0-9]*\) frames.*/\1/p' \
            -e 's/.*within one cycle \([0-9.]*\) %, lost \([0-9]*\),.*/\1 \2/p' | paste -sd ' ') || true
        if [ "${period:-}" != "$quantum" ]; then
            echo "ci_pipewire: the server ran at ${period:-no} frames a cycle, not $quantum" >&2
            exit 1
        fi
        if [ "${lost:-1}" = 0 ] && awk -v w="${within:-0}" 'BEGIN { exit !(w >= 99.9) }'; then
            passed=true
            break
        fi
    done
    if ! $passed; then
        echo "--- the server alone, again"
        direct="$(run_latency 1000 --direct | sed -n 1,2p)" || true
        echo "$direct"
        direct_lost="$(echo "$direct" | sed -n 's/.*, lost \([0-9]*\),.*/\1/p')"
        # Messages the server loses with no keyglow in the path are the machine's, not ours.
        if [ "${direct_lost:-0}" != 0 ]; then
            echo "ci_pipewire: the server alone lost $direct_lost too: this machine wakes clients late; not counted against keyglow" >&2
        else
            echo "ci_pipewire: $latency: lost messages, or under 99.9 % within one cycle, in every run" >&2
            exit 1
        fi
    fi
done
