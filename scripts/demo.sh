#!/bin/sh
# The demo: the whole link on this machine (scripts/qz_lab.sh). A
# transmitter unit and one receiver unit (two with DEMO_RX=2) are powered
# on unpaired; the pairing keys of their front panels are pressed (one
# receiver after the other), the radios pair by WPS, the receivers log in
# and the picture flows. A phone at
# 192.168.218.5 then finds the transmitter, logs in, starts media and plays
# its RTSP stream. A status line per unit once a second; it stops by itself
# after DEMO_SECONDS (20; 0 runs until Ctrl-C), and Ctrl-C stops and removes
# everything at any time.
#
# With LAB_STANDIN=1 the lab runs its stand-ins in place of the units'
# system managers: the picture flows as between paired units, and the steps
# that need the units' own programs (pairing keys, the phone's discovery
# and login) are skipped with a note.
#
#   make demo                         1280x720 at 30, H.264, one receiver
#   DEMO_RX=2 make demo               two receivers
#   DEMO_SIZE=1920x1080 DEMO_FPS=60 DEMO_CODEC=h265 make demo
#   DEMO_SECONDS=0 make demo          run until Ctrl-C
set -u
BUILD=${1:-build}
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$BUILD" && pwd)
SECONDS_MAX=${DEMO_SECONDS:-20}
LABSH=$SRC/scripts/qz_lab.sh

if [ "$(id -u)" != 0 ]; then
    cat <<MSG
The demo needs root: each unit and each radio module runs in a network
namespace of its own (ip netns), joined by veth pairs and bridges, so that
every program has its unit's address and fixed ports. Nothing of the
machine's own network is changed. Run it as root:
    sudo make demo
MSG
    exit 1
fi
for tool in ip socat ffmpeg; do
    command -v $tool > /dev/null || { echo "the demo needs '$tool' (make deps installs it)"; exit 1; }
done

LAB=$(mktemp -d /tmp/qzdemo-XXXXXX)
rmdir "$LAB"
RX=${DEMO_RX:-1}
RECEIVERS="rx"
[ "$RX" = 2 ] && RECEIVERS="rx r2"

cleanup() {
    trap - INT TERM EXIT
    echo
    echo "stopping every unit and removing the lab..."
    for u in $RECEIVERS; do
        [ -f "$LAB/$u/var/vo.png" ] && cp "$LAB/$u/var/vo.png" "$BUILD/demo-$u.png" &&
            echo "last picture of $u: $BUILD/demo-$u.png"
    done
    "$LABSH" down "$LAB"
    exit 0
}
trap cleanup INT TERM EXIT

step() { printf '%s  %s\n' "$(date +%T)" "$*"; }
status() { "$LABSH" status "$LAB" | sed 's/^/      /'; }
mcu_answered() { grep -q '^51=' "$LAB/$1/var/mcu_state" 2> /dev/null; }
shown() { sed -n 's/^shown=//p' "$LAB/$1/var/vo_stat" 2> /dev/null; }
all_answered() {
    for u in tx $RECEIVERS; do mcu_answered "$u" || return 1; done
}
paired_shown() {
    n=$(shown "$PAIRING")
    [ "${n:-0}" -gt 0 ]
}
all_shown() {
    for u in $RECEIVERS; do
        n=$(shown "$u")
        [ "${n:-0}" -gt 0 ] || return 1
    done
}

# Waits up to $2 seconds for the function $1, printing the status lines.
await() {
    i=0
    while [ "$i" -lt "$2" ]; do
        "$1" && return 0
        sleep 1
        status
        i=$((i + 1))
    done
    return 1
}

