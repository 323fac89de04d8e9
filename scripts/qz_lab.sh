#!/bin/bash
# The whole link on one machine: a transmitter unit and one to three receiver
# units, each made of a SoC namespace and a radio-module namespace with
# their own unit roots, the serial peers of each unit, phones, and the
# "air" between the radio modules. Needs root (network namespaces). With
# LAB_STANDIN=1, stand-ins run in place of the units' system managers
# (STANDIN=1 in run/lab.env): the media link as for paired units, on an
# air that joins every module from the start.
#
#   qz_lab.sh up LAB BUILD       lays the lab out in the new folder LAB and
#                                powers every unit on (refused when LAB is a
#                                lab already or its namespace names are taken)
#   qz_lab.sh down LAB           stops every process of the lab (by pid),
#                                removes the namespaces it created and the folder
#   qz_lab.sh power LAB UNIT on|off
#   qz_lab.sh reboot LAB ROOT    restarts the programs of one namespace
#                                (ROOT: tx, rx, r2, r3 or txm, rxm, ...)
#   qz_lab.sh mcu LAB UNIT STEP  a step of the unit's MCU simulator ("pair");
#                                waits for the simulator's "ok" (status 1: failed)
#   qz_lab.sh fpga LAB STEP      a step of the transmitter's FPGA simulator
#   qz_lab.sh pair LAB UNIT [SECONDS]  once both units are on the air,
#                                presses the pairing keys of the transmitter
#                                and the receiver UNIT and waits for its
#                                first frame shown while the units make
#                                progress; status 1 with the step it waited
#                                for when none came for SECONDS (120)
#   qz_lab.sh pctool LAB UNIT STEP...   the PC tool simulator on that unit
#   qz_lab.sh phone LAB N ARG... the phone client at 192.168.218.N (5 to 9)
#   qz_lab.sh exec LAB NS CMD... a command in a lab namespace
#   qz_lab.sh pids LAB NS        the processes of a lab namespace
#   qz_lab.sh status LAB [--legend] [--every SECONDS [--count N]]
#                                one status line per unit (status 1 when the
#                                lab's namespaces or watcher are gone)
#   qz_lab.sh check-path PATH... status 1 when a path cannot be a lab's,
#                                its build's or this script's (blanks, shell
#                                characters)
#   qz_lab.sh check-settings     status 1 when a setting "up" reads is wrong
#
# Units: tx (SoC 192.168.218.10, access-point module .100), rx (SoC .20,
# station module .200), with LAB_RECEIVERS=2 r2 (SoC .21, station module
# .201) and with LAB_RECEIVERS=3 also r3 (SoC .22, station module .202).
# Phones .5 to .9 (LAB_PHONES, default 5) stand on the air. Settings
# read by "up": LAB_RECEIVERS (1, 2 or 3), LAB_SIZE (1280x720), LAB_FPS (30),
# LAB_CODEC (h264|h265), LAB_PREFIX (namespace names; default: the folder's
# name and a checksum of its whole path), LAB_POWER (on; off: lay out only),
# LAB_LOG (DEBUG: level of the system manager's and upgrade service's logs),
# LAB_VO_REPORT_MS (500: period of the receivers' display figures),
# LAB_STANDIN (0: the units' own system managers and module programs;
# 1: the stand-ins), LAB_AIR (wired: every module on the air from the start),
# LAB_NET (record: the units' ifconfig/route/brctl/udhcpc/udhcpd stand-ins
# only record their change; apply: they also make it for real inside the
# unit's own namespaces, so the receiver's DHCP address change really
# happens), LAB_OWNER (a pid: the lab is taken down once that process has
# ended, as when a test is killed at its time-out).
#
# Namespaces PREFIX-tx, -txm, -rx, -rxm, (-r2, -r2m, -r3, -r3m), -air, -hw, -p5...:
#   SoC:     usb0 (veth to the module's usb0) with the unit's address
#   module:  br0 bridging usb0 and ath0, with the module's address
#   air:     bridge "air"; a module's ath0 is joined to it only while the
#            radio stand-ins' air state says it is on the air (the access
#            point while hostapd runs, a station while it is associated
#            with that access point), so a wrong passphrase or a changed
#            SSID really cuts the link; phones are always joined
#   hw:      the MCU and FPGA simulators (they live on when a SoC reboots)
# The unit roots are LAB/tx, LAB/txm, ...; the lab's own files LAB/run.
# The programs are installed at their paths under the SoC roots
# ("/opt/zuda/qzapp/...") and only the upgrade service is started, which
# starts the media engine and the system manager. The watcher (qz_lab
# watch) gates the air and restarts a namespace when its root records a
# "reboot".
set -u

SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

die() {
    echo "qz_lab: $*" >&2
    exit 1
}

# Whether whoever started "up" asked it to stop through the file
# LAB_STOPFILE (holding what stopped it): bash 5.2 fails a signal's trap
# that comes while it parses a command substitution, and the signal is then
# lost, so a stop must not rest on the trap alone.
stop_asked() { [ -n "${LAB_STOPFILE:-}" ] && [ -s "$LAB_STOPFILE" ]; }
# Whether the process that owns the lab (LAB_OWNER) has ended: one killed
# outright stops nothing, and its watcher may not run yet.
owner_gone() { [ -n "${LAB_OWNER:-}" ] && ! kill -0 "$LAB_OWNER" 2> /dev/null; }
# False once "up" was told to stop, or its owner is gone (see the end).
going_on() { [ -z "${STOP:-}" ] && ! stop_asked && ! owner_gone; }

