#!/bin/bash
# test_stop_test.sh PROGRAM UNITS: a test program stopped in the middle of
# a test leaves nothing: PROGRAM (the upgrade service's program test, whose
# daemon runs in a session of its own and restarts the stub it supervises)
# is stopped while its daemon runs, by a terminal's Ctrl-C (INT to its
# group) and by SIGKILL (a time-out); then with its guard killed too, where
# the next test program removes what it left. Nothing of it may be left: no
# process that runs for one of its roots, no root. As root also UNITS (the
# media engines' test of two units in named network namespaces), killed
# once its units are up: no namespace of it left.
set -u
PROGRAM=$1
UNITS=${2:-}
[ -x "$PROGRAM" ] || { echo "no $PROGRAM: skipped"; exit 77; }
. "${0%/*}/test_folder.sh"
T=$(qz_test_folder qzstop) || { echo "no temporary folder"; exit 1; }
fails=0
TP=""
. "${0%/*}/../../sim/bin/qz-child.sh"
# The processes that run for a root under $T: what a stopped test left.
left() { grep -lzs "^QZ_SYSROOT=$T/" /proc/[0-9]*/environ | sed 's,/proc/\([0-9]*\)/environ,\1,'; }
cleanup() {
    trap '' INT TERM HUP
    [ -n "$TP" ] && qz_own_child "$TP" && kill -KILL "$TP" 2> /dev/null
    for p in $(left); do kill -KILL "$p" 2> /dev/null; done
    rm -rf "$T"
}
trap cleanup EXIT
qz_exit_on_stops
bad() {
    echo "FAILED: $*"
    fails=$((fails + 1))
}

# Starts the supervising case with its roots in $T; returns once its
# daemon's stub runs (the daemon restarts it for as long as it runs). The
# case runs again and again until it is stopped: on a busy machine one run
# of it may be over before the stub is seen.
CASE="--gtest_filter=Program.SupervisesUnderTheWatchdog --gtest_repeat=-1"
start_test() {  # name
    TMPDIR=$T env --default-signal=INT setsid "$PROGRAM" $CASE > "$T/$1.out" 2>&1 < /dev/null &
    TP=$!
    local i=0
    until [ -n "$(left | while read -r p; do grep -l qz_sysmng_TX "/proc/$p/cmdline" 2> /dev/null; done)" ]; do
        i=$((i + 1))
        [ $i -lt 1200 ] && qz_own_child "$TP" || { bad "$1: the daemon's stub never ran: $(cat "$T/$1.out")"; return 1; }
        sleep 0.1
    done
}
# Nothing of the stopped test within 30 s (seconds, but a busy machine).
nothing_left() {  # name
    local i=0
    while { [ -n "$(left)" ] || compgen -G "$T/qzroot-*" > /dev/null; } && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    local procs
    procs=$(for p in $(left); do tr '\0' ' ' 2> /dev/null < "/proc/$p/cmdline"; echo; done)
    [ -z "$procs" ] || bad "$1: processes left: $procs"
    ! compgen -G "$T/qzroot-*" > /dev/null || bad "$1: left in the temporary folder: $(ls "$T" | grep qzroot-)"
}

for stop in INT KILL; do
    start_test "$stop" || continue
    if [ "$stop" = INT ]; then kill -INT -- "-$TP"; else kill -KILL "$TP"; fi
    wait "$TP" 2> /dev/null
    TP=""
    nothing_left "$stop"
done

# The test and its guard killed at once: the next test program's guard
# removes the run that is gone.
if start_test guard; then
    guards=$(pgrep -f -- "/qz_test_guard $T ")
    [ -n "$guards" ] || bad "guard: no guard beside the test"
    [ -n "$guards" ] && kill -KILL $guards
    kill -KILL "$TP"
    wait "$TP" 2> /dev/null
    TP=""
    TMPDIR=$T "$PROGRAM" --gtest_list_tests > /dev/null
    nothing_left guard
fi

# Named namespaces of a killed test, taken down by its guard: the media
# engines' two units, killed once they are up.
units_ns() { echo "qzt$TP"; }
namespaces_case() {  # name program filter prefix-function
    [ "$(id -u)" = 0 ] && [ -x "$2" ] || return 0
    env --default-signal=INT setsid "$2" --gtest_filter="$3" > "$T/$1.out" 2>&1 < /dev/null &
    TP=$!
    local i=0 prefix=""
    until prefix=$($4) && [ -n "$prefix" ] && ip netns list 2> /dev/null | grep -q "^$prefix-.*rx\b"; do
        i=$((i + 1))
        [ $i -lt 1200 ] && qz_own_child "$TP" || break
        sleep 0.1
    done
    if [ -n "$prefix" ] && ip netns list 2> /dev/null | grep -q "^$prefix-"; then
        kill -KILL "$TP"
        wait "$TP" 2> /dev/null
        i=0
        while ip netns list 2> /dev/null | grep -q "^$prefix-" && [ $i -lt 300 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        ns=$(ip netns list 2> /dev/null | grep "^$prefix-" | cut -d' ' -f1 | tr '\n' ' ')
        [ -z "$ns" ] || bad "$1: namespaces left: $ns"
        for n in $ns; do ip netns del "$n"; done
    else
        bad "$1: no namespaces came up: $(cat "$T/$1.out")"
        qz_own_child "$TP" && kill -KILL "$TP"
    fi
    TP=""
}
namespaces_case units "$UNITS" 'TwoUnits.ReceiverShowsEveryFrameInOrder' units_ns

[ "$fails" = 0 ] && echo "all cases passed"
[ "$fails" = 0 ]
