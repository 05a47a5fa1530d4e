#!/bin/sh
# updater_version_folder() as an integrator uses it: installs the project, builds tests/consumer
# (the README's complete example: a DLL of its own, zlib as a third-party DLL, a plugin built
# without -static, data, a folder of assets, a manifest of its own as Visual Studio writes it)
# against the installed package and its toolchain file, and checks what the call made: the folder
# beside the executable, its assembly manifest, the executable's manifest and version resource, a
# start under Wine that takes every part from the folder, the inventory, a build that follows an
# edited file and a dropped one, the release step's signed release (which later builds leave alone),
# two clean builds with the same bytes, and the refusal of an import library. Exits 1 when anything
# is not as it should be.
# Usage: consumer_check.sh SOURCE_DIR BUILD_DIR, with WINEPREFIX set to the build's prefix.
set -eu
source_dir=$1 build=$2
work=$build/consumer-check
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/installed" >/dev/null
package=$work/installed/lib/cmake/updater
[ -f "$package/mingw-w64-x86_64.cmake" ] || { echo "FAILED: the package installs no toolchain file"; exit 1; }
cp -r "$source_dir/tests/consumer" "$work/project"

status=0
fail() { printf 'FAILED: %s\n' "$*"; status=1; }
# configure BUILD [CMAKE ARGUMENTS...]
configure() {
  tree=$1; shift
  cmake -S "$work/project" -B "$work/$tree" -DCMAKE_TOOLCHAIN_FILE="$package/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/installed" "$@" >"$work/$tree.configure.log" 2>&1
}
build() {
  tree=$1; shift
  cmake --build "$work/$tree" "$@" >"$work/$tree.build.log" 2>&1 || { cat "$work/$tree.build.log"; exit 1; }
}
sha() { sha256sum "$1" | cut -d' ' -f1; }
# The folder's inventory as the release step must make it: each file but inventory.dll, sorted.
listing() {
  (cd "$1" && find . -type f ! -path ./inventory.dll | sed 's|^\./||' | tr / '\\' | LC_ALL=C sort |
    while read -r path; do
      file=$(printf '%s' "$path" | tr '\\' /)
      printf '%s %s %s\n' "$(sha "$file")" "$(stat -c %s "$file")" "$path"
    done)
}
signed() { x86_64-w64-mingw32-objdump -p "$1" | grep -qE "Entry 4 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Security Directory"; }

configure build || { cat "$work/build.configure.log"; exit 1; }
build build
exe=$work/build/app.exe
folder=$work/build/app.1.2.3.4

# The folder beside the executable: what the call named, the plugin in its place, the runtime DLLs
# only the plugin needs, the kit's updater, and the inventory; never an import library.
for file in app.1.2.3.4.manifest libgreet.dll zlib1.dll plugins/plugin.dll data.txt assets/readme.txt updater.exe \
            libstdc++-6.dll libgcc_s_seh-1.dll inventory.dll; do
  [ -f "$folder/$file" ] || fail "the folder lacks $file"
done
[ -z "$(find "$folder" -name '*.a')" ] || fail "the folder holds an import library: $(find "$folder" -name '*.a')"
cmp -s "$folder/updater.exe" "$work/installed/bin/updater.exe" || fail "the folder's updater.exe is not the kit's"
# The assembly manifest lists the DLLs at the folder's top, and only those.
manifest=$(cat "$folder/app.1.2.3.4.manifest")
for dll in libgreet.dll zlib1.dll libstdc++-6.dll libgcc_s_seh-1.dll; do
  case $manifest in *"<file name=\"$dll\"/>"*) ;; *) fail "the assembly manifest does not list $dll: $manifest" ;; esac
done
case $manifest in *'name="app.1.2.3.4" version="1.2.3.4" processorArchitecture="amd64"'*) ;;
  *) fail "the assembly manifest's identity: $manifest" ;; esac
case $manifest in *data.txt*|*updater.exe*|*plugin.dll*) fail "the assembly manifest lists a file that is no DLL at its top: $manifest" ;; esac
# The executable's own manifest, in its own namespace prefix, with the dependency added once and
# nothing expanded; and its version resource says VERSION.
embedded=$(strings "$exe" | tr -d '\n')
case $embedded in *'<asmv1:dependency><asmv1:dependentAssembly><asmv1:assemblyIdentity type="win32" name="app.1.2.3.4"'*) ;;
  *) fail "app.exe does not embed the dependency on app.1.2.3.4 in the asmv1 namespace" ;; esac
case $embedded in *dpiAware*'${NOT_A_VARIABLE} @NOR_THIS@'*|*'${NOT_A_VARIABLE} @NOR_THIS@'*dpiAware*) ;;
  *) fail "app.exe lost its own manifest, or had something in it expanded" ;; esac
resources=$(x86_64-w64-mingw32-windres -i "$exe" -O rc 2>/dev/null || true)
case $resources in *"FILEVERSION 1, 2, 3, 4"*) ;; *) fail "app.exe's version resource does not say 1.2.3.4" ;; esac
# The updater takes a folder whose inventory.dll says the executable's version.
resources=$(x86_64-w64-mingw32-windres -i "$folder/inventory.dll" -O rc 2>/dev/null || true)
case $resources in *"FILEVERSION 1, 2, 3, 4"*) ;; *) fail "inventory.dll's version resource does not say 1.2.3.4" ;; esac

