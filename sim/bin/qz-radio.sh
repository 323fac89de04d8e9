# Shared by the radio tool stand-ins. Sourced after qz-standin.sh, not run.
#
# State under $QZ_SYSROOT (the unit root of one radio module):
#   var/radio/knobs       test settings, KEY=VALUE lines (below)
#   var/radio/channel     the radio's channel
#   var/radio/link        station: ssid=, ap=, channel= while associated
#   var/radio/essid       the last "iwconfig ath0 essid"
#   var/radio/cfg         configuration store (K="V" lines); cfg.committed after "cfg -c"
#   var/radio/limit_rssi, limit_mcs, dev_mac_info (snapshot taken by set_mac)
#   var/run/NAME.pid, NAME.argv   the root's live daemons (ps, killall)
#   proc/net/wireless     the station's link quality
# The air, $QZ_AIR (default $QZ_SYSROOT/var/air), shared by the units of a
# lab: one file per running radio daemon, KEY=VALUE lines, named by role and
# the daemon's pid (entries of dead daemons are ignored and removed):
#   ap.PID    ssid, psk, channel, mac, push (time of the last WPS push, 0)
#   sta.PID   ssid, ap (the AP entry it is associated with), mac, level, rate, per
# Knobs (default):
#   mac (02:00:00:00:00:01)  channel (36)  auto_channel (149)
#   assoc_delay (1: seconds a matching AP must be seen before joining)
#   link (70)  level (-40)  noise (-95)  mcs (7)  rate (300)  per (0)
#   scan_level (-50: the level the air's APs show in a scan)
#   networks ("ssid:channel:level ..."): further networks in a scan
#   scan_delay (0: seconds an "iwlist ath0 scan" takes)
#   loads ("channel:load ..."): the spectral tool's channel loads
#   fail_TOOL=N: the next N calls of TOOL fail (exit 1)

QZ_RADIO="$QZ_SYSROOT/var/radio"
QZ_RUN="$QZ_SYSROOT/var/run"
QZ_AIR="${QZ_AIR:-$QZ_SYSROOT/var/air}"

# Tools are called often and a process start is dear on a loaded machine:
# the helpers read files with the shell's own read where they can, and each
# has a _v form that leaves its result in a variable, since every "$(...)"
# costs the shell a process.

# The value of KEY in a KEY=VALUE file (the last one), else DEFAULT; qz_kv_v
# leaves it in qz_v.
qz_kv_v() {
    qz_v=""
    if [ -f "$1" ]; then
        while IFS= read -r qz_l || [ -n "$qz_l" ]; do
            case "$qz_l" in "$2="*) qz_v="${qz_l#*=}" ;; esac
        done <"$1"
    fi
    [ -n "$qz_v" ] || qz_v="$3"
}
qz_kv() {
    qz_kv_v "$@"
    printf '%s' "$qz_v"
}

qz_knob_v() { qz_kv_v "$QZ_RADIO/knobs" "$1" "$2"; }
qz_knob() { qz_kv "$QZ_RADIO/knobs" "$1" "$2"; }

# The first line of a file, nothing when it does not exist; qz_line1_v
# leaves it in qz_l.
qz_line1_v() {
    qz_l=""
    [ -f "$1" ] && { IFS= read -r qz_l <"$1" || :; }
}
qz_line1() {
    qz_line1_v "$1"
    printf '%s' "$qz_l"
}

# True when this call of tool $1 is to fail (and counts it).
qz_fail() {
    qz_knob_v "fail_$1" 0
    qz_n=$qz_v
    [ "$qz_n" -gt 0 ] 2>/dev/null || return 1
    sed -i "s/^fail_$1=.*/fail_$1=$((qz_n - 1))/" "$QZ_RADIO/knobs"
    return 0
}

qz_now() { /bin/date +%s; }

# Seconds since the epoch into qz_now without a process: the kernel's
# uptime counted from the epoch read once at the first call.
qz_now_v() {
    read -r qz_up qz_rest </proc/uptime
    qz_up=${qz_up%.*}
    if [ -z "${qz_t0:-}" ]; then
        qz_t0=$(/bin/date +%s)
        qz_u0=$qz_up
    fi
    qz_now=$((qz_t0 + qz_up - qz_u0))
}

# Modification time of a file in seconds, 0 when it does not exist.
qz_mtime() { /usr/bin/stat -c %Y "$1" 2>/dev/null || echo 0; }

