#!/usr/bin/env bash
# The benchmarks behind the README's figures, under Wine (not run by the tests). Each timing
# alternates the programs it compares within each round (tests/bench/update_timing.cpp) and checks
# what each run installed. Run after scripts/test.sh, which builds everything; ROUNDS (5 by default).
#   1. the stop of a folder update of 150 files of 400 KiB, one in ten changed: updater.exe
#      unprepared against a minimal program doing the same copies, links and hashing plainly;
#   2. the same update prepared beforehand, against an update of the executable alone;
#   3. the download of one large file (200 MiB) from nginx on the loopback: the kit's
#      downloadUpdate, a plain WinHTTP GET that writes and hashes it (the floor), and curl;
#   4. what a sparse new root of each of the demo's releases holds against the whole release
#      (the demo's story, scripts/demo.sh, prints what each version downloaded of the next).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
rounds=${1:-5}
bin=build/mingw/bin
[ -f "$bin/update_timing.exe" ] || { echo "build first: scripts/test.sh"; exit 1; }
wineserver -p >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
timing() { (cd "$bin" && wine update_timing.exe "$@" 2>&1 | { grep -v '^\[' || true; }) }

echo "== 1. an unprepared folder update against the floor (150 files of 400 KiB, one in ten changed)"
UPDATE_TIMING_FOLDER=150:400 timing 0 "$rounds" probe_folder_v1.exe minimal_updater.exe updater.exe
echo "== 2. the same update prepared while the application ran, against an update of the executable alone"
UPDATE_TIMING_FOLDER=150:400 timing 0 "$rounds" probe_folder_v1.exe file:updater.exe prepared:updater.exe
echo "== 2b. the same with a sparse new root (only the changed files)"
UPDATE_TIMING_FOLDER=150:400:sparse timing 0 "$rounds" probe_folder_v1.exe minimal_updater.exe updater.exe

echo "== 3. one large file from nginx on the loopback: the kit, a plain WinHTTP GET that hashes, and curl"
work=$PWD/build/mingw/download-bench
rm -rf "$work" && mkdir -p "$work/web" "$work/releases" "$work/got"
wine "$bin/download_timing.exe" make "$(winepath -w "$work/releases")" 200 "$(winepath -w "$bin/layout/inventory.dll")"
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
http_port=$(port) https_port=$(port) fault_port=$(port)
sh tests/web/servers.sh start "$work/web" "$work/releases" "$http_port" "$https_port" "$fault_port"
base=http://127.0.0.1:$http_port
large=$base/2.0.0.0/download_timing.2.0.0.0/large.bin
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/got" && mkdir -p "$work/got"
  for which in kit floor curl; do
    case $which in
      kit) wine "$bin/download_timing.exe" kit "$base" "$(winepath -w "$work/got/new")" ;;
      floor) wine "$bin/download_timing.exe" floor "$large" "$(winepath -w "$work/got/floor.bin")" ;;
      curl) curl -s -o "$work/got/curl.bin" -w '%{time_total} %{size_download}\n' "$large" |
              awk '{printf "%d %d\n", $1 * 1000, $2}' ;;
    esac | sed "s/^/$which /"
  done
done >"$work/times.txt"
python3 - "$work/times.txt" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    which, ms, size = line.split()
    times.setdefault(which, []).append(int(ms))
for which, values in times.items():
    ms = statistics.median(values)
    print(f"  {which:6} {ms:7.0f} ms  {200 * 1.048576 / ms * 1000:7.1f} MB/s")
kit, floor, curl = (statistics.median(times[w]) for w in ("kit", "floor", "curl"))
print(f"  the kit takes {kit / floor:.2f}x the time of the plain WinHTTP GET, {kit / curl:.1f}x curl's")
PY
sh tests/web/servers.sh stop "$work/web"
rm -rf "$work"

echo "== 4. what a sparse new root of each of the demo's releases holds"
demo=build/mingw/demo-on-the-kit
[ -d "$demo/release/4.0.0.0" ] || { echo "(the demo's releases are not built: scripts/demo.sh builds them)"; exit 0; }
python3 - "$demo" <<'PY'
import hashlib, os, sys
demo = sys.argv[1]
def files(v):
    root = f"{demo}/release/{v}.0.0.0/App.{v}.0.0.0"
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = (hashlib.sha256(f.read()).hexdigest(), os.path.getsize(path))
    return found
for old, new in [(1, 2), (2, 3), (3, 4)]:
    before, after = files(old), files(new)
    exe = os.path.getsize(f"{demo}/release/{new}.0.0.0/App.exe")
    own = {f"App.{new}.0.0.0.manifest", "inventory.dll"}
    changed = [p for p, c in after.items() if p not in own and c not in set(before.values())]
    whole = exe + sum(size for _, size in after.values())
    sparse = exe + sum(after[p][1] for p in after if p in own or p in changed)
    print(f"{old} -> {new}: {sparse / 1e6:.1f} MB of {whole / 1e6:.1f} MB ({100 * sparse / whole:.1f} %): "
          f"App.exe, the manifest, the inventory and {', '.join(sorted(changed))}")
PY
