#!/bin/sh
# updater_version_folder() as an integrator uses it: installs the project, builds tests/consumer
# (an executable with a manifest of its own, a DLL, a data file, a folder of plugins, libstdc++ as
# a DLL) against the installed package, and checks what the function made: the folder beside the
# executable in the build tree, the assembly manifest's list, the executable's merged manifest, a
# start under Wine that takes the DLL from the folder, the release step's inventory and the
# install tree. Exits 1 when anything is not as it should be.
# Usage: consumer_check.sh SOURCE_DIR BUILD_DIR, with WINEPREFIX set to the build's prefix.
set -eu
source_dir=$1 build=$2
work=$build/consumer-check
rm -rf "$work"
cmake --install "$build" --prefix "$work/installed" >/dev/null
cmake -S "$source_dir/tests/consumer" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/installed" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

status=0
fail() { printf 'FAILED: %s\n' "$*"; status=1; }
exe=$work/build/app.exe
folder=$work/build/app.1.2.3.4

# The folder beside the executable, with everything the call named, the updater and the runtime.
for file in app.1.2.3.4.manifest libgreet.dll data.txt plugins/readme.txt updater.exe libstdc++-6.dll libgcc_s_seh-1.dll; do
  [ -f "$folder/$file" ] || fail "the folder lacks $file"
done
cmp -s "$folder/updater.exe" "$work/installed/bin/updater.exe" || fail "the folder's updater.exe is not the kit's"
# The assembly manifest lists every DLL of the folder, and only DLLs.
manifest=$(cat "$folder/app.1.2.3.4.manifest")
for dll in libgreet.dll libstdc++-6.dll libgcc_s_seh-1.dll; do
  case $manifest in *"<file name=\"$dll\"/>"*) ;; *) fail "the assembly manifest does not list $dll: $manifest" ;; esac
done
case $manifest in *'name="app.1.2.3.4" version="1.2.3.4"'*) ;; *) fail "the assembly manifest's identity: $manifest" ;; esac
case $manifest in *data.txt*|*updater.exe*) fail "the assembly manifest lists a file that is no DLL: $manifest" ;; esac
# The executable's own manifest, with the dependency merged in, embedded in it.
embedded=$(strings "$exe" | tr -d '\n')
case $embedded in *'<dependentAssembly><assemblyIdentity type="win32" name="app.1.2.3.4"'*) ;;
  *) fail "app.exe does not embed the dependency on app.1.2.3.4" ;; esac
case $embedded in *dpiAware*) ;; *) fail "app.exe lost its own manifest (dpiAware)" ;; esac

# It runs from the build tree, its DLL and libstdc++ taken from the folder.
wine "$exe" 'C:\consumer-report.txt' >/dev/null 2>&1 </dev/null || fail "app.exe did not run"
report=$(iconv -f UTF-16LE -t UTF-8 "$(winepath -u 'C:\consumer-report.txt')" 2>/dev/null || true)
windows_folder=$(winepath -w "$folder")
expected=$(printf '%s\n%s\n%s' "hello from libgreet.dll" "$windows_folder\\libgreet.dll" "$windows_folder")
[ "$report" = "$expected" ] || fail "app.exe reported: $report (expected: $expected)"

# The release step: inventory.dll, the folder's files with their SHA-256, sizes and paths.
cmake --build "$work/build" --target app_inventory >"$work/inventory.log" 2>&1 || { cat "$work/inventory.log"; exit 1; }
[ -f "$folder/inventory.dll" ] || fail "the release step made no inventory.dll"
listed=$(cd "$folder" && find . -type f ! -name inventory.dll | sed 's|^\./||' | tr / '\\' | LC_ALL=C sort |
  while read -r path; do
    file=$(printf '%s' "$path" | tr '\\' /)
    printf '%s %s %s\n' "$(sha256sum "$file" | cut -d' ' -f1)" "$(stat -c %s "$file")" "$path"
  done)
[ "$(cat "$work/build/app.version-folder/inventory.txt")" = "$listed" ] || fail "the inventory is not the folder's: $(cat "$work/build/app.version-folder/inventory.txt")"
case $(strings "$folder/inventory.dll") in *"plugins\\readme.txt"*) ;; *) fail "inventory.dll does not hold the list" ;; esac

# install(): the executable and its folder.
cmake --install "$work/build" --prefix "$work/app-installed" >/dev/null
for file in bin/app.exe bin/app.1.2.3.4/app.1.2.3.4.manifest bin/app.1.2.3.4/libgreet.dll bin/app.1.2.3.4/plugins/readme.txt; do
  [ -f "$work/app-installed/$file" ] || fail "the install tree lacks $file"
done
[ $status -eq 0 ] && echo "updater_version_folder: the folder, its manifests, a start, the inventory and the install are as they should be"
exit $status
