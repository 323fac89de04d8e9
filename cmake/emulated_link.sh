#!/bin/sh
# Link launcher of the cross build: emulated_link.sh EMULATOR [ARGS...] --
# LINK-COMMAND... runs the link, then moves the ARM program to <file>.arm and
# leaves at its path a script that runs it under the emulator, keeping the
# caller's argv[0].
set -e
emu=""
while [ "$1" != "--" ]; do emu="$emu $1"; shift; done
shift
out=""
prev=""
for a in "$@"; do
    [ "$prev" = "-o" ] && out="$a"
    prev="$a"
done
"$@"
[ -n "$out" ] || exit 0
dir=$(cd "$(dirname "$out")" && pwd)
abs="$dir/$(basename "$out")"
mv -f "$abs" "$abs.arm"
# G_SLICE: a program may be started with an environment of its own, and
# the emulator must not fork with GLib's slice allocator (see qz_test).
printf '#!/bin/sh\nexport G_SLICE=always-malloc\nexec%s -0 "$0" "%s" "$@"\n' "$emu" "$abs.arm" >"$abs.tmp"
chmod 755 "$abs.tmp"
mv -f "$abs.tmp" "$abs"
