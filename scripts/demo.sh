#!/usr/bin/env bash
# A whole update under Wine. Version 1 of a demo application starts updater.exe with its own
# process identifier, the path of version 2 and its own path, and exits; the updater waits for
# it, replaces it, starts version 2 from its folder and removes itself.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
cmake --build --preset mingw --target updater demo_app_v1 demo_app_v2 >/dev/null
bin=build/mingw/bin

# A scratch folder on Wine's C: drive, with spaces in the application's folder name.
demo=$(winepath -u 'C:\')updater-demo
app_dir="$demo/Demo App"
rm -rf "$demo"
mkdir -p "$app_dir" "$demo/download"
cp "$bin/demo_app_v1.exe" "$app_dir/App.exe"
cp "$bin/updater.exe" "$app_dir/updater.exe"
cp "$bin/demo_app_v2.exe" "$demo/download/App.exe"
app='C:\updater-demo\Demo App\App.exe'
new_version='C:\updater-demo\download\App.exe'

log=$(winepath -u "$(wine cmd /c echo %TEMP% | tr -d '\r')")/quillmere-updater.log
log_lines_before=$( [ -f "$log" ] && wc -l <"$log" || echo 0)

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$(( $(now_ms) + $1 * 1000 )); shift
  until "$@"; do
    (( $(now_ms) < deadline )) || return 1
    sleep 0.02
  done
}

echo "Version 1 starts the updater and exits: \"$app\" \"$new_version\""
wine "$app" "$new_version" >/dev/null 2>&1 </dev/null
host_exited=$(now_ms)

status=0
if wait_for 60 test -s "$app_dir/version.txt"; then
  echo "Version 2 started $(( $(now_ms) - host_exited )) ms after version 1 exited; it says: $(cat "$app_dir/version.txt")"
else
  echo "Version 2 did not start within 60 s" && status=1
fi
if wait_for 10 test ! -e "$app_dir/updater.exe"; then
  echo "updater.exe removed itself"
else
  echo "updater.exe is still there" && status=1
fi

echo
echo "The run's lines in $log:"
tail -n +"$((log_lines_before + 1))" "$log"
echo
echo "The folders afterwards:"
ls -l "$app_dir" "$demo/download"
exit $status
