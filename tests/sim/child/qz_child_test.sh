#!/bin/bash
# qz_child_test.sh SRC: a script that stops its own background process by
# pid (scripts/build_beside.sh) leaves alone the process that was given
# that pid after its own ended and was reaped. Runs in a pid namespace of
# its own, where the next pid can be chosen (ns_last_pid). Root only: exits
# 77 (skipped) otherwise.
set -u
SRC=$1
if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root (a pid namespace)"
    exit 77
fi
[ "${2:-}" = inside ] || exec unshare --pid --fork --mount-proc bash "$0" "$SRC" inside
T=$(mktemp -d /tmp/qzchild-XXXXXX)
trap 'rm -rf "$T"' EXIT
fails=0
bad() {
    echo "FAILED: $*"
    fails=$((fails + 1))
}
# until SECONDS CMD...: waits until CMD holds, at most SECONDS.
until_holds() {
    local i
    for ((i = 0; i < $1 * 20; i++)); do
        "${@:2}" && return 0
        sleep 0.05
    done
    return 1
}
reaped() { [ ! -e "/proc/$1" ]; }
# Running, not ended (a child of ours that ended stays until reaped).
running() {
    local st
    read -r st 2> /dev/null < "/proc/$1/stat" && st=${st##*) } && [ "${st:0:1}" != Z ]
}

# A build that ends on its own while the tests beside still run; the
# script reaps it as it pauses between looks. The tests then end, and the
# build's pid is taken by a process of another (the next fork in this
# namespace gets it).
sh "$SRC/scripts/build_beside.sh" "$T/done" sh -c 'echo $$ > "$0"; exec sleep 0.3' "$T/build.pid" \
    > "$T/beside.out" 2>&1 &
beside=$!
until_holds 10 test -s "$T/build.pid" || bad "the build never started"
build=$(cat "$T/build.pid")
until_holds 10 reaped "$build" || bad "the build was not reaped"
touch "$T/done"
other=
for _ in 1 2 3 4 5; do
    echo $((build - 1)) > /proc/sys/kernel/ns_last_pid
    sleep 1000 &
    [ $! = "$build" ] && other=$! && break
    kill $! # the script forked first: its own pause has the pid
done
[ -n "$other" ] || bad "no process got the build's pid $build"
wait "$beside"
rc=$?
[ "$rc" = 0 ] || bad "build_beside.sh exited $rc: $(cat "$T/beside.out")"
if [ -n "$other" ]; then
    running "$other" || bad "build_beside.sh signalled the process that took its build's pid"
    grep -q "normal priority" "$T/beside.out" && bad "build_beside.sh ran the build again: $(cat "$T/beside.out")"
    kill "$other" 2> /dev/null
fi
[ "$fails" = 0 ] && echo "all passed"
exit $((fails > 0))