need_root() {
    [ "$(id -u)" = 0 ] ||
        die "needs root: each unit runs in network namespaces of its own (ip netns), joined by veth pairs and bridges"
}

# The lab's own files (run/lab.env is read by the shell, run/lab.conf is
# split on blanks) hold the paths of the lab, the build and this script:
# a path with a blank or a shell character is refused before anything is made.
check_path() {  # path...
    local p
    for p in "$@"; do
        case $p in
        *[!A-Za-z0-9._/+@%:,=-]*) die "the path '$p' has a blank or a character the lab's files cannot hold; use a folder whose path has only letters, digits and . _ / + @ % : , = -" ;;
        esac
    done
}

# A lab's folder as every command names it: its whole path with symbolic
# links resolved, as "up" records it in the lab's files and the processes'
# command lines; a path through a link would match none of them.
lab_path() {
    realpath -m -- "$1"
}

load() {
    LAB=$(lab_path "$1")
    [ -d "$LAB" ] || die "no lab at $1"
    [ -f "$LAB/run/lab.env" ] || die "$LAB is not a lab folder"
    # shellcheck disable=SC1091
    . "$LAB/run/lab.env"
}

unit_addr() { case $1 in tx) echo 10 ;; rx) echo 20 ;; r2) echo 21 ;; r3) echo 22 ;; esac; }
module_addr() { case $1 in tx) echo 100 ;; rx) echo 200 ;; r2) echo 201 ;; r3) echo 202 ;; esac; }
role() { [ "$1" = tx ] && echo tx || echo rx; }
ROLE() { [ "$1" = tx ] && echo TX || echo RX; }

# A built program by name (the lab runs what the build made), from the list
# of the build's programs taken once by "up".
list_programs() {
    find "$BUILD" -path "$BUILD/CMakeFiles" -prune -o -type f -perm -u+x -print 2>/dev/null > "$LAB/run/programs"
}
find_program() {
    local p
    p=$(grep -m 1 "/$1\$" "$LAB/run/programs")
    [ -n "$p" ] && echo "$p"
}

# The commands of one namespace, one "ip" command a line, run in one batch
# (an "ip" process each costs more than the whole set-up otherwise).
batch_of() { echo "$LAB/run/net.$1"; }
in_ns() {  # ns ip-command...
    local n=$1
    shift
    echo "$*" >> "$(batch_of "$n")"
}
ns_batch() {  # ns
    local f
    f=$(batch_of "$1")
    [ -f "$f" ] || return 0
    # No IPv6 chatter on the lab's links.
    ip netns exec "$P-$1" sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6
        echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6
        exec ip -batch "$0"' "$f" || return 1
    rm -f "$f"
}

# The lab's namespaces, without the prefix.
phone_names() {
    local a
    for a in $(seq 5 $((4 + PHONES))); do printf ' p%s' "$a"; done
}
ns_names() {
    local u names="air hw"
    for u in $UNITS; do names="$names $u ${u}m"; done
    echo "$names$(phone_names)"
}

# Namespace names of their own per lab: a few letters of the folder's name
# (to tell them apart by eye) and a checksum of its whole path, so that labs
# in /a/lab1 and /b/lab1 never meet.
lab_prefix() {  # absolute lab folder
    local sum
    sum=$(printf '%s' "$1" | cksum | cut -d' ' -f1)
    printf 'ql%s-%06x' "$(basename "$1" | tr -dc 'a-zA-Z0-9' | tail -c 6)" $((sum % 16777216))
}

net_up() {
    local u n names phones
    phones=$(phone_names)
    names=$(ns_names)
    # Each namespace is recorded just before it is made, and its record
    # taken back if it could not be: "down" removes what this lab created
    # and nothing else, and a kill no trap stops (SIGKILL, as ctest's at a
    # time-out) between the two leaves none unrecorded. "ip netns add" is
    # deaf to the stops (a Ctrl-C reaches every process of the job): one cut
    # short would leave a namespace, or its bare mount point.
    for n in $names; do
        going_on || return 1
        echo "$P-$n" >> "$LAB/run/netns"
        (trap '' INT TERM HUP; exec ip netns add "$P-$n") || {
            sed -i "/^$P-$n\$/d" "$LAB/run/netns"
            echo "qz_lab: cannot create the namespace $P-$n" >&2
            return 1
        }
    done
    for n in $names; do in_ns "$n" link set lo up; done
    in_ns air link add air type bridge
    in_ns air link set air up
    for u in $UNITS; do
        in_ns air link add "a-$u" type veth peer name ath0 netns "$P-${u}m"
        in_ns air link set "a-$u" up
        # Without the units' own system managers and radio programs nothing
        # pairs the radios: the modules stand on the air from the start.
        [ "$WIRED" = 1 ] && in_ns air link set "a-$u" master air
        in_ns "$u" link add usb0 type veth peer name usb0 netns "$P-${u}m"
        in_ns "$u" addr add "192.168.218.$(unit_addr "$u")/24" dev usb0
        in_ns "$u" link set usb0 up
        in_ns "${u}m" link add br0 type bridge
        in_ns "${u}m" link set usb0 master br0
        in_ns "${u}m" link set ath0 master br0
        in_ns "${u}m" addr add "192.168.218.$(module_addr "$u")/24" dev br0
        for a in usb0 ath0 br0; do in_ns "${u}m" link set "$a" up; done
    done
    for n in $phones; do
        in_ns air link add "a-$n" type veth peer name eth0 netns "$P-$n"
        in_ns air link set "a-$n" master air up
        in_ns "$n" addr add "192.168.218.${n#p}/24" dev eth0
        in_ns "$n" link set eth0 up
    done
    # The air and the SoCs first: they create the links the others use.
    ns_batch air || return 1
    for u in $UNITS; do ns_batch "$u" || return 1; done
    for n in $names; do ns_batch "$n" || return 1; done
    return 0
}

