#!/bin/sh
# The demo: the whole link on this machine (scripts/qz_lab.sh). A
# transmitter unit and one receiver unit (two with DEMO_RX=2) are powered
# on unpaired; the pairing keys of their front panels are pressed (one
# receiver after the other), the radios pair by WPS, the receivers log in
# and the picture flows. A phone at
# 192.168.218.5 then finds the transmitter, logs in, starts media and plays
# its RTSP stream. A status line per unit once a second; it stops by itself
# after DEMO_SECONDS (20; 0 runs until Ctrl-C), and Ctrl-C (or TERM, or a
# closed terminal's HUP) stops and removes everything at any time.
#
# With LAB_STANDIN=1 the lab runs its stand-ins in place of the units'
# system managers: the picture flows as between paired units, and the steps
# that need the units' own programs (pairing keys, the phone's discovery
# and login) are skipped with a note.
#
#   make demo                         1280x720 at 30, H.264, one receiver
#   DEMO_RX=2 make demo               two receivers
#   DEMO_SIZE=1920x1080 DEMO_FPS=60 DEMO_CODEC=h265 make demo
#   DEMO_SECONDS=0 make demo          run until Ctrl-C (else 1 to 86400 seconds
#                                     of streaming, after the pairing and the phone)
#   DEMO_PORT=8555 make demo          the host's RTSP relay on another port (1024-65535)
#   DEMO_WAIT=90                      seconds (1 to 3600) a pairing may go without a
#                                     step forward on its way to the first frame
#
#   demo.sh --make BUILD JOBS   what make demo runs: the checks, then the
#                      packages, the build and the demo, all under the lock
#   demo.sh --check    root and the settings only (also the lab's LAB_ ones)
#   demo.sh --build BUILD JOBS   configures BUILD and builds the lab's
#                      programs; Ctrl-C, TERM or a hang-up ends the build
#   demo.sh [BUILD]    the demo on that build (default: build)
#
# One demo at a time per build folder: it holds BUILD/demo.lock (naming its
# pid) from before its build to its end (its build holds it too, and ends
# when the demo is killed outright), and writes BUILD/demo-rx.png,
# demo-r2.png (an earlier run's are removed first) and, when it fails,
# BUILD/demo-logs/. It exits 0 when every receiver showed pictures, else 1;
# its last line says which, and why. The lab of an earlier demo that no
# longer runs is removed when the next one starts.
set -u

SRC=$(cd "$(dirname "$0")/.." && pwd)
LABSH=$SRC/scripts/qz_lab.sh
SECONDS_MAX=${DEMO_SECONDS:-20}
RX=${DEMO_RX:-1}
SIZE=${DEMO_SIZE:-1280x720}
FPS=${DEMO_FPS:-30}
CODEC=${DEMO_CODEC:-h264}
PORT=${DEMO_PORT:-8554}
WAIT=${DEMO_WAIT:-90}
# The progressive input formats the transmitter's input detection knows.
SIZES="1920x1080 1280x720 720x480 720x576 640x480 800x600 1024x768 1280x800 1280x1024 1360x768 1366x768
 1440x900 1600x900 1600x1200 1680x1050"

