#!/usr/bin/env python3
"""Turns kvbench's JSON files into a Markdown table and one log-log SVG plot per workload.

    report.py <directory of kvbench JSON files> <output directory>

Writes table.md and <workload>.svg (drawn by gnuplot) into the output directory. Every
figure is ns per operation, and every ratio is to Boost's quadratic<4, 2> rtree on the
same data in the same run.
"""

import glob
import json
import os
import subprocess
import sys

BASELINE = "boost_quadratic"

PEERS = [
    ("boost_quadratic", "Boost rtree quadratic<4,2>"),
    ("boost_rstar", "Boost rtree rstar<16,4>"),
    ("boost_ties", "Boost quadratic<4,2>, nearest with ties (anchor)"),
    ("lsi_quadratic", "libspatialindex quadratic, 4"),
    ("lsi_rstar", "libspatialindex R*, 100"),
    ("brute_force", "brute force"),
    ("kv_engine", "**ours: engine**"),
    ("kv_index", "**ours: KvSpatialIndexPro**"),
    ("kv_index_engine", "*ours: engine on the call's tree, in its run*"),
    ("map_floor", "*floor: the result map from sorted keys*"),
    ("map_plain", "*the same map built plainly*"),
    ("search_then_map", "*the engine's search, then the map floor, in one loop*"),
    ("call_less_engine", "*index call less engine, in alternating blocks (median)*"),
]

# Rows that only the query workloads have.
QUERY_ONLY = ("kv_index_engine", "map_floor", "map_plain", "search_then_map", "call_less_engine")

# (key, title, what one operation is)
WORKLOADS = [
    ("insert", "Insert one by one", "ns per entry"),
    ("intersects_window", "Intersected, window of about ten hits", "ns per query"),
    ("contained_window", "Contained, window of about ten contained entries", "ns per query"),
    ("intersects_view", "Intersected, 2000 x 1500 view", "ns per query"),
    ("contained_view", "Contained, same views", "ns per query"),
    ("nearest_k1", "Nearest, k = 1", "ns per query"),
    ("nearest_k10", "Nearest, k = 10", "ns per query"),
    ("remove_half", "Remove half of the entries by key and box", "ns per entry"),
]

PEER_STYLE = {
    "boost_quadratic": "lc rgb '#1f77b4' pt 7",
    "boost_rstar": "lc rgb '#17becf' pt 5",
    "boost_ties": "lc rgb '#2ca02c' pt 3",
    "lsi_quadratic": "lc rgb '#ff7f0e' pt 9",
    "lsi_rstar": "lc rgb '#bcbd22' pt 11",
    "brute_force": "lc rgb '#7f7f7f' pt 13",
    "kv_engine": "lc rgb '#d62728' pt 7 lw 2.5",
    "kv_index": "lc rgb '#9467bd' pt 5 lw 2.5",
    "kv_index_engine": "lc rgb '#d62728' pt 6 dt 2",
    "map_floor": "lc rgb '#8c564b' pt 1 dt 2",
    "map_plain": "lc rgb '#e377c2' pt 2 dt 3",
    "search_then_map": "lc rgb '#8c564b' pt 4 dt 4",
    "call_less_engine": "lc rgb '#9467bd' pt 6 dt 4",
}


def parse_name(run_name):
    """workload/peer/layout/size[/min_time:...][/repeats:...]"""
    parts = [p for p in run_name.split("/") if ":" not in p]
    return parts[0], parts[1], parts[2], int(parts[3])


def load(directory):
    """Returns ({(workload, peer, layout, size): record}, [contexts])."""
    results = {}
    contexts = []
    for path in sorted(glob.glob(os.path.join(directory, "*.json"))):
        # A peer skipped at a size leaves no results.
        if os.path.getsize(path) == 0:
            continue
        with open(path) as f:
            data = json.load(f)
        contexts.append(data["context"])
        for b in data["benchmarks"]:
            # Repeated runs report aggregates only; the median is the figure.
            if b["run_type"] == "aggregate" and b.get("aggregate_name") != "median":
                continue
            key = parse_name(b["run_name"])
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            ns = b["real_time"] * scale / b.get("ops", 1.0)
            results[key] = {"ns": ns, "hits": b.get("hits"), "nodes": b.get("nodes"),
                            "dissolved": b.get("dissolved"), "put_back": b.get("put_back"),
                            "put_back_nodes": b.get("put_back_nodes"),
                            "holding_nodes": b.get("holding_nodes"),
                            "bytes": b.get("bytes_per_entry"), "rss": b.get("peak_rss_mib"),
                            "floor_ns": b.get("floor_ns")}
    return results, contexts