# It runs from the build tree, every part from the folder.
rm -f "$work/report.txt"
wine "$exe" "$(winepath -w "$work/report.txt")" >/dev/null 2>&1 </dev/null || fail "app.exe did not run"
report=$(cat "$work/report.txt" 2>/dev/null || true)
f=$(winepath -w "$folder")
for line in "greet=hello from libgreet.dll $f\\libgreet.dll" "zlib=" "zlib1.dll" "plugin=the plugin runs $f\\plugins\\plugin.dll" \
            "libstdc++=$f\\libstdc++-6.dll" "asset=an asset of the application's" "folder=$f"; do
  case $report in *"$line"*) ;; *) fail "app.exe did not report \"$line\": $report" ;; esac
done

# Every build lays the folder out anew, by content: an edited data file reaches it without a
# relink, a file dropped from FILES leaves it, and the inventory follows.
[ "$(listing "$folder")" = "$(cat "$work/build/app.version-folder/Release/inventory/inventory.txt")" ] ||
  fail "the inventory is not the folder's"
printf 'edited data\n' >"$work/project/data.txt"
build build
[ "$(cat "$folder/data.txt")" = "edited data" ] || fail "the edited data file did not reach the folder"
grep -q "$(sha "$folder/data.txt") .* data.txt" "$work/build/app.version-folder/Release/inventory/inventory.txt" ||
  fail "the inventory does not list the edited data file"
strings "$folder/inventory.dll" | grep -q "$(sha "$folder/data.txt")" || fail "inventory.dll does not hold the new list"

# The release step: its own folder, each program signed where it was not (a throwaway certificate
# here), then the inventory of the signed files, signed too, and `latest`.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Consumer Test Publisher" -addext "extendedKeyUsage=codeSigning" >/dev/null 2>&1
cat >"$work/sign.sh" <<SIGN
#!/bin/sh
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -h sha256 -in "\$1" -out "\$1.signed" >/dev/null && mv "\$1.signed" "\$1"
SIGN
cmake "-DUPDATER_SIGN_COMMAND=sh;$work/sign.sh" "$work/build" >/dev/null
build build --target app_release
release=$work/build/release
[ "$(cat "$release/latest")" = "1.2.3.4" ] || fail "the release's latest does not name 1.2.3.4"
for program in 1.2.3.4/app.exe 1.2.3.4/app.1.2.3.4/libgreet.dll 1.2.3.4/app.1.2.3.4/zlib1.dll \
               1.2.3.4/app.1.2.3.4/plugins/plugin.dll 1.2.3.4/app.1.2.3.4/inventory.dll; do
  signed "$release/$program" || fail "the release's $program is not signed"
done
signed "$folder/libgreet.dll" && fail "the build's own libgreet.dll was signed: the release is a copy"
[ "$(listing "$release/1.2.3.4/app.1.2.3.4")" = "$(cat "$work/build/app.version-folder/Release/release/inventory.txt")" ] ||
  fail "the release's inventory does not list the signed files"
before=$(cd "$release" && find . -type f -exec sha256sum {} + | LC_ALL=C sort)
# A later build leaves the signed release alone.
printf '// changed\n' >>"$work/project/greet.cpp"
build build
after=$(cd "$release" && find . -type f -exec sha256sum {} + | LC_ALL=C sort)
[ "$before" = "$after" ] || fail "a build after the release step changed the release"

# A file dropped from FILES leaves the folder and its inventory; the install destination is the
# project's own choice.
sed -i 's|                       FILES data.txt|                       DESTINATION .|' "$work/project/CMakeLists.txt"
configure build || { cat "$work/build.configure.log"; exit 1; }
build build
[ -e "$folder/data.txt" ] && fail "a file dropped from FILES is still in the folder"
grep -q " data.txt" "$work/build/app.version-folder/Release/inventory/inventory.txt" && fail "the inventory still lists the dropped file"
cmake --install "$work/build" --prefix "$work/app-installed" >/dev/null
for file in app.exe app.1.2.3.4/app.1.2.3.4.manifest app.1.2.3.4/libgreet.dll app.1.2.3.4/plugins/plugin.dll \
            app.1.2.3.4/inventory.dll; do
  [ -f "$work/app-installed/$file" ] || fail "the install tree lacks $file (DESTINATION .)"
done

# Two clean builds in two folders give the same bytes of the application's own programs.
cp -r "$source_dir/tests/consumer/." "$work/project/"
configure clean-1 && build clean-1 && configure clean-2 && build clean-2
for program in app.exe libgreet.dll plugins/plugin.dll; do
  cmp -s "$work/clean-1/$program" "$work/clean-2/$program" || fail "two clean builds give another $program"
done

# An imported target that names an import library: a configuration error that says which DLL it is for.
sed -i 's|DLLS greet zlib plugin|DLLS greet ZLIB::ZLIB plugin|' "$work/project/CMakeLists.txt"
if configure refused; then
  fail "DLLS ZLIB::ZLIB (an import library) was taken"
else
  tr -s ' \n' '  ' <"$work/refused.configure.log" |  # CMake wraps its messages
    grep -q "DLLS ZLIB::ZLIB is .*libz.dll.a, an import library, not a DLL. It is the import library of zlib1.dll" || fail "the refusal of DLLS ZLIB::ZLIB does not say why: $(cat "$work/refused.configure.log")"
fi

[ $status -eq 0 ] && echo "updater_version_folder: the layout, its manifests, a start, the inventory, later builds, the signed release, two clean builds and the refusal are as they should be"
exit $status
