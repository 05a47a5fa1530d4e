#!/bin/sh
# The host kit as an application developer gets it: installs the project, configures the demo
# application against the installed package with find_package(updater), builds it, and runs
# the demo's story under Wine (four versions in a row, then a failed update).
# Usage: kit_check.sh SOURCE_DIR BUILD_DIR, with WINEPREFIX set to the build's prefix.
set -eu
source_dir=$1 build=$2
work=$build/kit-check
rm -rf "$work"
cmake --install "$build" --prefix "$work/installed" >/dev/null
for file in bin/updater.exe include/updater/host.h lib/libupdater_host.a lib/cmake/updater/updaterConfig.cmake \
            share/doc/updater/LICENSE; do
  [ -f "$work/installed/$file" ] || { echo "the installed tree lacks $file"; exit 1; }
done
cmake -S "$source_dir/demo" -B "$work/demo" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH="$work/installed" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/demo" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
bash "$source_dir/demo/scenario.sh" "$work/demo" "$work/installed/bin/updater.exe" updater-kit-check
