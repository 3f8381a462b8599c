#!/bin/sh
# The memory table: each script of this folder run by kvhost under three address-space
# limits (ulimit -v), each run classified from how it ended; gdb gives the backtrace of a
# run that ends the host (in <out>/<limit>-<script>.log).
#
#   sh tests/memory/run_memory.sh [build] [limits] [jobs]
#
# A run is "saved" when the script's catch ran and it then destroyed its indexes and went
# on to the end; what it caught is shown. kvhost alone maps about 2.1 GB.
set -u
build=${1:-build}
limits=${2:-"2350000 2475000 2600000"}
jobs=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)
out=$build/memory
mkdir -p "$out"
kvhost=$(cd "$build/bin" && pwd)/kvhost
lib=$(cd "$build/lib" && pwd)
scripts="adding intersected contained nearest create new alias tostring"

run_one() {
    limit=$1 script=$2
    log=$out/$limit-$script.log
    timeout 600 gdb -q -nx -batch -ex 'set pagination off' -ex 'set print thread-events off' \
        -ex 'handle SIGPIPE nostop' -ex run -ex 'bt 25' \
        --args sh -c "ulimit -v $limit; LD_LIBRARY_PATH='$lib' exec '$kvhost' '$here/prologue.js' '$here/$script.js'" \
        >"$log" 2>&1
    echo "exit $?" >>"$log"
}

if [ "${KV_MEMORY_ONE:-}" ]; then
    run_one $KV_MEMORY_ONE
    exit 0
fi

for limit in $limits; do
    for script in $scripts; do
        echo "$limit $script"
    done
done | xargs -P "$jobs" -L 1 env KV_MEMORY_ONE= sh -c 'KV_MEMORY_ONE="$0 $1" sh "'"$here"'/run_memory.sh" "'"$build"'"' 

# One line per run: how it ended and where.
classify() {
    log=$1
    if grep -q '^saved after: ' "$log" && grep -q 'exited normally\|exited with code 0' "$log"; then
        echo "saved ($(sed -n 's/^saved after: \(.*\) ([0-9]*)$/\1/p' "$log" | head -1 | cut -c1-70))"
        return
    fi
    signal=$(sed -n 's/.*received signal \(SIG[A-Z]*\).*/\1/p' "$log" | head -1)
    if [ -n "$signal" ]; then
        if grep -q 'std::terminate\|__cxa_throw\|terminate_handler' "$log"; then
            where="std::terminate"
        else
            where=$(grep -E '^#[0-9]+ ' "$log" | grep -E ' (in|at) ' \
                | grep -vE 'raise|abort|__pthread_kill|libc\.so|__GI_|_dl_|\?\? \(\)' | head -1 \
                | sed -E 's/^#[0-9]+ +(0x[0-9a-f]+ in )?//; s/ \(.*//' | cut -c1-60)
        fi
        echo "$signal in ${where:-Qt Script (no symbols)}"
        return
    fi
    code=$(sed -n 's/.*exited with code \([0-9]*\).*/\1/p' "$log" | head -1)
    if [ -n "$code" ]; then
        echo "exit $code: $(grep -m1 -E 'rror|emory' "$log" | cut -c1-70)"
        return
    fi
    echo "unclassified (see $log)"
}

table=$out/table.md
{
    echo "| script | $(echo $limits | sed 's/ / KB | /g') KB |"
    echo "|---|$(for l in $limits; do printf -- '---|'; done)"
    for script in $scripts; do
        line="| $script |"
        for limit in $limits; do
            line="$line $(classify "$out/$limit-$script.log") |"
        done
        echo "$line"
    done
    saved=0 total=0
    for limit in $limits; do
        for script in $scripts; do
            total=$((total + 1))
            classify "$out/$limit-$script.log" | grep -q '^saved' && saved=$((saved + 1))
        done
    done
    echo
    echo "$saved of $total runs saved."
} >"$table"
cat "$table"