refuse() {
    echo "demo: $*"
    exit 1
}
# A failure before the lab: its reason as the last line, as a failed demo's.
fail_early() {
    echo "demo failed: $*"
    exit 1
}
# A pause of the script's own. A hang-up of the terminal's whole job ends
# the sleep too, and the shell would print "Hangup" for it.
nap() { { sleep "$1"; } 2> /dev/null; }
# Runs a command deaf to the stops (in a subshell: $(deaf ...)): the
# terminal's Ctrl-C reaches every process of the job, and one taken by the
# clean-up, or while a line's time stamp is taken, must not end what runs
# then (the shell's own trap says what stopped it).
deaf() { (trap '' INT TERM HUP; exec "$@"); }
# Whether a child of this shell still runs: an ended one waits (a zombie)
# until the shell reaps it, and meanwhile its pid is no other process's.
# Builtins only.
child_runs() {  # pid
    cr=""
    read -r cr 2> /dev/null < "/proc/$1/stat" || return 1
    set -- ${cr##*) }
    [ "$1" != Z ]
}
# Ends a process or a group (TERM; KILL when it still runs after that many
# tenths of a second), while a check says it is still what it was.
terminate() {  # target tenths check arg: target is a pid, or -PGID for a group
    "$3" "$4" && kill -TERM "$1" 2> /dev/null || return 0
    i=0
    while "$3" "$4" && [ $i -lt "$2" ]; do
        nap 0.1
        i=$((i + 1))
    done
    "$3" "$4" && kill -KILL "$1" 2> /dev/null
}
# Whether $1 is a plain decimal number (no sign, blank or leading zero) from
# $2 to $3. Its digits are counted before any arithmetic: a number the
# shell cannot hold is refused like any other, without a shell error.
in_range() {  # value min max
    case $1 in 0 | [1-9] | [1-9]*[0-9]) ;; *) return 1 ;; esac
    case $1 in *[!0-9]*) return 1 ;; esac
    [ ${#1} -le ${#3} ] && [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]
}

check() {
    if [ "$(id -u)" != 0 ]; then
        cat <<MSG
The demo needs root: each unit and each radio module runs in a network
namespace of its own (ip netns), joined by veth pairs and bridges, so that
every program has its unit's address and fixed ports. Nothing of the
machine's own network is changed. Run it as root:
    sudo make demo
MSG
        refuse "needs root; nothing was installed or built"
    fi
    # Before the build: the lab refuses a clone whose path it cannot write
    # into its own files.
    why=$("$LABSH" check-path "$SRC" 2>&1) || refuse "${why#qz_lab: }"
    case $RX in 1 | 2) ;; *) refuse "DEMO_RX is 1 or 2 (receivers), not '$RX'" ;; esac
    ok=""
    for s in $SIZES; do [ "$SIZE" = "$s" ] && ok=1; done
    [ -n "$ok" ] || refuse "DEMO_SIZE is one of $(echo $SIZES) (WIDTHxHEIGHT), not '$SIZE'"
    case $FPS in 24 | 25 | 30 | 50 | 60) ;; *) refuse "DEMO_FPS is 24, 25, 30, 50 or 60, not '$FPS'" ;; esac
    case $CODEC in h264 | h265) ;; *) refuse "DEMO_CODEC is h264 or h265, not '$CODEC'" ;; esac
    in_range "$SECONDS_MAX" 0 86400 ||
        refuse "DEMO_SECONDS is the seconds of streaming, 0 (until Ctrl-C) or 1 to 86400 in plain decimal, not '$SECONDS_MAX'"
    in_range "$WAIT" 1 3600 || refuse "DEMO_WAIT is seconds from 1 to 3600 in plain decimal, not '$WAIT'"
    in_range "$PORT" 1024 65535 || refuse "DEMO_PORT is a port from 1024 to 65535 in plain decimal, not '$PORT'"
    # The lab's own settings that a demo passes on, as the lab checks them.
    [ "${LAB_POWER:-on}" = on ] || refuse "LAB_POWER=off lays a lab out powered off, for the lab by hand; the demo powers its units on"
    why=$(LAB_RECEIVERS=$RX LAB_SIZE=$SIZE LAB_FPS=$FPS LAB_CODEC=$CODEC "$LABSH" check-settings 2>&1) ||
        refuse "${why#qz_lab: }"
}

