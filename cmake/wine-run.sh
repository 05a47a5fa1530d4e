#!/bin/sh
# Runs a Windows program under Wine for ctest, in the build's own Wine prefix. The program's
# output goes through a file, not ctest's pipe: processes that Wine or the program start
# (Wine's own services on a new prefix, a program the updater launches) inherit that
# descriptor and would keep the pipe open long after the test ended, and ctest waits for the pipe.
# Usage: wine-run.sh WINEPREFIX WINE PROGRAM [ARGUMENT...]
WINEPREFIX=$1
export WINEPREFIX
shift
mkdir -p "$WINEPREFIX"
output=$(mktemp "$WINEPREFIX/output.XXXXXX")
"$@" >"$output" 2>&1 </dev/null
status=$?
cat "$output"
rm -f "$output"
exit $status
