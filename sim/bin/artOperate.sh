#!/bin/sh
# Host stand-in for the module's calibration-data script, reached through
# usr/bin/artOperate.sh of a module root: "backup" copies dev/mtdblock5 to
# etc/artImage, "recover" the other way.
. "${0%/*}/qz-standin.sh"
. "${0%/*}/qz-radio.sh"
qz_record artOperate.sh "$@"
qz_fail artOperate.sh && exit 1
case "$1" in
backup) cp -f "$QZ_SYSROOT/dev/mtdblock5" "$QZ_SYSROOT/etc/artImage" ;;
recover) cp -f "$QZ_SYSROOT/etc/artImage" "$QZ_SYSROOT/dev/mtdblock5" ;;
*)
    echo "usage: artOperate.sh backup|recover" >&2
    exit 1
    ;;
esac