def number(value):
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def columns_of(results):
    cols = sorted({(k[2], k[3]) for k in results}, key=lambda c: (c[0] != "drawing", c[0], c[1]))
    return cols


def column_title(col):
    layout, size = col
    return f"{layout} {size:,}".replace(",", " ")


def cell(results, workload, peer, col, field="ns"):
    rec = results.get((workload, peer, col[0], col[1]))
    if rec is None or rec.get(field) is None:
        return "not run"
    value = rec[field]
    base = results.get((workload, BASELINE, col[0], col[1]))
    if base is None or not base.get(field):
        return number(value)
    return f"{number(value)} ({value / base[field]:.2f})"


def machine(contexts):
    c = contexts[0]
    cpu = c.get("kv_cpu_model", "unknown")
    loads = [ctx.get("load_avg", [0])[0] for ctx in contexts]
    return (f"{cpu}, {c['num_cpus']} CPUs at {c['mhz_per_cpu']} MHz, "
            f"L2 {c['caches'][2]['size'] // 1024} KiB per core, "
            f"L3 {c['caches'][3]['size'] // (1024 * 1024)} MiB; "
            f"load average during the runs {min(loads):.1f} to {max(loads):.1f}; "
            f"run of {min(ctx['date'] for ctx in contexts)[:16].replace('T', ' ')}")


REGION_WORKLOADS = ("intersects_window", "contained_window", "intersects_view", "contained_view")


def targets(results, lines):
    """The goals: region searches at every size of the drawing, removal from 10^5 up,
    insertion and libspatialindex at the largest drawing."""
    sizes = sorted({k[3] for k in results if k[2] == "drawing"})
    if not sizes:
        return

    def ns(workload, peer, size):
        rec = results.get((workload, peer, "drawing", size))
        return rec["ns"] if rec else None

    def row(goal, workload, size, ours, other, limit, strict=False):
        if ours and other:
            r = ours / other
            met = r < limit if strict else r <= limit
            lines.append(f"| {goal} | {workload} | {size:,} | {r:.2f} | {'yes' if met else 'no'} |"
                         .replace(",", " "))

    lines.append("## Goals (drawing)")
    lines.append("")
    lines.append("| Goal | Workload | Entries | Figure | Met |")
    lines.append("|---|---|---|---|---|")
    for workload in REGION_WORKLOADS:
        for size in sizes:
            row("engine / Boost quadratic <= 0.7", workload, size, ns(workload, "kv_engine", size),
                ns(workload, BASELINE, size), 0.7)
    for size in sizes:
        if size >= 100000:
            row("engine / Boost quadratic <= 0.8", "remove_half", size,
                ns("remove_half", "kv_engine", size), ns("remove_half", BASELINE, size), 0.8)
    size = sizes[-1]
    # Nearest has goals of its own, with the anchor, below.
    row("engine / Boost quadratic <= 1.0", "insert", size, ns("insert", "kv_engine", size),
        ns("insert", BASELINE, size), 1.0)
    for workload, title, _ in WORKLOADS:
        row("engine / libspatialindex quadratic < 1.0", workload, size,
            ns(workload, "kv_engine", size), ns(workload, "lsi_quadratic", size), 1.0, strict=True)
    lines.append("")


def nearest_goals(rows, ns, col, title, peer, goal_name, goal):
    """Adds the rows of one nearest goal: our engine against peer, k = 1 and k = 10."""
    for workload in ("nearest_k1", "nearest_k10"):
        engine, other = ns(workload, "kv_engine", col), ns(workload, peer, col)
        if engine and other:
            r = engine / other
            rows.append(f"| {goal_name} <= {goal} | {workload}, {title} | {r:.2f} | {'yes' if r <= goal else 'no'} |")


