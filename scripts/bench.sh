#!/usr/bin/env bash
# The benchmarks behind the README's figures, under Wine (not run by the tests). Each timing
# alternates the programs it compares within each round (tests/bench/update_timing.cpp) and checks
# what each run installed. Run after scripts/test.sh, which builds everything; ROUNDS (5 by default).
#   1. the stop of a folder update of 150 files of 400 KiB, one in ten changed: updater.exe
#      unprepared against a minimal program doing the same copies, links and hashing plainly;
#   2. the same update prepared beforehand, against an update of the executable alone;
#   3. what a sparse new root of each of the demo's releases holds against the whole release.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/wine-env.sh
rounds=${1:-5}
bin=build/mingw/bin
[ -f "$bin/update_timing.exe" ] || { echo "build first: scripts/test.sh"; exit 1; }
wineserver -p >/dev/null 2>&1 </dev/null || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
timing() { (cd "$bin" && wine update_timing.exe "$@" 2>&1 | grep -v '^\[') }

echo "== 1. an unprepared folder update against the floor (150 files of 400 KiB, one in ten changed)"
UPDATE_TIMING_FOLDER=150:400 timing 0 "$rounds" probe_folder_v1.exe minimal_updater.exe updater.exe
echo "== 2. the same update prepared while the application ran, against an update of the executable alone"
UPDATE_TIMING_FOLDER=150:400 timing 0 "$rounds" probe_folder_v1.exe file:updater.exe prepared:updater.exe
echo "== 2b. the same with a sparse new root (only the changed files)"
UPDATE_TIMING_FOLDER=150:400:sparse timing 0 "$rounds" probe_folder_v1.exe minimal_updater.exe updater.exe

echo "== 3. what a sparse new root of each of the demo's releases holds"
demo=build/mingw/demo-on-the-kit
[ -d "$demo/v4" ] || { echo "(the demo is not built: scripts/demo.sh builds it)"; exit 0; }
python3 - "$demo" <<'PY'
import hashlib, os, sys
demo = sys.argv[1]
def files(v):
    root = f"{demo}/v{v}/App.{v}.0.0.0"
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = (hashlib.sha256(f.read()).hexdigest(), os.path.getsize(path))
    return found
for old, new in [(1, 2), (2, 3), (3, 4)]:
    before, after = files(old), files(new)
    exe = os.path.getsize(f"{demo}/v{new}/App.exe")
    own = {f"App.{new}.0.0.0.manifest", "inventory.dll"}
    changed = [p for p, c in after.items() if p not in own and c not in set(before.values())]
    whole = exe + sum(size for _, size in after.values())
    sparse = exe + sum(after[p][1] for p in after if p in own or p in changed)
    print(f"{old} -> {new}: {sparse / 1e6:.1f} MB of {whole / 1e6:.1f} MB ({100 * sparse / whole:.1f} %): "
          f"App.exe, the manifest, the inventory and {', '.join(sorted(changed))}")
PY
