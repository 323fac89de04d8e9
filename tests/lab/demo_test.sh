#!/bin/bash
# demo_test.sh SRC BUILD: `make demo` stopped and failing as a user meets it,
# on the lab's stand-in system managers at a small picture: Ctrl-C in each
# phase (the lab coming up, the pairing, as a line's time stamp is taken
# just after the first frame, the phone's step, the streaming, the
# teardown), TERM to make alone and a hang-up of the terminal's whole
# process group each stop it, its closing lines on the terminal (the last
# one its outcome, as make's status says), and leave nothing; TERM to make
# stops the build (a stand-in for cmake) within 15 s; a second demo in the
# same build folder, started while the first one builds, stops at once
# naming the first, which still ends its own build on Ctrl-C; a demo killed
# outright (kill -9) while it builds, while its lab comes up and while it
# streams leaves nothing running 15 s later, and the next demo in its build
# folder runs; a relay that cannot bind and a phone that cannot play fail
# the demo with their reasons; an earlier demo's pictures and logs are gone
# at the start and a dead demo's lab is removed; the receiver's picture has
# a strip without colour. Root only (namespaces): exits 77 (skipped)
# otherwise.
set -u
# make runs here as a user runs it from a terminal, not as a child of the
# make that runs the tests (make test): its flags, job server and level
# would change what it prints ("make[2]: ***").
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES
SRC=$1
BUILD=$2
LABSH=$SRC/scripts/qz_lab.sh
if [ "$(id -u)" != 0 ]; then
    echo "skipped: needs root (the lab's network namespaces)"
    exit 77
fi
# Every file the test writes is under T: without it, stand-ins of system
# tools would land in /bin.
. "$SRC/tests/lab/test_folder.sh"
T=$(qz_test_folder qzdemotest) || { echo "no temporary folder"; exit 1; }
# The demos' labs too: a demo removes the labs of dead demos it finds, and
# this test's dead demos are staged, not the business of another run's.
export TMPDIR=$T
fails=0
MK=""
MK2=""
HOLDER=""
STALE=""
KILLED=""
bad() {
    echo "FAILED: $*"
    fails=$((fails + 1))
}
# make's pid, and the process group it names, are signalled only while make
# is still our child: once reaped, they may come round to another process.
. "$SRC/sim/bin/qz-child.sh"
cleanup() {
    trap '' INT TERM HUP
    [ -n "$MK" ] && qz_own_child "$MK" && kill -KILL -- "-$MK" 2> /dev/null
    [ -n "$MK2" ] && qz_own_child "$MK2" && kill -KILL -- "-$MK2" 2> /dev/null
    local p
    for p in $(left_of "$KILLED"); do kill -KILL "$p"; done
    for p in $(build_left); do kill -KILL "$p"; done
    [ -n "$HOLDER" ] && kill "$HOLDER" 2> /dev/null
    local f
    for f in "$T"/*.out; do
        [ -f "$f" ] && for lab in $(lab_of "$(prefix_of "$f")"); do "$LABSH" down "$lab" > /dev/null 2>&1; done
    done
    [ -n "$STALE" ] && "$LABSH" down "$STALE" > /dev/null 2>&1
    rm -rf "$T"
}
trap cleanup EXIT
qz_exit_on_stops

# A demo's namespace prefix from its output, and the lab folder of a prefix.
prefix_of() { sed -n 's/^.*qz_lab: namespaces \([^ ]*\)-\*.*/\1/p' "$1"; }
lab_of() {
    [ -n "$1" ] || return 0
    grep -lx "P=$1" "$T"/qzdemo-*/run/lab.env 2> /dev/null | sed 's|/run/lab.env$||'
}

# Whether a process runs (an ended one may wait a moment to be reaped).
running() {
    local st
    st=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2> /dev/null)
    [ -n "$st" ] && [ "$st" != Z ]
}
# The processes of a process group as "pid:start-time" (pids come round),
# and those of such a list that still run.
group_of() {  # pgid
    local p st
    for p in $(pgrep -g "$1"); do
        st=$(qz_start_of "$p")
        [ -n "$st" ] && echo "$p:$st"
    done
}
left_of() {  # list
    local e st
    for e in $1; do
        st=$(qz_start_of "${e%%:*}")
        [ "$st" = "${e#*:}" ] && running "${e%%:*}" && echo "${e%%:*}"
    done
}
# The demo's script, make's child.
demo_pid() { pgrep -P "$1" -f 'demo\.sh'; }
# The stand-in build's processes (see the build's cases) still running.
build_left() {
    local p
    for p in $(cat "$T/build.pids" 2> /dev/null); do
        running "$p" && grep -qs "sleep\|cmake" "/proc/$p/cmdline" && echo "$p"
    done
}

