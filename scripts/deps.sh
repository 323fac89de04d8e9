#!/bin/sh
# Installs the Debian packages that are missing, for what is asked.
# Idempotent and quiet: nothing is fetched when everything is there.
#   deps.sh demo    what `make demo` needs: the compilers, CMake and Ninja,
#                   the libraries the programs link, the test frameworks'
#                   headers that configuring the tree asks for, and the tools
#                   the lab runs (ip, socat, ffmpeg, ps, fuser)
#   deps.sh [test]  besides, every test's: clang (fuzzing), the GStreamer
#                   peers, busybox and the radio daemons, the MIPS cross
#                   compiler, qemu-user, lld (links the test trees faster;
#                   without it they link with ld), and the 32-bit ARM cross
#                   build with the armhf architecture (deps-armhf.sh)
set -e
DEMO_PKGS="build-essential cmake ninja-build pkg-config
 libgtest-dev libgmock-dev libbenchmark-dev
 liblog4cplus-dev libjson-c-dev libuv1-dev zlib1g-dev
 libavcodec-dev libavutil-dev libswscale-dev libavformat-dev libpng-dev
 ffmpeg socat iproute2 procps psmisc util-linux"
PKGS="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
 libgtest-dev libgmock-dev libbenchmark-dev
 liblog4cplus-dev libjson-c-dev libuv1-dev
 libavcodec-dev libavutil-dev libswscale-dev libavformat-dev libpng-dev
 ffmpeg socat iproute2 procps psmisc
 gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
 gir1.2-gst-rtsp-server-1.0 python3-gi
 libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
 zlib1g-dev u-boot-tools busybox
 g++-mips-linux-gnu googletest qemu-user lld
 gdb-source
 wpasupplicant hostapd"
case ${1:-test} in
demo) want=$DEMO_PKGS ;;
test) want="$DEMO_PKGS $PKGS" ;;
*) echo "usage: deps.sh [demo|test]" >&2; exit 2 ;;
esac
missing=""
for p in $want; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
arm="$(dirname "$0")/deps-armhf.sh"
done_here() {
    [ "${1:-test}" = demo ] && exit 0
    exec sh "$arm"
}
[ -z "$missing" ] && done_here "$@"
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
        echo "missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
${SUDO:-} apt-get update -qq
${SUDO:-} apt-get install -y -qq --no-install-recommends $missing >/dev/null
done_here "$@"
