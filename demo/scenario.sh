#!/usr/bin/env bash
# The demo's story, under Wine: version 1 of the demo application updates itself to version 2,
# that one to 3, that one to 4, each through the host kit, and then an update to a truncated
# download fails. Each version says what takeLastUpdate() told it; at the end version 4, started
# again, says why the last update failed. Exits 1 when anything is not as it should be.
# Usage: demo/scenario.sh DEMO_BIN_DIR UPDATER_EXE FOLDER   (FOLDER: a new folder on Wine's C:)
# WINEPREFIX names the prefix.
set -euo pipefail
bin=$1 updater=$2 name=$3
drive_c=$(winepath -u 'C:\')
demo=$drive_c$name
app_dir="$demo/Demo App"
rm -rf "$demo"
mkdir -p "$app_dir" "$demo/download"
cp "$bin/demo_app_v1.exe" "$app_dir/App.exe"
cp "$updater" "$app_dir/updater.exe"  # shipped beside the application, and never run from there
for version in 2 3 4; do cp "$bin/demo_app_v$version.exe" "$demo/download/App-$version.exe"; done
head -c 1024 "$bin/demo_app_v4.exe" >"$demo/download/App-5.exe"  # a download cut short
app="C:\\$name\\Demo App\\App.exe"
download="C:\\$name\\download"
output="$app_dir/demo-output.txt"

status=0
fail() { echo "FAILED: $*"; status=1; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$(( $(now_ms) + $1 * 1000 )); shift
  until "$@"; do
    (( $(now_ms) < deadline )) || return 1
    sleep 0.05
  done
}
said() { grep -qF "$1" "$output" 2>/dev/null; }
updater_running() { pgrep -f 'quillmere-updater-[0-9a-f]*[\\/]updater\.exe' >/dev/null; }

# Version 1 starts; then each version updates to the next one.
for version in 1 2 3; do
  next=$((version + 1))
  started=$(now_ms)
  wine "$app" --update-to "$download\\App-$next.exe" >/dev/null 2>&1 </dev/null
  if wait_for 60 said "version $next running"; then
    echo "version $next started $(( $(now_ms) - started )) ms after version $version was asked to update"
  else
    fail "version $next did not start"
  fi
  said "version $next running; the last update succeeded" || fail "version $next was not told that its update succeeded"
  [ -f "$app_dir/updater.exe" ] || fail "the shipped updater.exe is gone after the update to version $next"
  wait_for 30 eval '! updater_running' || fail "the updater of version $next's update is still running"
done

# An update to a download that is cut short: the old version is put back, and nothing starts it.
wine "$app" --update-to "$download\\App-5.exe" >/dev/null 2>&1 </dev/null
wait_for 60 eval '! updater_running' || fail "the updater of the failed update is still running"
cmp -s "$app_dir/App.exe" "$bin/demo_app_v4.exe" || fail "version 4 is not back in place"
wine "$app" >/dev/null 2>&1 </dev/null
said "version 4 running; the last update FAILED:" || fail "version 4, started again, was not told that the update failed"
grep -qF "启动新版本失败" "$output" || fail "version 4 was not told why the update failed"
[ -f "$app_dir/updater.exe" ] || fail "the shipped updater.exe is gone"

echo
echo "What each version said (demo-output.txt):"
cat "$output"
echo
echo "The application's folder afterwards:"
ls -l "$app_dir"
exit $status