# make as a user runs it: its own process group, as a terminal's foreground
# job has, and make's own handling of signals; INT taken as a terminal's
# job takes it (a shell starts its background jobs deaf to it, and a shell
# started deaf to a signal cannot trap it). A busy machine may take long
# to show the first frame: that is not what these cases are about.
printf 'demo:\n\t@sh %s/scripts/demo.sh %s\n' "$SRC" "$BUILD" > "$T/demo.mk"
declare -A DEMO_ARGS
RESTARTS=0
start_demo() {  # name env...: make demo in the background, its output in $T/name.out
    local name=$1 a
    shift
    DEMO_ARGS[$name]=""
    for a in "$@"; do
        case $a in DEMO_PORT=*) ;; *) DEMO_ARGS[$name]+="$(printf '%q ' "$a")" ;; esac
    done
    env --default-signal=INT LAB_STANDIN=1 DEMO_SIZE=640x480 DEMO_FPS=24 DEMO_WAIT=600 "$@" setsid make --no-print-directory -f "$T/demo.mk" demo \
        > "$T/$name.out" 2>&1 < /dev/null &
    MK=$!
}
# A demo whose relay found its port taken after all (free when picked, but
# another program of the machine bound it while the lab came up) starts
# again on another: the cases are not about that (the relay case is).
port_taken_meanwhile() {  # name
    [ "$1" != relay ] && [ "$RESTARTS" -lt 3 ] && ! kill -0 "$MK" 2> /dev/null &&
        grep -q "^demo failed: the RTSP relay could not listen on" "$T/$1.out"
}
restart_demo() {  # name
    wait "$MK"
    RESTARTS=$((RESTARTS + 1))
    echo "$1: the relay's port was taken meanwhile: started again on another"
    eval "start_demo $1 ${DEMO_ARGS[$1]} DEMO_PORT=$(free_port)"
}
# Until the demo's output holds the text; false when make ended without it.
wait_out() {  # name text
    until grep -qF -- "$2" "$T/$1.out"; do
        if port_taken_meanwhile "$1"; then
            restart_demo "$1"
            continue
        fi
        kill -0 "$MK" 2> /dev/null || { grep -qF -- "$2" "$T/$1.out"; return; }
        sleep 0.2
    done
}
rounds() { grep -c '^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]$' "$T/$1.out"; }
# After a signal: the demo starts stopping before its status runs on for ten
# more rounds, and make ends.
wait_stopped() {  # name
    local r0
    r0=$(rounds "$1")
    until grep -q "^stopping every unit" "$T/$1.out"; do
        kill -0 "$MK" 2> /dev/null || break
        if [ "$(rounds "$1")" -ge $((r0 + 10)) ]; then
            bad "$1: the demo ran on after the signal: $(tail -n 3 "$T/$1.out")"
            qz_own_child "$MK" && kill -KILL -- "-$MK"
            break
        fi
        sleep 0.2
    done
    wait "$MK"
    MK=""
}
# The demo's closing lines reached the terminal (make's output), its last
# line (before make's own) the outcome, and no shell's note of a process ended by a signal
# ("Terminated", "Hangup").
closed() {  # name failed|passed signal
    local f=$T/$1.out
    grep -q "^stopping every unit and removing the lab" "$f" || bad "$1: no closing lines: $(tail -n 5 "$f")"
    if [ "$2" = failed ]; then
        grep -q "^the units' logs of this run: $BUILD/demo-logs$" "$f" && [ -d "$BUILD/demo-logs" ] ||
            bad "$1: no logs' folder kept and named: $(tail -n 5 "$f")"
        grep -v "^make: " "$f" | tail -n 1 | grep -q "^demo failed: stopped by $3 before every receiver showed pictures" ||
            bad "$1: the last line is not a failure by $3: $(tail -n 5 "$f")"
    else
        # (The picture is written at most 2 s after the first frame: a stop
        # waits for it.)
        grep -q "^last picture of rx: $BUILD/demo-rx.png$" "$f" && head -c 4 "$BUILD/demo-rx.png" | grep -q PNG ||
            bad "$1: no last picture kept: $(tail -n 5 "$f")"
        grep -v "^make: " "$f" | tail -n 1 | grep -q "^demo done: every receiver showed pictures; stopped by $3$" ||
            bad "$1: the last line is not a success stopped by $3: $(tail -n 5 "$f")"
    fi
    no_notes "$1"
}
no_notes() {  # name
    grep -E "(^|[0-9] +)(Terminated|Hangup|Killed)" "$T/$1.out" && bad "$1: a shell's note of an ended process"
}
# make ends with status 2 (the demo's 1), the demo's last line its reason.
demo_failed() {  # name reason (a pattern)
    local rc
    wait "$MK"
    rc=$?
    # Reaped: its pid, and the process group it named, may come round again.
    MK=""
    [ "$rc" = 2 ] || bad "$1: make exited $rc, not 2 (the demo's 1): $(tail -n 4 "$T/$1.out")"
    grep -q "^demo failed: $2" "$T/$1.out" || bad "$1: no failure '$2': $(tail -n 6 "$T/$1.out")"
}
# Holds the demo in a phase: once its output holds the phase's line and its
# step runs a command matching the pattern, the step is stopped (SIGSTOP)
# and its pid kept in HELD, so that the phase cannot end before what the
# case does in it; `kill -CONT "$HELD"` lets it go on.
hold_step() {  # name line pattern
    local pid cmd
    HELD=""
    wait_out "$1" "$2" || { bad "$1: the demo did not reach '$2': $(tail -n 5 "$T/$1.out")"; return 1; }
    while kill -0 "$MK" 2> /dev/null; do
        pid=$(cat "$BUILD/demo-step.pid" 2> /dev/null)
        cmd=$(tr '\0' ' ' 2> /dev/null < "/proc/${pid:-0}/cmdline")
        if [ -n "$pid" ] && qz_own_child "$pid" && echo "$cmd" | grep -q -- "$3"; then
            # (A step that ended just now is not held: the case then acts
            # in the phase after it.)
            kill -STOP "$pid" 2> /dev/null
            HELD=$pid
            return 0
        fi
        sleep 0.05
    done
    bad "$1: the demo ended before its step ran '$3': $(tail -n 5 "$T/$1.out")"
    return 1
}
# Ctrl-C (the terminal's INT to make's whole process group) in a phase.
ctrl_c_in() {  # name line pattern
    hold_step "$@" || return 1
    qz_own_child "$MK" && kill -INT -- "-$MK"
    kill -CONT "$HELD" 2> /dev/null
    return 0
}