# One demo per build folder, from before its build to its end: the lock is
# held as long as this shell runs (fd 9, closed for every program it
# starts but the build, which holds it to its own end), and the file names
# the holder. A demo killed outright names itself still: while what it
# left holds the lock (its build ends within 15 s), the next one waits for
# that, and says so, instead of naming a pid that no longer runs.
take_lock() {  # build
    mkdir -p "$1" || refuse "cannot create the build folder $1"
    command -v flock > /dev/null || refuse "needs 'flock' (util-linux)"
    exec 9>> "$1/demo.lock"
    i=0
    until flock -n 9; do
        holder=$(cat "$1/demo.lock" 2> /dev/null)
        if lock_holder "$holder"; then
            refuse "another demo runs from $1 (pid $holder): one demo at a time per build folder;" \
                "wait for it to end, or stop it (Ctrl-C in its terminal)"
        fi
        # (A holder that has just taken the lock names itself a moment later.)
        if [ $i = 5 ]; then
            echo "demo: the demo that last ran from $1 (pid ${holder:-unknown}) no longer runs, but what it started still holds $1/demo.lock: waiting for that to end (30 s at most)"
            trap 'lock_wait_stop Ctrl-C' INT
            trap 'lock_wait_stop TERM' TERM
            trap 'lock_wait_stop HUP' HUP
        fi
        if [ $i -ge 300 ]; then
            exec 9>&-
            refuse "$1/demo.lock is still held 30 s after its demo (pid ${holder:-unknown}) ended, by: $(lock_users "$1/demo.lock")"
        fi
        nap 0.1
        i=$((i + 1))
    done
    [ $i -gt 5 ] && echo "demo: the earlier demo's processes have ended"
    trap - INT TERM HUP
    echo $$ > "$1/demo.lock"
}
# Whether pid $1 is a demo holding this demo's lock file on its fd 9.
lock_holder() {  # pid
    case $1 in '' | *[!0-9]*) return 1 ;; esac
    grep -qs demo.sh "/proc/$1/cmdline" && [ "$(readlink "/proc/$1/fd/9")" = "$(readlink "/proc/$$/fd/9")" ]
}
# The processes that hold a file open: pid and command.
lock_users() {  # file
    for p in $(fuser "$1" 2> /dev/null); do
        echo "$p ($(ps -o args= -p "$p" | cut -c1-60))"
    done | paste -sd ';' - | sed 's/;/; /g'
}
lock_wait_stop() {
    fail_early "stopped by $1 while it waited for the earlier demo's processes to end; the demo did not start"
}

# The build of the lab's programs, in a session of its own so that the
# whole of it can be ended: cmake --build neither ends on TERM nor passes
# it on to ninja, and Ctrl-C at the terminal must not leave half of it
# running. Ninja ends its compilers when it is told to stop. The session's
# first process (keep_build) stays as the build's keeper, and the kernel
# sends it TERM when this shell ends: a demo killed outright (kill -9)
# takes its build with it.
build() {  # build jobs: its status
    BDIR=$1
    pgid_file=$BDIR/demo-build.pgid
    rm -f "$pgid_file"
    echo "demo: configuring $BDIR and building the lab's programs (the first time some 3.5 to 5.5 minutes of CPU time, 1 to 2 minutes with three jobs; then only what changed)"
    setsid setpriv --pdeathsig TERM sh "$SRC/scripts/demo.sh" --keep-build "$pgid_file" "$SRC" "$BDIR" "$2" $$ &
    BPID=$!
    trap 'build_stop Ctrl-C' INT
    trap 'build_stop TERM' TERM
    trap 'build_stop HUP' HUP
    wait "$BPID"
    rc=$?
    trap - INT TERM HUP
    rm -f "$pgid_file"
    return "$rc"
}
# The build's keeper, the first process of its session: it starts the
# build and waits for it, holding the demo's lock as the build does. TERM
# (the demo gone, or a stop that ends the session's group) ends the whole
# build, as a stop does: the lock is free for the next demo only once the
# last of the build has ended.
keep_build() {  # pgid-file src build jobs demo-pid
    echo $$ > "$1"
    trap end_build TERM
    { cmake -S "$2" -B "$3" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null &&
        exec cmake --build "$3" -j "$4" --target qz_lab_programs; } &
    KB=$!
    # (Killed before the kernel was told to send TERM.)
    [ "$PPID" = "$5" ] || end_build
    wait "$KB"
    exit
}
end_build() {
    trap '' TERM
    kill -TERM 0
    i=0
    while child_runs "$KB" && [ $i -lt 100 ]; do
        nap 0.1
        i=$((i + 1))
    done
    child_runs "$KB" && kill -KILL 0
    exit 1
}
# Whether a process of the group still runs (an ended one waiting to be
# reaped does not count).
group_runs() {  # pgid
    ps -A -o pgid=,stat= 2> /dev/null | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}
