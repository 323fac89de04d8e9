#!/bin/bash
# Runs a transmitter and a receiver media engine on this machine, each in
# its own network namespace with its own unit root, joined by a bridge in a
# third namespace, with a phone namespace beside them:
#   transmitter 192.168.218.10, receiver .20 (a second one at .21 with
#   RECEIVERS 2; 0 starts the receiver without adding it), phones .5 (-ph)
#   and .50 (-p2)
# Nothing is configured in the machine's own namespace.
#
#   qz_units.sh up PREFIX BUILD WORKDIR [WIDTH HEIGHT FPS [H265 [RECEIVERS]]]
#   qz_units.sh ctl PREFIX WORKDIR tx|rx STEP...   (a control-tool step)
#   qz_units.sh down PREFIX WORKDIR
# PREFIX names the namespaces (PREFIX-br, -tx, -rx, -r2, -ph, -p2); keep it short and
# unique. Needs root.
set -u

need_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "needs root: network namespaces (ip netns) and veth pairs are created for the two units" >&2
        exit 2
    fi
}

ns_up() {
    local p=$1
    ip netns add "$p-br" || return 1
    ip -n "$p-br" link add br0 type bridge
    ip -n "$p-br" link set br0 up
    ip -n "$p-br" link set lo up
    local u addr
    for u in tx:10 rx:20 r2:21 ph:5 p2:50; do
        addr=${u#*:}
        u=${u%%:*}
        ip netns add "$p-$u" || return 1
        ip -n "$p-br" link add "v-$u" type veth peer name eth0 netns "$p-$u"
        ip -n "$p-br" link set "v-$u" master br0 up
        ip -n "$p-$u" link set lo up
        ip -n "$p-$u" addr add "192.168.218.$addr/24" dev eth0
        ip -n "$p-$u" link set eth0 up
    done
}

unit_root() {
    local build=$1 root=$2 role=$3
    mkdir -p "$root"
    "$build/sim/hostroot/qz_mkroot" "$root" >/dev/null || return 1
    mkdir -p "$root/tmp/cfgfs/log/cfg" "$root/opt/zuda/qzapp"
    cat > "$root/tmp/cfgfs/log/cfg/qzapp.cfg" <<CFG
log4cplus.rootLogger=WARN, FILE
log4cplus.appender.FILE=log4cplus::FileAppender
log4cplus.appender.FILE.File=$root/var/engine.log
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%d{%H:%M:%S.%q} %-5p %c - %m%n
CFG
    if [ "$role" = rx ]; then
        cp "$build/sim/gui/qt" "$root/opt/zuda/qzapp/qt"
        : > "$root/dev/gs2972"
        : > "$root/dev/fb0"
        echo "logo=black" >> "$root/var/fw_env"
    fi
}

start_bg() {  # ns root pidfile outfile cmd... (standard input from $IN)
    local ns=$1 root=$2 pidfile=$3 out=$4
    shift 4
    ( cd "$root" && exec ip netns exec "$ns" env QZ_SYSROOT="$root" QZ_SIM_BIN="$SIMBIN" "$@" ) \
        < "${IN:-/dev/null}" > "$out" 2>&1 &
    echo $! > "$pidfile"
}

up() {
    need_root
    local p=$1 build=$2 work=$3 w=${4:-1280} h=${5:-720} fps=${6:-30} h265=${7:-0} receivers=${8:-1}
    build=$(cd "$build" && pwd)
    mkdir -p "$work"
    work=$(cd "$work" && pwd)
    SIMBIN=$build/simbin
    ns_up "$p" || { down "$p" "$work"; return 1; }
    local tx=$work/tx rx=$work/rx units="tx rx" u
    [ "$receivers" = 2 ] && units="tx rx r2"
    for u in $units; do
        unit_root "$build" "$work/$u" "${u/r2/rx}" || return 1
    done
    for u in $units; do
        printf 'width=%s\nheight=%s\nfps=%s\ninterlace=0\npresent=1\n' "$w" "$h" "$fps" > "$work/$u/var/hdmi_input"
    done
    start_bg "$p-tx" "$tx" "$tx/engine.pid" "$tx/engine.out" "$build/sim/engine_report/qz_app_TX_report"
    for u in $units; do
        [ "$u" = tx ] && continue
        start_bg "$p-$u" "$work/$u" "$work/$u/engine.pid" "$work/$u/engine.out" \
            "$build/sim/engine_report/qz_app_RX_report"
    done
    # Each unit's system-manager role: one control tool reading steps from a
    # FIFO that a holder keeps open.
    for u in $units; do
        local r=$work/$u
        rm -f "$r/ctl.fifo"
        mkfifo "$r/ctl.fifo"
        IN=$r/ctl.fifo start_bg "$p-$u" "$r" "$r/ctl.pid" "$r/ctl.out" "$build/sim/sysctl/qz_sysctl_${u/r2/rx}" -
        sleep 1000000 > "$r/ctl.fifo" &
        echo $! > "$r/holder.pid"
    done
    # The engines take control messages once their codec runs.
    local i
    for i in $(seq 1 50); do
        [ -S "$tx/tmp/appUnixUdp" ] && [ -S "$rx/tmp/appUnixUdp" ] && break
        sleep 0.1
    done
    sleep 1.5
    for u in $units; do
        ctl "$p" "$work" "$u" "input $w $h $fps 0 1"
        # Coding type H.265 for the main stream, on every unit.
        [ "$h265" = 1 ] && ctl "$p" "$work" "$u" "switch 0 2 0 0 0"
    done
    [ "$receivers" -ge 1 ] && ctl "$p" "$work" tx "add 192.168.218.20 1"
    [ "$receivers" -ge 2 ] && ctl "$p" "$work" tx "add 192.168.218.21 1"
    return 0
}

ctl() {
    local p=$1 work=$2 u=$3
    shift 3
    echo "$*" > "$work/$u/ctl.fifo"
}

# Whether a process is still one of this set-up's: it runs in one of its
# namespaces, for one of its unit roots, or holds a file of it open (a FIFO
# holder). A recorded pid whose process ended long ago (a viewer a test saw
# end, an engine it stopped) may since name any process of the machine: on
# a busy one pids come round within seconds.
ours() {  # pid prefix work
    local pid=$1 p=$2 work=$3 fd
    case " $(ip netns identify "$pid" 2> /dev/null | tr '\n' ' ')" in *" $p-"*) return 0 ;; esac
    tr '\0' '\n' < "/proc/$pid/environ" 2> /dev/null | grep -q "^QZ_SYSROOT=$work/" && return 0
    for fd in /proc/"$pid"/fd/*; do
        case $(readlink "$fd" 2> /dev/null) in "$work"/*) return 0 ;; esac
    done
    return 1
}

stop_pid() {  # pidfile prefix work
    [ -f "$1" ] || return 0
    local pid
    pid=$(cat "$1")
    rm -f "$1"
    # The recorded pid is the "ip netns exec" process, which execs the program.
    ours "$pid" "$2" "$3" || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    local i
    for i in $(seq 1 40); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    ours "$pid" "$2" "$3" && kill -KILL "$pid" 2>/dev/null
}

down() {
    local p=$1 work=${2:-}
    if [ -n "$work" ]; then
        work=$(cd "$work" 2> /dev/null && pwd) || work=$2
        local u
        for u in tx rx r2; do
            stop_pid "$work/$u/holder.pid" "$p" "$work"
            stop_pid "$work/$u/ctl.pid" "$p" "$work"
            stop_pid "$work/$u/engine.pid" "$p" "$work"
        done
        [ -f "$work/viewer.pid" ] && stop_pid "$work/viewer.pid" "$p" "$work"
        [ -f "$work/relay.pid" ] && stop_pid "$work/relay.pid" "$p" "$work"
    fi
    for u in tx rx r2 ph p2 br; do
        ip netns del "$p-$u" 2>/dev/null
    done
    return 0
}

cmd=${1:-}
shift || true
case "$cmd" in
up) up "$@" ;;
ctl) ctl "$@" ;;
down) down "$@" ;;
*) echo "usage: $0 up|ctl|down ..." >&2; exit 2 ;;
esac
