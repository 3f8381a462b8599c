// The script API of the spatial index, one call at a time.
// Run with: build/bin/kvhost examples/basics.js

// The plug-in names its index class; scripts may use either name.
print("SpatialIndexClass:", SpatialIndexClass);
var idx = new KvSpatialIndexPro();
print(idx.getClassName(), "derives from", idx.getBaseClasses().join(" and "));

// Entries are stored under a key (id, pos) with a box of two corners
// x1, y1, z1, x2, y2, z2; z is accepted and ignored.
idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);        // a wall
idx.addToIndex(8, 0, 20, 0, 0, 22, 2, 0);       // a column
idx.addToIndex(9, 0, 4, 4, 0, 6, 6, 0);         // a block of two parts,
idx.addToIndex(9, 1, new KvBox(6, 4, 0, 8, 6, 0)); // the second given as a KvBox

// Answers map each id hit to the positions hit: {"7":[0]}.
print("intersecting (1, 1)-(2, 2):", JSON.stringify(idx.queryIntersected(1, 1, 0, 2, 2, 0)));
print("intersecting (5, 5)-(30, 30):", JSON.stringify(idx.queryIntersected(5, 5, 0, 30, 30, 0)));
// Borders count: a box inside the window or touching it from inside.
print("inside (0, 0)-(10, 6):", JSON.stringify(idx.queryContained(0, 0, 0, 10, 6, 0)));

// The k nearest entries to a point (and any more just as near as the k-th),
// or the single nearest one as [id, pos].
print("2 nearest to (15, 1):", JSON.stringify(idx.queryNearestNeighbor(2, 15, 1, 0)));
print("nearest to (21, 1):", JSON.stringify(idx.queryNearestNeighbor(21, 1, 0)));

// A visitor may be passed to the queries; null is as good as none.
var visitor = new KvSpatialIndexVisitor();
print("with a visitor:", JSON.stringify(idx.queryIntersected(0, 0, 0, 30, 30, 0, visitor)));

// Removal needs the key and a box that leads to the entry; it answers
// whether an entry was removed.
print("remove 9/1:", idx.removeFromIndex(9, 1, 6, 4, 0, 8, 6, 0));
print("remove 9/1 again:", idx.removeFromIndex(9, 1, new KvBox(6, 4, 0, 8, 6, 0)));
print("after removal:", JSON.stringify(idx.queryIntersected(0, 0, 0, 30, 30, 0)));

// create gives a new, empty index of the same kind; the script that made it
// destroys it, as every index made by a script.
var other = idx.create();
other.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);
print(other.getClassName(), "made by create:", JSON.stringify(other.queryIntersected(0, 0, 0, 1, 1, 0)));
other.destroy();

// Wrong arguments are script errors that a script can catch.
try {
    idx.addToIndex(1, 2, 3);
} catch (e) {
    print("caught:", e.message);
}

idx.clear();
print("after clear:", JSON.stringify(idx.queryIntersected(0, 0, 0, 30, 30, 0)));
idx.destroy();
print("destroyed; addToIndex is gone:", typeof idx.addToIndex);
