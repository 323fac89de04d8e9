#!/bin/sh
# Media transfer benchmark over two network namespaces joined by veth pairs
# (transmitter 192.168.218.10, receivers .20 and .21), driven by the
# synthetic trace of the link's encoder (60 fps, a key frame every 60
# frames); the same trace through a GStreamer RTP pipeline as the reference,
# in datagrams of the same size (1472 bytes). Every end runs at nice -15, as
# the media engine does. Ours and the reference run in turn, setting by
# setting, each QZB_REPEAT times; the summary gives medians.
# Needs root; everything it creates is removed on exit.
#   udp_media_netns.sh [build dir] [seconds per run]
# Settings of a run: RATE (Mbit/s of the trace), RECEIVERS (1 or 2), LOSS
# (fraction of datagrams a relay drops on the way to the first receiver).
#   QZB_REPEAT=3              runs per setting and kind (default 3)
#   QZB_TX_CPUS=4,5           transmitters (and the relay) on these cores
#   QZB_RX_CPUS=6,7           receivers on these cores
#   QZB_NICE=-15              nice value of every end (the media engine's)
#   QZB_SETTINGS="12 1 0;40 1 0"  the settings to run instead of the default
#   QZB_ONLY=label QZB_ARGS="ours|gst RATE RECEIVERS LOSS"  one run, raw output
set -e
BUILD=${1:-build}
SECS=${2:-5}
REPEAT=${QZB_REPEAT:-3}
NICE=${QZB_NICE:--15}
B=$BUILD/bench/core/mediatrans/udp
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces" >&2; exit 0; }
for t in udp_trace_tx udp_trace_rx udp_trace_relay; do
    [ -x "$B/$t" ] || { echo "missing $B/$t (build first)" >&2; exit 1; }
done
TXPIN="" RXPIN=""
[ -n "$QZB_TX_CPUS" ] && TXPIN="taskset -c $QZB_TX_CPUS"
[ -n "$QZB_RX_CPUS" ] && RXPIN="taskset -c $QZB_RX_CPUS"

TX=qzb_tx_$$
RX1=qzb_rx1_$$
RX2=qzb_rx2_$$
T=$(mktemp -d /tmp/qzb_udp.XXXXXX)
cleanup() {
    for ns in $TX $RX1 $RX2; do ip netns del "$ns" 2>/dev/null || true; done
    rm -rf "$T"
}
trap cleanup EXIT INT TERM

ip netns add $TX
ip netns add $RX1
ip netns add $RX2
ip link add qa$$ netns $TX type veth peer name qb$$ netns $RX1
ip link add qc$$ netns $TX type veth peer name qd$$ netns $RX2
ip -n $TX link set lo up
ip -n $TX addr add 192.168.218.10/24 dev qa$$
ip -n $TX link set qa$$ up
ip -n $TX link set qc$$ up
ip -n $TX route add 192.168.218.21/32 dev qc$$ src 192.168.218.10
ip -n $RX1 link set lo up
ip -n $RX1 addr add 192.168.218.20/24 dev qb$$
ip -n $RX1 link set qb$$ up
ip -n $RX2 link set lo up
ip -n $RX2 addr add 192.168.218.21/24 dev qd$$
ip -n $RX2 link set qd$$ up