# A path the program gave: used as it is when it exists or already lies in
# the root, else placed under the root.
qz_rootpath() {
    case "$1" in
    "$QZ_SYSROOT"/*) printf '%s' "$1" ;;
    /*) if [ -e "$1" ]; then printf '%s' "$1"; else printf '%s%s' "$QZ_SYSROOT" "$1"; fi ;;
    *) printf '%s' "$1" ;;
    esac
}

# The first value of KEY in a configuration file (blanks before it allowed),
# without surrounding double quotes.
qz_conf_value() {
    sed -n "s/^[[:space:]]*$2=//p" "$1" 2>/dev/null | head -n 1 | sed 's/^"\(.*\)"$/\1/'
}

# The pid of this root's daemon NAME when it runs, else nothing. A pid file
# left by a dead daemon, or a pid reused by a process of another root or of
# the machine, does not count.
qz_daemon_pid_v() {
    qz_dp=""
    [ -f "$QZ_RUN/$1.pid" ] || return 0
    qz_line1_v "$QZ_RUN/$1.pid"
    [ -n "$qz_l" ] && kill -0 "$qz_l" 2>/dev/null || return 0
    grep -Fxzq "QZ_SYSROOT=$QZ_SYSROOT" "/proc/$qz_l/environ" 2>/dev/null && qz_dp=$qz_l
    return 0
}
qz_daemon_pid() {
    qz_daemon_pid_v "$1"
    printf '%s' "$qz_dp"
}

# A daemon's pause between rounds. A daemon ends when its record names
# another or its root is gone, never because its sleep did: a sleep is the
# process started most often in a lab, so the one a stray signal for a
# recycled pid is most likely to reach.
qz_nap() {
    sleep "$1" || :
}

# A daemon's own record of its pid, made as it starts: the starter records
# it too, but on a busy machine later than the daemon's first look, which
# would take an unrecorded pid for a stop. Fails when another live daemon
# NAME holds the record.
qz_daemon_claim() {
    [ -d "$QZ_RUN" ] || return 1
    qz_daemon_pid_v "$1"
    [ -z "$qz_dp" ] || [ "$qz_dp" = "$$" ] || return 1
    echo $$ >"$QZ_RUN/$1.pid"
}

# Starts "$0 __daemon ARGS" in the background as daemon NAME, recording its
# pid and the command line ps shows. Fails when NAME runs already. The
# folders a daemon writes to are made here, never by the daemon: one that
# outlives its root must not bring parts of it back.
qz_start_daemon() {
    qz_name="$1"
    qz_shown="$2"
    shift 2
    mkdir -p "$QZ_RUN" "$QZ_RADIO" "$QZ_AIR" "$QZ_SYSROOT/proc/net"
    if [ -n "$(qz_daemon_pid "$qz_name")" ]; then
        echo "$qz_name: already running" >&2
        return 1
    fi
    "$0" __daemon "$@" </dev/null >/dev/null 2>&1 &
    echo $! >"$QZ_RUN/$qz_name.pid"
    printf '%s\n' "$qz_shown" >"$QZ_RUN/$qz_name.argv"
}

# In a daemon: true while the root exists and names this process as NAME.
qz_still_me() {
    [ -d "$QZ_SYSROOT/var" ] || return 1
    qz_line1_v "$QZ_RUN/$1.pid"
    [ "$qz_l" = "$$" ]
}

qz_channel_v() {
    qz_line1_v "$QZ_RADIO/channel"
    qz_c=$qz_l
    [ -n "$qz_c" ] || { qz_knob_v channel 36; qz_c=$qz_v; }
}
qz_channel() {
    qz_channel_v
    printf '%s' "$qz_c"
}

# "02:ab:..." as "02AB...", into qz_v, without a process: the spectral
# tool lists every station at each keep-alive.
qz_mac_hex_v() {
    qz_rest=$1
    qz_v=""
    while [ -n "$qz_rest" ]; do
        qz_ch=${qz_rest%"${qz_rest#?}"}
        qz_rest=${qz_rest#?}
        case "$qz_ch" in
        :) ;;
        a) qz_v="${qz_v}A" ;;
        b) qz_v="${qz_v}B" ;;
        c) qz_v="${qz_v}C" ;;
        d) qz_v="${qz_v}D" ;;
        e) qz_v="${qz_v}E" ;;
        f) qz_v="${qz_v}F" ;;
        *) qz_v="$qz_v$qz_ch" ;;
        esac
    done
}

# "5.745" for channel 149, "2.412" for 1: the centre frequency in GHz;
# qz_freq_v leaves it in qz_f.
qz_freq() {
    qz_freq_v "$1"
    printf '%s' "$qz_f"
}
qz_freq_v() {
    if [ "$1" -ge 1 ] 2>/dev/null && [ "$1" -le 13 ]; then
        qz_m=$((2407 + 5 * $1))
    elif [ "$1" = 14 ]; then
        qz_m=2484
    else
        qz_m=$((5000 + 5 * $1))
    fi
    # Without a subshell: the keep-alive reads the channel every second.
    qz_r=$((qz_m % 1000))
    [ $qz_r -lt 100 ] && qz_r="0$qz_r"
    [ $qz_r -lt 10 ] && qz_r="0$qz_r"
    qz_f="$((qz_m / 1000)).$qz_r"
    while :; do
        case "$qz_f" in
        *.*0) qz_f="${qz_f%0}" ;;
        *.) qz_f="${qz_f%.}" ;;
        *) break ;;
        esac
    done
}

# Time of the last WPS push on this root's button, 0 when never pushed.
qz_push_time() { qz_mtime "$QZ_SYSROOT/proc/simple_config/push_button"; }
# The same into qz_push, with a process only once the button was pushed.
qz_push_time_v() {
    qz_push=0
    [ -f "$QZ_SYSROOT/proc/simple_config/push_button" ] && qz_push=$(qz_push_time)
    return 0
}

# This daemon's air entry (role $1) from KEY=VALUE arguments.
# Rewritten only when it changed: a daemon calls this several times a second.
qz_air_put() {
    qz_role="$1"
    shift
    qz_entry="$* pid=$$"
    [ "$qz_entry" = "${qz_air_last:-}" ] && [ -f "$QZ_AIR/$qz_role.$$" ] && return 0
    printf '%s\n' "$@" "pid=$$" 2>/dev/null >"$QZ_AIR/$qz_role.$$.tmp" &&
        mv -f "$QZ_AIR/$qz_role.$$.tmp" "$QZ_AIR/$qz_role.$$" && qz_air_last=$qz_entry
}

qz_air_drop() {
    rm -f "$QZ_AIR/$1.$2"
    qz_air_last=""
}

# The live entries of role $1, one path a line.
qz_air_list() {
    for qz_f in "$QZ_AIR/$1".*; do
        [ -f "$qz_f" ] || continue
        case "$qz_f" in *.tmp) continue ;; esac
        if kill -0 "${qz_f##*.}" 2>/dev/null; then printf '%s\n' "$qz_f"; else rm -f "$qz_f"; fi
    done
}

qz_air_get() { qz_kv "$1" "$2" ""; }
qz_air_get_v() { qz_kv_v "$1" "$2" ""; }

# The station's view of its link: proc/net/wireless and var/radio/link.
# Rewritten only when it changed (the station daemon calls this several
# times a second).
qz_wireless() {
    qz_w="0 0 0 0"
    if [ "$1" = up ]; then
        qz_knob_v link 70
        qz_w="1 $qz_v"
        qz_knob_v level -40
        qz_w="$qz_w $qz_v"
        qz_knob_v noise -95
        qz_w="$qz_w $qz_v"
    fi
    [ "$qz_w" = "${qz_wireless_last:-}" ] && [ -f "$QZ_SYSROOT/proc/net/wireless" ] && return 0
    set -- $qz_w
    {
        echo "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE"
        echo " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22"
        printf '%6s: %04d  %3d.  %3d.  %3d.  %6d %6d %6d %6d %6d   %6d\n' ath0 "$1" "$2" "$3" "$4" 0 0 0 0 0 0
    } 2>/dev/null >"$QZ_SYSROOT/proc/net/wireless.tmp" &&
        mv -f "$QZ_SYSROOT/proc/net/wireless.tmp" "$QZ_SYSROOT/proc/net/wireless" && qz_wireless_last=$qz_w
}

# What is left of daemon NAME (pid $2) once it is gone: its air entry, and
# for the station its link.
qz_daemon_gone() {
    case "$1" in
    hostapd) qz_air_drop ap "$2" ;;
    wpa_supplicant)
        qz_air_drop sta "$2"
        rm -f "$QZ_RADIO/link"
        qz_wireless down
        ;;
    esac
    [ "$(qz_line1 "$QZ_RUN/$1.pid")" = "$2" ] && rm -f "$QZ_RUN/$1.pid" "$QZ_RUN/$1.argv"
    return 0
}
