#!/usr/bin/env bash
# The demo's story, under Wine, with an application in the version-folder layout: App.exe beside
# App.<N>.0.0.0\ (its DLL, a plugin in plugins\, a data file, the MinGW-w64 runtime, its updater).
# The releases, as the release step writes them, are published one after another on a web server
# of the loopback address (nginx). Version 1 finds version 2 there, downloads what it lacks of it,
# prepares it while it runs, and starts the update; version 2 does the same for 3. Each update
# changes some files and not others: the unchanged ones are neither downloaded nor copied, but
# linked. The story prints each release's bytes downloaded against its whole size. A version 4 whose download misses a
# DLL, or holds a file changed after its inventory was made, is refused and version 3 is told
# BadDownload, as for a download cut short; a build that crashes at its start and one that hangs
# there are rolled back and version 3 is told Crashed. A second instance started while an
# update waits is told that an update is under way; an update into a folder that cannot be
# written is refused before the application exits; a link somebody planted in the temporary
# folder under a name of the kit's is left alone; and a last update to version 4, checked
# against its inventory and found on the server, goes through.
# Each version says where each of its parts came from. Exits 1 when anything is not as it should be.
# Usage: demo/scenario.sh DEMO_BUILD_DIR UPDATER_EXE FOLDER   (FOLDER: a new folder on Wine's C:)
# DEMO_BUILD_DIR is the demo's CMake build folder; WINEPREFIX names the prefix.
set -euo pipefail
bin=$1 updater=$2 name=$3
drive_c=$(winepath -u 'C:\')
demo=$drive_c$name
app_dir="$demo/Demo App"
[ -d "$app_dir" ] && chattr -i "$app_dir" 2>/dev/null || true  # a run ended while it was locked
rm -rf "$demo"
mkdir -p "$app_dir" "$demo/download"
cp -r "$bin/v1/App.exe" "$bin/v1/App.1.0.0.0" "$app_dir/"
app="C:\\$name\\Demo App\\App.exe"
download="C:\\$name\\download"
output="$demo/demo-output.txt"
export DEMO_OUTPUT="C:\\$name\\demo-output.txt"  # outside the application's folder, which a step locks

status=0
fail() { printf 'FAILED: %s\n' "$*"; status=1; }
# What the story starts, it stops; a folder it locks, it unlocks.
web=$demo/web
cleanup() {
  chattr -i "$app_dir" 2>/dev/null || true
  [ -f "$web/nginx.pid" ] && kill "$(cat "$web/nginx.pid")" 2>/dev/null || true
}
trap cleanup EXIT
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
# The download of a version: a folder holding its App.exe beside its version folder.
offer() {  # offer BUILD NAME
  rm -rf "$demo/download/$2" && mkdir -p "$demo/download/$2"
  cp -r "$bin/v$1/App.exe" "$bin/v$1"/App.*.0.0.0 "$demo/download/$2/"
}
installed_is() { cmp -s "$app_dir/App.exe" "$bin/v$1/App.exe" && [ -d "$app_dir/App.$1.0.0.0" ]; }

cmp -s "$app_dir/App.1.0.0.0/updater.exe" "$updater" || fail "version 1's folder does not hold the kit's updater.exe"

# A link with a name of the kit's own, planted beforehand in the temporary folder and pointing
# at somebody else's folder: the clean-up of earlier copies must leave it, and what is behind
# it, alone.
temp=$(winepath -u "$(wine cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')")
victim="$demo/somebody-else"
mkdir -p "$victim" && echo "somebody else's file" >"$victim/updater.exe"
planted="$temp/quillmere-updater-0123456789abcdef0123456789abcdef"
rm -rf "$planted" && ln -s "$victim" "$planted"

# The web server: nginx on a free port of the loopback address, serving what is published.
www=$demo/www
mkdir -p "$www" "$web/temp"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$web/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $web/nginx.pid;
error_log $web/error.log;
events { worker_connections 64; }
http {
  log_format demo '\$request_method \$request_uri \$status \$body_bytes_sent \$bytes_sent';
  access_log $web/access.log demo;
  client_body_temp_path $web/temp; proxy_temp_path $web/temp; fastcgi_temp_path $web/temp;
  uwsgi_temp_path $web/temp; scgi_temp_path $web/temp;
  server { listen 127.0.0.1:$port; root $www; }
}
CONF
nginx -p "$web" -c "$web/nginx.conf" || fail "nginx did not start"
base="http://127.0.0.1:$port"
# Publishing a release: its folder as the release step wrote it, then latest, which names it.
cmake --build "$bin" --target demo_releases >/dev/null || fail "the release steps failed"
publish() {
  cp -r "$bin/release/$1" "$www/"
  printf '%s\n' "$1" >"$www/latest.new" && mv "$www/latest.new" "$www/latest"
}
# What version $1 downloaded against the whole of release $2, and which files it asked for.
downloaded() {
  local bytes whole asked sent took
  bytes=$(sed -n 's/.*downloaded \([0-9]*\) bytes.*/\1/p' "$output" | tail -1)
  took=$(sed -n 's/.*, \([0-9]*\) ms after it asked.*/\1/p' "$output" | tail -1)
  whole=$(find "$www/$2" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  asked=$(awk '$1 == "GET" && $2 != "/latest" {sub(".*/", "", $2); printf " %s", $2}' "$web/access.log")
  sent=$(awk '{s += $5} END {print s}' "$web/access.log")
  [ -n "$bytes" ] || { fail "version $1 did not say what it downloaded of $2"; return; }
  echo "  release $2: $bytes bytes downloaded of its $whole ($(( bytes * 1000 / whole / 10 )).$(( bytes * 1000 / whole % 10 )) %)," \
       "$sent sent with the headers, ready $took ms after the question:$asked"
}

# Version 1 starts; then it finds 2 on the server, and 2 finds 3. What stays the same is linked.
wine "$app" >/dev/null 2>&1 </dev/null
said "version 1 running; no update to report" || fail "version 1 did not start"
for version in 1 2; do
  next=$((version + 1))
  publish "$next.0.0.0"
  : >"$web/access.log"
  declare -A before=()
  for part in data.txt plugins/demo_plugin.dll libstdc++-6.dll demo_core.dll; do
    before[$part]=$(stat -c %i "$app_dir/App.$version.0.0.0/$part")
  done
  started=$(now_ms)
  wine "$app" --update-from "$base" "$download" >/dev/null 2>&1 </dev/null
  if wait_for 60 said "version $next running"; then
    echo "version $next started $(( $(now_ms) - started )) ms after version $version looked for an update"
  else
    fail "version $next did not start"
  fi
  said "version $version found version $next.0.0.0 at $base" || fail "version $version did not find version $next"
  said "  prepared: 新版本已准备: " || fail "version $version did not prepare version $next"
  downloaded "$version" "$next.0.0.0"
  said "version $next running; the last update succeeded" || fail "version $next was not told that its update succeeded"
  said "demo_core.dll $next from C:\\$name\\Demo App\\App.$next.0.0.0\\demo_core.dll" ||
    fail "version $next did not take its DLL from its own folder"
  wait_for 30 eval '! updater_running' || fail "the updater of version $next's update is still running"
  linked="" copied=""
  for part in data.txt plugins/demo_plugin.dll libstdc++-6.dll demo_core.dll; do
    if [ "$(stat -c %i "$app_dir/App.$next.0.0.0/$part")" = "${before[$part]}" ]; then linked+=" $part"; else copied+=" $part"; fi
  done
  echo "  the update to version $next linked:$linked; copied:$copied"
  case "$linked" in *data.txt*libstdc++-6.dll*) ;; *) fail "the unchanged files were not linked to version $next" ;; esac
  case "$copied" in *demo_core.dll*) ;; *) fail "the changed demo_core.dll was not copied for version $next" ;; esac
  [ -d "$app_dir/App.$version.0.0.0" ] && fail "version $version's folder is still there"
  [ -d "$demo/download/$next.0.0.0" ] && fail "the download of version $next is still there"
