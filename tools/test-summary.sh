#!/bin/sh
# The closing line of make test: the tests of each build's last ctest run, and the fuzz
# targets of the fixed pass, all of which passed when make gets here.
# usage: test-summary.sh <build folder>... -- <fuzz target>...
set -eu
passed=0
parts=""
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    # A build that was skipped with a message (test-cross without its compiler) ran nothing.
    if [ ! -f "$1/ctest.log" ]; then
        shift
        continue
    fi
    count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$1/ctest.log")
    passed=$((passed + count))
    parts="$parts, $1 $count"
    shift
done
[ "$#" -gt 0 ] && shift
passed=$((passed + $#))
echo "make test: $passed passed, 0 failed (${parts#, }, fuzz $#)"
