# Shared by the stand-in tools: records a call in $QZ_SYSROOT/var/calls.log.
# Sourced, not run.
qz_record() {
    if [ -z "$QZ_SYSROOT" ]; then
        echo "${1}: QZ_SYSROOT unset, refusing to run" >&2
        exit 1
    fi
    mkdir -p "$QZ_SYSROOT/var"
    qz_line="$1"
    shift
    for qz_arg in "$@"; do qz_line="$qz_line $qz_arg"; done
    printf '%s\n' "$qz_line" >> "$QZ_SYSROOT/var/calls.log"
}
