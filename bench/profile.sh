#!/bin/sh
# Profiles the engine alone under callgrind: insertion, window queries of about ten hits,
# nearest with k = 1 and removal of half, each on the synthetic drawing. Writes the raw profiles and the
# top of each annotated listing to <build>/profile/.
#   sh bench/profile.sh [build directory] [entries] [queries]
# Removing every entry, with what each removal's descent does by tenths (not profiled):
#   <build>/bin/kvprofile removeall <entries> <every how many-th removal walked> [shuffled|inserted|reversed]
set -eu
build=${1:-build-bench}
entries=${2:-100000}
queries=${3:-100000}
out="$build/profile"
mkdir -p "$out"
for mode in insert window nearest remove; do
    valgrind --tool=callgrind --instr-atstart=no --dump-instr=yes \
        --callgrind-out-file="$out/callgrind.$mode" \
        "$build/bin/kvprofile" "$mode" "$entries" "$queries"
    callgrind_annotate "$out/callgrind.$mode" | head -45 > "$out/$mode.self.txt"
    callgrind_annotate --inclusive=yes "$out/callgrind.$mode" | head -45 > "$out/$mode.inclusive.txt"
done
echo "Profiles in $out"
