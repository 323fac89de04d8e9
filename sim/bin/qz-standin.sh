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

# Interface state of the network stand-ins (ifconfig, brctl, udhcpc):
# $QZ_SYSROOT/var/net/<interface>, one key=value a line (addr, mask, mac, up,
# bridge, members). On a host build the programs read the address back.
# qz_net_path <interface>: sets qz_f to the interface's state file.
qz_net_path() {
    case "$1" in
    "" | */* | .*) echo "bad interface name: $1" >&2; exit 1 ;;
    esac
    [ -d "$QZ_SYSROOT/var/net" ] || mkdir -p "$QZ_SYSROOT/var/net"
    qz_f="$QZ_SYSROOT/var/net/$1"
}
# qz_net_set <interface> <key> <value>: sets one key (an empty value clears it).
qz_net_set() {
    qz_net_path "$1"
    if [ -f "$qz_f" ]; then grep -v "^$2=" "$qz_f" > "$qz_f.tmp"; else : > "$qz_f.tmp"; fi
    [ -z "$3" ] || printf '%s=%s\n' "$2" "$3" >> "$qz_f.tmp"
    mv "$qz_f.tmp" "$qz_f"
}
# qz_net_get <interface> <key>: prints the value (nothing when unset).
qz_net_get() {
    qz_net_path "$1"
    [ ! -f "$qz_f" ] || sed -n "s/^$2=//p" "$qz_f"
}

# Failure knob of a stand-in: $QZ_SYSROOT/var/fail/<tool> holds lines
# "STATUS [WORD]"; the call fails with STATUS when a line has no WORD or WORD
# occurs in the call's arguments (for example "32 /opt/zuda" for a busy
# unmount, "1" for a reboot that does not happen).
# qz_fail_knob <tool> "$@"
qz_fail_knob() {
    qz_knob="$QZ_SYSROOT/var/fail/$1"
    shift
    [ -f "$qz_knob" ] || return 0
    qz_args=" $* "
    while read -r qz_status qz_word; do
        [ -n "$qz_status" ] || continue
        case "$qz_args" in
        *"$qz_word"*)
            echo "failed (knob $qz_knob)" >&2
            exit "$qz_status" ;;
        esac
    done < "$qz_knob"
    return 0
}

# Mounts of the host stand-ins: $QZ_SYSROOT/var/mounts, one "DEVICE DIR" a
# line. A stick's files are its folder $QZ_SYSROOT/var/usb/<device name>,
# moved to the mount point while mounted; the unit's own file systems are
# not modelled.
qz_mounts="$QZ_SYSROOT/var/mounts"
# qz_mount_find <device or dir>: sets qz_dev and qz_dir of its mount, or
# fails.
qz_mount_find() {
    [ -f "$qz_mounts" ] || return 1
    while read -r qz_dev qz_dir; do
        [ "$qz_dev" = "$1" ] || [ "$qz_dir" = "$1" ] && return 0
    done < "$qz_mounts"
    return 1
}
