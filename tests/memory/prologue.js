// Shared by every memory script: what the script keeps, the indexes it made, and the part
// that runs after memory ran out, which must be able to destroy them and go on.
var kept = [];
var indexes = [];
var reason = "memory never ran out";
// Entries of the indexes that queries search; fewer in the quick tests.
var entries = 1000000;
function grid(idx, n) {
    for (var i = 0; i < n; ++i) {
        var x = i % 1000, y = Math.floor(i / 1000);
        idx.addToIndex(i, 0, x, y, 0, x + 0.5, y + 0.5, 0);
    }
}
function save() {
    for (var i = 0; i < indexes.length; ++i)
        indexes[i].destroy();
    indexes = [];
    kept = [];
    var check = new KvSpatialIndexPro();
    check.addToIndex(1, 1, 0, 0, 0, 1, 1, 0);
    var hits = check.queryIntersected(0, 0, 0, 1, 1, 0);
    check.destroy();
    print("saved after: " + reason + " (" + Object.keys(hits).length + ")");
}
