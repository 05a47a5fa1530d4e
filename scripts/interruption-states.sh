#!/usr/bin/env bash
# Ends an updater run abruptly (SIGKILL, as a power cut or Task Manager would) at each stage of
# the replacement and prints what the application's folder holds afterwards: the measurements
# behind the README's "If an update is interrupted". strace's delay injection holds the run
# at the stage while it is ended there.
# Usage: scripts/interruption-states.sh   (after scripts/test.sh has built the programs)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
bin=$PWD/build/mingw/bin
wineserver -p >/dev/null 2>&1 </dev/null || true
wine cmd /c exit >/dev/null 2>&1 </dev/null
server=""
for pid in $(pgrep -x wineserver64; pgrep -x wineserver); do
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && server=$pid
done
log=$(winepath -u "$(wine cmd /c echo %TEMP% | tr -d '\r')")/quillmere-updater.log

# Both versions are real programs with 8 MiB of data after the image, so a copy takes a while.
work=$(mktemp -d "$WINEPREFIX/interruption.XXXXXX")
trap 'rm -rf "$work"' EXIT
{ cat "$bin/probe_app.exe"; head -c $((8 << 20)) /dev/zero | tr '\0' 'o'; } >"$work/old"
{ cat "$bin/probe_app.exe"; head -c $((8 << 20)) /dev/zero | tr '\0' 'n'; } >"$work/new"

describe() {
  if [ ! -e "$1" ]; then echo "missing"
  elif cmp -s "$1" "$work/old"; then echo "old version"
  elif cmp -s "$1" "$work/new"; then echo "new version"
  else echo "partial ($(stat -c %s "$1") bytes)"; fi
}

# end_at NAME SECONDS [STRACE ARGUMENTS...]: runs an update, holds it with the strace
# arguments (on the updater, or on the Wine server when they start with "server"), ends the
# updater SECONDS after its start, and prints the folder. The new version (probe_app) reports
# at once that it runs, unless PROBE_NO_RUNNING_REPORT is set.
end_at() {
  local name=$1 seconds=$2; shift 2
  local dir="$work/app"
  rm -rf "$dir" && mkdir "$dir"
  cp "$work/old" "$dir/App.exe" && cp "$work/new" "$dir/new.exe" && cp "$bin/updater.exe" "$dir/upd-interrupt.exe"
  local lines_before; lines_before=$( [ -f "$log" ] && wc -l <"$log" || echo 0)
  local run=(wine "Z:$dir/upd-interrupt.exe" 0 "Z:$dir/new.exe" "Z:$dir/App.exe")
  local holder=""
  if [ "${1:-}" = server ]; then
    shift
    strace -o /dev/null -p "$server" "$@" 2>/dev/null & holder=$!
    sleep 0.5
    ("${run[@]}" >/dev/null 2>&1 </dev/null) &
  elif [ $# -gt 0 ]; then
    (strace -o /dev/null -f "$@" "${run[@]}" >/dev/null 2>&1 </dev/null) &
  else
    ("${run[@]}" >/dev/null 2>&1 </dev/null) &
  fi
  sleep "$seconds"
  pkill -KILL -f '^Z:[^ ]*upd-interrupt\.exe' || echo "($name: the updater had already exited)"
  wait "$!" 2>/dev/null || true  # the run, ended
  [ -n "$holder" ] && { sleep 3; kill "$holder" 2>/dev/null || true; }
  wait 2>/dev/null || true
  local last; last=$(tail -n +"$((lines_before + 1))" "$log" | tail -n 1 | cut -c23- | cut -d' ' -f1)
  printf '%-32s | last line: %-14s | App.exe: %-22s | .partial: %-22s | .bak: %-12s | new.exe: %s\n' \
    "$name" "${last:-none}" "$(describe "$dir/App.exe")" "$(describe "$dir/App.exe.partial")" \
    "$(describe "$dir/App.exe.bak")" "$(describe "$dir/new.exe")"
}

hold=delay_enter=3000000
end_at "during the pause" 0.3
end_at "during the copy (1 MiB copied)" 1.2 -P "$work/app/App.exe.partial" -e trace=write -e inject=write:$hold:when=33
end_at "after the copy, flushed" 1.2 -P "$work/app/App.exe.partial" -e trace=fsync -e inject=fsync:delay_exit=3000000
# The Wine server makes the links and the moves: the backup is a second name of the old file
# (a link), then the staged copy replaces the target (a rename).
end_at "after the backup link" 1.2 server -e trace=link,linkat -e inject=link,linkat:delay_exit=3000000:when=1
end_at "after the move into place" 1.2 server -e trace=rename,renameat,renameat2 \
  -e inject=rename,renameat,renameat2:delay_exit=3000000:when=1
# On probation: the new version runs and has not reported yet.
PROBE_NO_RUNNING_REPORT=1 PROBE_LINGER_MS=6000 end_at "on probation" 2.5
pkill -KILL -f '^Z:[^ ]*App\.exe' || true  # the new version, still on its stay
# After the start: the clean-up's first deletion (the backup's) is held in the Wine server, which
# still makes it once the updater has been ended.
end_at "during the clean-up" 1.2 server -e trace=unlink,unlinkat -e inject=unlink,unlinkat:$hold:when=1
# The fourth log line, "更新完成!", is written after the clean-up.
end_at "after the clean-up" 2.5 -P "$log" -e trace=pwrite64,write -e inject=pwrite64,write:$hold:when=4
