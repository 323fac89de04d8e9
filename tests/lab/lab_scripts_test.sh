#!/bin/bash
# lab_scripts_test.sh SRC BUILD: scripts/qz_lab.sh, scripts/demo.sh and the
# phone client's argument checks, each case a failure message on its own.
# Root only (namespaces): exits 77 (skipped) otherwise.
set -u
# make runs here as a user runs it from a terminal, not as a child of the
# make that runs the tests (make test): its flags, job server and level
# would change what it prints ("make[2]: ***").
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES
SRC=$1
BUILD=$2
LABSH=$SRC/scripts/qz_lab.sh
DEMO=$SRC/scripts/demo.sh
PHONE=$BUILD/sim/phone/qz_phone
. "$SRC/sim/bin/qz-child.sh"
if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root (the lab's network namespaces)"
    exit 77
fi
. "$SRC/tests/lab/test_folder.sh"
T=$(qz_test_folder qzlabtest) || { echo "no temporary folder"; exit 1; }
fails=0
A=$T/a/lab1
B=$T/b/lab1
N=$T/n/lab
N2=$T/a/lab12
cleanup() {
    trap '' INT TERM HUP
    local l
    for l in "$A" "$B" "$N" "$N2" "$T/x" "$T/i/lab"; do "$LABSH" down "$l" > /dev/null 2>&1; done
    [ -n "${stray:-}" ] && qz_own_child "$stray" && kill -KILL "$stray"
    local d
    for d in $(cat "$T/killed.dir" "$T/young.dir" 2> /dev/null); do
        "$LABSH" down "$d/lab" > /dev/null 2>&1
        rm -rf "$d"
    done
    rm -rf "$T"
}
trap cleanup EXIT
qz_exit_on_stops

bad() {
    echo "FAILED: $*"
    fails=$((fails + 1))
}
# expect STATUS WORDS CMD...: the command exits with STATUS and its last
# line of output holds WORDS.
expect() {
    local want=$1 words=$2 out rc
    shift 2
    out=$("$@" 2>&1)
    rc=$?
    [ "$rc" = "$want" ] || bad "'$*' exited $rc, not $want: $out"
    [ -z "$words" ] || echo "$out" | tail -n 1 | grep -qF -- "$words" || bad "'$*': last line lacks '$words': $out"
}
netns_of() { ip netns list | cut -d' ' -f1 | grep "^$1-" | sort; }
# Whether a process runs (once ended, it may wait a moment for its parent,
# init, to reap it).
running() {
    local st
    st=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2> /dev/null)
    [ -n "$st" ] && [ "$st" != Z ]
}

# Settings are refused before anything is made, with what is accepted.
for s in "LAB_CODEC=vp9:h264 or h265" "LAB_SIZE=640x480x:WIDTHxHEIGHT" "LAB_RECEIVERS=4:1, 2 or 3" \
    "LAB_FPS=0x1e:LAB_FPS is" "LAB_PHONES=7:0 to 5" "LAB_NET=real:apply or record" "LAB_POWER=no:on or off" \
    "LAB_LOG=LOUD:TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF" "LAB_VO_REPORT_MS=5:10 to 500"; do
    expect 1 "${s#*:}" env "${s%%:*}" "$LABSH" up "$T/x" "$BUILD"
done
[ -e "$T/x" ] && bad "a refused lab left its folder"
# The demo's settings, each checked whole before anything is installed or
# built: a refusal is one line that names what is accepted, with no shell
# error beside it; the ends of each range are accepted, an empty one is the
# default, and the lab's settings that a demo passes on are checked too.
while IFS='|' read -r setting want words; do
    out=$(env "$setting" sh "$DEMO" --check 2>&1)
    rc=$?
    [ "$rc" = "$want" ] || bad "$setting: the check exited $rc, not $want: $out"
    if [ "$want" = 1 ]; then
        [ "$(echo "$out" | wc -l)" = 1 ] && echo "$out" | grep -qF -- "$words" ||
            bad "$setting: not a refusal of one line naming '$words': $out"
    fi
