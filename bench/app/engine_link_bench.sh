#!/bin/bash
# Capture-to-display latency and engine CPU of a whole link on this machine
# (root): the demo's units in network namespaces, for each format, with 0, 1
# and 2 receivers linked, and with 0, 2 and 4 RTSP viewers of the
# transmitter beside one receiver. Latency is read back from the
# receiver's pictures (capture time in the strip), sampled per shown frame.
#   bench/app/engine_link_bench.sh [BUILD] [SECONDS]
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
SECS=${2:-10}
UNITS=$SRC/scripts/qz_units.sh
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 0; }
# Figures every 20 ms, so most frames are sampled.
export QZ_VO_REPORT_MS=20

cpu_of() {  # pid -> clock ticks used
    awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}

run() {  # width height fps viewers receivers
    local w=$1 h=$2 fps=$3 viewers=$4 receivers=$5 p=qzb$$ work
    work=$(mktemp -d /tmp/qzbench-XXXXXX)
    # An interrupted run still takes its units down.
    trap '"$UNITS" down "$p" "$work"; rm -rf "$work"; exit 1' INT TERM PIPE HUP
    "$UNITS" up "$p" "$BUILD" "$work" "$w" "$h" "$fps" 0 "$receivers" > "$work/up.log" 2>&1 || { cat "$work/up.log"; return; }
    local i vpids=""
    for i in $(seq 1 "$viewers"); do
        ip netns exec "$p-ph" ffmpeg -nostdin -v quiet -rtsp_transport tcp -i rtsp://192.168.218.10:5554/main \
            -t $((SECS + 5)) -f null - > /dev/null 2>&1 &
        vpids="$vpids $!"
    done
    sleep 3
    local tx rx t0 r0 lat="" last=-1 n=0
    tx=$(cat "$work/tx/engine.pid")
    rx=$(cat "$work/rx/engine.pid")
    t0=$(cpu_of "$tx")
    r0=$(cpu_of "$rx")
    local s0 s1
    s0=$(sed -n 's/^shown=//p' "$work/rx/var/vo_stat")
    local begin end
    begin=$(date +%s.%N)
    for i in $(seq 1 $((SECS * 50))); do
        local f l
        f=$(sed -n 's/^frame=//p' "$work/rx/var/vo_stat")
        l=$(sed -n 's/^latency_us=//p' "$work/rx/var/vo_stat")
        if [ -n "$f" ] && [ "$f" != "$last" ]; then lat="$lat $l"; last=$f; n=$((n + 1)); fi
        sleep 0.01
    done
    s1=$(sed -n 's/^shown=//p' "$work/rx/var/vo_stat")
    end=$(date +%s.%N)
    local span
    span=$(awk "BEGIN {print $end - $begin}")
    local tc rc hz
    hz=$(getconf CLK_TCK)
    tc=$(awk "BEGIN {printf \"%d\", ($(cpu_of "$tx") - $t0) * 100 / $hz / $span}")
    rc=$(awk "BEGIN {printf \"%d\", ($(cpu_of "$rx") - $r0) * 100 / $hz / $span}")
    local p50 p99
    p50=$(echo "$lat" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int(NR*0.5)+1]/1000}')
    p99=$(echo "$lat" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99)+1; if (i>NR) i=NR; print a[i]/1000}')
    [ "$receivers" = 0 ] && n=0 && p50=- && p99=-
    printf '%sx%s@%s receivers=%d viewers=%d: shown %d/s, latency p50 %s ms p99 %s ms (%d samples), CPU tx %d%% rx %d%%\n' \
        "$w" "$h" "$fps" "$receivers" "$viewers" "$(awk "BEGIN {printf \"%d\", ($s1 - $s0) / $span}")" "$p50" "$p99" "$n" "$tc" "$rc"
    for i in $vpids; do kill "$i" 2>/dev/null; done
    "$UNITS" down "$p" "$work"
    rm -rf "$work"
    trap - INT TERM PIPE HUP
}

for fmt in "1280 720 30" "1920 1080 60"; do
    run $fmt 0 0
    run $fmt 0 2
    for v in 0 2 4; do
        run $fmt $v 1
    done
done