build_stop() {
    trap '' INT TERM HUP
    g=""
    # The group's own pid while its first process (our child) is not yet
    # reaped: no other group can take that number meanwhile.
    while [ ! -s "$pgid_file" ] && qz_own_child "$BPID"; do nap 0.05; done
    [ -f "$pgid_file" ] && read -r g < "$pgid_file"
    [ -n "$g" ] && qz_own_child "$g" && terminate "-$g" 100 group_runs "$g"
    wait "$BPID" 2> /dev/null
    rm -f "$pgid_file"
    echo
    echo "demo failed: stopped by $1 during the build (the build was ended, nothing of it runs); the demo did not start"
    exit 1
}

# The packages' check, in the foreground: Ctrl-C and a hang-up reach
# apt-get too, and a stop is said once it has ended.
deps() {
    echo "demo: checking the Debian packages it needs (apt-get installs what is missing)"
    trap 'DEPS_STOP=Ctrl-C' INT
    trap 'DEPS_STOP=TERM' TERM
    trap 'DEPS_STOP=HUP' HUP
    DEPS_STOP=""
    sh "$SRC/scripts/deps.sh" demo 9>&-
    rc=$?
    trap - INT TERM HUP
    [ -z "$DEPS_STOP" ] || fail_early "stopped by $DEPS_STOP while the packages were checked; the demo did not start"
    [ "$rc" = 0 ] || fail_early "the packages it needs could not be installed (see above); the demo did not start"
}

[ "${1:-}" = --keep-build ] && shift && keep_build "$@"
check
[ "${1:-}" = --check ] && exit 0
. "$SRC/sim/bin/qz-child.sh"
case ${1:-} in
--make)
    [ $# = 3 ] || refuse "usage: demo.sh --make BUILD JOBS"
    take_lock "$2"
    deps
    build "$2" "$3" || fail_early "the build of the lab's programs failed (see above); the demo did not start"
    set -- "$2"
    ;;
--build)
    [ $# = 3 ] || refuse "usage: demo.sh --build BUILD JOBS"
    take_lock "$2"
    build "$2" "$3"
    exit
    ;;
*)
    [ -d "${1:-build}" ] || refuse "no build folder at ${1:-build}"
    take_lock "${1:-build}"
    ;;
esac
BUILD=$(cd "${1:-build}" 2> /dev/null && pwd) || refuse "no build folder at ${1:-build}"
for tool in ip socat ffmpeg ss; do
    command -v $tool > /dev/null || refuse "needs '$tool' (scripts/deps.sh demo installs it)"
done
port_advice() { echo "(a demo from another build folder?); DEMO_PORT=$((PORT + 1)) make demo uses another"; }
if [ -n "$(ss -Hltn "sport = :$PORT" 2> /dev/null)" ]; then
    refuse "port $PORT of this machine is taken $(port_advice)"
fi

# A line of the demo's with its time stamp, also when a stop comes as the
# stamp is taken: the trap runs once the line is out.
step() {
    t=$(deaf date +%T)
    printf '%s  %s\n' "$t" "$*"
}

# From here the demo says everything on its output: the programs it runs
# write into the lab's files, and what of that matters it says itself. Its
# errors go nowhere: a hang-up of the terminal's whole job ends whatever
# command the script runs at that moment, and the shell would print
# "Hangup" for it.
exec 2> /dev/null

# The labs of earlier demos that were killed before they could clean up.
# Each names its demo (owner); its watcher takes it down once that demo is
# gone, unless the watcher went with it.
for conf in "${TMPDIR:-/tmp}"/qzdemo-*/run/lab.conf; do
    [ -f "$conf" ] || continue
    old=${conf%/run/lab.conf}
    owner=$(sed -n 's/^owner //p' "$conf")
    if [ -z "$owner" ]; then
        step "a lab of an earlier demo is at $old; if no other demo runs, 'sh scripts/qz_lab.sh down $old' removes it"
    elif ! grep -qs demo.sh "/proc/$owner/cmdline"; then
        step "the lab of an earlier demo (pid $owner) that no longer runs is still at $old: removing it"
        "$LABSH" down "$old" 9>&-
    fi
