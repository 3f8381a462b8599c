#!/bin/sh
# Runs each fuzz target of a KV_BUILD_FUZZ build for a set time, on a working corpus in
# the build folder seeded from the committed one (which it never writes), and prints the
# figures of each run. Stops at the first target that finds a fault; the input is saved
# as <build>/fuzz-artifacts/<target>-crash-*.
# usage: run_fuzz.sh <build folder> <seconds per target> <target>...
# FUZZ_RUNS=n stops each target after n inputs (within the time), FUZZ_SEED=s fixes
# libFuzzer's seed and FUZZ_FRESH=1 starts from the committed corpus alone, for a pass that
# is the same on every run; all three are off by default.
set -eu
build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tools/lsan.supp:print_suppressions=0}

mkdir -p "$build/fuzz-artifacts"
for target in "$@"; do
    corpus="$build/fuzz-corpus/$target"
    [ "${FUZZ_FRESH:-0}" = 1 ] && rm -rf "$corpus"
    mkdir -p "$corpus"
    log="$build/fuzz-artifacts/$target.log"
    echo "fuzzing $target for $seconds s"
    status=0
    "$build/bin/$target" -max_total_time="$seconds" -runs="${FUZZ_RUNS:--1}" \
        -seed="${FUZZ_SEED:-0}" -max_len=4096 -timeout=20 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" \
        "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    files=$(find "$corpus" -type f | wc -l)
    bytes=$(du -sk "$corpus" | cut -f1)
    elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    echo "$target: ${runs:-?} executions in ${elapsed:-?} s (${rate:-?}/s), working corpus $files inputs, ${bytes} KiB"
    if [ "$status" -ne 0 ]; then
        echo "$target found a fault; its log is $log:" >&2
        tail -n 60 "$log" >&2
        exit "$status"
    fi
done
