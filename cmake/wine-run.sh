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
# A test program writes its first line as soon as its main runs (its output is unbuffered): a
# failure without a single line is Wine ending the program before it ever ran, not a test's.
if [ $status -ne 0 ] && [ ! -s "$output" ]; then
  echo "note: Wine ended the test program before it ran (status $status)"
fi
rm -f "$output"
exit $status