def call_and_nearest_goals(results, lines):
    """The exported call against the engine, and nearest against Boost and the anchor."""

    def ns(workload, peer, col):
        rec = results.get((workload, peer, col[0], col[1]))
        return rec["ns"] if rec else None

    rows = []
    for col in columns_of(results):
        title = column_title(col)
        if col[0] == "drawing":
            for workload in REGION_WORKLOADS + ("nearest_k1", "nearest_k10"):
                # All three from the call's run, on its tree.
                engine, call = ns(workload, "kv_index_engine", col), ns(workload, "kv_index", col)
                floor = ns(workload, "map_floor", col)
                if engine and call and floor:
                    r = (call - engine) / floor
                    rows.append(f"| (index call - engine) / map floor <= 1.25 | {workload}, {title} | {r:.2f} | {'yes' if r <= 1.25 else 'no'} |")
                paired = results.get((workload, "call_less_engine", col[0], col[1]))
                if paired and paired.get("floor_ns") and floor:
                    # Against the cheaper of the two measures of the floor: its own loop or
                    # its blocks among the call's.
                    r = paired["ns"] / min(floor, paired["floor_ns"])
                    rows.append(f"| (index call - engine) / map floor, paired blocks <= 1.25 | {workload}, {title} | {r:.2f} | {'yes' if r <= 1.25 else 'no'} |")
            nearest_goals(rows, ns, col, title, BASELINE, "engine (with ties) / Boost nearest(k)", 1.0)
        if col[0] == "points":
            nearest_goals(rows, ns, col, title, BASELINE, "engine / Boost nearest(k), no ties", 1.0)
        if col[0] == "largeboxes":
            nearest_goals(rows, ns, col, title, "boost_ties", "engine / Boost anchor with ties", 1.0)
    if not rows:
        return
    lines.append("## Goals of the exported call and of nearest with ties")
    lines.append("")
    lines.append("The anchor is Boost's quadratic<4,2> rtree answering our question: `nearest(k)` for "
                 "the k-th distance, then every box within that distance. On the drawing, Boost's "
                 "own `nearest(k)` returns k entries where ours also returns those tied with the k-th. "
                 "The map floor builds the same result map from the query's keys already sorted, "
                 "in the call's run, as does the engine's search on the call's tree that is "
                 "subtracted from the call: what the result type costs, whatever finds the keys.")
    lines.append("")
    lines.append("| Goal | Workload | Figure | Met |")
    lines.append("|---|---|---|---|")
    lines.extend(rows)
    lines.append("")


def limits(results, lines):
    """Nodes each region search opens, ns per node opened, and the floor of whole-node
    loads from the same tree in the same run."""
    cols = [c for c in columns_of(results)
            if results.get(("node_loads_dependent", "floor") + c)]
    if not cols:
        return
    lines.append("## How close the region searches and removal come to the memory")
    lines.append("")
    lines.append("Per query: the nodes the engine's search opens (the root and every node below an "
                 "inner slot that overlaps the query) and its time per node opened. The floor, in "
                 "the same run on the same tree: every cache line of each 328-byte node loaded, the "
                 "nodes in a random order, each address waiting for the previous node's data "
                 "(dependent), or 64 such chains side by side (64 at a time). Cells: ns per node "
                 "(ratio to the dependent floor). Removal, per removal of the pass over half of "
                 "the entries (counted as it ran): the nodes its descent loads while finding the "
                 "entry (batches of up to 16 siblings a level, loaded together), the nodes "
                 "dissolved, the branches of dissolved nodes put back and the nodes their "
                 "reinsertions go through from the root down; its time per node of both, to the "
                 "floors of the full tree. The find alone, on the full tree for a sample of the "
                 "same keys: the depth-first descent below overlapping slots to the first slot "
                 "with the key (the fewest nodes the removal's rule allows), its time, and the "
                 "nodes a descent only through covers that hold the box (Boost's remove) opens.")
    lines.append("")
    lines.append("| Row | " + " | ".join(column_title(c) for c in cols) + " |")
    lines.append("|---|" + "---|" * len(cols))

    def floor(kind, c):
        rec = results.get((kind, "floor") + c)
        return rec["ns"] if rec else None

    lines.append("| nodes in the tree | " + " | ".join(
        f"{results[('node_loads_dependent', 'floor') + c]['nodes']:,.0f}" for c in cols) + " |")
    lines.append("| floor, dependent (ns per node) | " + " | ".join(
        number(floor("node_loads_dependent", c)) for c in cols) + " |")
    lines.append("| floor, 64 at a time (ns per node) | " + " | ".join(
        number(floor("node_loads_64", c)) for c in cols) + " |")
    for workload in REGION_WORKLOADS:
        opened, per_node = [], []
        for c in cols:
            rec = results.get((workload, "kv_engine") + c)
            if rec is None or not rec.get("nodes"):
                opened.append("not run")
                per_node.append("not run")
                continue
            ns_node = rec["ns"] / rec["nodes"]
            opened.append(number(rec["nodes"]))
            per_node.append(f"{number(ns_node)} ({ns_node / floor('node_loads_dependent', c):.2f})")
        lines.append(f"| {workload}: nodes opened | " + " | ".join(opened) + " |")
        lines.append(f"| {workload}: ns per node | " + " | ".join(per_node) + " |")
    removal_rows(results, cols, floor, lines)
    lines.append("")


