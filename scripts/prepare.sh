# Sourced by demo.sh and test.sh: installs what is missing, starts a Wine server for the
# script's lifetime and configures the mingw build.
#
# The server is started with closed descriptors: one that inherits a pipe keeps it open, and
# ctest then waits for ever. Kept running, it also makes each Wine program start in
# milliseconds instead of seconds.
bash scripts/setup.sh
export WINEDEBUG=-all
wineserver -p >/dev/null 2>&1 </dev/null || true  # fails when one is already running
wine cmd /c exit >/dev/null 2>&1 </dev/null        # creates the Wine prefix on first use
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cmake --preset mingw >/dev/null
