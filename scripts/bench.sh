#!/bin/sh
# Runs every benchmark binary of the build tree.
set -e
BUILD=${1:-build}
for b in $(find "$BUILD/bench" -type f -name '*_bench' -perm -u+x | sort); do
    echo "== $b"
    "$b" --benchmark_min_time=0.2
done
