#!/usr/bin/env python3
"""Turns kvscriptbench's JSON output into the Markdown table of script calls.

    script_report.py <kvscriptbench JSON file> <output Markdown file>

Every figure is ns per call. The empty script loop is subtracted from the floor and the
wrapper loops, so that they count the call alone; the native figure is the C++ call. The
column "reading" is the floor that also takes its receiver (thisObject()), reads each
argument once and converts it (a number to a double, a box to its variant), "result" the
floor that returns the script value of the call's native result (made from a copy), and
"both" the floor that does both in one call: what any wrapper must spend through Qt
Script's API and the host's conversions. "In script" is the native call made from the floor
once per script call, less the floor: the native call as cold as it runs inside a wrapper.
The binding's own share is the wrapper less both and the native call in script. Its goal,
at most 2 floors, is read in instructions (docs/performance.md): on a shared machine these
ns move by more than the share.
"""

import json
import sys

CASES = [
    ("getClassName", "`getClassName()`"),
    ("toString", "`toString()`"),
    ("addToIndex_8", "`addToIndex`, id, pos and six numbers"),
    ("addToIndex_box", "`addToIndex`, id, pos and a box"),
    ("removeFromIndex_8", "`removeFromIndex`, id, pos and six numbers"),
    ("clear", "`clear()`, empty index"),
    ("create_destroy", "`create().destroy()`"),
    ("queryIntersected_none", "`queryIntersected`, no hit"),
    ("queryIntersected_10", "`queryIntersected`, window of ~10 hits"),
    ("queryContained_10", "`queryContained`, window of ~10 hits"),
    ("queryNearestNeighbor_k1", "`queryNearestNeighbor(1, x, y, z)`"),
    ("queryNearestNeighbor_single", "`queryNearestNeighbor(x, y, z)`"),
]


def load(path):
    with open(path) as f:
        data = json.load(f)
    figures = {}
    for b in data["benchmarks"]:
        # Repeated runs: the median is the figure.
        if b["run_type"] == "aggregate" and b.get("aggregate_name") != "median":
            continue
        parts = [p for p in b["run_name"].split("/") if ":" not in p]
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        figures[(parts[1], parts[2])] = b["real_time"] * scale / b.get("ops", 1.0)
    return figures, data["context"]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    figures, context = load(sys.argv[1])
    empty = figures.get(("empty_loop", "loop"))
    if empty is None:
        sys.exit(f"no empty loop in {sys.argv[1]}")
    lines = [
        "# Script calls",
        "",
        f"Run of {context['date'][:16].replace('T', ' ')}, {context['num_cpus']} CPUs, load average "
        f"{context.get('load_avg', [0])[0]:.1f}. Command: `make bench` (`bench/kvscriptbench`). "
        "ns per call, the median of the repetitions. A script loop of calls on one receiver, "
        f"less the empty loop ({empty:.1f} ns a turn); the index holds the drawing of 10 000 "
        "entries. Floor: a trivial native function registered through "
        "`KvEcmaHelper::registerFunction`, called with the same arguments. Native: the same "
        "call in C++ on the same index through its virtual operations. Reading: the floor that "
        "also takes its receiver (`thisObject()`), reads each argument once and converts it "
        "(a number to a double, a box to its variant), what any wrapper spends on its receiver and arguments through Qt Script's API "
        "(its ratio in brackets). Result: the floor that "
        "returns the script value of the call's native result, made from a copy, through the "
        "engine and the host's conversions (its ratio in brackets). Both: reading and result "
        "in one call, as a wrapper has them. In script: the native call "
        "made from the floor, less the floor, as cold as it runs inside a wrapper. Own: the "
        "binding's own share, wrapper - both - in script. Ratio: own / floor; its goal, at "
        "most 2, is read in instructions (docs/performance.md), which do not move with the "
        "machine's load as these ns do. `create().destroy()` is two calls, and so two floor "
        "calls. The process "
        "runs with Qt's hash seed fixed and glibc's heap neither trimmed nor moving its mmap "
        "threshold, so that its figures do not depend on the run's random seed or heap.",
        "",
        "| Call | floor | reading | result | both | wrapper | native | in script | own | ratio |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for key, title in CASES:
        floor = figures.get((key, "floor"))
        wrapper = figures.get((key, "wrapper"))
        if floor is None or wrapper is None:
            lines.append(f"| {title} | not run | | | | | | | | |")
            continue
        floor -= empty
        wrapper -= empty
        native = figures.get((key, "native"), 0.0)
        native_text = f"{native:,.0f}" if (key, "native") in figures else "none"
        reading = figures.get((key, "reading"), empty + floor) - empty
        result = figures.get((key, "result"), empty + floor) - empty
        calling = figures.get((key, "calling"))
        in_script = calling - empty - floor if calling is not None else native
        in_script_text = f"{in_script:,.0f}" if (key, "native") in figures else "none"
        both = figures.get((key, "both"), reading + result - floor + empty) - empty
        own = wrapper - in_script - both
        ratio = own / floor if floor > 0 else float("inf")

        def share(value):
            return f"{value:,.0f} ({value / floor:.1f})" if floor > 0 else f"{value:,.0f}"

        lines.append(f"| {title} | {floor:,.0f} | {share(reading)} | {share(result)} "
                     f"| {share(both)} | {wrapper:,.0f} | {native_text} | {in_script_text} "
                     f"| {own:,.0f} | {ratio:.2f} |")
    lines.append("")
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
