#!/bin/sh
# The updater deletes the other copies of the program once the copy is done, so the new
# version must be on the disk by then: strace shows an fsync of the target before the updater
# logs "新版本已复制", after which it deletes the new file. A failed flush would be a failed copy.
# Usage: flush_check.sh WINE UPDATER_EXE PROGRAM_EXE
set -eu
wine=$1 updater=$2 program=$3

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$program" "$dir/App.exe"
cp "$program" "$dir/new.exe"
printf 'version 2' >>"$dir/new.exe"
cp "$dir/new.exe" "$dir/expected"
cp "$updater" "$dir/updater.exe"

# Wine's Z: drive is the Unix root, so these folders are reachable without a prefix of their own.
strace -f -y -s 200 -e trace=fsync,fdatasync,write,pwrite64 -o "$dir/trace" \
  "$wine" "Z:$dir/updater.exe" 0 "Z:$dir/new.exe" "Z:$dir/App.exe" >/dev/null 2>&1 </dev/null || true

# "新版本已复制" as strace prints it: each byte of its UTF-8 form in octal.
copied=$(printf '新版本已复制' | od -An -to1 -v | tr -s ' \n' '\\\\' | sed 's/\\$//')
flush_line=$(grep -n -E "(fsync|fdatasync)\([0-9]+<$dir/App.exe>\) = 0" "$dir/trace" | head -n 1 | cut -d: -f1)
copied_line=$(grep -n -F "$copied" "$dir/trace" | head -n 1 | cut -d: -f1)

if [ -z "$copied_line" ]; then
  echo "the run never logged that the copy was done"; cat "$dir/trace"; exit 1
fi
if [ -z "$flush_line" ]; then
  echo "the target was never flushed to the disk"; exit 1
fi
if [ "$flush_line" -gt "$copied_line" ]; then
  echo "the target was flushed only after the copy was reported done"; exit 1
fi
if ! cmp -s "$dir/App.exe" "$dir/expected"; then
  echo "the target is not the new version"; exit 1
fi
echo "the target was flushed (trace line $flush_line) before the copy was reported done (line $copied_line)"
