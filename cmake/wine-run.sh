#!/bin/sh
# Runs a Windows program under Wine for ctest. The program's output goes through a file, not
# ctest's pipe: processes that Wine or the program start (Wine's own services on a new
# prefix, a program the updater launches) inherit that descriptor and would keep the pipe
# open long after the test ended, and ctest waits for the pipe.
# Usage: wine-run.sh WINE PROGRAM [ARGUMENT...]
output=$(mktemp)
"$@" >"$output" 2>&1 </dev/null
status=$?
cat "$output"
rm -f "$output"
exit $status