done << 'CASES'
DEMO_CODEC=vp9|1|h264 or h265
DEMO_SIZE=640x480x|1|1280x720
DEMO_RX=3|1|1 or 2
DEMO_RX=01|1|1 or 2
DEMO_FPS=29|1|24, 25, 30, 50 or 60
DEMO_FPS=030|1|24, 25, 30, 50 or 60
DEMO_SECONDS=ten|1|0 (until Ctrl-C) or 1 to 86400
DEMO_SECONDS=99999999999999999999|1|1 to 86400
DEMO_SECONDS=86401|1|1 to 86400
DEMO_SECONDS=-5|1|1 to 86400
DEMO_SECONDS=+5|1|1 to 86400
DEMO_SECONDS=1e3|1|1 to 86400
DEMO_SECONDS=0|0|
DEMO_SECONDS=86400|0|
DEMO_WAIT=0|1|1 to 3600
DEMO_WAIT=99999999999999999999|1|1 to 3600
DEMO_WAIT=090|1|1 to 3600
DEMO_WAIT=1|0|
DEMO_WAIT=3600|0|
DEMO_PORT=80|1|1024 to 65535
DEMO_PORT=08554|1|1024 to 65535
DEMO_PORT=65536|1|1024 to 65535
DEMO_PORT=0x2000|1|1024 to 65535
DEMO_PORT= 8554|1|1024 to 65535
DEMO_PORT=1024|0|
DEMO_PORT=65535|0|
DEMO_RX=2|0|
DEMO_SIZE=1920x1080 1280x720|1|DEMO_SIZE is one of
DEMO_SIZE=1280x72|1|DEMO_SIZE is one of
DEMO_SIZE=1366x768|0|
DEMO_SIZE=|0|
DEMO_WAIT=|0|
LAB_PHONES=9|1|LAB_PHONES is 0 to 5
LAB_NET=real|1|LAB_NET is apply or record
LAB_POWER=off|1|the demo powers its units on
LAB_STANDIN=1|0|
LAB_LOG=LOUD|1|LAB_LOG is a log level: TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF, not 'LOUD'
LAB_LOG= DEBUG|1|TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF
LAB_LOG=info|0|
LAB_LOG=OFF|0|
LAB_LOG=|0|
LAB_VO_REPORT_MS=0100|1|LAB_VO_REPORT_MS is milliseconds from 10 to 500
LAB_VO_REPORT_MS=501|1|10 to 500
LAB_VO_REPORT_MS=9|1|10 to 500
LAB_VO_REPORT_MS=10|0|
LAB_VO_REPORT_MS=500|0|
CASES
# make with no target, and make help, list the targets.
for target in "" help; do
    out=$(make --no-print-directory -C "$SRC" $target 2>&1)
    rc=$?
    [ "$rc" = 0 ] && echo "$out" | grep -q "^make demo " && echo "$out" | grep -q "^make test " ||
        bad "make ${target:-with no target}: not the list of targets (status $rc): $out"
done
# Root is checked first (make demo runs the check before it builds). The
# unprivileged user runs a copy it can read: the clone may sit in a folder
# only root can enter.
PUB=$T/pub
mkdir -p "$PUB/scripts" && cp "$DEMO" "$PUB/scripts/" && chmod 711 "$T" && chmod -R a+rX "$PUB"
expect 1 "needs root" setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'cd / && exec sh "$0" --check' \
    "$PUB/scripts/demo.sh"
# Paths the lab's files cannot hold are refused before anything is made or
# built: a lab folder, and a clone, whose path has a blank.
expect 1 "has a blank" "$LABSH" up "$T/with space/lab1" "$BUILD"
[ -e "$T/with space" ] && bad "a refused lab left its folder"
mkdir -p "$T/a clone" && cp -r "$SRC/scripts" "$T/a clone/"
expect 1 "has a blank" sh "$T/a clone/scripts/demo.sh" --check

