#!/bin/sh
# Host stand-in for the module's transmit-power test script: recorded; the
# power is kept in var/radio/txpower.
. "${0%/*}/qz-standin.sh"
. "${0%/*}/qz-radio.sh"
qz_record test_txpower.sh "$@"
qz_fail test_txpower.sh && exit 1
[ -d "$QZ_RADIO" ] || mkdir -p "$QZ_RADIO"
echo "$1" >"$QZ_RADIO/txpower"
exit 0