done
[ -f "$victim/updater.exe" ] || fail "the clean-up followed a planted link and deleted what was behind it"
rm -f "$planted"

# Each step below looks only at what the versions said during it; the whole is kept.
transcript="$demo/transcript.txt"
next_step() { echo "--- $1" >>"$transcript"; [ -f "$output" ] && cat "$output" >>"$transcript"; rm -f "$output"; }
next_step "version 1, and the updates to versions 2 and 3 from the server"

# A failed update: version 3 is put back and started again, and told why.
fails_with() {  # fails_with DOWNLOAD FAILURE STEP [SECONDS]
  wine "$app" --update-to "$download\\$1" >/dev/null 2>&1 </dev/null
  wait_for "${4:-60}" said "version 3 running; the last update FAILED ($2):" ||
    fail "version 3 was not started again and told $2 after $3"
  wait_for 30 eval '! updater_running' || fail "the updater of $3 is still running"
  installed_is 3 || fail "version 3 is not back after $3"
  [ "$(ls "$app_dir" | tr '\n' ' ')" = "App.3.0.0.0 App.exe " ] || fail "something other than version 3 is left after $3: $(ls "$app_dir")"
  next_step "$3"
}

# A version 4 whose download misses a DLL its folder lists, and one whose DLL was changed after
# its inventory was made: each is refused before anything an executable names changes, and
# version 3 is told to fetch it again. (A file that version 3 has with the listed content is taken
# from version 3, whatever the download holds.)
offer 4 App-4-broken
rm "$demo/download/App-4-broken/App.4.0.0.0/demo_core.dll"
fails_with App-4-broken BadDownload "a version 4 without demo_core.dll"
grep -qF 'demo_core.dll: missing' "$transcript" || fail "version 3 was not told which file was missing"
offer 4 App-4-changed
echo "not what was listed" >>"$demo/download/App-4-changed/App.4.0.0.0/demo_core.dll"
fails_with App-4-changed BadDownload "a DLL changed after the inventory"
grep -qF 'demo_core.dll: another size or content than the inventory' "$transcript" ||
  fail "version 3 was not told which file was not as listed"