# One demo per build folder: a second one names the first's pid and stops.
# A lock whose demo no longer runs (killed outright, what it started still
# holding the lock) is waited for, said so, and taken once free: the demo
# goes on (here to its check of the relay's port, which a listener holds).
mkdir -p "$T/holder"
cat > "$T/holder/demo.sh" << 'EOF'
exec 9>> "$1/demo.lock"
flock 9
echo "${2:-$$}" > "$1/demo.lock"
sleep "$3" 9>&- &
trap 'kill $!; exit' TERM
wait
EOF
sh "$T/holder/demo.sh" "$T" "" 1000 &
holder=$!
until [ "$(cat "$T/demo.lock" 2> /dev/null)" = "$holder" ]; do sleep 0.05; done
expect 1 "another demo runs from $T (pid $holder)" sh "$DEMO" "$T"
kill "$holder"
wait "$holder" 2> /dev/null
true &
gone=$!
wait "$gone"
port=$((20000 + RANDOM % 10000))
socat TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork EXEC:true > /dev/null 2>&1 &
listener=$!
until [ -n "$(ss -Hltn "sport = :$port")" ]; do sleep 0.05; done
# (A holder that names the gone pid holds the lock until the demo has
# said that it waits: then it lets go, as the dead demo's pieces end.)
sh "$T/holder/demo.sh" "$T" "$gone" 1000 &
holder=$!
until [ "$(cat "$T/demo.lock" 2> /dev/null)" = "$gone" ]; do sleep 0.05; done
DEMO_PORT=$port sh "$DEMO" "$T" > "$T/waits.out" 2>&1 &
waiter=$!
until grep -q "no longer runs" "$T/waits.out" || ! kill -0 "$waiter" 2> /dev/null; do sleep 0.05; done
kill "$holder"
wait "$holder" 2> /dev/null
wait "$waiter"
out=$(cat "$T/waits.out")
echo "$out" | grep -q "(pid $gone) no longer runs.*waiting" && echo "$out" | tail -n 1 | grep -q "port $port of this machine is taken" &&
    ! echo "$out" | grep -q "another demo runs" ||
    bad "a lock held after its demo (pid $gone) ended: not waited for and taken: $out"
kill "$listener"
wait "$listener" 2> /dev/null

# Two labs whose folders share a name: namespaces of their own.
expect 0 "" env LAB_POWER=off "$LABSH" up "$A" "$BUILD"
expect 0 "" env LAB_POWER=off "$LABSH" up "$B" "$BUILD"
PA=$(sed -n 's/^P=//p' "$A/run/lab.env")
PB=$(sed -n 's/^P=//p' "$B/run/lab.env")
[ -n "$PA" ] && [ "$PA" != "$PB" ] || bad "labs in $A and $B share the prefix '$PA'"
nsA=$(netns_of "$PA")
[ "$(echo "$nsA" | wc -l)" -ge 10 ] || bad "lab A has too few namespaces: $nsA"
# A name that is taken: refused at once, nothing made, nothing taken.
expect 1 "exist already" env LAB_PREFIX="$PA" "$LABSH" up "$T/c/lab1" "$BUILD"
[ -e "$T/c/lab1" ] && bad "a refused lab left its folder"
expect 1 "holds a lab already" "$LABSH" up "$A" "$BUILD"
mkdir -p "$T/full" && touch "$T/full/keep"
expect 1 "not empty" "$LABSH" up "$T/full" "$BUILD"
[ -f "$T/full/keep" ] || bad "up removed what was in a folder it refused"
[ "$(netns_of "$PA")" = "$nsA" ] || bad "refused labs changed lab A's namespaces"
# Taking B down leaves A whole.
expect 0 "" "$LABSH" down "$B"
[ -z "$(netns_of "$PB")" ] || bad "down left B's namespaces: $(netns_of "$PB")"
[ "$(netns_of "$PA")" = "$nsA" ] || bad "down of B changed lab A's namespaces"
expect 0 "rx  powered off" "$LABSH" status "$A"

# The lab's commands: what they refuse and their exit statuses.
expect 0 "" "$LABSH" mcu "$A" rx pair
expect 1 "failed" "$LABSH" mcu "$A" rx nosuchstep
expect 1 "units: tx rx" "$LABSH" mcu "$A" r2 pair
expect 1 "5 to 9" "$LABSH" phone "$A" 3 login
expect 1 "not '0x5'" "$LABSH" phone "$A" 0x5 login
expect 1 "is powered off" "$LABSH" pair "$A" rx 5
expect 1 "a receiver of this lab" "$LABSH" pair "$A" tx
expect 0 "rx  powered off" "$LABSH" status "$A" --legend --count 1
"$LABSH" status "$A" --legend | head -n 1 | grep -q "^status lines" || bad "status --legend has no legend first"

