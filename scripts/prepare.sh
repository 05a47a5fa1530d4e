# Sourced by demo.sh and test.sh: installs what is missing, starts a Wine server for the
# script's lifetime and configures the mingw build.
#
# Wine runs in a prefix of the project's own under the build folder (scripts/wine-env.sh), so
# the user's own prefix, temporary folder, log and Wine programs are never touched.
#
# The server is started with closed descriptors: one that inherits a pipe keeps it open, and
# ctest then waits for ever. Kept running, it also makes each Wine program start in
# milliseconds instead of seconds.
bash scripts/setup.sh --wine
source scripts/wine-env.sh
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # A new prefix goes on setting itself up after its first program has ended, and programs
  # started meanwhile can fail; let the set-up finish and its server exit first.
  mkdir -p "$WINEPREFIX"
  wine wineboot --init >/dev/null 2>&1 </dev/null
  wineserver -w
fi
wineserver -p >/dev/null 2>&1 </dev/null || true  # fails when one is already running
wine cmd /c exit >/dev/null 2>&1 </dev/null
# Ends this prefix's server alone: -k acts on the server of $WINEPREFIX.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
cmake --preset mingw >/dev/null
