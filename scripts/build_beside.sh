#!/bin/sh
# A tree's build in make test's chain, beside the tests of the tree before
# it: at the lowest priority while those tests run (they mostly wait, and a
# test the compiler starves is a failed test), at the normal priority as soon
# as they are over. A build left at the lowest priority would get next to
# nothing on a machine that other work keeps busy.
#
#   build_beside.sh DONE_FILE cmake --build ...
#
# DONE_FILE appears when the tests beside the build are over. The build stays
# in this session: a session of its own would be scheduled as a group of its
# own, its priority then counting for nothing against the tests.
set -u
. "${0%/*}/../sim/bin/qz-child.sh"
done_file=$1
shift
[ -e "$done_file" ] && exec "$@"
nice -n 19 "$@" &
pid=$!
# cmake's child is the build tool, which passes a signal on to its jobs.
# Signalled only while still ours: once reaped (this shell reaps it while
# waiting for pkill or sleep), its pid may be another process's.
stop() {
    qz_own_child "$pid" && pkill -TERM -P "$pid" 2>/dev/null
    qz_own_child "$pid" && kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
}
trap 'stop; exit 130' INT TERM HUP
while qz_own_child "$pid"; do
    if [ -e "$done_file" ]; then
        # Stopped and started again at the normal priority: what it finished
        # stays built.
        stop
        trap - INT TERM HUP
        echo "the tests beside are over: the build goes on at the normal priority"
        exec "$@"
    fi
    sleep 1
done
wait "$pid"
