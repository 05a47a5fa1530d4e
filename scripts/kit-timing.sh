#!/usr/bin/env bash
# The kit's cost to an application's start: how long takeLastUpdate takes in the new version
# while its updater still runs. The demo's version 1 updates itself to version 2 ROUNDS times
# (15 by default); version 2 says how long its call took, and the median is printed.
# Run after scripts/test.sh (it uses the build's demo and updater, and the build's Wine prefix).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
rounds=${1:-15}
bin=build/mingw/bin
demo="$(winepath -u 'C:\')kit-timing"
rm -rf "$demo" && mkdir -p "$demo/app" "$demo/download"
cp "$bin/updater.exe" "$demo/app/updater.exe"
updater_running() { pgrep -f 'quillmere-updater-[0-9a-f]*[\\/]updater\.exe' >/dev/null; }
times=()
for round in $(seq 1 "$rounds"); do
  cp "$bin/demo_app_v1.exe" "$demo/app/App.exe"
  cp "$bin/demo_app_v2.exe" "$demo/download/App-2.exe"
  rm -f "$demo/output.txt"
  DEMO_OUTPUT='C:\kit-timing\output.txt' wine 'C:\kit-timing\app\App.exe' --update-to 'C:\kit-timing\download\App-2.exe' \
    >/dev/null 2>&1 </dev/null
  for _ in $(seq 1 200); do grep -q "took" <(grep -A1 "version 2 running" "$demo/output.txt" 2>/dev/null) && break; sleep 0.05; done
  took=$(grep -A1 "version 2 running" "$demo/output.txt" | sed -n 's/.*takeLastUpdate took \([0-9]*\) us.*/\1/p')
  [ -n "$took" ] || { echo "round $round: version 2 did not say how long takeLastUpdate took"; exit 1; }
  times+=("$took")
  while updater_running; do sleep 0.1; done
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
echo "takeLastUpdate in the new version, us: $sorted"
echo "median: $median us"
rm -rf "$demo"
