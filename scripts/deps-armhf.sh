#!/bin/sh
# The 32-bit ARM cross build: Debian's cross compilers, qemu-user to run the
# unit tests, and the armhf builds of the libraries (multiarch). Idempotent
# and quiet: nothing is fetched when everything is there.
# Multiarch wants the host and armhf copies of a library at one version, so
# installing an armhf -dev package may also upgrade its host twin.
set -e
PKGS="crossbuild-essential-armhf qemu-user
 libgtest-dev:armhf libgmock-dev:armhf
 liblog4cplus-dev:armhf libjson-c-dev:armhf libuv1-dev:armhf
 libavcodec-dev:armhf libavutil-dev:armhf libswscale-dev:armhf libavformat-dev:armhf
 zlib1g-dev:armhf"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
        echo "missing packages:$missing (run as root to install them)" >&2
        exit 1
    fi
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
dpkg --print-foreign-architectures | grep -qx armhf || ${SUDO:-} dpkg --add-architecture armhf
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { ${SUDO:-} apt-get update -qq && ${SUDO:-} apt-get install -y -qq --no-install-recommends $missing; } >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