log_cfg() {  # file logfile level
    cat > "$1" <<CFG
log4cplus.rootLogger=$3, FILE
log4cplus.appender.FILE=log4cplus::RollingFileAppender
log4cplus.appender.FILE.File=$2
log4cplus.appender.FILE.MaxFileSize=4MB
log4cplus.appender.FILE.MaxBackupIndex=1
log4cplus.appender.FILE.layout=log4cplus::PatternLayout
log4cplus.appender.FILE.layout.ConversionPattern=%d{%H:%M:%S.%q} %-5p %c - %m%n
CFG
}

# A SoC root with the unit's programs installed at their paths.
soc_root() {
    local u=$1 r=$LAB/$1 R
    R=$(ROLE "$u")
    mkdir -p "$r" && "$MKROOT" "$r" > /dev/null || return 1
    mkdir -p "$r/opt/zuda/qzapp" "$r/tmp/cfgfs/log/cfg"
    log_cfg "$r/tmp/cfgfs/log/cfg/qzapp.cfg" "$r/var/app.log" WARN
    log_cfg "$r/tmp/cfgfs/log/cfg/qzsys.cfg" "$r/var/sys.log" "$LOGLEVEL"
    log_cfg "$r/tmp/cfgfs/log/cfg/qzupgrade.cfg" "$r/var/upgrade.log" "$LOGLEVEL"
    : > "$r/dev/watchdog"
    printf 'width=%s\nheight=%s\nfps=%s\ninterlace=0\npresent=1\n' "$WIDTH" "$HEIGHT" "$FPS" > "$r/var/hdmi_input"
    # The media engine with a readout of its stand-in hardware (encoder
    # figures, the receiver's display); the receiver's GUI process stand-in,
    # SDI serializer and frame buffer device files.
    local p
    p=$(find_program "qz_app_${R}_report") && ln -sf "$p" "$r/opt/zuda/qzapp/qz_app_$R"
    if [ "$STANDIN" = 1 ]; then
        ln -sf "$(find_program "qz_lab_sysmng_$(role "$u")")" "$r/opt/zuda/qzapp/qz_sysmng_$R" || return 1
    else
        ln -sf "$(find_program "qz_sysmng_$R")" "$r/opt/zuda/qzapp/qz_sysmng_$R" || return 1
    fi
    if [ "$u" = tx ]; then
        local v
        for v in $UNITS; do [ "$v" != tx ] && echo "192.168.218.$(unit_addr "$v")"; done > "$r/var/lab_receivers"
    fi
    if [ "$u" != tx ]; then
        cp "$(find_program qt)" "$r/opt/zuda/qzapp/qt" || return 1
        : > "$r/dev/gs2972"
        : > "$r/dev/fb0"
        echo "logo=black" >> "$r/var/fw_env"
    fi
    # The unit's own factory record (serial number, device id = MAC text,
    # its module's address) and codec; units leave the factory unpaired.
    local n
    n=$(unit_addr "$u")
    # (From the root: without its own log configuration a program logs to
    # msg.log in the current folder.)
    (cd "$r" && QZ_SYSROOT=$r "$(find_program "qz_lab_param_$(role "$u")")" --sn "10000$n" --devid "02AB000000$n" \
        --module "192.168.218.$(module_addr "$u")" --codec "$CODEC") > "$LAB/run/$u.param.out" 2>&1 || return 1
    return 0
}

module_root() {
    local u=$1 r=$LAB/${1}m kind=sta
    [ "$u" = tx ] && kind=ap
    mkdir -p "$r" || return 1
    "$MKROOT" --module "$kind" "$r" > /dev/null 2>&1 || { "$MKROOT" "$r" > /dev/null && mkdir -p "$r/var/radio"; } || return 1
    # The station module keeps its address in its configuration store.
    [ "$kind" = sta ] && printf 'WAN_IPADDR="192.168.218.%s"\n' "$(module_addr "$u")" >> "$r/var/radio/cfg"
    return 0
}

# Starts a program in a namespace; its pid (that of "ip netns exec", which
# execs the program) into run/NAME.pid, its output into run/NAME.out.
start_in() {  # name ns root cmd...
    local name=$1 ns=$2 root=$3
    shift 3
    ( cd "$root" && exec ip netns exec "$ns" env QZ_SYSROOT="$root" QZ_SIM_BIN="$SIMBIN" QZ_AIR="$LAB/air" \
        QZ_VO_REPORT_MS="$VO_MS" QZ_NET_APPLY="${NETAPPLY:-0}" QZ_NET_HOST_NS="${HOSTNS:-}" "$@" ) \
        < "${IN:-/dev/null}" >> "$LAB/run/$name.out" 2>&1 &
    echo $! > "$LAB/run/$name.pid"
}