# run LABEL KIND(ours|gst) RATE RECEIVERS LOSS: the raw lines, then one
# "result" line: frames not delivered (all receivers) and CPU of both ends
# (transmitter and every receiver) per megabit delivered to all receivers.
run() {
    label=$1 kind=$2 rate=$3 nrx=$4 drop=$5
    rm -f "$T"/*.in "$T"/*.out "$T"/*.pid
    i=1
    while [ $i -le "$nrx" ]; do
        ns=$([ $i -eq 1 ] && echo $RX1 || echo $RX2)
        mkfifo "$T/rx$i.in"
        if [ "$kind" = ours ]; then
            ip netns exec "$ns" $RXPIN nice -n "$NICE" "$B/udp_trace_rx" "$rate" 40004 192.168.218.10 <"$T/rx$i.in" >"$T/rx$i.out" 2>/dev/null &
        else
            ip netns exec "$ns" $RXPIN nice -n "$NICE" "$B/gst_rtp_trace" rx "$rate" 40004 <"$T/rx$i.in" >"$T/rx$i.out" 2>/dev/null &
        fi
        echo $! >"$T/rx$i.pid"
        i=$((i + 1))
    done
    # Hold the receivers' stdin open until the transmitter is done.
    exec 7>"$T/rx1.in"
    [ "$nrx" -ge 2 ] && exec 8>"$T/rx2.in"
    for f in "$T"/rx*.out; do
        n=0
        until grep -q ready "$f" 2>/dev/null || [ $n -ge 100 ]; do sleep 0.05; n=$((n + 1)); done
    done
    dests="192.168.218.20:40004"
    [ "$nrx" -ge 2 ] && dests="$dests 192.168.218.21:40004"
    relay=""
    if [ "$drop" != 0 ]; then
        ip netns exec $TX $TXPIN nice -n "$NICE" "$B/udp_trace_relay" 40100 192.168.218.10 192.168.218.20 40004 "$drop" >"$T/relay.out" 2>/dev/null &
        relay=$!
        sleep 0.2
        dests="127.0.0.1:40100${dests#192.168.218.20:40004}"
    fi
    if [ "$kind" = ours ]; then
        ip netns exec $TX $TXPIN nice -n "$NICE" "$B/udp_trace_tx" "$rate" "$SECS" 40004 $dests >"$T/tx.out" 2>/dev/null
    else
        ip netns exec $TX $TXPIN nice -n "$NICE" "$B/gst_rtp_trace" tx "$rate" "$SECS" $dests >"$T/tx.out" 2>/dev/null
    fi
    sleep 0.3
    exec 7>&-
    [ "$nrx" -ge 2 ] && exec 8>&-
    for p in "$T"/rx*.pid; do wait "$(cat "$p")" 2>/dev/null || true; done
    if [ -n "$relay" ]; then wait "$relay" 2>/dev/null || true; fi
    echo "== $label"
    grep '^tx' "$T/tx.out" || echo "tx failed"
    for f in "$T"/rx*.out; do grep '^rx' "$f" || echo "rx failed"; done
    [ -n "$relay" ] && grep '^relay' "$T/relay.out" || true
    awk -v nrx="$nrx" '
         function field(name,   i, a) { for (i = 1; i <= NF; i++) { split($i, a, "="); if (a[1] == name) return a[2] } return 0 }
         /^tx/ { tx = field("cpu_total"); sent = field("frames") }
         /^rx/ { rx += field("cpu_total"); by += field("bytes"); got += field("frames") }
         END { due = sent * nrx; lost = due > 0 ? (due - got) * 100 / due : 100;
               printf("   frames_not_delivered=%d of %d (%.2f%%)", due - got, due, lost);
               cpu = by > 0 ? (tx + rx) * 1000 / (by * 8 / 1e6) : 0;
               printf(" cpu_ms_per_delivered_Mbit=%.3f\n", cpu);
               printf("result %.3f %.2f\n", cpu, lost) }' \
        "$T/tx.out" "$T"/rx*.out
}

if [ -n "$QZB_ONLY" ]; then run "$QZB_ONLY" $QZB_ARGS; exit 0; fi

# The link's encoder runs at 8 Mbit/s, or 12 while two phones watch; a
# second receiver brings it to 8. 40 Mbit/s is load beyond the link's.
SETTINGS=${QZB_SETTINGS:-"8 1 0;12 1 0;8 2 0;40 1 0;12 1 0.001;12 1 0.01"}
KINDS=ours
if [ -x "$B/gst_rtp_trace" ]; then
    KINDS="ours gst"
else
    echo "gstreamer reference skipped: gst_rtp_trace not built (libgstreamer-plugins-base1.0-dev)"
fi
echo "# $(nproc) cores, $SECS s per run, $REPEAT runs per setting, kernel $(uname -r)," \
    "transmitters on cores ${QZB_TX_CPUS:-any}, receivers on ${QZB_RX_CPUS:-any}, nice $NICE"
: >"$T/results"
IFS_SAVE=$IFS
IFS=';'
for s in $SETTINGS; do
    IFS=$IFS_SAVE
    set -- $s
    k=1
    while [ $k -le "$REPEAT" ]; do
        for kind in $KINDS; do
            out=$(run "$kind $1 Mbit/s, $2 receiver(s), loss $3, run $k" "$kind" "$1" "$2" "$3")
            echo "$out" | grep -v '^result'
            echo "$out" | awk -v s="$1 $2 $3" -v kind="$kind" '/^result/ { print s, kind, $2, $3 }' >>"$T/results"
        done
        k=$((k + 1))
    done
    IFS=';'
done
IFS=$IFS_SAVE

echo
echo "medians of $REPEAT runs: CPU ms (transmitter + receivers) per Mbit delivered, frames not delivered"
echo " Mbit/s  receivers  loss     ours ms/Mbit  lost%    gst ms/Mbit  lost%   ours/gst"
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
IFS=';'
for s in $SETTINGS; do
    IFS=$IFS_SAVE
    set -- $s
    oc=$(awk -v a="$1" -v b="$2" -v c="$3" '$1 == a && $2 == b && $3 == c && $4 == "ours" { print $5 }' "$T/results" | median)
    ol=$(awk -v a="$1" -v b="$2" -v c="$3" '$1 == a && $2 == b && $3 == c && $4 == "ours" { print $6 }' "$T/results" | median)
    gc=$(awk -v a="$1" -v b="$2" -v c="$3" '$1 == a && $2 == b && $3 == c && $4 == "gst" { print $5 }' "$T/results" | median)
    gl=$(awk -v a="$1" -v b="$2" -v c="$3" '$1 == a && $2 == b && $3 == c && $4 == "gst" { print $6 }' "$T/results" | median)
    awk -v r="$1" -v n="$2" -v l="$3" -v oc="$oc" -v ol="$ol" -v gc="$gc" -v gl="$gl" 'BEGIN {
        if (gc == "nan") printf("%7s  %9s  %5s  %14.3f  %5.2f\n", r, n, l, oc, ol);
        else printf("%7s  %9s  %5s  %14.3f  %5.2f  %13.3f  %5.2f  %8.2fx\n", r, n, l, oc, ol, gc, gl, gc > 0 ? oc / gc : 0) }'
    IFS=';'
done
IFS=$IFS_SAVE
