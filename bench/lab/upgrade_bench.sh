#!/bin/bash
# Time to install a 16 MiB firmware package on the transmitter from a phone
# (scripts/qz_lab.sh, as root, on this machine as it is loaded now): one lab
# on a wired air, then BENCH_RUNS packages, each of a new version holding
# one application item, uploaded by the phone at .5 (logged in, packs of
# 4096 bytes) on TCP 60008. Per run:
#   upload     upload start to the unit's "complete" reply
#   install    that reply to the reboot the lab saw (package check, programs
#              stopped, 24 MiB partition erased and written, read back,
#              versions recorded)
#   back up    reboot to the discovery answer carrying the new version
#   total      upload start to the new version reported; median of the runs
#
#   bench/lab/upgrade_bench.sh [BUILD]      BENCH_RUNS (3), BENCH_MIB (16)
set -u
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$SRC/build}" && pwd)
LABSH=$SRC/scripts/qz_lab.sh
RUNS=${BENCH_RUNS:-3}
MIB=${BENCH_MIB:-16}
TX=192.168.218.10
[ "$(id -u)" = 0 ] || { echo "needs root (the lab's network namespaces)"; exit 1; }
MKPKG=$(find "$BUILD" -name qz_mkpkg -type f -perm -u+x | head -1)
[ -n "$MKPKG" ] || { echo "no qz_mkpkg in $BUILD"; exit 1; }

LAB=""
WORK=$(mktemp -d /tmp/qzupgbench-XXXXXX)
cleanup() {
    [ -n "$LAB" ] && "$LABSH" down "$LAB"
    LAB=""
    rm -rf "$WORK"
}
trap 'cleanup; exit 1' INT TERM
trap cleanup EXIT

now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    echo $((t / 1000))
}
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1000 }'; }

# The device version the transmitter's discovery answer carries ("" when it
# does not answer).
reported() {
    "$LABSH" phone "$LAB" 5 --timeout 1000 discover "$TX" 2> /dev/null |
        sed -n 's/.*"strDevVersion":"\([^"]*\)".*/\1/p' | head -1
}
reboots() {
    local n
    n=$(grep -c "reboot tx" "$LAB/run/power.log" 2> /dev/null)
    echo "${n:-0}"
}
answers() { [ -n "$(reported)" ]; }
rebooted() { [ "$(reboots)" -gt "$before" ]; }
reports_new() { [ "$(reported)" = "v$ver" ]; }
# Waits up to $1 s for the command to succeed (run anew each time).
wait_until() {
    local end=$(($(now_ms) + $1 * 1000))
    shift
    until "$@"; do
        [ "$(now_ms)" -gt "$end" ] && return 1
        sleep 0.1
    done
}

LAB=$(mktemp -d /tmp/qzbench-XXXXXX)
rmdir "$LAB"
LAB_AIR=wired LAB_PHONES=1 "$LABSH" up "$LAB" "$BUILD" > "$WORK/up.out" 2>&1 || { cat "$WORK/up.out"; exit 1; }
# The transmitter's flash: a 4 MiB kernel and a 24 MiB application partition.
truncate -s 4M "$LAB/tx/dev/mtd2"
truncate -s 24M "$LAB/tx/dev/mtd4"
head -c $((MIB * 1024 * 1024 - 4096)) /dev/urandom > "$WORK/appfs.bin"
"$MKPKG" image "$WORK/appfs.img" "$WORK/appfs.bin" || exit 1

totals=""
for i in $(seq 1 "$RUNS"); do
    ver=2.0.0.$i
    dir=ZEZ_E_TX_H120_S$ver
    "$MKPKG" package "$WORK/pkg" "$dir/" "$dir/appfs_S1.0.$i.0.img=$WORK/appfs.img" || exit 1
    wait_until 120 answers || { echo "the transmitter does not answer"; exit 1; }
    before=$(reboots)
    t0=$(now_ms)
    "$LABSH" phone "$LAB" 5 --timeout 20000 login upload "$WORK/pkg" > "$WORK/upload.out" 2>&1 ||
        { cat "$WORK/upload.out"; exit 1; }
    t1=$(now_ms)
    wait_until 300 rebooted || { echo "no reboot"; exit 1; }
    t2=$(now_ms)
    wait_until 300 reports_new || { echo "v$ver not reported"; exit 1; }
    t3=$(now_ms)
    echo "run $i: $(stat -c %s "$WORK/pkg") bytes  upload $(secs "$t0" "$t1") s  install $(secs "$t1" "$t2") s" \
        " back up $(secs "$t2" "$t3") s  total $(secs "$t0" "$t3") s (v$ver reported)"
    totals="$totals $((t3 - t0))"
done
echo "$totals" | tr ' ' '\n' | sed '/^$/d' | sort -n |
    awk '{ v[NR] = $1 } END { printf "median total %.2f s of %d runs\n", v[int((NR + 1) / 2)] / 1000, NR }'
