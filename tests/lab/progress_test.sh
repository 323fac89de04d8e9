#!/bin/bash
# progress_test.sh SRC: make test's progress line, on the Makefile's own
# recipes with stand-ins of cmake and ctest (each tree builds in three
# steps and runs three tests, a fraction of a second each): a line at the
# period while steps run, printed while make still holds the step's output
# back, that says which trees build and test and how far and never reads
# like ctest's closing line, and a first line as the run starts; make's
# exit status as without it; the line's reporter ends with the run. A run
# stopped while a (stand-in) test runs, by Ctrl-C, by TERM to make (what
# `timeout` or a cancelled CI job sends) or by a hang-up, ends whole within
# seconds: no process of it left.
set -u
SRC=$1
. "$SRC/tests/lab/test_folder.sh"
T=$(qz_test_folder qzprogress) || { echo "no temporary folder"; exit 1; }
fails=0
MK=""
. "$SRC/sim/bin/qz-child.sh"
# The processes of a run (its environment holds its mark): make's own and
# any a stage of it put into a session or group of its own.
run_left() { grep -lzsx "QZ_RUN_MARK=$T/$1" /proc/[0-9]*/environ | sed 's,/proc/\([0-9]*\)/environ,\1,'; }
cleanup() {
    trap '' INT TERM HUP
    [ -n "$MK" ] && qz_own_child "$MK" && kill -KILL -- "-$MK" 2> /dev/null
    local p
    for p in $(grep -lzs "^QZ_RUN_MARK=$T/" /proc/[0-9]*/environ | sed 's,/proc/\([0-9]*\)/environ,\1,'); do
        kill -KILL "$p" 2> /dev/null
    done
    rm -rf "$T"
}
trap cleanup EXIT
qz_exit_on_stops
bad() {
    echo "FAILED: $*"
    fails=$((fails + 1))
}

mkdir -p "$T/bin"
cat > "$T/bin/cmake" << 'EOF'
#!/bin/sh
if [ "$1" != --build ]; then
    while [ $# -gt 0 ]; do [ "$1" = -B ] && mkdir -p "$2"; shift; done
    exit 0
fi
tree=${2##*/}
for i in 1 2 3; do
    echo "[$((i - 1))/3] Building step $i of $2"
    sleep 0.4
    # With QZ_STANDIN_SEEN (the run's output), the first step is held until
    # a progress line has shown it: a busy machine stretches the period.
    n=0
    while [ "$i" = 1 ] && [ -n "${QZ_STANDIN_SEEN:-}" ] && ! grep -q "$tree: building, step 0 of 3" "$QZ_STANDIN_SEEN" &&
        [ $n -lt 300 ]; do
        sleep 0.1
        n=$((n + 1))
    done
done
echo "[3/3] Linking"
EOF
# A tree whose name holds "failing" fails one of its tests; in a tree whose
# name holds "slow" the first test runs for five minutes (it says it runs
# in the tree's file "testing").
cat > "$T/bin/ctest" << 'EOF'
#!/bin/sh
while [ "$1" != --test-dir ]; do shift; done
dir=$2
echo "Test project $dir"
case $dir in *slow*) : > "$dir/testing"; sleep 300 ;; esac
st="  Passed "
case $dir in *failing*) st="***Failed " ;; esac
for i in 1 2 3; do
    sleep 0.5
    [ $i = 3 ] && s=$st || s="  Passed "
    echo "$i/3 Test #$i: t$i ..............$s   0.50 sec"
    # Held as the build's first step is (above), for the first result.
    n=0
    while [ "$i" = 1 ] && [ -n "${QZ_STANDIN_SEEN:-}" ] && ! grep -q "${dir##*/}: testing, 1 of 3 run" "$QZ_STANDIN_SEEN" &&
        [ $n -lt 300 ]; do
        sleep 0.1
        n=$((n + 1))
    done
done
case $dir in *failing*) echo "67% tests passed, 1 tests failed out of 3"; exit 8 ;; esac
echo "100% tests passed, 0 tests failed out of 3"
EOF
printf '#!/bin/sh\necho "install ok installed"\n' > "$T/bin/dpkg-query"
chmod +x "$T/bin/"*

run_make() {  # name tree-prefix [period]: make test in the background, its output in $T/name.out
    local p=$T/$2
    # Not the flags of a make this test runs under (make test's); INT taken
    # as a terminal's job takes it (a background job starts deaf to it).
    env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL --default-signal=INT PATH="$T/bin:$PATH" QZ_RUN_MARK="$T/$1" \
        QZ_STANDIN_SEEN="${SEEN:-}" \
        setsid make --no-print-directory -C "$SRC" test \
        PROGRESS_EVERY="${3:-1}" JOBS=2 \
        BUILD="$p-plain" ASAN_BUILD="$p-asan" TSAN_BUILD="$p-tsan" FUZZ_BUILD="$p-fuzz" \
        ARM_BUILD="$p-arm" MIPS_BUILD="$p-mips" > "$T/$1.out" 2>&1 < /dev/null &
    MK=$!
}
progress_lines() { grep -E '^\[make test [0-9]+m[0-9]{2}s\]' "$T/$1.out"; }
# No reporter of this run's trees left, 10 s after make ended at most.
reporter_gone() {  # name prefix
    local i=0
    while pgrep -f "progress.sh every 1 $T/$2" > /dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    pgrep -af "progress.sh every 1 $T/$2" && bad "$1: the progress reporter ran on after make ended"
}

