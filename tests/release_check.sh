#!/bin/sh
# Makes a release of the checked-out commit as a publisher would, signed with a throwaway
# certificate made here, and checks what comes out: the archive, its checksums and BUILDINFO, a
# signature that verifies against that certificate and that comes off to give back the
# reproducible build, and a signed updater.exe that does a whole update under Wine. The release
# itself must start no Wine program, and the signing password must reach no build tool.
# Usage: release_check.sh SOURCE_DIR WINE PROGRAM_EXE
set -eu
source_dir=$1 wine=$2 program=$3

work=$(mktemp -d "${WINEPREFIX:?the build's Wine prefix}/release-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# Stand-ins first on PATH: any Wine program the release starts fails it, and so does a cmake
# (and so the compilers it starts) that sees the signing password.
mkdir "$work/shims"
for name in wine wine64 wineserver wineboot; do
  cat >"$work/shims/$name" <<SHIM
#!/bin/sh
echo "the release started $name" >>"$work/wine-started"
exit 1
SHIM
done
cat >"$work/shims/cmake" <<SHIM
#!/bin/sh
if env | grep -q "^UPDATER_SIGN_PASSWORD="; then echo "cmake saw the password" >>"$work/password-seen"; fi
exec $(command -v cmake) "\$@"
SHIM
chmod +x "$work/shims"/*
shimmed_path=$work/shims:$PATH

# A folder that holds anything but an earlier release is refused, and left as it was.
mkdir "$work/not-a-release" && echo keep >"$work/not-a-release/notes.txt"
if UPDATER_DIST_DIR=$work/not-a-release PATH=$shimmed_path bash "$source_dir/scripts/release.sh" >"$work/refused.log" 2>&1; then
  fail "the release wrote into a folder that was not its own"
fi
[ "$(cat "$work/not-a-release/notes.txt")" = keep ] || fail "the release changed a folder that was not its own"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/certificate.pem" -days 2 \
  -subj "/CN=updater release test" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/certificate.pem" -out "$work/certificate.p12" \
  -passout pass:throwaway
UPDATER_DIST_DIR=$work/dist UPDATER_SIGN_PKCS12=$work/certificate.p12 UPDATER_SIGN_PASSWORD=throwaway \
  UPDATER_SIGN_CAFILE=$work/certificate.pem PATH=$shimmed_path bash "$source_dir/scripts/release.sh" >"$work/release.log" 2>&1 ||
  { cat "$work/release.log"; fail "the release failed"; }
[ ! -e "$work/wine-started" ] || fail "$(cat "$work/wine-started")"
[ ! -e "$work/password-seen" ] || fail "the signing password reached cmake"

# Signing against certificates that do not vouch for this one fails, and leaves no signed file.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other-key.pem" -out "$work/other.pem" -days 2 \
  -subj "/CN=another authority" 2>/dev/null
if UPDATER_SIGN_PKCS12=$work/certificate.p12 UPDATER_SIGN_PASSWORD=throwaway UPDATER_SIGN_CAFILE=$work/other.pem \
   bash "$source_dir/scripts/sign.sh" "$program" "$work/unverified.exe" >/dev/null 2>&1; then
  fail "a signature that does not verify was accepted"
fi
[ -z "$(ls -A "$work" | grep -E '^(unverified\.exe|\.signing)')" ] || fail "a signature that did not verify left a file: $(ls -A "$work")"

cd "$work/dist"
version=$(sed -n 's/^project(updater VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
for tool in "compiler: x86_64-w64-mingw32-g++" "binutils: GNU ld" "MinGW-w64 headers" "cmake: cmake version"; do
  grep -q "^$tool" BUILDINFO || fail "BUILDINFO does not name the $tool: $(cat BUILDINFO)"
done
archive=updater-$version-win64.zip
sha256sum -c --quiet SHA256SUMS || fail "SHA256SUMS does not match"
grep -q " $archive\$" SHA256SUMS && grep -q " updater.exe\$" SHA256SUMS || fail "SHA256SUMS lacks a file: $(cat SHA256SUMS)"
expected="updater.exe README.md"
[ -f "$source_dir/LICENSE" ] && expected="$expected LICENSE"
[ "$(unzip -Z1 "$archive" | tr '\n' ' ' | sed 's/ $//')" = "$expected" ] || fail "the archive holds: $(unzip -Z1 "$archive")"
unzip -p "$archive" updater.exe | cmp -s - updater.exe || fail "the archive's updater.exe is not the one listed"
kit_archive=updater-$version-kit-mingw-win64.zip
grep -q " $kit_archive\$" SHA256SUMS || fail "SHA256SUMS lacks the kit: $(cat SHA256SUMS)"
for file in include/updater/host.h lib/libupdater_host.a lib/cmake/updater/updaterConfig.cmake share/doc/updater/LICENSE; do
  unzip -Z1 "$kit_archive" | grep -qx "./$file\|$file" || fail "the kit archive lacks $file: $(unzip -Z1 "$kit_archive")"
done
{ unzip -p "$kit_archive" ./bin/updater.exe 2>/dev/null || unzip -p "$kit_archive" bin/updater.exe; } | cmp -s - updater.exe ||
  fail "the kit's bin/updater.exe is not the one listed"

osslsigncode verify -CAfile "$work/certificate.pem" -in updater.exe >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "the signature does not verify against the certificate"; }
osslsigncode remove-signature -in updater.exe -out "$work/unsigned.exe" >/dev/null
reproducible=$(sed -n 's/.*unsigned build.*SHA-256 \([0-9a-f]*\)$/\1/p' "$work/release.log")
[ "$(sha256sum <"$work/unsigned.exe" | cut -d' ' -f1)" = "$reproducible" ] ||
  fail "without its signature, updater.exe is not the reproducible build ($reproducible)"

# A whole update with the signed updater. Wine's Z: drive is the Unix root.
mkdir "$work/app"
cp "$program" "$work/app/App.exe"
{ cat "$program"; printf 'version 2'; } >"$work/app/new.exe"
cp "$work/app/new.exe" "$work/expected"
cp updater.exe "$work/app/updater.exe"
status=0
"$wine" "Z:$work/app/updater.exe" 0 "Z:$work/app/new.exe" "Z:$work/app/App.exe" >"$work/run.log" 2>&1 </dev/null ||
  status=$?
[ "$status" -eq 0 ] || { cat "$work/run.log"; fail "the signed updater's run ended with status $status"; }
cmp -s "$work/app/App.exe" "$work/expected" || fail "the signed updater did not put the new version in place"
sleep 2  # the updater's own file goes a second after it exits; let that happen before clean-up
echo "release $version: archive, checksums and signature check out; the signed updater.exe updated an application"