addrs=".20"
[ "$RX" = 2 ] && addrs=".20, .21"
step "powering on: transmitter (192.168.218.10, access point .100) and $RX receiver(s) ($addrs)"
step "input ${DEMO_SIZE:-1280x720} at ${DEMO_FPS:-30}, ${DEMO_CODEC:-h264}; units unpaired"
if ! LAB_RECEIVERS=$RX LAB_SIZE=${DEMO_SIZE:-1280x720} LAB_FPS=${DEMO_FPS:-30} LAB_CODEC=${DEMO_CODEC:-h264} \
    "$LABSH" up "$LAB" "$BUILD" > "$BUILD/demo-up.log" 2>&1; then
    cat "$BUILD/demo-up.log"
    echo "the lab did not come up"
    trap - INT TERM EXIT
    exit 1
fi
STANDIN=$(sed -n 's/^STANDIN=//p' "$LAB/run/lab.env")

if [ "$STANDIN" = 1 ]; then
    step "the lab runs its stand-ins for the system managers (LAB_STANDIN=1):"
    step "the media link as between paired units, every module on the air"
else
    step "waiting for the system managers to answer their front panels..."
    await all_answered 60 ||
        { echo "a unit's system manager did not come up"; exit 1; }
    # One receiver at a time: the first receiver that logs in ends the
    # transmitter's pairing.
    for u in $RECEIVERS; do
        step "pressing the pairing key on the transmitter and on $u"
        "$LABSH" mcu "$LAB" tx pair
        "$LABSH" mcu "$LAB" "$u" pair
        PAIRING=$u
        await paired_shown 90 || echo "no picture at $u yet; going on"
    done
fi
step "waiting for the picture at every receiver..."
await all_shown 90 ||
    echo "no picture yet at every receiver; going on"

if [ "$STANDIN" != 1 ]; then
    step "phone 192.168.218.5: discovery on UDP 60006"
    "$LABSH" phone "$LAB" 5 --timeout 1500 discover 192.168.218.255 | sed 's/^/      /'
    step "phone: log in on TCP 60007, start media, keep the session alive"
    "$LABSH" phone "$LAB" 5 login send 65 keepalive 1000000 > "$LAB/run/phone5.out" 2>&1 &
    echo $! > "$LAB/run/phone5.pid"
    sleep 2
    sed 's/^/      /' "$LAB/run/phone5.out" | head -3
else
    step "phone 192.168.218.5: discovery and login need the transmitter's own system manager; skipped"
fi
step "phone 192.168.218.5: playing RTSP from the transmitter (60 frames)"
if "$LABSH" exec "$LAB" p5 timeout 30 ffmpeg -nostdin -v error -rtsp_transport tcp \
    -i rtsp://192.168.218.10:5554/main -frames:v 60 -f null - > "$LAB/run/phone5.rtsp" 2>&1; then
    echo "      60 frames played"
else
    echo "      RTSP play failed:"
    sed 's/^/      /' "$LAB/run/phone5.rtsp"
fi

# RTSP from the host: a relay on the host's loopback hands each connection
# to the phone's namespace, an address the transmitter admits.
P=$(sed -n 's/^P=//p' "$LAB/run/lab.env")
socat TCP-LISTEN:8554,bind=127.0.0.1,reuseaddr,fork \
    EXEC:"ip netns exec $P-p5 socat STDIO TCP\:192.168.218.10\:5554" < /dev/null > /dev/null 2>&1 &
echo $! > "$LAB/run/relay.pid"

pngs=""
for u in $RECEIVERS; do pngs="$pngs $LAB/$u/var/vo.png"; done
cat <<MSG

RTSP from this machine (RTP interleaved on the RTSP connection):
    ffplay -rtsp_transport tcp rtsp://127.0.0.1:8554/main
Receiver pictures (PNG, refreshed every 2 s):$pngs
Logs: $LAB/<unit>/var/{sys,upgrade,app}.log; the lab's own: $LAB/run
Ctrl-C stops the demo.

MSG

start=$(date +%s)
while :; do
    sleep 1
    echo "$(date +%T)"
    status
    if [ "$SECONDS_MAX" -gt 0 ] && [ $(($(date +%s) - start)) -ge "$SECONDS_MAX" ]; then
        break
    fi
done
cleanup
