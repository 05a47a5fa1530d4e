# Sourced by the scripts: a Wine server that outlives each program, started with closed
# descriptors (a server that inherits a pipe keeps it open, and ctest then waits for ever).
export WINEDEBUG=-all
start_wine_server() {
  wineserver -p >/dev/null 2>&1 </dev/null || true  # fails when one is already running
  wine cmd /c exit >/dev/null 2>&1 </dev/null  # creates the Wine prefix on first use
}
stop_wine_server() {
  wineserver -k >/dev/null 2>&1 || true
}