# Nothing of the demo's lab is left: namespaces, folder, processes.
left_nothing() {  # name
    local lab prefix
    prefix=$(prefix_of "$T/$1.out")
    [ -n "$prefix" ] || { bad "$1: no lab in the output: $(cat "$T/$1.out")"; return; }
    [ -z "$(ip netns list | grep "^$prefix-")" ] || bad "$1: namespaces left: $(ip netns list | grep "^$prefix-")"
    lab=$(lab_of "$prefix")
    [ -z "$lab" ] || bad "$1: the lab folder $lab is left, with processes: $(pgrep -af "$lab")"
    [ -z "$(pgrep -f -- "$prefix-")" ] || bad "$1: processes left: $(pgrep -af -- "$prefix-")"
    # What a failed case left must not load the next one.
    for lab in $lab; do "$LABSH" down "$lab" > /dev/null 2>&1; done
    for pid in $(pgrep -f -- "$prefix-"); do kill -KILL "$pid"; done
}
# A port no socket holds now, below the kernel's ephemeral range: any
# connection's local end may take a port of that range at any moment.
free_port() {
    local low p
    read -r low _ < /proc/sys/net/ipv4/ip_local_port_range
    [ "$low" -gt 11000 ] || low=32768
    p=$((10000 + RANDOM % (low - 10000)))
    while [ -n "$(ss -Htan "sport = :$p")" ]; do p=$((p + 1)); done
    echo "$p"
}