# The serial peers of a unit, on its lines under its SoC root, each reading
# its steps from a FIFO that a holder keeps open.
peers_up() {
    local u=$1 r=$LAB/$1 f
    for f in mcu fpga; do
        [ "$f" = fpga ] && [ "$u" != tx ] && continue
        rm -f "$LAB/run/$u.$f.fifo"
        mkfifo "$LAB/run/$u.$f.fifo"
        sleep 1000000 > "$LAB/run/$u.$f.fifo" 2> /dev/null < /dev/null &
        echo $! > "$LAB/run/$u.$f.holder.pid"
        if [ "$f" = mcu ]; then
            IN=$LAB/run/$u.$f.fifo start_in "$u.$f" "$P-hw" "$r" "$(find_program qz_mcu_sim)" --role "$(role "$u")" -
        else
            IN=$LAB/run/$u.$f.fifo start_in "$u.$f" "$P-hw" "$r" "$(find_program qz_fpga_sim)" -
        fi
    done
}

# The lines must exist before the system manager starts: it opens its
# static ports once. A simulator takes as long as the machine lets it to
# make them: waited for while it runs (a busy machine may take many
# seconds), given up on once it has ended, or after two minutes.
peers_wait() {
    local u i n
    for i in $(seq 1 2400); do
        n=0
        for u in $UNITS; do
            [ -e "$LAB/$u/var/mcu.log" ] && continue
            kill -0 "$(cat "$LAB/run/$u.mcu.pid")" 2> /dev/null || return 1
            n=1
        done
        [ $n = 0 ] && return 0
        going_on || return 1
        sleep 0.05
    done
    return 1
}

# Every process of the namespaces, ended by pid: TERM, KILL after 2 s.
stop_ns() {
    "$LABTOOL" stop "$@"
}

# A process that has ended counts as gone even before its parent (often
# init, for what "up" started) reaps it.
live() {
    local st
    st=$(cut -d')' -f2 "/proc/$1/stat" 2> /dev/null | cut -c2)
    [ -n "$st" ] && [ "$st" != Z ]
}

# Processes by pid file, all at once: TERM, KILL after 3 s; only while a
# pid still names a process of this lab (a pid file outlives its process,
# and the machine hands the pid on).
stop_pids() {  # pidfile...
    "$LABTOOL" stop-pids "$LAB" "$P" "$@"
}

start_module() {
    local u=$1 prog=qz_wifi_sta p
    [ "$u" = tx ] && prog=qz_wifi_ap
    p=$(find_program "$prog") || { echo "no $prog in $BUILD" >> "$LAB/run/${u}m.out"; return 0; }
    module_boot "$u"
    start_in "${u}m" "$P-${u}m" "$LAB/${u}m" $MODULE_NICE "$p"
}

# The radio module has a processor of its own: its programs and the tools
# they run every second (a keep-alive answer runs three or four, each a
# shell and a stand-in script) must not wait behind the SoCs' programs (the
# media engine raises itself to -15) nor behind whatever else loads this
# machine, or the SoC's 3 s keep-alive rule and WPS pairing fail here where
# a unit has the module's processor to itself. They are light: the highest
# share costs the rest little.
MODULE_NICE="nice -n -20"

# What the module's own start-up scripts do before the module manager runs:
# the radio daemon on the stored configuration. The station's
# wpa_supplicant runs on its pairing file, so that the WPS push button has
# a supplicant to act on (a module out of the factory has a pairing file
# without a network); the access point's hostapd runs on the configuration
# its last SSID change wrote (out of the factory there is none: the module
# manager sets the default up itself).
module_boot() {
    local u=$1 r=$LAB/${1}m
    local -a cmd
    if [ "$u" = tx ]; then
        [ -f "$r/etc/wpa2/WSC_ath0.conf" ] || return 0
        cmd=(hostapd -B "$r/etc/wpa2/WSC_ath0.conf" -e "$r/etc/wpa2/entropy")
    else
        if [ ! -f "$r/etc/wpa.conf" ]; then
            printf '%s\n' "ctrl_interface=$r/var/run/wpa_supplicant" update_config=1 device_name=WirelessSta \
                manufacturer=Atheros model_name=kmodel model_number=123 serial_number=12345 \
                device_type=1-0050F204-1 os_version=01020300 \
                "config_methods=push_button display virtual_display virtual_push_button physical_push_button" \
                > "$r/etc/wpa.conf"
        fi
        cmd=(wpa_supplicant -B -iath0 -bbr0 "-c$r/etc/wpa.conf")
    fi
    ( cd "$r" && ip netns exec "$P-${u}m" env QZ_SYSROOT="$r" QZ_SIM_BIN="$SIMBIN" QZ_AIR="$LAB/air" \
        $MODULE_NICE "$SIMBIN/${cmd[0]}" "${cmd[@]:1}" ) >> "$LAB/run/${u}m.out" 2>&1
}

start_soc() {
    local u=$1 p
    p=$(find_program "qz_upgrade_$(ROLE "$u")") || { echo "qz_lab: no qz_upgrade_$(ROLE "$u") in $BUILD" >&2; return 1; }
    # The unit's start-up scripts start the upgrade service, which becomes a
    # daemon and starts the other two programs.
    start_in "$u" "$P-$u" "$LAB/$u" "$p"
}

