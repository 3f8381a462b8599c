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
        largeboxes:1000000 identical:10000 line:10000 drawing:10000000; do
    layout=${set%%:*}
    size=${set##*:}
    for peer in $("$build/bin/kvbench" --kv-peers=list); do
        echo "== $layout $size $peer"
        "$build/bin/kvbench" --kv-layout="$layout" --kv-size="$size" --kv-peers="$peer" \
            --benchmark_out="$raw/$layout-$size-$peer.json" --benchmark_out_format=json \
            || status=1
    done
done
if [ "$status" -ne 0 ]; then
    echo "A run failed or answers differ between peers (see MISMATCH above); results not written." >&2
    exit 1
fi

python3 "$here/report.py" "$raw" "$here/results"
"$build/bin/kvtreesvg" "$here/results/tree.svg" 1500
echo "Wrote $here/results/table.md, the plots and tree.svg"
