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

# Applying a change for real (a lab's unit namespaces): with QZ_NET_APPLY=1
# the network stand-ins also make their change with the real "ip", but only
# inside a network namespace other than the machine's own; anywhere else
# they stay record-only and say so on stderr. The machine's own is that of
# pid 1 and, where pid 1's is not readable (no ptrace right over it), the
# one whose inode the caller names in QZ_NET_HOST_NS (the lab's or test's
# own namespace); with neither known nothing is applied.
# qz_net_can_apply: true when the change may be applied here. (The verdict
# is never taken from the environment.)
qz_net_ok=
qz_net_can_apply() {
    [ "${QZ_NET_APPLY:-0}" = 1 ] || return 1
    if [ -z "$qz_net_ok" ]; then
        qz_net_ok=0
        qz_ns_self=$(/usr/bin/stat -L -c %i /proc/self/ns/net 2>/dev/null)
        qz_ns_init=$(/usr/bin/stat -L -c %i /proc/1/ns/net 2>/dev/null)
        qz_ns_host=${QZ_NET_HOST_NS:-}
        case "$qz_ns_host" in *[!0-9]*) qz_ns_host= ;; esac
        if [ -n "$qz_ns_self" ] && [ -n "$qz_ns_init$qz_ns_host" ] &&
            [ "$qz_ns_self" != "$qz_ns_init" ] && [ "$qz_ns_self" != "$qz_ns_host" ]; then
            qz_net_ok=1
        else
            echo "${0##*/}: not applied: this may be the machine's own network namespace" >&2
        fi
    fi
    [ "$qz_net_ok" = 1 ]
}
# qz_ip ARGS...: runs "ip ARGS" when the change may be applied (status 0
# when it may not: the call stays record-only).
qz_ip() {
    qz_net_can_apply || return 0
    for qz_ipbin in /usr/sbin/ip /sbin/ip /bin/ip; do
        [ -x "$qz_ipbin" ] && break
    done
    "$qz_ipbin" "$@"
}
# qz_prefix MASK [ADDR]: the prefix length of a dotted netmask; without one
# the address's class decides, as ifconfig does (24 when neither tells).
qz_prefix() {
    if [ -z "$1" ]; then
        case "${2%%.*}" in
        [0-9] | [0-9][0-9] | 1[01][0-9] | 12[0-7]) echo 8 ;;
        12[89] | 1[3-8][0-9] | 19[01]) echo 16 ;;
        *) echo 24 ;;
        esac
        return
    fi
    qz_bits=0
    qz_rest="$1."
    for qz_i in 1 2 3 4; do
        qz_o=${qz_rest%%.*}
        qz_rest=${qz_rest#*.}
        case "$qz_o" in
        255) qz_bits=$((qz_bits + 8)) ;; 254) qz_bits=$((qz_bits + 7)) ;; 252) qz_bits=$((qz_bits + 6)) ;;
        248) qz_bits=$((qz_bits + 5)) ;; 240) qz_bits=$((qz_bits + 4)) ;; 224) qz_bits=$((qz_bits + 3)) ;;
        192) qz_bits=$((qz_bits + 2)) ;; 128) qz_bits=$((qz_bits + 1)) ;; 0) ;;
        *) echo 24; return ;;
        esac
    done
    echo "$qz_bits"
}
# qz_ip_addr IF ADDR PREFIX: IF holds ADDR/PREFIX as its only IPv4 address
# (what "ifconfig IF ADDR" does); an empty ADDR removes it.
qz_ip_addr() {
    qz_ip -4 addr flush dev "$1" || return 1
    [ -z "$2" ] || qz_ip addr add "$2/$3" dev "$1"
}