power() {  # unit on|off
    local u=$1
    case $2 in
    on)
        echo on > "$LAB/run/$u.power"
        start_module "$u"
        start_soc "$u" || return 1
        ;;
    off)
        echo off > "$LAB/run/$u.power"
        stop_ns "$P-$u" "$P-${u}m"
        ;;
    *) die "power: on or off" ;;
    esac
}

# The settings "up" reads, each checked before anything is made.
check_settings() {
    local size=${LAB_SIZE:-1280x720}
    case ${LAB_RECEIVERS:-1} in 1 | 2 | 3) ;; *) die "LAB_RECEIVERS is 1, 2 or 3, not '$LAB_RECEIVERS'" ;; esac
    case $size in
    [1-9]*x[1-9]*) case ${size%x*}${size#*x} in *[!0-9]*) size=bad ;; esac ;;
    *) size=bad ;;
    esac
    [ "$size" != bad ] || die "LAB_SIZE is WIDTHxHEIGHT in pixels, such as 1280x720 or 1920x1080, not '$LAB_SIZE'"
    case ${LAB_FPS:-30} in '' | *[!0-9]* | 0*) die "LAB_FPS is a frame rate in whole pictures a second, such as 30 or 60, not '$LAB_FPS'" ;; esac
    case ${LAB_CODEC:-h264} in h264 | h265) ;; *) die "LAB_CODEC is h264 or h265, not '$LAB_CODEC'" ;; esac
    case ${LAB_PHONES:-5} in [0-5]) ;; *) die "LAB_PHONES is 0 to 5 (phones .5 to .9), not '$LAB_PHONES'" ;; esac
    case ${LAB_NET:-record} in apply | record) ;; *) die "LAB_NET is apply or record, not '$LAB_NET'" ;; esac
    case ${LAB_STANDIN:-0} in 0 | 1) ;; *) die "LAB_STANDIN is 0 or 1, not '$LAB_STANDIN'" ;; esac
    case ${LAB_AIR:-} in '' | wired) ;; *) die "LAB_AIR is wired or unset, not '$LAB_AIR'" ;; esac
    case ${LAB_POWER:-on} in on | off) ;; *) die "LAB_POWER is on or off, not '$LAB_POWER'" ;; esac
    case ${LAB_PREFIX:-x} in *[!a-zA-Z0-9_-]*) die "LAB_PREFIX is letters, digits, '-' and '_', not '$LAB_PREFIX'" ;; esac
    # The logs' level as the programs' log configuration reads it (in any
    # case): a level it does not know stops the upgrade service at its start.
    case ${LAB_LOG:-DEBUG} in
    [Tt][Rr][Aa][Cc][Ee] | [Dd][Ee][Bb][Uu][Gg] | [Ii][Nn][Ff][Oo] | [Ww][Aa][Rr][Nn] | [Ee][Rr][Rr][Oo][Rr] | \
        [Ff][Aa][Tt][Aa][Ll] | [Oo][Ff][Ff]) ;;
    *) die "LAB_LOG is a log level: TRACE, DEBUG, INFO, WARN, ERROR, FATAL or OFF, not '$LAB_LOG'" ;;
    esac
    # The receivers' display figures take a period of 10 to 500 ms (another
    # one would be taken for 500).
    local ms=${LAB_VO_REPORT_MS:-500}
    case $ms in [1-9][0-9] | [1-4][0-9][0-9] | 500) ;; *) ms=bad ;; esac
    [ "$ms" != bad ] || die "LAB_VO_REPORT_MS is milliseconds from 10 to 500 in plain decimal, not '$LAB_VO_REPORT_MS'"
}

up() {
    need_root
    [ $# -eq 2 ] || die "usage: qz_lab.sh up LAB BUILD"
    local lab=$1 build
    build=$(cd "$2" 2> /dev/null && pwd) || die "no build at $2"
    for t in ip socat; do command -v $t > /dev/null || die "needs '$t' (make deps installs it)"; done
    check_settings
    local receivers=${LAB_RECEIVERS:-1} size=${LAB_SIZE:-1280x720}
    local units
    case $receivers in
    1) units="tx rx" ;;
    2) units="tx rx r2" ;;
    3) units="tx rx r2 r3" ;;
    esac
    # Refused at once, before anything is made: a folder that holds a lab,
    # and namespace names another lab has (its "down" would take them).
    LAB=$(lab_path "$lab")
    check_path "$LAB" "$build" "$SELF"
    [ -e "$LAB/run" ] && die "$LAB holds a lab already ('qz_lab.sh down $LAB' ends it)"
    # (A failed "up" removes the folder: never one that holds anything.)
    [ -d "$LAB" ] && [ -n "$(ls -A "$LAB")" ] && die "$LAB is not empty: the lab wants a new or empty folder"
    local prefix=${LAB_PREFIX:-$(lab_prefix "$LAB")} n taken=""
    UNITS=$units PHONES=${LAB_PHONES:-5}
    for n in $(ns_names); do [ -e "/run/netns/$prefix-$n" ] && taken="$taken $prefix-$n"; done
    [ -z "$taken" ] || die "the namespaces$taken exist already (another lab with the prefix $prefix); nothing was changed"
    mkdir -p "$LAB/run" "$LAB/air" || die "cannot create $LAB"
    echo "qz_lab: namespaces $prefix-*, units $units, input $size at ${LAB_FPS:-30} ${LAB_CODEC:-h264}"
    cat > "$LAB/run/lab.env" <<ENV
