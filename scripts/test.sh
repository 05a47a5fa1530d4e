#!/usr/bin/env bash
# Builds updater.exe and its tests with MinGW-w64 and runs every test under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh

cmake --build --preset mingw
ctest --preset mingw
echo "updater.exe: $(stat -c %s build/mingw/bin/updater.exe) bytes (the limit is 49152)"