def removal_rows(results, cols, floor, lines):
    """Per removal: the nodes its descent loaded while finding the entry, the nodes it
    dissolved, the branches put back and the nodes their reinsertions went through; its
    time per node, finding and putting back, against the same floors."""
    recs = [results.get(("remove_half", "kv_engine") + c) for c in cols]
    if not any(r and r.get("dissolved") is not None for r in recs):
        return

    def row(title, value):
        cells = []
        for c, rec in zip(cols, recs):
            cells.append("not run" if rec is None or rec.get("dissolved") is None
                         else value(c, rec))
        lines.append(f"| remove_half: {title} | " + " | ".join(cells) + " |")

    row("nodes opened finding the entry", lambda c, r: number(r["nodes"]))
    row("nodes dissolved", lambda c, r: f"{r['dissolved']:.3f}")
    row("branches put back", lambda c, r: f"{r['put_back']:.3f}")
    row("nodes opened putting them back", lambda c, r: number(r["put_back_nodes"]))

    def per_node(c, r):
        ns_node = r["ns"] / (r["nodes"] + r["put_back_nodes"])
        return (f"{number(ns_node)} ({ns_node / floor('node_loads_dependent', c):.2f}; "
                f"{ns_node / floor('node_loads_64', c):.2f})")

    row("ns per node (to dependent; to 64 at a time)", per_node)

    # The find alone on the full tree: what the rule costs, beside Boost's rule.
    finds = {c: results.get(("remove_find", "floor") + c) for c in cols}
    if not any(finds.values()):
        return

    def find_row(title, value):
        cells = []
        for c, rec in zip(cols, recs):
            find = finds[c]
            cells.append("not run" if rec is None or find is None or not find.get("nodes")
                         else value(find, rec))
        lines.append(f"| remove_half: {title} | " + " | ".join(cells) + " |")

    find_row("find alone, depth-first: nodes opened (the rule's fewest)",
             lambda f, r: number(f["nodes"]))
    find_row("find alone: nodes through covers holding the box (Boost's rule)",
             lambda f, r: number(f["holding_nodes"]))
    find_row("find alone: ns (ns per node)",
             lambda f, r: f"{number(f['ns'])} ({number(f['ns'] / f['nodes'])})")
    find_row("find at Boost's rule, same ns per node: ns",
             lambda f, r: number(f["holding_nodes"] * f["ns"] / f["nodes"]))
    # Below zero where the batched removal takes less than the depth-first find alone.
    find_row("removal less the find alone: ns",
             lambda f, r: number(r["ns"] - f["ns"]) if r["ns"] >= f["ns"] else "below the find")


