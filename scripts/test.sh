#!/usr/bin/env bash
# Builds updater.exe and its tests with MinGW-w64 and runs every test under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/prepare.sh

# The failed tests whose output does not hold a note that Wine failed to start a process: the
# one a test prints when CreateProcessW failed with ERROR_INTERNAL_ERROR
# (kInternalStartFailureNote in tests/test_support.h), or the one cmake/wine-run.sh prints when
# Wine ended the test program itself before it ran.
failures_not_explained_by_wine() {
  local results=build/mingw/Testing/Temporary
  local note="note: a process start failed with ERROR_INTERNAL_ERROR"
  local launcher_note="note: Wine ended the test program before it ran"
  [ -s "$results/LastTestsFailed.log" ] || { echo "(no list of failed tests)"; return; }
  comm -23 <(cut -d: -f2- "$results/LastTestsFailed.log" | sort -u) \
           <(awk -v note="$note" -v launcher="$launcher_note" \
               '/^[0-9]+\/[0-9]+ Test: /{name = $3} index($0, note) || index($0, launcher){print name}' \
               "$results/LastTest.log" | sort -u)
}

cmake --build --preset mingw
if ! ctest --preset mingw; then
  # Any other failure stands. One that Wine alone caused gets a second run, which must pass.
  [ -z "$(failures_not_explained_by_wine)" ] || exit 1
  echo "Every failure above came from Wine failing to start a process; running those tests again."
  ctest --preset mingw --rerun-failed
fi
echo "updater.exe: $(stat -c %s build/mingw/bin/updater.exe) bytes (the limit is 90112)"
