# Shared by the stand-in tools: records a call in $QZ_SYSROOT/var/calls.log.
# Sourced, not run.
qz_record() {
    if [ -z "$QZ_SYSROOT" ]; then
        echo "${1}: QZ_SYSROOT unset, refusing to run" >&2
        exit 1
    fi
    [ -d "$QZ_SYSROOT/var" ] || mkdir -p "$QZ_SYSROOT/var"
    qz_line="$1"
    shift
    # An argument holding blanks (or none at all) is quoted, so the line
    # shows what the tool received as one argument.
    for qz_arg in "$@"; do
        case "$qz_arg" in
        "" | *" "* | *"	"*) qz_arg="'$qz_arg'" ;;
        esac
        qz_line="$qz_line $qz_arg"
    done
    printf '%s\n' "$qz_line" >> "$QZ_SYSROOT/var/calls.log"
}
