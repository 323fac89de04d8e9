#!/bin/bash
# The demo: a transmitter and a receiver media engine on this machine, each
# in its own network namespace (192.168.218.10 and .20 on a bridge) with its
# own unit root. The transmitter captures the synthetic input, encodes it and
# sends it to the receiver, which decodes and shows it on its stand-in
# display; the receiver's output is printed live. Ctrl-C stops and removes
# everything.
#
#   make demo                         1280x720 at 30, H.264
#   DEMO_SIZE=1920x1080 DEMO_FPS=60 DEMO_CODEC=h265 make demo
#   DEMO_SECONDS=20 make demo         stop by itself after 20 s
set -u
BUILD=${1:-build}
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$BUILD" && pwd)
SIZE=${DEMO_SIZE:-1280x720}
FPS=${DEMO_FPS:-30}
CODEC=${DEMO_CODEC:-h264}
SECONDS_MAX=${DEMO_SECONDS:-0}
W=${SIZE%x*}
H=${SIZE#*x}

if [ "$(id -u)" != 0 ]; then
    cat <<MSG
The demo needs root: it creates network namespaces (ip netns) and veth pairs
for the two units, so each engine has its unit's address and fixed ports.
Nothing of the machine's own network is changed. Run it as root:
    sudo make demo
MSG
    exit 1
fi
for tool in ip socat; do
    command -v $tool >/dev/null || { echo "the demo needs '$tool' (make deps installs it)"; exit 1; }
done

P=qzdemo$$
WORK=$(mktemp -d /tmp/qzdemo-XXXXXX)
UNITS=$SRC/scripts/qz_units.sh

cleanup() {
    trap - INT TERM EXIT
    echo
    echo "stopping the engines and removing the namespaces..."
    "$UNITS" down "$P" "$WORK"
    [ -f "$WORK/rx/var/vo.png" ] && cp "$WORK/rx/var/vo.png" "$BUILD/demo-receiver.png" &&
        echo "last receiver picture: $BUILD/demo-receiver.png"
    rm -rf "$WORK"
    exit 0
}
trap cleanup INT TERM EXIT

h265=0
[ "$CODEC" = h265 ] && h265=1
echo "starting transmitter (192.168.218.10) and receiver (192.168.218.20): ${W}x${H} at $FPS, $CODEC"
if ! "$UNITS" up "$P" "$BUILD" "$WORK" "$W" "$H" "$FPS" "$h265" > "$WORK/up.log" 2>&1; then
    cat "$WORK/up.log"
    echo "the units did not start"
    exit 1
fi

# RTSP from the host side: a relay on the host's loopback hands each
# connection to a phone namespace (192.168.218.5), an address both engines
# admit.
socat TCP-LISTEN:8554,bind=127.0.0.1,reuseaddr,fork \
    EXEC:"ip netns exec $P-ph socat STDIO TCP\:192.168.218.10\:5554" 2>/dev/null &
echo $! > "$WORK/viewer.pid"
socat TCP-LISTEN:8555,bind=127.0.0.1,reuseaddr,fork \
    EXEC:"ip netns exec $P-ph socat STDIO TCP\:192.168.218.20\:5554" 2>/dev/null &
echo $! > "$WORK/relay.pid"

cat <<MSG
RTSP (RTP interleaved on the RTSP connection):
    transmitter:     ffplay -rtsp_transport tcp rtsp://127.0.0.1:8554/main
    receiver relay:  ffplay -rtsp_transport tcp rtsp://127.0.0.1:8555/main
Receiver picture (PNG, refreshed every 2 s): $WORK/rx/var/vo.png
Engine logs: $WORK/tx/var/engine.log, $WORK/rx/var/engine.log
Ctrl-C stops the demo.

MSG

val() { sed -n "s/^$1=//p" "$WORK/rx/var/vo_stat" 2>/dev/null; }
last=0
start=$(date +%s)
while :; do
    sleep 1
    shown=$(val shown)
    shown=${shown:-0}
    frame=$(val frame)
    lat=$(val latency_us)
    max=$(val max_latency_us)
    dropped=$(grep -o 'report 89 dropped=[0-9]*' "$WORK/rx/ctl.out" 2>/dev/null | tail -1 | cut -d= -f2)
    printf 'receiver: shown %6s (%3s/s)  frame %6s  latency %4s ms (max %4s ms)  dropped %s\n' \
        "$shown" "$((shown - last))" "${frame:-0}" "$(( ${lat:-0} / 1000 ))" "$(( ${max:-0} / 1000 ))" "${dropped:-0}"
    last=$shown
    if [ "$SECONDS_MAX" -gt 0 ] && [ $(( $(date +%s) - start )) -ge "$SECONDS_MAX" ]; then
        break
    fi
    for u in tx rx; do
        pid=$(cat "$WORK/$u/engine.pid" 2>/dev/null)
        if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "the $u engine has stopped; its log:"
            tail -20 "$WORK/$u/var/engine.log"
            break 2
        fi
    done
done
cleanup
