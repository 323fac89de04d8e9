#!/bin/bash
# Figures of the whole link (scripts/qz_lab.sh), as root, on this machine
# as it is loaded now: for each input format, a lab with two receivers and
# two phones playing the transmitter's RTSP stream:
#   cold start   power on (the lab starting the upgrade services) to the
#                first frame shown at every receiver
#                (pairing by the MCU keys included when the build has the
#                units' own system managers)
#   latency      capture-to-display latency at each receiver, p50/p99 of
#                the display's figure sampled every 50 ms for BENCH_SECONDS
#   programs     CPU (% of one core over the same window) and peak resident
#                memory (VmHWM) of every program of every unit
#
#   bench/lab/lab_bench.sh [BUILD]      BENCH_SECONDS (20), BENCH_FORMATS
#                                       ("1280x720@30 1920x1080@60")
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
LABSH=$SRC/scripts/qz_lab.sh
SECS=${BENCH_SECONDS:-20}
FORMATS=${BENCH_FORMATS:-"1280x720@30 1920x1080@60"}
[ "$(id -u)" = 0 ] || { echo "needs root (the lab's network namespaces)"; exit 1; }

LAB=""
cleanup() {
    [ -n "$LAB" ] && "$LABSH" down "$LAB"
    LAB=""
}
trap 'cleanup; exit 1' INT TERM
trap cleanup EXIT

now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    echo $((t / 1000))
}
# The display's latency figure, read without a process per sample.
latency_of() {
    local k v
    while IFS='=' read -r k v; do
        [ "$k" = latency_us ] && echo "$v" && return
    done < "$LAB/$1/var/vo_stat"
}
shown() { sed -n 's/^shown=//p' "$LAB/$1/var/vo_stat" 2> /dev/null; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2> /dev/null; }

# p50 and p99 of the numbers on standard input.
percentiles() {
    sort -n | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "no samples"; exit }
        i50 = int(NR * 0.50); if (i50 < 1) i50 = 1
        i99 = int(NR * 0.99); if (i99 < 1) i99 = 1
        printf "p50 %.1f ms  p99 %.1f ms  (%d samples)\n", v[i50] / 1000, v[i99] / 1000, NR }'
}

for fmt in $FORMATS; do
    size=${fmt%@*}
    fps=${fmt#*@}
    LAB=$(mktemp -d /tmp/qzbench-XXXXXX)
    rmdir "$LAB"
    echo "== $size at $fps, two receivers, two phones"
    t0=$(now_ms)
    LAB_RECEIVERS=2 LAB_SIZE=$size LAB_FPS=$fps LAB_LOG=WARN LAB_VO_REPORT_MS=50 \
        "$LABSH" up "$LAB" "$BUILD" > /dev/null 2>&1 || { echo "the lab did not come up"; exit 1; }
    pairing=""
    if [ "$(sed -n 's/^STANDIN=//p' "$LAB/run/lab.env")" != 1 ]; then
        # One receiver at a time (the lab's pair: the first one that logs
        # in ends the transmitter's pairing).
        tp=""
        for u in rx r2; do
            out=$("$LABSH" pair "$LAB" "$u" 180 2>&1) || { echo "no picture at $u: $out"; exit 1; }
            ms=$(echo "$out" | sed -n 's/.*key to first frame \([0-9]*\) ms.*/\1/p')
            [ -n "$ms" ] || ms=0
            [ -n "$tp" ] || tp=$(($(now_ms) - ms))
            pairing="$pairing; $u paired, key to first frame $ms ms"
        done
    else
        echo "(stand-in system managers: no pairing)"
        tp=$(now_ms)
    fi
    until [ "$(shown rx)" -gt 0 ] 2> /dev/null && [ "$(shown r2)" -gt 0 ] 2> /dev/null; do
        sleep 0.05
        [ $(($(now_ms) - t0)) -gt 180000 ] && { echo "no picture after 180 s"; exit 1; }
    done
    t1=$(now_ms)
    # Power on: the moment the lab started the units' upgrade services.
    ton=$(date -r "$LAB/run/tx.power" +%s%3N)
    keys=""
    [ -n "$pairing" ] && keys="; keys pressed $((tp - ton)) ms after power on$pairing"
    echo "cold start to first frame at both receivers: $((t1 - ton)) ms from power on" \
        "($((t1 - t0)) ms with the lab's own set-up$keys)"

    for n in 5 6; do
        "$LABSH" exec "$LAB" "p$n" ffmpeg -nostdin -v error -rtsp_transport tcp \
            -i rtsp://192.168.218.10:5554/main -f null - > /dev/null 2>&1 &
        echo $! > "$LAB/run/bench-phone$n.pid"
    done
    sleep 2

    # The programs and their CPU ticks at the window's start.
    declare -A start names
    for ns in tx rx r2 txm rxm r2m hw; do
        for p in $("$LABSH" pids "$LAB" "$ns"); do
            # A tool that ended meanwhile is left out.
            cmd=$(tr '\0' '\n' 2> /dev/null < "/proc/$p/cmdline" | head -1) || continue
            [ -n "$cmd" ] || continue
            names[$p]="$ns/$(basename "$cmd")"
            # The serial peers all live in "hw": named by the unit they serve.
            [ "$ns" = hw ] && names[$p]="${names[$p]} ($(tr '\0' '\n' < "/proc/$p/environ" | sed -n 's|^QZ_SYSROOT=.*/||p'))"
            start[$p]=$(ticks "$p")
        done
    done
    # A FIFO nobody writes: "read -t" on it waits without a process.
    mkfifo "$LAB/run/tick"
    exec 9<> "$LAB/run/tick"
    : > "$LAB/run/lat.rx"
    : > "$LAB/run/lat.r2"
    end=$(($(now_ms) + SECS * 1000))
    while [ "$(now_ms)" -lt "$end" ]; do
        latency_of rx >> "$LAB/run/lat.rx"
        latency_of r2 >> "$LAB/run/lat.r2"
        read -r -t 0.05 -u 9 || true
    done
    playing=0
    for n in 5 6; do kill -0 "$(cat "$LAB/run/bench-phone$n.pid")" 2> /dev/null && playing=$((playing + 1)); done
    echo "phones still playing RTSP at the end: $playing of 2"
    for u in rx r2; do
        printf 'latency at %s: ' "$u"
        percentiles < "$LAB/run/lat.$u"
    done
    hz=$(getconf CLK_TCK)
    echo "programs (CPU % of one core over ${SECS} s, peak resident memory):"
    for p in "${!names[@]}"; do
        t=$(ticks "$p")
        [ -n "$t" ] || continue
        hwm=$(sed -n 's/^VmHWM:[[:space:]]*//p' "/proc/$p/status")
        cpu=$(awk -v a="${start[$p]}" -v b="$t" -v hz="$hz" -v s="$SECS" 'BEGIN { printf "%.1f", (b - a) * 100 / hz / s }')
        printf '    %-28s %6s %%  %s\n' "${names[$p]}" "$cpu" "$hwm"
    done | sort
    unset start names
    exec 9>&-
    cleanup
done
