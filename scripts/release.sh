#!/usr/bin/env bash
# Makes the release of the commit checked out here. Needs CMake, MinGW-w64 and zip (and
# osslsigncode to sign), installs only those when missing, and runs nothing under Wine.
#
# Builds updater.exe twice, from two clean copies of the commit in different folders, and stops
# when the two files differ. Signs it when given a certificate (see scripts/sign.sh for the
# UPDATER_SIGN_* variables). Writes to dist/ (or $UPDATER_DIST_DIR), a folder it creates, an
# empty one, or one that holds nothing but an earlier release:
#   updater-<version>-win64.zip      updater.exe, README.md and LICENSE
#   updater-<version>-kit-mingw-win64.zip  the installed tree for application developers: bin/updater.exe,
#                                    the host kit's header and libraries, the CMake package, LICENSE
#   updater.exe                      the same file as in the archives
#   BUILDINFO                     the commit and the exact versions of the tools that made it
#   SHA256SUMS                    the archives' and updater.exe's SHA-256
# and prints the SHA-256 of the unsigned updater.exe, which anyone can compare with their own
# build of the same commit with the same tools. The archive's time stamps are
# $SOURCE_DATE_EPOCH, by default the commit's time, so the archive too is the same on every run.
set -euo pipefail
# The signing password is for osslsigncode alone: out of this environment before anything starts.
sign_password=${UPDATER_SIGN_PASSWORD-}
unset UPDATER_SIGN_PASSWORD
cd "$(dirname "$0")/.."
bash scripts/setup.sh ${UPDATER_SIGN_PKCS12:+--sign}

commit=$(git rev-parse HEAD)
version=$(git show "$commit:CMakeLists.txt" | sed -n 's/^project(updater VERSION \([0-9.]*\).*/\1/p')
[ -n "$version" ] || { echo "No project version found in CMakeLists.txt" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct "$commit")}
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "Note: the changes not committed here are not part of the release of $commit."
fi

# The output folder must be the release's own: nothing else in it is ever removed.
dist=${UPDATER_DIST_DIR:-$PWD/dist}
is_release_file() {
  case $1 in updater-*-win64.zip | updater.exe | BUILDINFO | SHA256SUMS) [ -f "$dist/$1" ] ;; *) false ;; esac
}
if [ -e "$dist" ]; then
  [ -d "$dist" ] || { echo "ERROR: $dist is not a folder." >&2; exit 1; }
  for entry in "$dist"/* "$dist"/.[!.]*; do
    [ -e "$entry" ] || continue
    if ! is_release_file "$(basename "$entry")"; then
      echo "ERROR: $dist holds $(basename "$entry"), which is no part of a release; the release writes only" >&2
      echo "into a new or empty folder, or one that holds an earlier release. Set UPDATER_DIST_DIR to one." >&2
      exit 1
    fi
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Builds updater.exe from a clean copy of the commit in the folder $1.
build() {
  mkdir -p "$1"
  git archive "$commit" | tar -x -C "$1"
  (cd "$1" && cmake --preset mingw -DBUILD_TESTING=OFF -DUPDATER_BUILD_DEMO=OFF >/dev/null &&
    cmake --build --preset mingw --target updater updater_host >/dev/null)
}
echo "Building updater $version from $commit, twice"
build "$work/first"
build "$work/second build"
first=$work/first/build/mingw/bin/updater.exe
second="$work/second build/build/mingw/bin/updater.exe"
if ! cmp -s "$first" "$second"; then
  echo "ERROR: two builds of $commit gave different files; this is no release." >&2
  cmp -l "$first" "$second" | head -n 20 >&2 || true
  exit 1
fi
unsigned_sha256=$(sha256sum <"$first" | cut -d' ' -f1)

stage=$work/stage
mkdir -p "$stage"
if [ -n "${UPDATER_SIGN_PKCS12:-}" ]; then
  printf '%s\n' "$sign_password" | bash scripts/sign.sh --password-stdin "$first" "$stage/updater.exe"
  signed=yes
else
  cp "$first" "$stage/updater.exe"
  echo "No certificate given (UPDATER_SIGN_PKCS12): this release is NOT signed."
  signed=no
fi
files=(updater.exe README.md)
cp "$work/first/README.md" "$stage/"
if [ -f "$work/first/LICENSE" ]; then
  cp "$work/first/LICENSE" "$stage/"
  files+=(LICENSE)
fi
chmod 0644 "$stage"/*
touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*

# The installed tree, with the updater.exe that ships (signed, when it is).
kit=$work/kit
cmake --install "$work/first/build/mingw" --prefix "$kit" >/dev/null
cp "$stage/updater.exe" "$kit/bin/updater.exe"
find "$kit" -type f -exec chmod 0644 {} + -exec touch -d "@$SOURCE_DATE_EPOCH" {} +

# The same commit built with the same versions of these gives the same updater.exe.
package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo "(not a Debian package here)"; }
cat >"$work/BUILDINFO" <<INFO
commit: $commit
version: $version
unsigned updater.exe SHA-256: $unsigned_sha256
compiler: $(x86_64-w64-mingw32-g++-posix --version | head -n 1); package g++-mingw-w64-x86-64-posix $(package_version g++-mingw-w64-x86-64-posix)
binutils: $(x86_64-w64-mingw32-ld --version | head -n 1); package binutils-mingw-w64-x86-64 $(package_version binutils-mingw-w64-x86-64)
MinGW-w64 headers and runtime: package mingw-w64-x86-64-dev $(package_version mingw-w64-x86-64-dev)
cmake: $(cmake --version | head -n 1)
INFO

archive=updater-$version-win64.zip
kit_archive=updater-$version-kit-mingw-win64.zip
mkdir -p "$dist"
for entry in "$dist"/*; do
  [ -e "$entry" ] && rm -f "$entry"  # an earlier release, checked above
done
(cd "$stage" && TZ=UTC zip -q -X -D "$dist/$archive" "${files[@]}")
(cd "$kit" && find . -type f | LC_ALL=C sort | TZ=UTC zip -q -X -D "$dist/$kit_archive" -@)
cp -p "$stage/updater.exe" "$dist/updater.exe"
cp "$work/BUILDINFO" "$dist/BUILDINFO"
(cd "$dist" && sha256sum "$archive" "$kit_archive" updater.exe >SHA256SUMS)

echo
echo "Release $version of $commit in $dist:"
(cd "$dist" && ls -l "$archive" "$kit_archive" updater.exe BUILDINFO SHA256SUMS)
echo "updater.exe, unsigned build (reproducible from this commit with the tools in BUILDINFO): SHA-256 $unsigned_sha256"
if [ "$signed" = yes ]; then
  echo "updater.exe, signed, as shipped: SHA-256 $(sha256sum <"$dist/updater.exe" | cut -d' ' -f1)"
fi
