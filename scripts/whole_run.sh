#!/bin/sh
# make test's whole run, stopped as one. A terminal's Ctrl-C reaches every
# process of make's group, but TERM to make reaches only its recipe (and
# `cmake --build` does not pass it on to the build tool), and make takes a
# hang-up without passing it on at all: it waits for its recipe with the
# signal blocked. So the run goes into a session of its own, and this
# script, make's recipe, ends all of it when it is sent INT, TERM or HUP,
# or sees its parent (make) take one (blocked in the parent's signal mask
# while it waits), or sees its parent gone: INT to every process of the
# session, as Ctrl-C sends it to a terminal's group, TERM to what is left
# 5 s later (a shell's background job ignores INT), KILL only a minute after
# that: a test taking down its labs on a busy machine takes its time, and
# one killed outright leaves them.
# What a test started ends with the test (tests/support/test_guard.h).
#
#   whole_run.sh CMD...   CMD's exit status; 128 + the signal when stopped
set -u
parent=$PPID
# In the background a job is no group's leader: setsid makes the session
# without a fork, so its id is this child's pid. A background job starts
# deaf to INT, and so would everything in it.
env --default-signal=INT setsid "$@" &
run=$!

# Whether the session's leader still runs (not ended and reaped, not a
# zombie); this shell reaps it only in a wait.
running() {
    st=
    read -r st 2> /dev/null < "/proc/$run/stat" || return 1
    set -- ${st##*) }
    [ "$1" != Z ] && [ "$2" = "$$" ]
}
# The signal, of INT, TERM and HUP, that the parent blocks; "gone" once
# it has ended.
parent_took() {
    st=
    read -r st 2> /dev/null < "/proc/$$/stat"
    set -- ${st##*) }
    [ "${2:-}" = "$parent" ] || { echo gone; return; }
    while read -r key mask; do
        [ "$key" = SigBlk: ] || continue
        m=$((0x$mask))
        if [ $((m & 1)) != 0 ]; then echo HUP
        elif [ $((m & 2)) != 0 ]; then echo INT
        elif [ $((m & 16384)) != 0 ]; then echo TERM
        fi
        return
    done < "/proc/$parent/status"
}
# The session's processes; its id is taken by no other session while one
# of them runs.
left() { pgrep -s "$run" > /dev/null; }
stop() {  # status
    trap '' INT TERM HUP
    for step in INT:50 TERM:600 KILL:50; do
        pkill -"${step%:*}" -s "$run"
        i=0
        while left && [ $i -lt "${step#*:}" ]; do
            sleep 0.1
            i=$((i + 1))
        done
        left || break
    done
    wait "$run" 2> /dev/null
    exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP
while running; do
    case $(parent_took) in
    HUP) stop 129 ;;
    INT) stop 130 ;;
    TERM | gone) stop 143 ;;
    esac
    sleep 0.5
done
wait "$run"