# TERM to make alone, DEMO_SECONDS=0: make passes it on and the demo stops
# as on Ctrl-C, a success since the receiver showed pictures. An earlier
# run's picture is gone from the start; this run's says where its pictures
# are once the first frame is shown.
echo "an earlier run's" > "$BUILD/demo-rx.png"
mkdir -p "$BUILD/demo-logs" && : > "$BUILD/demo-logs/earlier"
start_demo term DEMO_SECONDS=0 DEMO_PORT="$(free_port)"
wait_out term "powering on" || bad "term: no start: $(cat "$T/term.out")"
grep -q "earlier run" "$BUILD/demo-rx.png" 2> /dev/null && bad "term: an earlier run's build/demo-rx.png is still there"
[ -e "$BUILD/demo-logs" ] && bad "term: an earlier failed run's build/demo-logs is still there"
wait_out term "Ctrl-C stops the demo" || bad "term: the demo did not reach its status lines: $(cat "$T/term.out")"
grep -q "pictures of rx: /.*/rx/var/vo.png" "$T/term.out" || bad "term: where the pictures are is not said"
n=$(rounds term)
while [ "$(rounds term)" -le "$n" ] && kill -0 "$MK" 2> /dev/null; do sleep 0.2; done
qz_own_child "$MK" && kill -TERM "$MK"
wait_stopped term
grep -q "^stopping every unit" "$T/term.out" || bad "term: the demo did not stop: $(tail -n 3 "$T/term.out")"
closed term passed TERM
left_nothing term
# The receiver's picture: a strip of black and white cells along its top
# (the colour of a pixel: the spread of its red, green and blue).
spread=$(ffmpeg -v error -i "$BUILD/demo-rx.png" -vf crop=iw:64:0:0 -f rawvideo -pix_fmt rgb24 - |
    od -An -v -tu1 -w3 | awk '{ for (i = 1; i <= 3; i++) for (j = 1; j <= 3; j++) if ($i - $j > m) m = $i - $j }
        END { print m + 0 }')
[ "$spread" -le 16 ] || bad "term: the picture's strip has colour (red, green and blue up to $spread apart)"

# Ctrl-C while the lab comes up, while the receiver pairs (here: waits for
# its first frame) and during the phone's RTSP step: the demo's closing
# lines on the terminal, a failure before the first frame, and nothing left.
start_demo up DEMO_SECONDS=0 DEMO_PORT="$(free_port)"
ctrl_c_in up "qz_lab: network namespaces" "qz_lab.sh up" && wait_stopped up
closed up failed Ctrl-C
grep -q "qz_lab: stopped by Ctrl-C while the lab came up" "$T/up.out" ||
    bad "up: the lab did not say that Ctrl-C stopped it: $(tail -n 8 "$T/up.out")"
[ -e "$BUILD/demo-up.rc" ] && bad "up: build/demo-up.rc is left"
left_nothing up
start_demo pair DEMO_SECONDS=0 DEMO_PORT="$(free_port)"
ctrl_c_in pair "waiting for the first frame at rx" "qz_lab.sh pair" && wait_stopped pair
# The step is held once it runs, and it may have pressed the keys by then:
# on a busy machine the receiver can show its first frame before the stop
# is handled, and the demo then rightly says it showed pictures.
if grep -v "^make: " "$T/pair.out" | tail -n 1 | grep -q "^demo done: "; then
    closed pair passed Ctrl-C
else
    closed pair failed Ctrl-C
fi
left_nothing pair
# Ctrl-C as soon as the first frame is said, as the time stamp of that
# line is taken (a stand-in for date sends it): the receiver's figures come
# five times as often as its pictures, so its first picture is most often
# not written yet; the line keeps its stamp.
mkdir -p "$T/datebin"
cat > "$T/datebin/date" << EOF
#!/bin/sh
# Once armed, the first time stamp taken brings the terminal's Ctrl-C.
if [ "\$*" = +%T ] && rm "$T/ctrl-c" 2> /dev/null; then kill -INT 0; fi
exec $(command -v date) "\$@"
EOF
chmod +x "$T/datebin/date"
start_demo shown DEMO_SECONDS=0 DEMO_PORT="$(free_port)" LAB_VO_REPORT_MS=100 PATH="$T/datebin:$PATH"
wait_out shown "waiting for the first frame at rx" && : > "$T/ctrl-c"
wait_stopped shown
[ -e "$T/ctrl-c" ] && bad "shown: no time stamp was taken after the first frame: $(tail -n 5 "$T/shown.out")"
closed shown passed Ctrl-C
grep -E "^ *(rx shows frames|pictures of rx: )" "$T/shown.out" | grep -vE "^[0-9]{2}:[0-9]{2}:[0-9]{2}  " &&
    bad "shown: a line lost its time stamp to the Ctrl-C"
left_nothing shown
start_demo phone DEMO_SECONDS=0 DEMO_PORT="$(free_port)"
ctrl_c_in phone "playing RTSP from the transmitter" "ffmpeg" && wait_stopped phone
closed phone passed Ctrl-C
grep -q "frames played\|ffplay" "$T/phone.out" && bad "phone: the stop came after the phone's step: $(tail -n 8 "$T/phone.out")"
left_nothing phone

# A dead demo's lab (its watcher gone too) is removed by the next demo.
owner=$(sleep 1000 > /dev/null 2>&1 & echo $!)
STALE=$(mktemp -d "$T/qzdemo-XXXXXX")
LAB_POWER=off LAB_OWNER=$owner "$LABSH" up "$STALE" "$BUILD" > /dev/null 2>&1 || bad "stale: the lab did not come up"
stale_prefix=$(sed -n 's/^P=//p' "$STALE/run/lab.env")
watcher=$(cat "$STALE/run/watch.pid")
kill "$watcher"
while kill -0 "$watcher" 2> /dev/null; do sleep 0.05; done
kill "$owner"

# A hang-up of the whole job (the terminal closed) while the status lines
# run: the demo stops and leaves nothing.
start_demo hup DEMO_SECONDS=0 DEMO_PORT="$(free_port)"
wait_out hup "Ctrl-C stops the demo" || bad "hup: the demo did not reach its status lines: $(cat "$T/hup.out")"
grep -q "earlier demo (pid $owner) that no longer runs is still at $STALE: removing it" "$T/hup.out" ||
    bad "hup: the dead demo's lab is not named: $(head -n 3 "$T/hup.out")"
[ -e "$STALE" ] && bad "hup: the dead demo's lab folder is left"
[ -z "$(ip netns list | grep "^$stale_prefix-")" ] || bad "hup: the dead demo's namespaces are left"
qz_own_child "$MK" && kill -HUP -- "-$MK"
wait_stopped hup
closed hup passed HUP
left_nothing hup

# Ctrl-C while the status lines run.
start_demo stream DEMO_SECONDS=0 DEMO_PORT="$(free_port)"
wait_out stream "Ctrl-C stops the demo" || bad "stream: the demo did not reach its status lines: $(cat "$T/stream.out")"
n=$(rounds stream)
while [ "$(rounds stream)" -le "$n" ] && kill -0 "$MK" 2> /dev/null; do sleep 0.2; done
qz_own_child "$MK" && kill -INT -- "-$MK"
wait_stopped stream
closed stream passed Ctrl-C
left_nothing stream

# kill -9 of the demo (its script alone) while its lab comes up: the lab's
# "up" stops, saying why, and takes down what it made; 15 s later nothing
# of the demo runs.
start_demo killedup DEMO_SECONDS=0 DEMO_PORT="$(free_port)"
if hold_step killedup "qz_lab: network namespaces" "qz_lab.sh up"; then
    KILLED=$(group_of "$MK")
    kill -KILL "$(demo_pid "$MK")"
    wait "$MK"
    MK=""
    kill -CONT "$HELD"
    i=0
    while [ $i -lt 150 ] && [ -n "$(left_of "$KILLED")" ]; do
        sleep 0.1
        i=$((i + 1))
    done
    for p in $(left_of "$KILLED"); do
        bad "killedup: still runs 15 s after kill -9: $(tr '\0' ' ' < "/proc/$p/cmdline")"
        kill -KILL "$p"
    done
    grep -q "qz_lab: stopped by the end of its owner (pid [0-9]*) while the lab came up" "$T/killedup.out" ||
        bad "killedup: the lab did not say that its demo was gone: $(tail -n 5 "$T/killedup.out")"
    left_nothing killedup
fi

# kill -9 of the demo (its script alone) while it streams: 15 s later
# nothing of it runs (its job's processes, its lab). The next demo in the
# same build folder, started at once, runs: it may wait for what is left of
# the first, saying so, but never names the dead one as running. Ctrl-C
# during that demo's teardown (held there: its receiver's picture cannot be
# written, and the teardown waits 5 s for it) is said on its last line, as
# make ends by it.
start_demo killed DEMO_SECONDS=0 DEMO_PORT="$(free_port)"
if wait_out killed "Ctrl-C stops the demo"; then
    KILLED=$(group_of "$MK")
    dead=$(demo_pid "$MK")
    kill -KILL "$dead"
    killed_at=$(date +%s%N)
    wait "$MK"
    MK=""
    start_demo next DEMO_SECONDS=3 DEMO_PORT="$(free_port)"
    prefix=$(prefix_of "$T/killed.out")
    i=0
    while [ $i -lt 150 ]; do
        [ -z "$(left_of "$KILLED")" ] && [ -z "$(ip netns list | grep "^$prefix-")" ] && [ -z "$(lab_of "$prefix")" ] && break
        sleep 0.1
        i=$((i + 1))
    done
    echo "killed: nothing of it ran $((($(date +%s%N) - killed_at) / 1000000)) ms after kill -9"
    for p in $(left_of "$KILLED"); do
        bad "killed: still runs 15 s after kill -9: $(tr '\0' ' ' < "/proc/$p/cmdline")"
        kill -KILL "$p"
    done
    left_nothing killed
    if wait_out next "Ctrl-C stops the demo"; then
        pic=$(lab_of "$(prefix_of "$T/next.out")")/rx/var/vo.png
        until rm -f "$pic" && mkdir "$pic" 2> /dev/null; do sleep 0.05; done
        wait_out next "stopping every unit" && qz_own_child "$MK" && kill -INT -- "-$MK"
        wait "$MK"
        rc=$?
        MK=""
        [ "$rc" = 130 ] || bad "next: make exited $rc, not 130 (ended by Ctrl-C): $(tail -n 4 "$T/next.out")"
        grep -v "^make: " "$T/next.out" | tail -n 1 |
            grep -q "^demo done: every receiver showed pictures; stopped by Ctrl-C$" ||
            bad "next: the last line does not say the Ctrl-C of the teardown: $(tail -n 5 "$T/next.out")"
    else
        bad "next: the next demo did not run: $(cat "$T/next.out")"
        qz_own_child "$MK" && kill -KILL -- "-$MK"
        wait "$MK"
        MK=""
    fi
    grep -q "another demo runs" "$T/next.out" && bad "next: refused, naming the killed demo (pid $dead): $(head -n 3 "$T/next.out")"
    no_notes next
    left_nothing next
else
    wait "$MK"
    bad "killed: the demo ended (make's status $?) before its status lines: $(cat "$T/killed.out")"
    MK=""
fi

# A phone that cannot play (its link to the air cut while the receiver
# pairs): a failed demo with the player's reason, make's status 2.
start_demo noplay DEMO_SECONDS=5 DEMO_PORT="$(free_port)"
if hold_step noplay "waiting for the first frame at rx" "qz_lab.sh pair"; then
    ip -n "$(prefix_of "$T/noplay.out")-p5" link set eth0 down
    kill -CONT "$HELD"
fi
demo_failed noplay "the phone could not play the transmitter's RTSP stream: ."
left_nothing noplay

# TERM to make while it builds the lab's programs (cmake stand-ins on the
# path: configuring passes, building runs "ninja" for five minutes and, as
# cmake does, ignores TERM itself): within 15 s the build is ended, nothing
# of it runs and make has ended; the demo does not start. The packages'
# check finds everything installed.
mkdir -p "$T/bin"
cat > "$T/bin/cmake" << EOF
#!/bin/sh
[ "\$1" = --build ] || exit 0
sleep 300 &
trap '' TERM INT HUP
echo "\$\$ \$!" >> "$T/build.pids"
wait
EOF
printf '#!/bin/sh\necho "install ok installed"\n' > "$T/bin/dpkg-query"
chmod +x "$T/bin/cmake" "$T/bin/dpkg-query"
# make demo on the stand-ins in the background, in the build folder
# $T/build, Ctrl-C taken as from a terminal.
build_make() {  # name
    env --default-signal=INT PATH="$T/bin:$PATH" setsid make --no-print-directory -C "$SRC" demo BUILD="$T/build" JOBS=2 \
        > "$T/$1.out" 2>&1 < /dev/null &
}
until_building() { until [ -s "$T/build.pids" ] || ! kill -0 "$MK" 2> /dev/null; do sleep 0.05; done; }
# Within 15 s of a stop: make has ended, and so has every process of the
# build (what is left then is ended here: the case does not wait on it).
build_ended() {  # name
    local i=0 left p
    while [ $i -lt 150 ] && { running "$MK" || [ -n "$(build_left)" ]; }; do
        sleep 0.1
        i=$((i + 1))
    done
    left=$(build_left)
    running "$MK" && bad "$1: make still runs 15 s after the stop: $(tail -n 3 "$T/$1.out")"
    [ -z "$left" ] || bad "$1: the build still runs 15 s after the stop: $(for p in $left; do tr '\0' ' ' < "/proc/$p/cmdline"; done)"
    for p in $left; do kill -KILL "$p"; done
    qz_own_child "$MK" && kill -KILL -- "-$MK" 2> /dev/null
    wait "$MK"
    MK=""
}
build_make build
MK=$!
until_building
qz_own_child "$MK" && kill -TERM "$MK"
build_ended build
grep -q "^demo failed: stopped by TERM during the build" "$T/build.out" || bad "build: not stopped by TERM: $(cat "$T/build.out")"
grep -q "powering on" "$T/build.out" && bad "build: the demo started after its build was stopped"
no_notes build

# A second demo in the same build folder, started while the first one
# builds: refused within 2 s, naming the first one's pid, before it builds
# anything. Ctrl-C to the first then ends its own build within 15 s.
rm -f "$T/build.pids"
build_make first
MK=$!
until_building
first=$(pgrep -f -- "demo.sh --make $T/build " | while read -r p; do qz_own_child "$p" && echo "$p"; done | head -n 1)
t0=$(date +%s%N)
build_make second
MK2=$!
i=0
while running "$MK2" && [ $i -lt 100 ]; do sleep 0.02; i=$((i + 1)); done
ms=$((($(date +%s%N) - t0) / 1000000))
if running "$MK2"; then
    bad "second: not refused within 2 s: $(cat "$T/second.out")"
    qz_own_child "$MK2" && kill -KILL -- "-$MK2"
fi
wait "$MK2"
rc=$?
MK2=""
[ "$rc" = 2 ] && grep -q "^demo: another demo runs from $T/build (pid ${first:-none})" "$T/second.out" ||
    bad "second: not refused naming the first demo (pid ${first:-none}), make's status $rc: $(cat "$T/second.out")"
grep -q "configuring\|checking the Debian packages" "$T/second.out" && bad "second: it went on to the packages or the build"
[ "$(wc -l < "$T/build.pids")" = 1 ] || bad "second: it built in the first one's folder: $(cat "$T/build.pids")"
qz_own_child "$MK" && kill -INT -- "-$MK"
build_ended first
grep -q "^demo failed: stopped by Ctrl-C during the build" "$T/first.out" || bad "first: not stopped by Ctrl-C: $(cat "$T/first.out")"
no_notes first
no_notes second
echo "a second demo in one build folder: refused in $ms ms"

# kill -9 of the demo (its script alone) while it builds: 15 s later
# nothing of its build runs. The next demo in the same build folder,
# started at once, builds, only once the first one's build has ended (it
# may wait for that, saying so, but never names the dead one as running);
# Ctrl-C ends its build.
rm -f "$T/build.pids"
build_make killedb
MK=$!
until_building
dead=$(demo_pid "$MK")
KILLED=$(group_of "$(cat "$T/build/demo-build.pgid")")
kill -KILL "$dead"
wait "$MK"
MK=""
build_make nextb
MK=$!
i=0
while [ $i -lt 150 ] && [ -n "$(left_of "$KILLED")" ]; do
    sleep 0.1
    i=$((i + 1))
done
for p in $(left_of "$KILLED"); do bad "killedb: its build still runs 15 s after kill -9: $(tr '\0' ' ' < "/proc/$p/cmdline")"; done
i=0
while [ $i -lt 300 ] && [ "$(wc -l < "$T/build.pids")" -lt 2 ] && running "$MK"; do
    sleep 0.1
    i=$((i + 1))
done
if [ "$(wc -l < "$T/build.pids")" -ge 2 ]; then
    left=$(left_of "$KILLED")
    [ -z "$left" ] || bad "nextb: it built beside the killed demo's build ($left)"
else
    bad "nextb: it did not build within 30 s: $(cat "$T/nextb.out")"
fi
grep -q "another demo runs" "$T/nextb.out" && bad "nextb: refused, naming the killed demo (pid $dead): $(cat "$T/nextb.out")"
qz_own_child "$MK" && kill -INT -- "-$MK"
build_ended nextb
grep -q "^demo failed: stopped by Ctrl-C during the build" "$T/nextb.out" || bad "nextb: not stopped by Ctrl-C: $(cat "$T/nextb.out")"
no_notes nextb

# The relay's port taken after the demo's first look (as by a second demo
# started at the same time): the demo fails with the advice, leaving nothing.
port=$(free_port)
start_demo relay DEMO_SECONDS=5 DEMO_PORT="$port"
wait_out relay "powering on" || bad "relay: no start: $(cat "$T/relay.out")"
socat TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork EXEC:true > /dev/null 2>&1 &
HOLDER=$!
demo_failed relay "the RTSP relay could not listen on 127.0.0.1:$port.*DEMO_PORT=$((port + 1)) make demo"
grep -q "ffplay" "$T/relay.out" && bad "relay: the demo printed how to play another demo's stream"
left_nothing relay
kill "$HOLDER"
HOLDER=""

[ "$fails" = 0 ] && echo "all cases passed"
[ "$fails" = 0 ]
