# Sourced by demo.sh and test.sh: installs what is missing, starts a Wine server for the
# script's lifetime and configures the mingw build.
#
# The server is started with closed descriptors: one that inherits a pipe keeps it open, and
# ctest then waits for ever. Kept running, it also makes each Wine program start in
# milliseconds instead of seconds.
bash scripts/setup.sh
export WINEDEBUG=-all
if [ ! -d "${WINEPREFIX:-$HOME/.wine}" ]; then
  # A new prefix goes on setting itself up after its first program has ended, and programs
  # started meanwhile can fail; let the set-up finish and its server exit first.
  wine wineboot --init >/dev/null 2>&1 </dev/null
  wineserver -w
fi
wineserver -p >/dev/null 2>&1 </dev/null || true  # fails when one is already running
wine cmd /c exit >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cmake --preset mingw >/dev/null