P=$prefix
BUILD=$build
SIMBIN=$build/simbin
UNITS="$units"
PHONES=${LAB_PHONES:-5}
WIDTH=${size%x*}
HEIGHT=${size#*x}
FPS=${LAB_FPS:-30}
CODEC=${LAB_CODEC:-h264}
LOGLEVEL=${LAB_LOG:-DEBUG}
VO_MS=${LAB_VO_REPORT_MS:-500}
ENV
    # The network stand-ins apply for real only inside the units' namespaces:
    # they are told this (the machine's own) namespace to refuse it.
    case ${LAB_NET:-record} in
    apply) printf 'NETAPPLY=1\nHOSTNS=%s\n' "$(stat -L -c %i /proc/self/ns/net)" >> "$LAB/run/lab.env" ;;
    record) echo NETAPPLY=0 >> "$LAB/run/lab.env" ;;
    esac
    . "$LAB/run/lab.env"
    list_programs
    # The units' own system managers and radio-module programs, unless
    # LAB_STANDIN=1 asks for the lab's stand-ins (see lab_sysmng.cpp: the
    # media link as for paired units, on a wired air) or the build lacks the
    # system managers. A missing module program, or LAB_AIR=wired, wires
    # the air.
    local prog
    STANDIN=0
    WIRED=0
    for prog in qz_sysmng_TX qz_sysmng_RX; do
        find_program "$prog" > /dev/null || STANDIN=1
    done
    for prog in qz_wifi_ap qz_wifi_sta; do
        find_program "$prog" > /dev/null || WIRED=1
    done
    [ "${LAB_STANDIN:-0}" = 1 ] && STANDIN=1
    [ "$STANDIN" = 1 ] && WIRED=1
    [ "${LAB_AIR:-}" = wired ] && WIRED=1
    printf 'STANDIN=%s\nWIRED=%s\n' "$STANDIN" "$WIRED" >> "$LAB/run/lab.env"
    MKROOT=$(find_program qz_mkroot) || { echo "qz_lab: no qz_mkroot in $BUILD" >&2; return 1; }
    LABTOOL=$(find_program qz_lab) || { echo "qz_lab: no qz_lab in $BUILD" >&2; return 1; }
    echo "LABTOOL=$LABTOOL" >> "$LAB/run/lab.env"
    : > "$LAB/run/netns"
    echo "qz_lab: network namespaces, the air and the units' links"
    net_up || { going_on && echo "qz_lab: network set-up failed" >&2; return 1; }
    local u
    echo "qz_lab: unit roots (programs installed at their paths, factory records)"
    for u in $UNITS; do
        going_on || return 1
        soc_root "$u" || { going_on && echo "qz_lab: cannot lay out the root of $u" >&2; return 1; }
        module_root "$u" || { echo "qz_lab: cannot lay out the module root of $u" >&2; return 1; }
    done
    {
        echo "prefix $P"
        echo "air $LAB/air"
        echo "script $SELF"
        echo "wired $WIRED"
        echo "standin $STANDIN"
        # The watcher takes the lab down once this process is gone.
        [ -n "${LAB_OWNER:-}" ] && echo "owner $LAB_OWNER"
        for u in $UNITS; do
            echo "unit $u $LAB/$u $LAB/${u}m a-$u"
        done
    } > "$LAB/run/lab.conf"
    echo "qz_lab: MCU and FPGA simulators on the units' serial lines"
    for u in $UNITS; do going_on && peers_up "$u"; done
    peers_wait || { going_on && echo "qz_lab: the serial peers did not come up" >&2; return 1; }
    "$LABTOOL" watch "$LAB" >> "$LAB/run/watch.out" 2>&1 < /dev/null &
    echo $! > "$LAB/run/watch.pid"
    going_on || return 1
    if [ "${LAB_POWER:-on}" = off ]; then
        for u in $UNITS; do echo off > "$LAB/run/$u.power"; done
        echo "qz_lab: laid out, every unit powered off"
        return 0
    fi
    echo "qz_lab: powering on (radio modules, then the upgrade services, which start the units' programs)"
    for u in $UNITS; do going_on && power "$u" on || return 1; done
    going_on
}