done
# This run's pictures and logs only, whatever becomes of it.
rm -rf "$BUILD"/demo-rx.png "$BUILD"/demo-r2.png "$BUILD/demo-logs" "$BUILD/demo-up.log"

LAB=$(mktemp -d "${TMPDIR:-/tmp}/qzdemo-XXXXXX")
RECEIVERS="rx"
[ "$RX" = 2 ] && RECEIVERS="rx r2"
REASON=""
SPID=""
UPR=""
LOGS=$BUILD/demo-logs
STEP=$BUILD/demo-step.pid
rm -f "$STEP"
# What stopped the demo, for the lab's "up" (its own trap of the same
# signal may miss it).
STOPFILE=$BUILD/demo-stop
rm -f "$STOPFILE"

# The long steps run in the background while the script waits for them: a
# trapped signal (TERM from make, HUP from a closed terminal) is taken at
# once, not when the step ends, and the clean-up ends the step by the pid
# in $STEP, a process of this script's own. A step's output goes to its
# file from the background job: the script's own stays the terminal, where
# the clean-up's lines must go whatever step it interrupts. The step's
# errors go to its output from inside the step (the script's own go
# nowhere, see above).
with_pid() {  # command...: runs it with its pid in $STEP, its errors to its output
    sh -c 'echo $$ > "$0"; exec "$@" 2>&1' "$STEP" "$@"
}
bg_step() {  # output-file command...: its exit status
    out=$1
    shift
    with_pid "$@" > "$out" 2>&1 9>&- &
    wait $!
    set -- $?
    rm -f "$STEP"
    return "$1"
}
step_stop() {
    [ -f "$STEP" ] || return 0
    pid=$(cat "$STEP")
    rm -f "$STEP"
    # Once reaped (this script reaps it while it sleeps), its pid may be
    # another process's. (The lab's "up" takes down what it had made before
    # it ends.)
    terminate "$pid" 150 qz_own_child "$pid"
}

# The status lines once a second in the background, indented; the status
# program's pid (the script execs it) in run/status.pid.
status_start() {
    sh -c 'echo $$ > "$0/run/status.pid"; exec "$1" status "$0" --every 1' "$LAB" "$LABSH" 2>&1 9>&- |
        sed -u 's/^/      /' 9>&- &
    SPID=$!
}
status_stop() {
    [ -n "$SPID" ] || return 0
    # A status program that ended (its lab broken) left its pid to others.
    if [ -f "$LAB/run/status.pid" ] && read -r pid < "$LAB/run/status.pid"; then
        qz_own_child "$pid" && kill -TERM "$pid" 2> /dev/null
    fi
    wait_child "$SPID"
    rm -f "$LAB/run/status.pid"
    SPID=""
}

