#!/usr/bin/env bash
# The demo's story, under Wine: version 1 of the demo application updates itself to version 2,
# that one to 3, that one to 4, each through the host kit. Then an update to a truncated download
# and one to a build that crashes at its start fail, and so does one to a build that hangs at its
# start (after 60 seconds without its report): each time the updater puts version 4 back and
# starts it, and it is told why. A second instance started while an update waits is told
# that an update is under way and cannot start its own; an update into a folder that cannot be
# written is refused before the application exits; and a last update goes through. A link that
# somebody planted in the temporary folder under a name of the kit's is left alone. Each version
# says what the kit told it. Exits 1 when anything is not as it should be.
# Usage: demo/scenario.sh DEMO_BIN_DIR UPDATER_EXE FOLDER   (FOLDER: a new folder on Wine's C:)
# WINEPREFIX names the prefix.
set -euo pipefail
bin=$1 updater=$2 name=$3
drive_c=$(winepath -u 'C:\')
demo=$drive_c$name
app_dir="$demo/Demo App"
[ -d "$app_dir" ] && chattr -i "$app_dir" 2>/dev/null || true  # a run ended while it was locked
rm -rf "$demo"
mkdir -p "$app_dir" "$demo/download"
cp "$bin/demo_app_v1.exe" "$app_dir/App.exe"
cp "$updater" "$app_dir/updater.exe"  # shipped beside the application, and never run from there
for version in 2 3 4; do cp "$bin/demo_app_v$version.exe" "$demo/download/App-$version.exe"; done
head -c 1024 "$bin/demo_app_v4.exe" >"$demo/download/App-5.exe"  # a download cut short
cp "$bin/demo_app_v0.exe" "$demo/download/App-broken.exe"       # a build that crashes at its start
cp "$bin/demo_app_vhangs.exe" "$demo/download/App-hangs.exe"    # a build that hangs at its start
app="C:\\$name\\Demo App\\App.exe"
download="C:\\$name\\download"
output="$demo/demo-output.txt"
export DEMO_OUTPUT="C:\\$name\\demo-output.txt"  # outside the application's folder, which a step locks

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
# A link with a name of the kit's own, planted beforehand in the temporary folder and pointing
# at somebody else's folder: the clean-up of earlier copies must leave it, and what is behind
# it, alone.
temp=$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')")
victim="$demo/somebody-else"
mkdir -p "$victim" && echo "somebody else's file" >"$victim/updater.exe"
planted="$temp/quillmere-updater-0123456789abcdef0123456789abcdef"
rm -rf "$planted" && ln -s "$victim" "$planted"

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

# Each step below looks only at what the versions said during it; the whole is kept.
transcript="$demo/transcript.txt"
next_step() { echo "--- $1" >>"$transcript"; [ -f "$output" ] && cat "$output" >>"$transcript"; rm -f "$output"; }
[ -f "$victim/updater.exe" ] || fail "the clean-up followed a planted link and deleted what was behind it"
rm -f "$planted"
next_step "the updates to versions 2, 3 and 4"

# A download cut short: the old version is put back and started again, and told why.
wine "$app" --update-to "$download\\App-5.exe" >/dev/null 2>&1 </dev/null
wait_for 60 eval '! updater_running' || fail "the updater of the failed update is still running"
cmp -s "$app_dir/App.exe" "$bin/demo_app_v4.exe" || fail "version 4 is not back in place"
wait_for 30 said "version 4 running; the last update FAILED (BadDownload):" ||
  fail "version 4 was not started again and told that the download was bad"
grep -qF "启动新版本失败" "$output" || fail "version 4 was not told why the update failed"
[ -f "$app_dir/updater.exe" ] || fail "the shipped updater.exe is gone"
next_step "a download cut short"

# A build that crashes at its start: the same, and the version is not to be offered again.
wine "$app" --update-to "$download\\App-broken.exe" >/dev/null 2>&1 </dev/null
wait_for 60 eval '! updater_running' || fail "the updater of the crashing update is still running"
cmp -s "$app_dir/App.exe" "$bin/demo_app_v4.exe" || fail "version 4 is not back after the crashing build"
wait_for 30 said "version 4 running; the last update FAILED (Crashed):" ||
  fail "version 4 was not started again and told that the new version crashed"
next_step "a build that crashes at its start"

# A build that hangs at its start, before it reports that it runs: the kit requires the report,
# so after 60 seconds the updater ends it, puts version 4 back and starts it.
started=$(now_ms)
wine "$app" --update-to "$download\\App-hangs.exe" >/dev/null 2>&1 </dev/null
wait_for 90 said "version 4 running; the last update FAILED (Crashed):" ||
  fail "version 4 was not started again and told that the new version did not report"
echo "version 4 was back $(( $(now_ms) - started )) ms after it was asked to update to a build that hangs"
said "did not report within 60 seconds" || fail "version 4 was not told that the new version did not report"
cmp -s "$app_dir/App.exe" "$bin/demo_app_v4.exe" || fail "version 4 is not back after the hanging build"
wait_for 30 eval '! updater_running' || fail "the updater of the hanging update is still running"
next_step "a build that hangs at its start"

# A second instance while an update waits for the first: told at once, and its own update refused.
# (A successful update removes its download: these are downloaded again.)
for version in 2 3 4; do cp "$bin/demo_app_v$version.exe" "$demo/download/App-$version.exe"; done
wine "$app" --update-to "$download\\App-3.exe" 4000 >/dev/null 2>&1 </dev/null &
first=$!
wait_for 20 said "starts the update to" || fail "the first instance did not start its update"
wine "$app" --update-to "$download\\App-2.exe" >/dev/null 2>&1 </dev/null || true  # refused: status 1
said "version 4 running; an update is under way" || fail "the second instance was not told that an update is under way"
said "cannot update (UnderWay)" || fail "the second instance's own update was not refused as under way"
wait "$first" || true
wait_for 60 said "version 3 running; the last update succeeded" || fail "the first instance's update did not go through"
wait_for 30 eval '! updater_running' || fail "the updater of the update to version 3 is still running"
next_step "a second instance while an update waits"

# A folder that cannot be written (immutable, as a standard user meets C:\Program Files):
# refused before the application exits.
if chattr +i "$app_dir" 2>/dev/null; then
  trap 'chattr -i "$app_dir" 2>/dev/null || true' EXIT  # never left locked
  wine "$app" --update-to "$download\\App-4.exe" >/dev/null 2>&1 </dev/null || true
  chattr -i "$app_dir"
  said "cannot update (CannotWrite)" || fail "an update into a folder that cannot be written was not refused"
  cmp -s "$app_dir/App.exe" "$bin/demo_app_v3.exe" || fail "version 3 is not in place after the refused update"
else
  echo "(chattr +i is not possible here: the step with a folder that cannot be written is left out)"
fi
next_step "a folder that cannot be written"

# And a good update again.
wine "$app" --update-to "$download\\App-4.exe" >/dev/null 2>&1 </dev/null
wait_for 60 said "version 4 running; the last update succeeded" || fail "the last update did not go through"
wait_for 30 eval '! updater_running' || fail "the updater of the last update is still running"
next_step "a good update"
output=$transcript

echo
echo "What each version said (demo-output.txt):"
cat "$output"
echo
echo "The application's folder afterwards:"
ls -l "$app_dir"
exit $status