# A download cut short (its executable names no folder any more: refused before anything changes),
# and a build that crashes at its start.
offer 4 App-4-cut
head -c 1024 "$bin/v4/App.exe" >"$demo/download/App-4-cut/App.exe"
fails_with App-4-cut BadDownload "a download cut short"
offer 0 App-broken
fails_with App-broken Crashed "a build that crashes at its start"

# A build that hangs at its start, before it reports that it runs: the kit requires the report,
# so after 60 seconds the updater ends it, puts version 3 back and starts it.
offer hangs App-hangs
started=$(now_ms)
fails_with App-hangs Crashed "a build that hangs at its start" 90
echo "version 3 was back $(( $(now_ms) - started )) ms after it was asked to update to a build that hangs"

# A second instance while an update waits for the first: told at once, and its own update refused.
offer 2 App-2
offer 4 App-4
wine "$app" --update-to "$download\\App-2" 4000 >/dev/null 2>&1 </dev/null &
first=$!
wait_for 20 said "starts the update to" || fail "the first instance did not start its update"
wine "$app" --update-to "$download\\App-4" >/dev/null 2>&1 </dev/null || true  # refused: status 1
said "version 3 running; an update is under way" || fail "the second instance was not told that an update is under way"
said "cannot update (UnderWay)" || fail "the second instance's own update was not refused as under way"
wait "$first" || true
wait_for 60 said "version 2 running; the last update succeeded" || fail "the first instance's update did not go through"
wait_for 30 eval '! updater_running' || fail "the updater of the update to version 2 is still running"
installed_is 2 || fail "version 2 is not in place"
next_step "a second instance while an update waits"

# A folder that cannot be written (immutable, as a standard user meets C:\Program Files):
# refused before the application exits.
if chattr +i "$app_dir" 2>/dev/null; then
  wine "$app" --update-to "$download\\App-4" >/dev/null 2>&1 </dev/null || true
  chattr -i "$app_dir"
  said "cannot update (CannotWrite)" || fail "an update into a folder that cannot be written was not refused"
  installed_is 2 || fail "version 2 is not in place after the refused update"
else
  echo "(chattr +i is not possible here: the step with a folder that cannot be written is left out)"
fi
next_step "a folder that cannot be written"

# And a good update to version 4, found on the server and checked against its inventory.
publish 4.0.0.0
: >"$web/access.log"
wine "$app" --update-from "$base" "$download" >/dev/null 2>&1 </dev/null
wait_for 60 said "version 4 running; the last update succeeded" || fail "the last update did not go through"
downloaded 2 4.0.0.0
wait_for 30 eval '! updater_running' || fail "the updater of the last update is still running"
installed_is 4 || fail "version 4 is not in place"
[ -f "$app_dir/App.4.0.0.0/inventory.dll" ] || fail "version 4's inventory is not in its folder"
next_step "a good update"
output=$transcript

echo
echo "What each version said (demo-output.txt):"
cat "$output"
echo
echo "The application's folder afterwards:"
ls -l "$app_dir"
exit $status