# A whole run: every tree passes.
SEEN=$T/pass.out run_make pass p
wait "$MK"
rc=$?
MK=""
[ "$rc" = 0 ] || bad "pass: make exited $rc, not 0: $(tail -n 5 "$T/pass.out")"
[ "$(progress_lines pass | wc -l)" -ge 5 ] || bad "pass: too few progress lines: $(cat "$T/pass.out")"
progress_lines pass | grep -Eq "p-asan: building, step [0-3] of 3( \||$)" || bad "pass: no building tree with its steps: $(progress_lines pass)"
progress_lines pass | grep -q "p-plain: testing, [1-3] of 3 run ([0-3] passed, 0 failed)" &&
    progress_lines pass | grep -m 1 "p-plain: testing" | grep -q " | waiting: .*p-mips$" ||
    bad "pass: no testing tree with its tests: $(progress_lines pass)"
progress_lines pass | grep -q "p-plain: done, 3 passed and 0 failed of 3 tests" ||
    bad "pass: no tree done with its tests: $(progress_lines pass)"
progress_lines pass | grep -E "[0-9]+% tests passed|tests failed out of" && bad "pass: a progress line reads like ctest's closing line"
# While make holds the plain tree's test output back, the line says it tests.
first_test=$(grep -n "^Test project $T/p-plain$" "$T/pass.out" | head -n 1 | cut -d: -f1)
first_line=$(grep -n "p-plain: testing" "$T/pass.out" | head -n 1 | cut -d: -f1)
[ -n "$first_test" ] && [ -n "$first_line" ] && [ "$first_line" -lt "$first_test" ] ||
    bad "pass: no progress line while the plain tree's tests ran (line $first_line, tests' output at $first_test)"
[ "$(grep -c "^100% tests passed, 0 tests failed out of 3$" "$T/pass.out")" = 6 ] ||
    bad "pass: not every tree's closing line: $(grep "tests passed" "$T/pass.out")"
reporter_gone pass p

# A tree whose test fails: make's status 2, as without the line. Its first
# test held until a line has shown it, as above: on a busy machine the
# three tests may pass between two lines.
SEEN=$T/fail.out run_make fail failing
wait "$MK"
rc=$?
MK=""
[ "$rc" = 2 ] || bad "fail: make exited $rc, not 2: $(tail -n 5 "$T/fail.out")"
progress_lines fail | grep -q "failing-plain: testing, [1-3] of 3 run\|failing-plain: done, 2 passed and 1 failed of 3 tests" ||
    bad "fail: no line of the failing tree's tests: $(progress_lines fail)"
reporter_gone fail failing

# Stopped while the plain tree's first test runs: Ctrl-C (INT to make's
# whole group, as a terminal sends it), TERM to make alone, a hang-up to
# make alone and to its group (a closed terminal). The period is long: the
# one line by then is the one made as the run started.
for stop in INT:group TERM:make HUP:make HUP:group; do
    sig=${stop%:*}
    name=stop-$sig-${stop#*:}
    run_make "$name" "slow-$sig-${stop#*:}" 600
    until [ -e "$T/slow-$sig-${stop#*:}-plain/testing" ] || ! kill -0 "$MK" 2> /dev/null; do sleep 0.1; done
    [ -e "$T/slow-$sig-${stop#*:}-plain/testing" ] || bad "$name: make ended before the plain tree was tested: $(cat "$T/$name.out")"
    progress_lines "$name" | head -n 1 | grep -q "^\[make test 0m0[0-9]s\] .*waiting: .*-mips$" ||
        bad "$name: no progress line as the run started: $(cat "$T/$name.out")"
    t0=$(date +%s%N)
    if [ "${stop#*:}" = group ]; then kill -"$sig" -- "-$MK"; else kill -"$sig" "$MK"; fi
    # Ended whole within seconds (30 s on a busy machine at most).
    i=0
    while { kill -0 "$MK" 2> /dev/null || [ -n "$(run_left "$name")" ]; } && [ $i -lt 300 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    echo "$name: nothing left after $((($(date +%s%N) - t0) / 1000000)) ms"
    left=$(for p in $(run_left "$name"); do tr '\0' ' ' < "/proc/$p/cmdline" 2> /dev/null; echo; done)
    [ -z "$left" ] || bad "$name: processes of the run left 30 s after the stop: $left"
    if kill -0 "$MK" 2> /dev/null; then
        bad "$name: make still runs 30 s after the stop"
    else
        wait "$MK"
        rc=$?
        [ "$rc" != 0 ] || bad "$name: make exited 0"
    fi
    qz_own_child "$MK" && kill -KILL -- "-$MK" 2> /dev/null
    for p in $(run_left "$name"); do kill -KILL "$p" 2> /dev/null; done
    MK=""
done

[ "$fails" = 0 ] && echo "all cases passed"
[ "$fails" = 0 ]
