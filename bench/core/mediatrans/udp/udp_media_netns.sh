#!/bin/sh
# Media transfer benchmark over two network namespaces joined by veth pairs
# (transmitter 192.168.218.10, receivers .20 and .21), driven by the
# synthetic 60 fps trace; a lossy variant through a user-space relay that
# drops datagrams at random; the same trace through a GStreamer RTP pipeline
# as the reference. Every end runs at nice -15, as the media engine does.
# Needs root; everything it creates is removed on exit.
#   udp_media_netns.sh [build dir] [seconds per run]
set -e
BUILD=${1:-build}
SECS=${2:-5}
B=$BUILD/bench/core/mediatrans/udp
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root for network namespaces" >&2; exit 0; }
for t in udp_trace_tx udp_trace_rx udp_trace_relay; do
    [ -x "$B/$t" ] || { echo "missing $B/$t (build first)" >&2; exit 1; }
done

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

# run LABEL KIND(ours|gst) RATE RECEIVERS DROP
run() {
    label=$1 kind=$2 rate=$3 nrx=$4 drop=$5
    rm -f "$T"/*.in "$T"/*.out "$T"/*.pid
    i=1
    while [ $i -le "$nrx" ]; do
        ns=$([ $i -eq 1 ] && echo $RX1 || echo $RX2)
        mkfifo "$T/rx$i.in"
        if [ "$kind" = ours ]; then
            ip netns exec "$ns" nice -n -15 "$B/udp_trace_rx" "$rate" 40004 192.168.218.10 <"$T/rx$i.in" >"$T/rx$i.out" 2>/dev/null &
        else
            ip netns exec "$ns" nice -n -15 "$B/gst_rtp_trace" rx "$rate" 40004 <"$T/rx$i.in" >"$T/rx$i.out" 2>/dev/null &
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
        ip netns exec $TX nice -n -15 "$B/udp_trace_relay" 40100 192.168.218.10 192.168.218.20 40004 "$drop" >"$T/relay.out" 2>/dev/null &
        relay=$!
        sleep 0.2
        dests="127.0.0.1:40100"
    fi
    if [ "$kind" = ours ]; then
        ip netns exec $TX nice -n -15 "$B/udp_trace_tx" "$rate" "$SECS" 40004 $dests >"$T/tx.out" 2>/dev/null
    else
        ip=${dests%%:*} port=${dests##*:}
        ip netns exec $TX nice -n -15 "$B/gst_rtp_trace" tx "$rate" "$SECS" "$ip" "$port" >"$T/tx.out" 2>/dev/null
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
    # Frames lost against those sent, and CPU of both ends per delivered
    # megabit (first receiver).
    awk '/^tx/ { for (i = 1; i <= NF; i++) { split($i, a, "=");
             if (a[1] == "cpu_total") tx = a[2]; if (a[1] == "frames") sent = a[2] } }
         /^rx/ && !seen { seen = 1; for (i = 1; i <= NF; i++) { split($i, a, "=");
             if (a[1] == "cpu_total") rx = a[2]; if (a[1] == "bytes") by = a[2]; if (a[1] == "frames") got = a[2] } }
         END { if (sent > 0) printf("   frames_not_delivered=%d of %d (%.2f%%)", sent - got, sent, (sent - got) * 100 / sent);
               if (by > 0) printf(" cpu_ms_per_delivered_Mbit=%.3f", (tx + rx) * 1000 / (by * 8 / 1e6)); print "" }' \
        "$T/tx.out" "$T/rx1.out"
}

if [ -n "$QZB_ONLY" ]; then run "$QZB_ONLY" $QZB_ARGS; exit 0; fi
echo "# $(nproc) cores, $SECS s per run, kernel $(uname -r)"
for rate in 8 12 20 40; do
    run "ours ${rate} Mbit/s, 1 receiver, clean veth" ours $rate 1 0
done
run "ours 12 Mbit/s, 2 receivers, clean veth" ours 12 2 0
run "ours 12 Mbit/s, 1 receiver, 0.1% loss" ours 12 1 0.001
run "ours 12 Mbit/s, 1 receiver, 1% loss" ours 12 1 0.01
if [ -x "$B/gst_rtp_trace" ]; then
    for rate in 8 12 20 40; do
        run "gstreamer RTP ${rate} Mbit/s, clean veth" gst $rate 1 0
    done
    run "gstreamer RTP 12 Mbit/s, 0.1% loss" gst 12 1 0.001
    run "gstreamer RTP 12 Mbit/s, 1% loss" gst 12 1 0.01
else
    echo "gstreamer reference skipped: gst_rtp_trace not built (libgstreamer-plugins-base1.0-dev)"
fi
