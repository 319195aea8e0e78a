#!/usr/bin/env bash
# The user unit as installed with this build's keyglow: systemd-analyze finds nothing to say
# about it and scores its sandbox no worse than before; it is ordered after the user's sound
# server without needing one; a run that fails at every start reaches the start limit, so the
# unit gives up rather than restarting for ever; and its command, run as systemd runs it with the
# example live.conf and no server, fails at once with keyglow's reason.
# Usage: bash user_unit_test.sh UNIT_TEMPLATE KEYGLOW MAN_PAGE SETTINGS LIVE_CONF
set -uo pipefail
template="$1" keyglow="$(realpath "$2")" man_page="$3" settings="$4" live_conf="$5"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

unit="$work/keyglow-live.service"
sed -e "s|@KEYGLOW_BIN_DIR@|$(dirname "$keyglow")|" -e "s|@KEYGLOW_DOC_DIR@|$work|" \
    "$template" > "$unit"

# Every value of KEY in the section, in order, one a line (a key may be given several times).
values() { # section key
    awk -v section="[$1]" -v key="$2" '
        /^\[/ { inside = ($0 == section); next }
        inside && index($0, key "=") == 1 { print substr($0, length(key) + 2) }' "$unit"
}
seconds() { # a systemd time span of one unit: 10s, 5min, 2h
    local span="$1"
    case "$span" in
    *min) echo $((${span%min} * 60)) ;;
    *ms) echo 0 ;;
    *s) echo "${span%s}" ;;
    *h) echo $((${span%h} * 3600)) ;;
    *) echo "$span" ;;
    esac
}

if command -v systemd-analyze > /dev/null; then
    mkdir -p -m 700 "$work/runtime" "$work/man/man1"
    cp "$man_page" "$work/man/man1/"
    verify="$(MANPATH="$work/man" XDG_RUNTIME_DIR="$work/runtime" \
        systemd-analyze --user verify "$unit" 2>&1)" || fail "systemd-analyze --user verify: $verify"
    [ -z "$verify" ] || fail "systemd-analyze --user verify says: $verify"
    exposure="$(XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user security --offline=true \
        "$unit" 2>&1 | sed -n 's/.*Overall exposure level for keyglow-live.service: \([0-9.]*\).*/\1/p')"
    # The sandbox's score as the unit was made; a change that opens it up shows here.
    awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.7) }' ||
        fail "security exposure ${exposure:-unknown}, above 2.7"
else
    echo "no systemd-analyze: verify and security not checked"
fi

# Ordered after each server a user may run, and pulling in PipeWire only weakly: a machine
# with jackd alone, or no server yet, still starts it.
after=" $(values Unit After | tr '\n' ' ') "
for server in pipewire.service wireplumber.service jack.service; do
    [[ "$after" == *" $server "* ]] || fail "not ordered after $server (After=$after)"
done
[[ " $(values Unit Wants | tr '\n' ' ') " == *" pipewire.service "* ]] ||
    fail "does not pull in pipewire.service"
for strong in Requires BindsTo Requisite; do
    [ -z "$(values Unit "$strong")" ] || fail "$strong= would keep it from starting without that server"
done

# Failing starts come every RestartSec (the run itself fails within a second), so the burst's
# starts must fit in the interval for the limit to be reached.
restart="$(values Service Restart)"
[[ "$restart" == always || "$restart" == on-failure ]] || fail "Restart=$restart does not restart a run that ended"
interval="$(seconds "$(values Unit StartLimitIntervalSec)")"
burst="$(values Unit StartLimitBurst)"
every="$(seconds "$(values Service RestartSec)")"
if [ -z "$interval" ] || [ -z "$burst" ] || [ -z "$every" ] || [ "$interval" -le 0 ]; then
    fail "no start limit (StartLimitIntervalSec=$interval StartLimitBurst=$burst RestartSec=$every)"
elif [ $((burst * (every + 1))) -ge "$interval" ]; then
    fail "$burst failing starts $every s apart never fill ${interval} s: the unit restarts for ever"
fi

# The command as systemd runs it: %E the user's config folder, $KEYGLOW_LIVE_ARGS split into
# words, from the example live.conf; no server answers.
mkdir -p "$work/config/keyglow" "$work/empty-runtime"
cp "$settings" "$live_conf" "$work/config/keyglow/"
KEYGLOW_LIVE_ARGS=""
# shellcheck disable=SC1090
source "$work/config/keyglow/live.conf"
exec_start="$(values Service ExecStart)"
command="${exec_start//%E/$work/config}"
command="${command//\$KEYGLOW_LIVE_ARGS/$KEYGLOW_LIVE_ARGS}"
read -ra words <<< "$command"
status=0
JACK_DEFAULT_SERVER="keyglow-none-$$" PIPEWIRE_REMOTE="keyglow-none-$$" \
    XDG_RUNTIME_DIR="$work/empty-runtime" PIPEWIRE_RUNTIME_DIR="$work/empty-runtime" \
    timeout 20 "${words[@]}" > "$work/out" 2> "$work/err" || status=$?
[ "$status" = 2 ] || fail "with no server the command ended with $status, not 2: $(cat "$work/err")"
[ "$(cat "$work/err")" = "keyglow: live: no JACK server is running" ] ||
    fail "with no server it said: $(cat "$work/err")"

[ "$failures" = 0 ] && echo "the user unit: ok"
exit $((failures > 0))