down() {
    LAB=$(lab_path "$1")
    [ -f "$LAB/run/lab.env" ] || return 0
    . "$LAB/run/lab.env"
    # (An "up" that found no lab programs in its build started nothing.)
    [ -n "${LABTOOL:-}" ] || { rm -rf "$LAB"; return 0; }
    # The watcher first, so that nothing is restarted meanwhile.
    stop_pids "$LAB/run/watch.pid"
    # Only the namespaces this lab recorded as it created them.
    if [ -s "$LAB/run/netns" ]; then
        stop_ns $(cat "$LAB/run/netns")
        sed 's/^/netns del /' "$LAB/run/netns" | ip -force -batch - 2> /dev/null
    fi
    # What runs in the machine's namespace (FIFO holders, relays).
    stop_pids "$LAB"/run/*.pid
    rm -rf "$LAB"
    return 0
}

reboot_root() {  # tx | txm | ...
    local n=$1 u=${1%m}
    [ "$(cat "$LAB/run/$u.power" 2>/dev/null)" = on ] || return 0
    stop_ns "$P-$n"
    echo "$(date +%T.%N | cut -c1-12) reboot $n" >> "$LAB/run/power.log"
    if [ "$n" = "$u" ]; then start_soc "$u"; else start_module "$u"; fi
}

# A step of a serial peer's simulator (UNIT.mcu, tx.fpga), which answers
# each step read from its FIFO with "ok" or "failed" on its output: waits
# for that answer (30 s) and fails with the simulator's words.
peer_step() {  # unit peer step...
    local u=$1 peer=$2 f out pid n0 i r
    shift 2
    f=$LAB/run/$u.$peer.fifo
    out=$LAB/run/$u.$peer.out
    [ -p "$f" ] || die "no $peer simulator for unit '$u' (units: $UNITS)"
    pid=$(cat "$LAB/run/$u.$peer.pid" 2> /dev/null)
    [ -n "$pid" ] && live "$pid" || die "the $peer simulator of $u no longer runs (see $out)"
    # One step at a time per simulator: answers are matched by count.
    exec 8> "$LAB/run/$u.$peer.lock"
    flock 8
    n0=$(grep -cxE 'ok|failed' "$out")
    echo "$*" > "$f"
    for i in $(seq 1 300); do
        r=$(grep -xE 'ok|failed' "$out" | sed -n "$((n0 + 1))p")
        case $r in
        ok) return 0 ;;
        failed) die "$u $peer step '$*' failed: $(grep '^step failed' "$out" | tail -n 1)" ;;
        esac
        live "$pid" || die "the $peer simulator of $u ended during '$*' (see $out)"
        sleep 0.1
    done
    die "the $peer simulator of $u did not answer '$*' within 30 s (see $out)"
}

now_ms() { date +%s%3N; }

# Pairs a receiver with the transmitter as a user does: once both units are
# on the air (the transmitter's access point up, each system manager
# answering its front panel and holding the command link of its radio
# module), the pairing key of the transmitter and then the receiver's; done
# at the receiver's first frame shown. A receiver paired before links again
# by itself, unless the transmitter refuses it as not paired (its panel
# then shows a failed pairing): then both keys are pressed. With the
# stand-ins or a wired air nothing pairs: only the frame is waited for.
# The wait follows the units, not the clock: it goes on while either unit
# reaches a step (qz_lab steps: programs started, front panel answered,
# module linked, on the air, pairing, link, picture) and fails once neither
# did for SECONDS, naming the step it waited for. A pairing under way is
# ended by the receiver's own time-out; a pairing that failed or timed out
# is tried once more.
pair() {  # unit [seconds]
    local u=$1 secs=${2:-120}
    case " $UNITS " in *" $u "*) [ "$u" != tx ] ;; *) false ;; esac ||
        die "pair: UNIT is a receiver of this lab ($(echo "$UNITS" | sed 's/tx //')), not '$u'"
    case $secs in '' | *[!0-9]* | 0) die "pair: SECONDS is a whole number above 0, not '$secs'" ;; esac
    fail() { echo "qz_lab: $u: $*" >&2; exit 1; }
    local steps="" last="" moved t0=0 pressed=0 started=0 want="" v stall=$((secs * 1000))
    # Whether unit $1 reached step $2 in the last look.
    has() {
        local line
        line=$(printf '%s\n' "$steps" | sed -n "s/^$1 //p")
        case " $line " in *" $2 "*) return 0 ;; esac
        return 1
    }
    moved=$(now_ms)
    for (( ; ; )); do
        for v in tx "$u"; do
            [ "$(cat "$LAB/run/$v.power" 2> /dev/null)" = on ] || fail "$v is powered off"
        done
        steps=$("$LABTOOL" steps "$LAB" tx "$u" 2> /dev/null)
        if [ "$steps" != "$last" ]; then
            last=$steps
            moved=$(now_ms)
        fi
        if [ "$WIRED" = 1 ]; then
            has "$u" shown && { echo "$u shows frames (no pairing: every module is on the air)"; return 0; }
            want="a frame shown at $u (the media link of a wired air)"
        elif [ "$t0" = 0 ]; then
            want=""
            for v in tx "$u"; do
                has "$v" panel || want="$want, $v's system manager answering its front panel"
                has "$v" module || want="$want, $v's system manager linked to its radio module"
            done
            has tx air || want="$want, the transmitter's access point on the air"
            want=${want#, }
            if [ -z "$want" ]; then
                t0=$(now_ms)
                if ! has "$u" pairing=2; then
                    peer_step tx mcu pair
                    peer_step "$u" mcu pair
                    pressed=1
                fi
                continue
            fi
        else
            if [ "$pressed" = 0 ] && has "$u" pairing=3; then
                echo "qz_lab: $u: the transmitter takes it for not paired; pressing the pairing keys" >&2
                pressed=1
                peer_step tx mcu pair
                peer_step "$u" mcu pair
                continue
            fi
            has "$u" pairing=1 && started=1
            local verdict=""
            [ "$started" = 1 ] && has "$u" pairing=3 && verdict="pairing failed (the receiver's panel shows failed)"
            [ "$started" = 1 ] && has "$u" pairing=4 && verdict="pairing timed out (the receiver's panel shows time-out)"
            if [ -n "$verdict" ]; then
                # As a user would, the keys once more: a busy machine can
                # make a unit miss the other's pairing window.
                [ "$pressed" -ge 2 ] && fail "$verdict, twice"
                echo "qz_lab: $u: $verdict; pressing the pairing keys again" >&2
                started=0
                pressed=$((pressed + 1))
                peer_step tx mcu pair
                peer_step "$u" mcu pair
                continue
            fi
            if has "$u" pairing=2 && has "$u" shown; then
                if [ "$pressed" -ge 2 ]; then
                    echo "$u paired at the second press: key to first frame $(($(now_ms) - t0)) ms"
                elif [ "$pressed" = 1 ]; then
                    echo "$u paired: key to first frame $(($(now_ms) - t0)) ms"
                else
                    echo "$u was paired before: first frame $(($(now_ms) - t0)) ms after both units were on the air"
                fi
                return 0
            fi
            if ! has "$u" pairing=2; then
                want="the pairing of $u (pairing state $(printf '%s\n' "$steps" | sed -n "s/^$u .*pairing=\([0-9]*\).*/\1/p"))"
            elif ! has "$u" linked=1; then
                want="$u's login to the transmitter"
            else
                want="$u's first frame shown"
            fi
        fi
        # While the pairing runs, the receiver's own time-out (a minute)
        # ends it: no less than two minutes for it.
        if [ "$started" = 1 ] && ! has "$u" pairing=2 && [ "$stall" -lt 120000 ]; then stall=120000; fi
        if [ $(($(now_ms) - moved)) -ge "$stall" ]; then
            fail "no step for $((stall / 1000)) s; waiting for $want (steps reached: $(printf '%s\n' "$steps" | paste -sd ';' | sed 's/;/; /g'))"
        fi
        sleep 0.3
    done
}

