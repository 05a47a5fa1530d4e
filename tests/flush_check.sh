#!/bin/sh
# The updater stages the new version beside the target and then renames it onto the target, so
# the staged copy must be on the disk before that rename: strace shows an fsync of the staged
# file after its last write, and the Wine server's rename of it onto the target after that fsync.
# A failed flush would be a failed copy.
# Usage: flush_check.sh WINE UPDATER_EXE PROGRAM_EXE, with WINEPREFIX set to the build's prefix.
set -eu
wine=$1 updater=$2 program=$3
: "${WINEPREFIX:?the build's Wine prefix}"

dir=$(mktemp -d "$WINEPREFIX/flush-check.XXXXXX")
trap 'rm -rf "$dir"' EXIT
cp "$program" "$dir/App.exe"
cp "$program" "$dir/new.exe"
printf 'version 2' >>"$dir/new.exe"
cp "$dir/new.exe" "$dir/expected"
cp "$updater" "$dir/updater.exe"

# Renames happen in the Wine server of this prefix: trace it beside the updater itself.
"$wine" cmd /c exit >/dev/null 2>&1 </dev/null
server=""
for pid in $(pgrep -x wineserver64; pgrep -x wineserver); do
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && server=$pid
done
[ -n "$server" ] || { echo "no Wine server runs for $WINEPREFIX"; exit 1; }
strace -ttt -o "$dir/server.trace" -p "$server" -e trace=rename,renameat,renameat2 2>/dev/null &
tracer=$!
sleep 0.5
# Wine's Z: drive is the Unix root.
strace -ttt -f -y -o "$dir/updater.trace" -e trace=fsync,fdatasync,write,pwrite64 \
  "$wine" "Z:$dir/updater.exe" 0 "Z:$dir/new.exe" "Z:$dir/App.exe" >/dev/null 2>&1 </dev/null || true
sleep 0.5
kill "$tracer" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true

staged="$dir/App.exe.partial"
last_write=$(grep -E "(write|pwrite64)\([0-9]+<$staged>" "$dir/updater.trace" | tail -n 1 | awk '{print $2}')
flush=$(grep -E "(fsync|fdatasync)\([0-9]+<$staged>\) = 0" "$dir/updater.trace" | tail -n 1 | awk '{print $2}')
rename=$(grep -F "(\"$staged\", " "$dir/server.trace" | grep -E "App\.exe\"(, [0-9]+)?\) = 0" | head -n 1 | awk '{print $1}')

[ -n "$last_write" ] || { echo "the new version was never written to $staged"; cat "$dir/updater.trace"; exit 1; }
[ -n "$rename" ] || { echo "the staged copy was never renamed onto the target"; cat "$dir/server.trace"; exit 1; }
[ -n "$flush" ] || { echo "the staged copy was never flushed to the disk"; exit 1; }
if awk -v w="$last_write" -v f="$flush" 'BEGIN { exit !(f < w) }'; then
  echo "the staged copy was flushed ($flush) before its last write ($last_write)"; exit 1
fi
if awk -v f="$flush" -v r="$rename" 'BEGIN { exit !(r < f) }'; then
  echo "the staged copy was renamed onto the target ($rename) before it was flushed ($flush)"; exit 1
fi
cmp -s "$dir/App.exe" "$dir/expected" || { echo "the target is not the new version"; exit 1; }
echo "last write $last_write, flush $flush, rename onto the target $rename: in that order"
