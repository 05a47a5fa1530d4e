#!/usr/bin/env bash
# Builds updater.exe and its tests with MinGW-w64 and runs every test under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/wine-env.sh

start_wine_server
trap stop_wine_server EXIT
cmake --preset mingw >/dev/null
cmake --build --preset mingw
ctest --preset mingw
