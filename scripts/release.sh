#!/usr/bin/env bash
# Makes the release of the commit checked out here.
#
# Builds updater.exe twice, from two clean copies of the commit in different folders, and stops
# when the two files differ. Signs it when given a certificate (see scripts/sign.sh for the
# UPDATER_SIGN_* variables). Writes to dist/ (or $UPDATER_DIST_DIR):
#   updater-<version>-win64.zip   updater.exe, README.md and LICENSE (when there is one)
#   updater.exe                   the same file as in the archive
#   SHA256SUMS                    the archive's and updater.exe's SHA-256
# and prints the SHA-256 of the unsigned updater.exe, which anyone can compare with their own
# build of the same commit. The archive's time stamps are $SOURCE_DATE_EPOCH, by default the
# commit's time, so the archive too is the same on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

commit=$(git rev-parse HEAD)
version=$(git show "$commit:CMakeLists.txt" | sed -n 's/^project(updater VERSION \([0-9.]*\).*/\1/p')
[ -n "$version" ] || { echo "No project version found in CMakeLists.txt" >&2; exit 1; }
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct "$commit")}
dist=${UPDATER_DIST_DIR:-$PWD/dist}
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "Note: the changes not committed here are not part of the release of $commit."
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Builds updater.exe from a clean copy of the commit in the folder $1.
build() {
  mkdir -p "$1"
  git archive "$commit" | tar -x -C "$1"
  (cd "$1" && cmake --preset mingw -DBUILD_TESTING=OFF -DUPDATER_BUILD_DEMO=OFF >/dev/null &&
    cmake --build --preset mingw --target updater >/dev/null)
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
  bash scripts/sign.sh "$first" "$stage/updater.exe"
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

archive=updater-$version-win64.zip
rm -rf "$dist"
mkdir -p "$dist"
(cd "$stage" && TZ=UTC zip -q -X -D "$dist/$archive" "${files[@]}")
cp -p "$stage/updater.exe" "$dist/updater.exe"
(cd "$dist" && sha256sum "$archive" updater.exe >SHA256SUMS)

echo
echo "Release $version of $commit in $dist:"
(cd "$dist" && ls -l "$archive" updater.exe SHA256SUMS)
echo "updater.exe, unsigned build (reproducible from this commit): SHA-256 $unsigned_sha256"
if [ "$signed" = yes ]; then
  echo "updater.exe, signed, as shipped:                          SHA-256 $(sha256sum <"$dist/updater.exe" | cut -d' ' -f1)"
fi
