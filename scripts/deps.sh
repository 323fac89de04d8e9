#!/bin/sh
# Installs the Debian packages the build, tests and demo need, when missing.
# Idempotent and quiet: nothing is fetched when everything is there.
set -e
PKGS="build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
 libgtest-dev libgmock-dev libbenchmark-dev
 liblog4cplus-dev libjson-c-dev libuv1-dev
 libavcodec-dev libavutil-dev libswscale-dev libavformat-dev libpng-dev
 ffmpeg socat iproute2 procps psmisc
 gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
 gir1.2-gst-rtsp-server-1.0 python3-gi
 libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
 zlib1g-dev u-boot-tools busybox
 g++-mips-linux-gnu googletest qemu-user
 gdb-source
 wpasupplicant hostapd"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
arm="$(dirname "$0")/deps-armhf.sh"
[ -z "$missing" ] && exec sh "$arm"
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
exec sh "$arm"