# The phone client: hex numbers are taken, bad numbers and requests the
# unit would never answer are refused with a message.
expect 1 "cannot connect" "$PHONE" --ctrl-port 0x1 --timeout 0x64 cmd 0x37 0x01
expect 1 "decimal or hex" "$PHONE" cmd 0x4g
expect 1 "from 0 to 255" "$PHONE" cmd 300
expect 1 "at least 1 byte" "$PHONE" login cmd 65
expect 1 "never answers command 48" "$PHONE" cmd 48
expect 1 "hex digits in pairs" "$PHONE" cmd 65 012

# A lab whose namespaces went from outside: its status says it is dead.
# Beside it a lab whose folder's path is its own with a digit more: a pid
# file of the first that names the neighbour's watcher (the machine gave
# the pid on) does not end that watcher.
expect 0 "" env LAB_POWER=off "$LABSH" up "$N2" "$BUILD"
neighbour=$(cat "$N2/run/watch.pid")
echo "$neighbour" > "$A/run/stray.pid"
ip netns del "$PA-air"
expect 1 "is dead" "$LABSH" status "$A"
expect 0 "" "$LABSH" down "$A"
running "$neighbour" && grep -qs watch "/proc/$neighbour/cmdline" || bad "down of $A ended the watcher of $N2"
expect 0 "" "$LABSH" down "$N2"
[ -z "$(netns_of "$PA")" ] || bad "down left A's namespaces: $(netns_of "$PA")"
[ -e "$A" ] && bad "down left A's folder"

# Ctrl-C (INT to the whole job) just as a namespace has been made, before
# "ip netns add" returns: the lab says what stopped it and takes down every
# namespace it made, that one too. (A stand-in "ip" first in PATH makes
# the namespace with the real one and then sends the job its Ctrl-C.)
mkdir -p "$T/ipbin"
cat > "$T/ipbin/ip" << EOF
#!/bin/sh
if [ "\$1 \$2" = "netns add" ] && rm "$T/ipbin/armed" 2> /dev/null; then
    $(command -v ip) "\$@" || exit
    kill -INT 0
    exit 0
fi
exec $(command -v ip) "\$@"
EOF
chmod +x "$T/ipbin/ip"
: > "$T/ipbin/armed"
PI=qlint$$
setsid env PATH="$T/ipbin:$PATH" LAB_PREFIX="$PI" LAB_POWER=off "$LABSH" up "$T/i/lab" "$BUILD" > "$T/int.out" 2>&1 < /dev/null
rc=$?
[ -e "$T/ipbin/armed" ] && bad "Ctrl-C during ip netns add: the stand-in ip was not run: $(cat "$T/int.out")"
[ "$rc" = 1 ] && grep -q "stopped by Ctrl-C while the lab came up" "$T/int.out" ||
    bad "Ctrl-C during ip netns add: up exited $rc without saying what stopped it: $(cat "$T/int.out")"
[ -z "$(netns_of "$PI")" ] || bad "Ctrl-C during ip netns add left namespaces: $(netns_of "$PI")"
[ -e "$T/i/lab" ] && bad "Ctrl-C during ip netns add left the lab folder"
for n in $(netns_of "$PI"); do ip netns del "$n"; done

