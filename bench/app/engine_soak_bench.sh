#!/bin/bash
# Soak of a whole link on this machine (root): the demo's units (transmitter
# and receiver engines in network namespaces, 1280x720 at 30 fps, H.264)
# running for MINUTES. Every INTERVAL seconds it samples, for every program
# of the units (the two engines, the control tools in the system manager's
# place, the receiver's GUI process), the resident memory and the number of
# open descriptors, and the receiver's capture-to-display latency and
# dropped-frame total. At the end it prints each program's figures and the
# slope of memory and descriptors after the warm-up (least squares), and the
# latency minute by minute.
#   bench/app/engine_soak_bench.sh [BUILD] [MINUTES] [INTERVAL] [WARMUP_MINUTES]
# Defaults: build, 20 minutes, 10 s, 3 minutes. The samples are kept in
# $SOAK_OUT (default /tmp/qz_soak.csv).
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
MINUTES=${2:-20}
INTERVAL=${3:-10}
WARMUP=${4:-3}
OUT=${SOAK_OUT:-/tmp/qz_soak.csv}
UNITS=$SRC/scripts/qz_units.sh
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)"; exit 0; }

P=qzs$$
WORK=""
cleanup() {
    if [ -n "$WORK" ]; then
        "$UNITS" down "$P" "$WORK"
        rm -rf "$WORK"
        WORK=""
    fi
}
trap 'cleanup; exit 1' INT TERM PIPE HUP
trap cleanup EXIT

WORK=$(mktemp -d /tmp/qzsoak-XXXXXX)
if ! "$UNITS" up "$P" "$BUILD" "$WORK" 1280 720 30 > "$WORK/up.log" 2>&1; then
    cat "$WORK/up.log"
    exit 1
fi

# name pid, one a line: every program the units run.
programs() {
    local u pid c
    for u in tx rx; do
        pid=$(cat "$WORK/$u/engine.pid" 2>/dev/null) && echo "engine_$u $pid"
        pid=$(cat "$WORK/$u/ctl.pid" 2>/dev/null) && echo "ctl_$u $pid"
    done
    # The receiver engine's children: its GUI process.
    pid=$(cat "$WORK/rx/engine.pid" 2>/dev/null) || return 0
    for c in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
        echo "$(tr -d ' ' < /proc/"$c"/comm)_rx $c"
    done
}

rss_kb() { awk '/^VmRSS:/ { print $2 }' /proc/"$1"/status 2>/dev/null; }
fds() { ls /proc/"$1"/fd 2>/dev/null | wc -l; }
val() { sed -n "s/^$1=//p" "$WORK/rx/var/vo_stat" 2>/dev/null; }

echo "t_s,program,pid,rss_kb,fds,latency_us,dropped,shown" > "$OUT"
start=$(date +%s)
end=$((start + MINUTES * 60))
echo "soak: $MINUTES min, a sample every $INTERVAL s, slopes after $WARMUP min; samples in $OUT"
while [ "$(date +%s)" -lt "$end" ]; do
    sleep "$INTERVAL"
    t=$(($(date +%s) - start))
    lat=$(val latency_us)
    shown=$(val shown)
    dropped=$(grep -o 'report 89 dropped=[0-9]*' "$WORK/rx/ctl.out" 2>/dev/null | tail -1 | cut -d= -f2)
    while read -r name pid; do
        r=$(rss_kb "$pid")
        [ -n "$r" ] || continue
        echo "$t,$name,$pid,$r,$(fds "$pid"),${lat:-0},${dropped:-0},${shown:-0}" >> "$OUT"
    done < <(programs)
done

echo
echo "program          rss_start_kb  rss_warm_kb  rss_end_kb  rss_slope_kb/min  fds_start  fds_end  fds_slope/min"
awk -F, -v warm=$((WARMUP * 60)) '
    NR == 1 { next }
    {
        p = $2
        if (!(p in first)) { first[p] = $4; ffirst[p] = $5; order[++n] = p }
        last[p] = $4; flast[p] = $5
        if ($1 >= warm) {
            if (!(p in warmRss)) warmRss[p] = $4
            k[p]++; sx[p] += $1; sy[p] += $4; sxx[p] += $1 * $1; sxy[p] += $1 * $4
            sf[p] += $5; sxf[p] += $1 * $5
        }
    }
    END {
        for (i = 1; i <= n; i++) {
            p = order[i]
            d = k[p] * sxx[p] - sx[p] * sx[p]
            slope = d > 0 ? (k[p] * sxy[p] - sx[p] * sy[p]) / d * 60 : 0
            fslope = d > 0 ? (k[p] * sxf[p] - sx[p] * sf[p]) / d * 60 : 0
            printf "%-16s %12d %12d %11d %17.1f %10d %8d %14.3f\n", p, first[p], warmRss[p], last[p], slope, ffirst[p], flast[p], fslope
        }
    }' "$OUT"

echo
echo "receiver latency by minute (ms): p50 p99 max, dropped total at the end of the minute"
awk -F, '
    NR == 1 || $2 != "engine_rx" { next }
    { m = int($1 / 60); lat[m, ++cnt[m]] = $6 / 1000; drop[m] = $7; if (m > maxm) maxm = m }
    END {
        for (m = 0; m <= maxm; m++) {
            c = cnt[m]
            if (c == 0) continue
            for (i = 1; i <= c; i++) v[i] = lat[m, i]
            # insertion sort: a few samples a minute
            for (i = 2; i <= c; i++) { x = v[i]; j = i - 1; while (j > 0 && v[j] > x) { v[j + 1] = v[j]; j-- } v[j + 1] = x }
            printf "  min %2d: %6.0f %6.0f %6.0f   dropped %s\n", m, v[int((c + 1) / 2)], v[c - int(c / 100)], v[c], drop[m]
        }
    }' "$OUT"