cmd=${1:-}
shift || true
case "$cmd" in
up)
    # A stop while the lab comes up (TERM from the demo, Ctrl-C, a hang-up)
    # is taken between two steps, once what the step started is recorded:
    # the lab then takes down what it made, deaf to further stops.
    # (The first stop names it: the demo ends its lab's "up" with TERM
    # after the terminal's Ctrl-C.)
    STOP=""
    trap 'STOP=${STOP:-TERM}' TERM
    trap 'STOP=${STOP:-Ctrl-C}' INT
    trap 'STOP=${STOP:-HUP}' HUP
    if ! up "$@"; then
        trap '' TERM INT HUP
        # A signal whose trap came while bash parsed a command substitution
        # is lost, and the step fails on the broken parse: a stop the owner
        # is naming in its file just then is waited for (a few seconds).
        i=0
        while [ -z "$STOP" ] && [ -n "${LAB_STOPFILE:-}" ] && ! stop_asked && ! owner_gone && [ $i -lt 50 ]; do
            sleep 0.1
            i=$((i + 1))
        done
        # The file names the stop as its sender saw it (the demo ends its
        # lab's "up" with TERM once it has written what stopped it).
        stop_asked && read -r STOP < "$LAB_STOPFILE"
        [ -z "$STOP" ] && owner_gone && STOP="the end of its owner (pid $LAB_OWNER)"
        [ -n "$STOP" ] && echo "qz_lab: stopped by $STOP while the lab came up: taking down what was made" >&2
        down "$1"
        exit 1
    fi
    ;;
check-path) check_path "$@" ;;
check-settings) check_settings ;;
down)
    [ $# -eq 1 ] || die "usage: qz_lab.sh down LAB"
    # Taken down whole: a stop meanwhile would leave what it has not reached.
    trap '' INT TERM HUP
    down "$1"
    ;;
power) load "$1"; power "$2" "$3" ;;
reboot) load "$1"; reboot_root "$2" ;;
mcu) [ $# -ge 3 ] || die "usage: qz_lab.sh mcu LAB UNIT STEP..."; load "$1"; u=$2; shift 2; peer_step "$u" mcu "$@" ;;
fpga) [ $# -ge 2 ] || die "usage: qz_lab.sh fpga LAB STEP..."; load "$1"; shift; peer_step tx fpga "$@" ;;
pair) [ $# -ge 2 ] && [ $# -le 3 ] || die "usage: qz_lab.sh pair LAB UNIT [SECONDS]"; load "$1"; shift; pair "$@" ;;
pctool)
    load "$1"
    u=$2
    shift 2
    exec ip netns exec "$P-hw" env QZ_SYSROOT="$LAB/$u" QZ_SIM_BIN="$SIMBIN" "$(find_program qz_pctool_sim)" "$@"
    ;;
phone)
    load "$1"
    n=${2:-}
    last=$((4 + PHONES))
    [ "$PHONES" -gt 0 ] || die "this lab has no phones (LAB_PHONES=0)"
    case $n in
    [5-9]) [ "$n" -le "$last" ] ;;
    *) false ;;
    esac || die "phone: N is the phone's address 192.168.218.N, 5 to $last in this lab, not '$n'"
    shift 2
    exec ip netns exec "$P-p$n" "$(find_program qz_phone)" --host 192.168.218.10 "$@"
    ;;
exec)
    load "$1"
    ns=$2
    shift 2
    exec ip netns exec "$P-$ns" "$@"
    ;;
pids) load "$1"; "$LABTOOL" pids "$P-$2" ;;
status) [ $# -ge 1 ] || die "usage: qz_lab.sh status LAB [--legend] [--every SECONDS [--count N]]"; load "$1"; shift; exec "$LABTOOL" status "$LAB" "$@" ;;
*)
    sed -n '2,/^# Units:/p' "$SELF" | sed '$d; s/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