# What a failed run leaves for a look afterwards: every unit's logs and
# figures and the lab's own files, before the lab goes.
# A lab stopped while it came up has taken itself down: then only what it
# printed is kept.
keep_logs() {
    rm -rf "$LOGS"
    mkdir -p "$LOGS"
    cp "$LAB"/run/*.out "$LAB"/run/*.log "$LAB"/run/*.rtsp "$LAB"/run/pair.* "$LAB"/run/lab.env "$LAB"/run/lab.conf \
        "$LOGS"/ 2> /dev/null
    for d in "$LAB"/*/var; do
        [ -d "$d" ] || continue
        u=$(basename "$(dirname "$d")")
        mkdir -p "$LOGS/$u"
        cp "$d"/*.log "$d"/mcu_state "$d"/vo_stat "$d"/venc_stat "$LOGS/$u"/ 2> /dev/null
    done
    [ -f "$BUILD/demo-up.log" ] && cp "$BUILD/demo-up.log" "$LOGS/"
    echo "the units' logs of this run: $LOGS"
}

# Every receiver has shown a frame.
# A receiver counts once it showed pictures, even if its counter started
# again since (its engine restarts with the link).
SHOWN=""
all_shown() {
    for u in $RECEIVERS; do
        case " $SHOWN " in *" $u "*) continue ;; esac
        n=$(deaf sed -n 's/^shown=//p' "$LAB/$u/var/vo_stat" 2> /dev/null)
        [ "${n:-0}" -gt 0 ] || return 1
    done
}

# A receiver's picture is written every 2 s, the first up to 2 s after its
# first frame: a stop just after that frame waits for it (5 s at most).
last_pictures() {
    i=0
    for u in $RECEIVERS; do
        n=$(sed -n 's/^shown=//p' "$LAB/$u/var/vo_stat" 2> /dev/null)
        [ "${n:-0}" -gt 0 ] || case " $SHOWN " in *" $u "*) ;; *) continue ;; esac
        while [ ! -f "$LAB/$u/var/vo.png" ] && [ $i -lt 50 ]; do
            nap 0.1
            i=$((i + 1))
        done
        if [ -f "$LAB/$u/var/vo.png" ] && cp "$LAB/$u/var/vo.png" "$BUILD/demo-$u.png"; then
            echo "last picture of $u: $BUILD/demo-$u.png"
        else
            echo "no picture of $u was written"
        fi
    done
}

# Until a child has ended and is reaped, also when a trapped signal ends
# the wait early.
wait_child() {  # pid
    while qz_own_child "$1" && child_runs "$1"; do wait "$1" 2> /dev/null; done
    wait "$1" 2> /dev/null
}

# A stop during the clean-up does not cut it short: what it runs is deaf to
# the stop, which is noted and said on the last line (make ends by it).
late() { [ -n "$STOPPED" ] || STOPPED=$1; }
late_traps() {
    trap 'late Ctrl-C' INT
    trap 'late TERM' TERM
    trap 'late HUP' HUP
}
cleanup() {
    late_traps
    trap - EXIT
    step_stop
    # The lab's last lines before the demo's own.
    [ -n "$UPR" ] && wait_child "$UPR"
    rm -f "$BUILD/demo-up.rc"
    status_stop
    (
        trap '' INT TERM HUP
        echo
        # (A lab that refused its settings made nothing.)
        grep -qs '^qz_lab: namespaces' "$BUILD/demo-up.log" && echo "stopping every unit and removing the lab..."
        last_pictures
        [ -n "$REASON" ] && keep_logs
        "$LABSH" down "$LAB" 2> /dev/null
        rm -rf "$LAB" "$STOPFILE"
    )
    if [ -n "$REASON" ]; then
        case $REASON in "stopped by "*) ;; *) REASON="$REASON${STOPPED:+; stopped by $STOPPED}" ;; esac
        echo "demo failed: $REASON"
        exit 1
    fi
    echo "demo done: every receiver showed pictures${STOPPED:+; stopped by $STOPPED}"
    exit 0
}
fail() {
    REASON=$*
    cleanup
}
# Ctrl-C, TERM (make passes it on) and HUP (a closed terminal) stop the
# demo alike: a success when every receiver had shown pictures by then.
STOPPED=""
stopped() {
    late_traps
    STOPPED=$1
    echo "$1" > "$STOPFILE"
    [ -n "$REASON" ] || all_shown || REASON="stopped by $1 before every receiver showed pictures"
    cleanup
}
trap 'stopped Ctrl-C' INT
trap 'stopped TERM' TERM
trap 'stopped HUP' HUP
trap cleanup EXIT

addrs=".20"
[ "$RX" = 2 ] && addrs=".20, .21"
step "powering on: transmitter (192.168.218.10, access point .100) and $RX receiver(s) ($addrs)"
step "input $SIZE at $FPS, $CODEC"
# The lab's steps as they happen, into the log as well.
# (Nothing here holds the demo's lock: the lab goes with the demo even
# when the demo is killed, see LAB_OWNER. A background job starts deaf to
# Ctrl-C: the lab takes it as the terminal sends it, and so says what
# stopped it.)
{
    LAB_RECEIVERS=$RX LAB_SIZE=$SIZE LAB_FPS=$FPS LAB_CODEC=$CODEC LAB_OWNER=$$ LAB_STOPFILE=$STOPFILE \
        with_pid env --default-signal=INT "$LABSH" up "$LAB" "$BUILD" 9>&-
    echo "rc=$?"
} 2> /dev/null 9>&- | {
    # The lab's lines to their end, also those of a lab taking itself down
    # after a stop (the lab's own end ends them).
    trap '' INT HUP
    while IFS= read -r line; do
        case $line in
        rc=*) echo "${line#rc=}" > "$BUILD/demo-up.rc" ;;
        *) echo "$line" >> "$BUILD/demo-up.log"; step "$line" ;;
        esac
    done
} 9>&- &
UPR=$!
wait $UPR
UPR=""
rm -f "$STEP"
rc=$(cat "$BUILD/demo-up.rc" 2> /dev/null)
rm -f "$BUILD/demo-up.rc"
[ "$rc" = 0 ] || fail "the lab did not come up: $(tail -n 1 "$BUILD/demo-up.log") (all of it: $BUILD/demo-up.log)"
STANDIN=$(sed -n 's/^STANDIN=//p' "$LAB/run/lab.env")

"$LABSH" status "$LAB" --legend | sed 's/^[tr][x2-9]  /      &/'
if [ "$STANDIN" = 1 ]; then
    step "the lab runs its stand-ins for the system managers (LAB_STANDIN=1): the media link"
    step "as between paired units, every module on the air; no pairing keys to press"
else
    step "units unpaired: the programs start (8-25 s), then each system manager answers its front panel"
fi
status_start
for u in $RECEIVERS; do
    if [ "$STANDIN" = 1 ]; then
        step "waiting for the first frame at $u"
    else
        # One receiver at a time: the first receiver that logs in ends the
        # transmitter's pairing.
        step "pairing $u: once both system managers answer, the pairing key on the transmitter, then on $u"
    fi
    if ! bg_step "$LAB/run/pair.$u" "$LABSH" pair "$LAB" "$u" "$WAIT"; then
        fail "no picture at $u: $(tail -n 1 "$LAB/run/pair.$u" | sed "s/^qz_lab: //; s/^$u: //")"
    fi
    # Counted before its line is said: a stop just as the line's time stamp
    # is taken comes after the receiver showed pictures.
    SHOWN="$SHOWN $u"
    step "$(tail -n 1 "$LAB/run/pair.$u")"
    step "pictures of $u: $LAB/$u/var/vo.png (PNG, the first within 2 s, then rewritten every 2 s; the last kept as $BUILD/demo-$u.png)"
done
status_stop

if [ "$STANDIN" != 1 ]; then
    step "phone 192.168.218.5: discovery on UDP 60006 (every unit answers with the address it is configured with)"
    "$LABSH" phone "$LAB" 5 --timeout 1500 discover 192.168.218.255 9>&- | sed 's/^/      /' 9>&-
    step "phone: log in on TCP 60007, start media, keep the session alive"
    "$LABSH" phone "$LAB" 5 login cmd 65 01 keepalive 1000000 > "$LAB/run/phone5.out" 2>&1 9>&- &
    echo $! > "$LAB/run/phone5.pid"
    i=0
    while [ $i -lt 50 ] && ! grep -q "^reply 65\|login status [1-9]" "$LAB/run/phone5.out" && kill -0 "$(cat "$LAB/run/phone5.pid")" 2> /dev/null; do
        nap 0.2
        i=$((i + 1))
    done
    sed 's/^/      /' "$LAB/run/phone5.out" | head -3
    if grep -q "login status [1-9]" "$LAB/run/phone5.out"; then
        if [ "$RX" = 2 ]; then
            echo "      the transmitter refused the phone's login: receivers and phones share its four places and"
            echo "      a receiver takes two, so two receivers leave none for a phone (one receiver leaves two)."
            echo "      RTSP from the phone's address needs no login: the phone still plays the stream."
        else
            echo "      the transmitter refused the phone's login (see $LAB/tx/var/sys.log)"
        fi
    fi
else
    step "phone 192.168.218.5: discovery and login need the transmitter's own system manager; skipped"
fi
# The phone plays 60 frames, 30 s at most. A large input at a high rate is
# more than the software encoder of the stand-in hardware keeps up with on
# a busy host (1920x1080 at 60 in H.265: 6 to 9 pictures a second there):
# fewer frames in that time still show
# that the phone plays; none, or an error, fail the demo.
step "phone 192.168.218.5: playing RTSP from the transmitter (60 frames, 30 s at most)"
bg_step "$LAB/run/phone5.rtsp" "$LABSH" exec "$LAB" p5 timeout 30 ffmpeg -nostdin -v error -rtsp_transport tcp \
    -i rtsp://192.168.218.10:5554/main -frames:v 60 -progress "$LAB/run/phone5.progress" -f null -
rc=$?
played=$(sed -n 's/^frame=\([0-9][0-9]*\)$/\1/p' "$LAB/run/phone5.progress" 2> /dev/null | tail -n 1)
if [ "$rc" = 0 ]; then
    echo "      ${played:-60} frames played"
elif [ "$rc" = 124 ] && [ "${played:-0}" -gt 0 ]; then
    echo "      $played frames played in 30 s: the encoder stand-in is software, slow at $SIZE $FPS $CODEC on this host"
else
    sed 's/^/      /' "$LAB/run/phone5.rtsp"
    why=$(grep -v '^[[:space:]]*$' "$LAB/run/phone5.rtsp" | tail -n 1)
    if [ "$rc" = 124 ]; then
        why="no frame within 30 s"
    elif [ -z "$why" ]; then
        why="the player (ffmpeg) ended with status $rc without a word"
    fi
    fail "the phone could not play the transmitter's RTSP stream: $why"
fi

# RTSP from the host: a relay on the host's loopback hands each connection
# to the phone's namespace, an address the transmitter admits.
P=$(sed -n 's/^P=//p' "$LAB/run/lab.env")
socat TCP-LISTEN:"$PORT",bind=127.0.0.1,reuseaddr,fork \
    EXEC:"ip netns exec $P-p5 socat STDIO TCP\:192.168.218.10\:5554" < /dev/null > "$LAB/run/relay.out" 2>&1 9>&- &
RELAY=$!
echo $RELAY > "$LAB/run/relay.pid"
# Our own relay listens: another demo's relay on that port (two started at
# once) plays the other demo's transmitter.
i=0
until ss -Hltnp "sport = :$PORT" 2> /dev/null | grep -q "pid=$RELAY,"; do
    if ! kill -0 $RELAY 2> /dev/null || [ $i -ge 100 ]; then
        why=$(tail -n 1 "$LAB/run/relay.out")
        fail "the RTSP relay could not listen on 127.0.0.1:$PORT (${why:-it did not listen within 10 s}) $(port_advice)"
    fi
    nap 0.1
    i=$((i + 1))
done

pngs=""
for u in $RECEIVERS; do pngs="$pngs $LAB/$u/var/vo.png"; done
cat << MSG

RTSP from this machine (RTP interleaved on the RTSP connection):
    ffplay -rtsp_transport tcp rtsp://127.0.0.1:$PORT/main
Receiver pictures (PNG, refreshed every 2 s):$pngs
Logs: $LAB/<unit>/var/{sys,upgrade,app}.log; the lab's own: $LAB/run
Ctrl-C stops the demo.

MSG

# (The shell's own note of a status program ended by a signal is not shown.
# Neither side holds the demo's lock: a demo killed outright leaves them
# running until its lab is gone.)
{
    with_pid "$LABSH" status "$LAB" --every 1 --count "$SECONDS_MAX"
    echo $? > "$LAB/run/status.rc"
} 2> /dev/null 9>&- | sed -u 's/^/      /; s/^      \([0-9][0-9]:\)/\1/' 9>&- &
wait $!
rm -f "$STEP"
[ "$(cat "$LAB/run/status.rc" 2> /dev/null)" = 0 ] || fail "the lab stopped running (see the line above)"
for u in $RECEIVERS; do
    n=$(sed -n 's/^shown=//p' "$LAB/$u/var/vo_stat" 2> /dev/null)
    [ "${n:-0}" -gt 0 ] || fail "no picture at $u at the end"
done
cleanup
