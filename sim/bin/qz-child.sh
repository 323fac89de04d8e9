# Shared by the stand-ins and the scripts/ that stop their own background
# processes by pid. Sourced, not run.
#
# qz_own_child PID: whether PID is still this shell's child, or a child of
# one of its children and so on (running, or ended and not yet reaped). An
# ended process is reaped by its parent, a shell while it waits for any
# other child, and from then on the pid may be given to any process of the
# machine: on a busy one within seconds. Checked with builtins only, so a
# shell that reaps only as it waits (sh) reaps nothing between the check and
# a kill that follows it; bash, which reaps as children end, leaves a window
# of that instant. Valid in the main shell only ($$ is the main shell's pid
# in a subshell too).
qz_own_child() {  # pid
    qz_oc_pid=$1
    qz_oc_depth=0
    while [ "$qz_oc_depth" -lt 16 ]; do
        qz_oc=
        read -r qz_oc 2> /dev/null < "/proc/$qz_oc_pid/stat" || return 1
        set -- ${qz_oc##*) }
        [ "${2:-}" = "$$" ] && return 0
        [ "${2:-0}" -gt 1 ] || return 1
        qz_oc_pid=$2
        qz_oc_depth=$((qz_oc_depth + 1))
    done
    return 1
}

# qz_exit_on_stops: a stop (Ctrl-C, TERM, a hang-up) ends the shell
# through its EXIT trap, its clean-up: a shell killed by a signal it does
# not trap runs none, and what it started would be left.
qz_exit_on_stops() {
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
}
