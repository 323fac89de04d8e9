#!/bin/bash
# Capture-to-display latency and engine CPU of a whole link on this machine
# (root): the demo's units in network namespaces, for each format (1080p60
# at 12 Mbit/s), with 0, 1 and 2 receivers linked and 0, 2 and 4 RTSP
# viewers of the transmitter.
#
# Latency comes from the engines' stage marks (QZ_STAGE_STATS): every frame
# is followed by its capture time from the encoder's output to the picture
# shown on the first receiver, and split into the stand-in codecs' part
# (capture and encoding, decoding, the display's frame clock) and the
# system's own part (encoder callback, buffer channels, sending, network,
# reassembly). CPU is read per thread (/proc/PID/task/*/schedstat) and split
# the same way: the stand-in's threads are named "mpp_*".
#   bench/app/engine_link_bench.sh [BUILD] [SECONDS] [FORMATS]
# FORMATS: "720" and/or "1080" (default both).
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
SECS=${2:-8}
FORMATS=${3:-720 1080}
UNITS=$SRC/scripts/qz_units.sh
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 0; }
export QZ_VO_REPORT_MS=100
export QZ_STAGE_STATS=1

P=qzb$$
WORK=""
VPIDS=""
cleanup() {
    local i
    for i in $VPIDS; do kill "$i" 2>/dev/null; done
    VPIDS=""
    if [ -n "$WORK" ]; then
        "$UNITS" down "$P" "$WORK"
        rm -rf "$WORK"
        WORK=""
    fi
}
# An interrupted run still takes its units and namespaces down.
trap 'cleanup; exit 1' INT TERM PIPE HUP
trap cleanup EXIT

# pid -> "tid ns name" per thread (CPU time in ns; name without blanks).
threads_cpu() {
    local t name ns
    for t in /proc/"$1"/task/*; do
        name=$(tr ' ' '_' < "$t/comm" 2>/dev/null) || continue
        read -r ns _ < "$t/schedstat" 2>/dev/null || continue
        echo "${t##*/} $ns $name"
    done
}

# before-file after-file seconds -> "own udp rtsp other codec" in % of one core.
cpu_split() {
    awk -v span="$3" '
        FNR == NR { t0[$1] = $2; next }
        {
            d = $2 - ($1 in t0 ? t0[$1] : 0)
            if ($3 ~ /^mpp_/) codec += d
            else if ($3 == "stage_stats") next
            else if ($3 ~ /^udp_/) udp += d
            else if ($3 ~ /^rtsp_/) rtsp += d
            else other += d
        }
        END {
            f = 100 / (span * 1e9)
            printf "%.1f %.1f %.1f %.1f %.1f\n", (udp + rtsp + other) * f, udp * f, rtsp * f, other * f, codec * f
        }' "$1" "$2"
}

# Per-frame stages from the transmitter's and first receiver's marks:
# "name p50 p99" in ms, one a line.
stage_table() {  # txfile rxfile
    awk '
        FNR == 1 { file++ }
        file == 1 && $1 == "venc_out" { venc[$2] = $3 }
        file == 1 && $1 == "enc_cb" { cb[$2] = $3 }
        file == 1 && $1 == "sent" && $4 == 20 { sent[$2] = $3 }
        file == 2 && $1 == "rx_push" { push[$2] = $3 }
        file == 2 && $1 == "dec_out" && !($2 in dec) { dec[$2] = $3 }
        file == 2 && $1 == "shown" && !($2 in shown) { shown[$2] = $3 }
        function add(name, v) { n[name]++; val[name, n[name]] = v }
        END {
            for (c in venc) {
                add("capture+encode(sim)", venc[c] - c)
                if (!(c in cb)) continue
                add("venc->callback(own)", cb[c] - venc[c])
                if (!(c in sent)) continue
                add("callback->sent(own)", sent[c] - cb[c])
                if (!(c in push)) continue
                add("sent->decoder(own)", push[c] - sent[c])
                add("own_total", push[c] - venc[c])
                if (!(c in dec) || !(c in shown)) continue
                add("decode(sim)", dec[c] - push[c])
                add("display_wait(sim)", shown[c] - dec[c])
                add("capture->shown", shown[c] - c)
                own += push[c] - venc[c]
                all += shown[c] - c
            }
            for (k in n) {
                m = n[k]
                for (i = 1; i <= m; i++) a[i] = val[k, i]
                # insertion sort is fine for a few hundred frames
                for (i = 2; i <= m; i++) { x = a[i]; j = i - 1; while (j > 0 && a[j] > x) { a[j + 1] = a[j]; j-- } a[j + 1] = x }
                i50 = int(m * 0.5) + 1; if (i50 > m) i50 = m
                i99 = int(m * 0.99) + 1; if (i99 > m) i99 = m
                printf "%s %.2f %.2f %d\n", k, a[i50] / 1000, a[i99] / 1000, m
            }
            if (all > 0) printf "own_share %.1f%% 0 0\n", own * 100 / all
        }' "$1" "$2"
}