def write_table(results, contexts, path):
    cols = columns_of(results)
    lines = ["# Benchmark results", ""]
    lines.append(f"Machine: {machine(contexts)}. Command: `make bench`. "
                 "Each cell: ns per operation (ratio to Boost's quadratic<4,2> rtree in the same run; "
                 "below 1 is faster). Queries are the median of three runs, "
                 "insertion the median of three runs below a million entries and one pass from a million up, "
                 "removal one pass over half of the entries. Every peer's answers were checked "
                 "against a brute-force scan.")
    lines.append("")
    header = "| Peer | " + " | ".join(column_title(c) for c in cols) + " |"
    rule = "|---|" + "---|" * len(cols)
    for workload, title, unit in WORKLOADS:
        if not any(k[0] == workload for k in results):
            continue
        lines.append(f"## {title} ({unit})")
        lines.append("")
        lines.append(header)
        lines.append(rule)
        for peer, label in PEERS:
            if peer in QUERY_ONLY and workload in ("insert", "remove_half"):
                continue
            lines.append(f"| {label} | " + " | ".join(cell(results, workload, peer, c) for c in cols) + " |")
        if workload not in ("insert", "remove_half"):
            def hits(peer, c):
                rec = results.get((workload, peer, c[0], c[1]))
                return "" if rec is None or rec["hits"] is None else f"{rec['hits']:.1f}"
            lines.append("| *entries per query* | " + " | ".join(hits(BASELINE, c) for c in cols) + " |")
            if workload.startswith("nearest"):
                lines.append("| *ours, with ties at the k-th* | "
                             + " | ".join(hits("kv_engine", c) for c in cols) + " |")
        if workload == "remove_half":
            lines.append("")
            lines.append("Not run: libspatialindex's R*-tree needs about 0.4 ms per removal already at "
                         "10 000 entries (a node that falls below 70 of its 100 slots has its entries "
                         "inserted again, R* style), so half of 100 000 would take half a minute "
                         "and half of a million several minutes. libspatialindex's quadratic tree "
                         "is not run for removal at 10 000 000: at about 35 us a removal already at "
                         "a million, half of ten million would take several minutes. Nor is the "
                         "KvSpatialIndexPro call at 10 000 000: its removal is the engine's on "
                         "the same tree, and would add more than a minute.")
        if workload == "insert":
            lines.append("")
            lines.append("Not run at 10 000 000 entries: libspatialindex's R*-tree, whose "
                         "insertion alone (about 50 us an entry at a million) would take some ten "
                         "minutes; the brute-force scan, which only grows tenfold from a million "
                         "(the answers are still checked against a scan of the entries). On "
                         "largeboxes and points at 10 000 000 only the nearest queries run, of "
                         "the engine and of what its goal there is set against: the anchor on "
                         "largeboxes, Boost's quadratic tree on points.")
        lines.append("")
    lines.append("## Bytes per entry after insertion")
    lines.append("")
    lines.append("Heap in use (glibc `mallinfo2`: `uordblks + hblkhd`) after inserting every entry, "
                 "less the heap in use before, divided by the entries; malloc's chunk headers included. "
                 "Ours is the node layout's: a node is one 328-byte block of three parallel arrays "
                 "(four entries, four rectangles, four child pointers), inner or leaf alike, about "
                 "1.9 entries a node, so about 175 bytes an entry.")
    lines.append("")
    lines.append(header)
    lines.append(rule)
    for peer, label in PEERS:
        lines.append(f"| {label} | " + " | ".join(cell(results, "insert", peer, c, "bytes") for c in cols) + " |")
    lines.append("")
    lines.append("## Peak memory of the benchmark process (MiB)")
    lines.append("")
    lines.append("The process's peak resident set after insertion (`getrusage`): the data set, "
                 "the brute-force answers kept for the checks and the peer's index; the brute-force "
                 "peer's figure is about what the harness alone holds.")
    lines.append("")
    lines.append(header)
    lines.append(rule)
    for peer, label in PEERS:
        lines.append(f"| {label} | " + " | ".join(
            number(results[("insert", peer) + c]["rss"]) if ("insert", peer) + c in results
            and results[("insert", peer) + c].get("rss") else "not run" for c in cols) + " |")
    lines.append("")
    limits(results, lines)
    targets(results, lines)
    call_and_nearest_goals(results, lines)
    with open(path, "w") as f:
        f.write("\n".join(lines))


def plot(results, out_dir):
    sizes = sorted({k[3] for k in results if k[2] == "drawing"})
    if len(sizes) < 2:
        return
    charts = [(w, t, u) for w, t, u in WORKLOADS] + [("bytes_per_entry", "Bytes per entry", "bytes per entry")]
    for workload, title, unit in charts:
        field = "bytes" if workload == "bytes_per_entry" else "ns"
        source = "insert" if workload == "bytes_per_entry" else workload
        script = [
            "set terminal svg size 760,460 dynamic enhanced font 'sans,12' background rgb 'white'",
            f"set output '{os.path.join(out_dir, workload + '.svg')}'",
            f"set title \"{title}, synthetic drawing\"",
            "set logscale x", "set logscale y",
            "set xlabel 'entries'", f"set ylabel '{unit}'",
            "set format y '%.0s%c'",
            "set xtics (" + ", ".join("'{}' {}".format(f"{s:,}".replace(",", " "), s) for s in sizes) + ")",
            "set key outside right top box", "set grid",
            f"set xrange [{sizes[0] / 1.5}:{sizes[-1] * 1.5}]",
        ]
        series = []
        for peer, label in PEERS:
            points = [(s, results[(source, peer, "drawing", s)][field]) for s in sizes
                      if (source, peer, "drawing", s) in results
                      and results[(source, peer, "drawing", s)][field]]
            if not points:
                continue
            block = f"$d_{peer}"
            script.append(f"{block} << EOD")
            script += [f"{s} {v}" for s, v in points]
            script.append("EOD")
            series.append(f"{block} using 1:2 with linespoints {PEER_STYLE[peer]} "
                          f"title \"{label.replace('**', '')}\" noenhanced")
        # A run of some workloads only leaves other charts without a line.
        if not series:
            continue
        script.append("plot " + ", \\\n     ".join(series))
        subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    results, contexts = load(sys.argv[1])
    if not results:
        sys.exit(f"no kvbench results in {sys.argv[1]}")
    os.makedirs(sys.argv[2], exist_ok=True)
    write_table(results, contexts, os.path.join(sys.argv[2], "table.md"))
    plot(results, sys.argv[2])


if __name__ == "__main__":
    main()
