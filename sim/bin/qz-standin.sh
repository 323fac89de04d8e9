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