# A lab named through a symbolic link: taken down through the link, it
# ends its processes in the machine's namespace (FIFO holders, watcher).
mkdir -p "$T/n" && ln -s n "$T/link"
expect 0 "" env LAB_POWER=off "$LABSH" up "$T/link/lab" "$BUILD"
mine=$(cat "$N"/run/*.holder.pid "$N/run/watch.pid" 2> /dev/null)
[ "$(echo $mine | wc -w)" -ge 3 ] || bad "the lab through a link has too few FIFO holders and watcher: $mine"
expect 0 "" "$LABSH" down "$T/link/lab"
[ -e "$N" ] && bad "down through a link left the lab's folder"
for p in $mine; do
    running "$p" && bad "down through a link left $(tr '\0' ' ' < "/proc/$p/cmdline")"
done

# The engines' set-up taken down after its recorded processes ended: a
# recorded pid that now names another process (pids come round) is left
# alone; one of its own (a FIFO holder) is stopped.
U=$T/units
mkdir -p "$U/tx" "$U/rx"
sleep 1000 > /dev/null 2>&1 &
stranger=$!
mkfifo "$U/rx/ctl.fifo"
sleep 1000 > "$U/rx/ctl.fifo" &
holder=$!
exec 7< "$U/rx/ctl.fifo"
echo "$stranger" > "$U/tx/engine.pid"
echo "$stranger" > "$U/viewer.pid"
echo "$holder" > "$U/rx/holder.pid"
"$SRC/scripts/qz_units.sh" down "qzu$$" "$U"
# Looked at as children of ours: one stopped and reaped left its pid to
# others, which kill -0 would take for it.
qz_own_child "$stranger" || bad "qz_units.sh down killed a process that was not its own"
sleep 0.2
qz_own_child "$holder" && bad "qz_units.sh down left its FIFO holder"
exec 7<&-
for p in "$stranger" "$holder"; do qz_own_child "$p" && kill "$p"; done
wait "$stranger" "$holder" 2> /dev/null

# A lab test killed as ctest kills one at its time-out (SIGKILL to its whole
# tree) while its lab makes its namespaces runs no clean-up: the next lab test removes
# its lab, its processes and its folder, and leaves a live test's folder and
# one made a moment ago whose owner is not written yet.
PK=qlkill$$
setsid bash -c '. "$1/tests/lab/test_folder.sh"; D=$(qz_test_folder qzlabtest) || exit 1
    echo "$D" > "$2/killed.dir"
    LAB_PREFIX=$3 LAB_POWER=off exec "$1/scripts/qz_lab.sh" up "$D/lab" "$4"' \
    - "$SRC" "$T" "$PK" "$BUILD" > "$T/killed.out" 2>&1 < /dev/null &
kt=$!
for i in $(seq 1 1200); do
    compgen -G "/run/netns/$PK-*" > /dev/null && break
    running "$kt" || break
    sleep 0.1
done
KD=$(cat "$T/killed.dir" 2> /dev/null)
# A stray the lab started outside the tree, running in the folder before
# the test is killed: from then on any lab test's sweep may take the folder,
# and a process that has not yet run env does not name it.
stray=""
ready=""
if [ -n "$(netns_of "$PK")" ] && [ -d "$KD" ]; then
    setsid env QZ_SYSROOT="$KD/lab/tx" sleep 1000 > /dev/null 2>&1 < /dev/null &
    stray=$!
    for i in $(seq 1 600); do
        qz_folder_users "$KD" | grep -qx "$stray" && ready=1 && break
        sleep 0.1
    done
fi
kill -KILL -- "-$kt" 2> /dev/null
wait "$kt" 2> /dev/null
if [ -n "$ready" ]; then
    mktemp -d /tmp/qzlabtest-XXXXXX > "$T/young.dir"
    YD=$(cat "$T/young.dir")
    ND=$(qz_test_folder qzlabtest)
    [ -d "$ND" ] && [ -f "$ND/.owner" ] || bad "no folder made after a sweep: '$ND'"
    rm -rf "$ND"
    # A lab test of another run on this machine may have found it first:
    # its sweep holds the folder's lock until the folder is gone.
    for i in $(seq 1 600); do
        [ -e "$KD" ] && ! flock -n "$KD/.sweep" true 2> /dev/null || break
        sleep 0.1
    done
    [ -e "$KD" ] && bad "the folder of a killed lab test was left: $(ls -A "$KD")"
    [ -z "$(netns_of "$PK")" ] || bad "the lab of a killed lab test left namespaces: $(netns_of "$PK")"
    # Killed, it may wait a moment for the processor to end.
    for i in $(seq 1 300); do
        running "$stray" || break
        sleep 0.1
    done
    running "$stray" && qz_own_child "$stray" && bad "a process of a killed lab test's folder was left"
    qz_own_child "$stray" && kill -KILL "$stray"
    wait "$stray" 2> /dev/null
    [ -d "$T" ] || bad "a live lab test's folder was removed"
    [ -d "$YD" ] || bad "a folder made a moment ago, its owner not yet written, was removed"
    rmdir "$YD"
else
    bad "the killed lab test's lab or its stray did not come up: $(cat "$T/killed.out")"
fi

[ "$fails" = 0 ] && echo "all cases passed"
[ "$fails" = 0 ]
