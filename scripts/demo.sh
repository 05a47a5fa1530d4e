#!/usr/bin/env bash
# The host kit and updater.exe under Wine, as an application developer uses them: the project is
# built and installed (cmake --install), the demo application (demo/) is configured against the
# installed package with find_package(updater) and built in four versions, and then it updates
# itself three times in a row and once to a broken download (demo/scenario.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh
cmake --build --preset mingw --target updater updater_host >/dev/null
build=$PWD/build/mingw
# The demo as a project of its own, beside (not in) the build's own demo/ folder.
cmake --install "$build" --prefix "$build/kit" >/dev/null
cmake -S demo -B "$build/demo-on-the-kit" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_PREFIX_PATH="$build/kit" >/dev/null
cmake --build "$build/demo-on-the-kit" >/dev/null
bash demo/scenario.sh "$build/demo-on-the-kit" "$build/kit/bin/updater.exe" updater-demo
