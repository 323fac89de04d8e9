#!/bin/sh
# make test's progress: each step's output stays whole and is printed when
# the step ends (make holds it back), and a short line on the terminal at a
# fixed period says how far the run is.
#
#   progress.sh log FILE CMD...    runs CMD, its output to this script's
#                                  output and to FILE too; CMD's exit status.
#                                  FILE.rc holds that status once CMD ended
#   progress.sh line START TREE... one line: the time since START (seconds
#                                  since the epoch) and each tree's state,
#                                  read from TREE/progress/{configure,build,
#                                  test}.log: configuring, building (ninja's
#                                  steps done of its total), testing (tests
#                                  passed and failed of the total), done;
#                                  the trees not started yet last
#   progress.sh every SECONDS TREE...   a line at once, then one every
#                                  SECONDS for as long as the shell that
#                                  started it runs; ends within a second on
#                                  TERM
#
# The line never reads like ctest's closing line ("N% tests passed, N
# tests failed out of N"), which CI looks for.
set -u

# The last "[done/total]" ninja printed (it prints one a step when its
# output is not a terminal).
ninja_steps() {  # log
    sed -n 's/^\[\([0-9]*\)\/\([0-9]*\)\].*/\1 of \2/p' "$1" 2> /dev/null | tail -n 1
}
# ctest's result lines ("  3/120 Test  #7: name .....   Passed    0.2 sec"):
# results so far, the total, passed, failed (skipped are neither).
ctest_counts() {  # log
    awk '/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+:/ {
            split($1, k, "/"); n++; total = k[2]
            if ($0 ~ /  Passed /) p++
            else if ($0 !~ /Skipped|Disabled/) f++
        }
        END { printf "%d %d %d %d\n", n, total, p, f }' "$1" 2> /dev/null
}

tree_state() {  # tree
    d=$1/progress
    name=${1##*/}
    if [ -f "$d/test.log" ]; then
        set -- $(ctest_counts "$d/test.log")
        if [ -f "$d/test.log.rc" ]; then
            echo "$name: done, $3 passed and $4 failed of $2 tests"
        elif [ "$1" = 0 ]; then
            echo "$name: testing, starting"
        else
            echo "$name: testing, $1 of $2 run ($3 passed, $4 failed)"
        fi
    elif [ -f "$d/build.log" ]; then
        if [ -f "$d/build.log.rc" ]; then
            read -r rc < "$d/build.log.rc"
            if [ "$rc" = 0 ]; then echo "$name: built, its tests wait for the tree before"; else echo "$name: the build failed"; fi
        else
            s=$(ninja_steps "$d/build.log")
            if [ -n "$s" ]; then echo "$name: building, step $s"; else echo "$name: building, starting"; fi
        fi
    elif [ -f "$d/configure.log" ]; then
        echo "$name: configuring"
    fi
}

line() {  # start tree...
    t=$(($(date +%s) - $1))
    shift
    out=""
    waiting=""
    for tree in "$@"; do
        st=$(tree_state "$tree")
        if [ -n "$st" ]; then out="$out | $st"; else waiting="$waiting ${tree##*/}"; fi
    done
    [ -z "$waiting" ] || out="$out | waiting:$waiting"
    printf '[make test %dm%02ds]%s\n' $((t / 60)) $((t % 60)) "${out# |}"
}

cmd=${1:-}
[ $# -gt 0 ] && shift
case $cmd in
log)
    f=$1
    shift
    mkdir -p "${f%/*}" || exit 1
    rm -f "$f.rc"
    : > "$f"
    { "$@"; echo $? > "$f.rc"; } | tee -a "$f"
    read -r rc < "$f.rc" 2> /dev/null || rc=1
    exit "$rc"
    ;;
line) line "$@" ;;
every)
    every=$1
    shift
    TREES=$*
    start=$(date +%s)
    parent=$PPID
    # The sleep in the foreground: TERM is taken once it ends, within 1 s.
    trap 'exit 0' TERM
    # A line at once: the run has started, and what it waits for.
    line "$start" $TREES
    while :; do
        i=0
        while [ $i -lt "$every" ]; do
            sleep 1
            # Ended with the shell that started it (make's recipe), also
            # when that shell was ended by a signal.
            read -r st < "/proc/$$/stat" || exit 0
            set -- ${st##*) }
            [ "$2" = "$parent" ] || exit 0
            i=$((i + 1))
        done
        line "$start" $TREES
    done
    ;;
*)
    sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
