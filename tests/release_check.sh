#!/bin/sh
# Makes a release of the checked-out commit as a publisher would, signed with a throwaway
# certificate made here, and checks what comes out: the archive and its checksums, a signature
# that verifies against that certificate and that comes off to give back the reproducible
# build, and a signed updater.exe that does a whole update under Wine.
# Usage: release_check.sh SOURCE_DIR WINE PROGRAM_EXE
set -eu
source_dir=$1 wine=$2 program=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/certificate.pem" -days 2 \
  -subj "/CN=updater release test" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/certificate.pem" -out "$work/certificate.p12" \
  -passout pass:throwaway
UPDATER_DIST_DIR=$work/dist UPDATER_SIGN_PKCS12=$work/certificate.p12 UPDATER_SIGN_PASSWORD=throwaway \
  UPDATER_SIGN_CAFILE=$work/certificate.pem bash "$source_dir/scripts/release.sh" >"$work/release.log" 2>&1 ||
  { cat "$work/release.log"; fail "the release failed"; }

cd "$work/dist"
version=$(sed -n 's/^project(updater VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
archive=updater-$version-win64.zip
sha256sum -c --quiet SHA256SUMS || fail "SHA256SUMS does not match"
grep -q " $archive\$" SHA256SUMS && grep -q " updater.exe\$" SHA256SUMS || fail "SHA256SUMS lacks a file: $(cat SHA256SUMS)"
expected="updater.exe README.md"
[ -f "$source_dir/LICENSE" ] && expected="$expected LICENSE"
[ "$(unzip -Z1 "$archive" | tr '\n' ' ' | sed 's/ $//')" = "$expected" ] || fail "the archive holds: $(unzip -Z1 "$archive")"
unzip -p "$archive" updater.exe | cmp -s - updater.exe || fail "the archive's updater.exe is not the one listed"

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
