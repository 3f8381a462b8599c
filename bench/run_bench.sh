#!/bin/sh
# Runs every peer on every data set, one process each so that no peer inherits another's
# heap, then writes bench/results/table.md, the plots and the picture of the tree.
#   sh bench/run_bench.sh [build directory]
# Exits non-zero, leaving bench/results untouched, when any answers differ.
set -eu
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
raw="$build/bench-json"
mkdir -p "$raw"
rm -f "$raw"/*.json

status=0
for set in drawing:10000 drawing:100000 drawing:1000000 strips:100000 largeboxes:100000 \
        largeboxes:1000000 points:100000 points:1000000 identical:10000 line:10000 drawing:10000000; do
    layout=${set%%:*}
    size=${set##*:}
    for peer in $("$build/bin/kvbench" --kv-peers=list); do
        echo "== $layout $size $peer"
        "$build/bin/kvbench" --kv-layout="$layout" --kv-size="$size" --kv-peers="$peer" \
            --benchmark_out="$raw/$layout-$size-$peer.json" --benchmark_out_format=json \
            || status=1
    done
done
# Script calls: wrappers against a trivial native function and their native operations,
# repetitions interleaved so that a change of load falls on all alike.
echo "== script calls"
mkdir -p "$build/bench-script"
rm -f "$build/bench-script"/*.json
"$build/bin/kvscriptbench" --benchmark_repetitions=5 --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true \
    --benchmark_enable_random_interleaving=true \
    --benchmark_out="$build/bench-script/kvscriptbench.json" --benchmark_out_format=json \
    || status=1
# Script calls on 1, 2, 4 and 8 threads, one engine each.
echo "== script calls on threads"
"$build/bin/kvthreadbench" --kv-out="$build/bench-script/script_threads.md" || status=1
if [ "$status" -ne 0 ]; then
    echo "A run failed or answers differ between peers (see MISMATCH above); results not written." >&2
    exit 1
fi

python3 "$here/report.py" "$raw" "$here/results"
python3 "$here/script_report.py" "$build/bench-script/kvscriptbench.json" "$here/results/script_calls.md"
cp "$build/bench-script/script_threads.md" "$here/results/script_threads.md"
"$build/bin/kvtreesvg" "$here/results/tree.svg" 1500
echo "Wrote $here/results/table.md, script_calls.md, script_threads.md, the plots and tree.svg"