RESULTS=$(mktemp /tmp/qzbench-res-XXXXXX)
run() {  # width height fps viewers receivers
    local w=$1 h=$2 fps=$3 viewers=$4 receivers=$5
    WORK=$(mktemp -d /tmp/qzbench-XXXXXX)
    "$UNITS" up "$P" "$BUILD" "$WORK" "$w" "$h" "$fps" 0 "$receivers" > "$WORK/up.log" 2>&1 || {
        cat "$WORK/up.log"
        cleanup
        return
    }
    # The goal's set-up: 1080p60 at 12 Mbit/s.
    [ "$h" = 1080 ] && "$UNITS" ctl "$P" "$WORK" tx "switch 2 0 0 0 0"
    local i
    for i in $(seq 1 "$viewers"); do
        timeout $((SECS + 10)) ip netns exec "$P-ph" ffmpeg -nostdin -v quiet -rtsp_transport tcp \
            -i rtsp://192.168.218.10:5554/main -f null - > /dev/null 2>&1 &
        VPIDS="$VPIDS $!"
    done
    sleep 3
    local tx rx
    tx=$(cat "$WORK/tx/engine.pid")
    rx=$(cat "$WORK/rx/engine.pid")
    threads_cpu "$tx" > "$WORK/tx.cpu0"
    threads_cpu "$rx" > "$WORK/rx.cpu0"
    local s0 s1 begin end span
    s0=$(sed -n 's/^shown=//p' "$WORK/rx/var/vo_stat")
    : > "$WORK/tx/var/stage_stats"
    : > "$WORK/rx/var/stage_stats"
    begin=$(date +%s.%N)
    sleep "$SECS"
    threads_cpu "$tx" > "$WORK/tx.cpu1"
    threads_cpu "$rx" > "$WORK/rx.cpu1"
    s1=$(sed -n 's/^shown=//p' "$WORK/rx/var/vo_stat")
    end=$(date +%s.%N)
    span=$(awk "BEGIN {print $end - $begin}")
    sleep 0.5  # the last marks reach the files
    cp "$WORK/tx/var/stage_stats" "$WORK/tx.st"
    cp "$WORK/rx/var/stage_stats" "$WORK/rx.st"
    local txc rxc shown=0
    txc=$(cpu_split "$WORK/tx.cpu0" "$WORK/tx.cpu1" "$span")
    rxc=$(cpu_split "$WORK/rx.cpu0" "$WORK/rx.cpu1" "$span")
    [ "$receivers" -ge 1 ] && shown=$(awk "BEGIN {printf \"%d\", (${s1:-0} - ${s0:-0}) / $span}")
    local tag="${w}x${h}@${fps} rx=$receivers rtsp=$viewers"
    echo "CPU $tag shown/s=$shown tx: $txc rx: $rxc" >> "$RESULTS"
    stage_table "$WORK/tx.st" "$WORK/rx.st" | sed "s/^/STAGE $tag /" >> "$RESULTS"
    echo "done: $tag" >&2
    cleanup
}

for f in $FORMATS; do
    case $f in
    720) fmt="1280 720 30" ;;
    1080) fmt="1920 1080 60" ;;
    *) continue ;;
    esac
    for r in 0 1 2; do
        for v in 0 2 4; do
            run $fmt $v $r
        done
    done
done

echo
echo "CPU, % of one core (own = udp + rtsp + other engine threads; codec = stand-in mpp_* threads)"
printf '%-24s %-6s %-8s | %-6s %-5s %-5s %-6s %-6s | %-6s %-5s %-5s %-6s %-6s\n' format rx/rtsp shown/s \
    "TXown" udp rtsp other codec "RXown" udp rtsp other codec
awk '$1 == "CPU" {
    split($3, r, "="); split($4, v, "="); split($5, s, "=")
    printf "%-24s %-6s %-8s | %-6s %-5s %-5s %-6s %-6s | %-6s %-5s %-5s %-6s %-6s\n", $2, r[2] "/" v[2], s[2],
        $7, $8, $9, $10, $11, $13, $14, $15, $16, $17 }' "$RESULTS"
echo
echo "Per-frame stages to the first receiver, ms (p50 / p99, frames)"
awk '$1 == "STAGE" && $3 != "rx=0" { printf "%-24s %-6s %-22s %8s %8s %6s\n", $2, substr($3, 4) "/" substr($4, 6), $5, $6, $7, $8 }' "$RESULTS" |
    sort -k1,1 -k2,2 -k3,3
rm -f "$RESULTS"
