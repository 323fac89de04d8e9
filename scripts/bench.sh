#!/bin/sh
# Runs every benchmark binary of the build tree, then the media transfer
# comparison (it needs root and says so).
set -e
BUILD=${1:-build}
for b in $(find "$BUILD/bench" -type f -name '*_bench' -perm -u+x | sort); do
    echo "== $b"
    "$b" --benchmark_min_time=0.2
done
echo "== bench/core/mediatrans/udp/udp_media_netns.sh"
sh "$(dirname "$0")/../bench/core/mediatrans/udp/udp_media_netns.sh" "$BUILD"
