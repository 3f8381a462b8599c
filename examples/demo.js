// The spatial index on a synthetic drawing of 100 000 entities: a site plan
// with clustered buildings (short segments, arcs, blocks of several parts) and
// long roads. Run with: build/bin/kvhost examples/demo.js
//
// Every random number comes from the seeded generator below, so the counts
// are the same on every run; only the times change. A few answers of each
// kind of query are checked against a brute-force pass over all entries, and
// a wrong answer stops the demo with an error (exit status 1).

var SEED = 20240601;
var ENTITIES = 100000;
var WIDTH = 100000;   // drawing units
var HEIGHT = 70000;

// Park and Miller's minimal standard generator: exact in doubles, so the
// sequence is the same in every engine.
var state = SEED;
function random() {
    state = (state * 16807) % 2147483647;
    return (state - 1) / 2147483646;
}
function uniform(lo, hi) { return lo + (hi - lo) * random(); }
function integer(lo, hi) { return lo + Math.floor((hi - lo + 1) * random()); }
// Drawings keep coordinates to a hundredth of a unit, which also gives the
// index ties to deal with.
function round(v) { return Math.round(v * 100) / 100; }

function seconds(start) { return ((new Date().getTime() - start) / 1000).toFixed(2) + " s"; }
function pad(text, width) {
    text = String(text);
    while (text.length < width)
        text = " " + text;
    return text;
}

// The drawing: every entry (id, pos, box) also goes into flat arrays, which
// the brute-force checks read.
var entryId = [], entryPos = [], minX = [], minY = [], maxX = [], maxY = [], alive = [];
var kinds = { segment: 0, arc: 0, block: 0, part: 0, road: 0 };
var blocks = [];   // [id, first entry, number of parts]

function addEntry(id, pos, x1, y1, x2, y2) {
    entryId.push(id);
    entryPos.push(pos);
    minX.push(Math.min(x1, x2));
    minY.push(Math.min(y1, y2));
    maxX.push(Math.max(x1, x2));
    maxY.push(Math.max(y1, y2));
    alive.push(true);
}

// The box of an arc from angle a0 through the sweep: its end points and every
// axis point (0, 90, 180, 270 degrees) that the sweep passes.
function arcBox(cx, cy, r, a0, sweep) {
    var xs = [cx + r * Math.cos(a0), cx + r * Math.cos(a0 + sweep)];
    var ys = [cy + r * Math.sin(a0), cy + r * Math.sin(a0 + sweep)];
    for (var q = Math.ceil(a0 / (Math.PI / 2)); q * Math.PI / 2 <= a0 + sweep; ++q) {
        var a = q * Math.PI / 2;
        xs.push(cx + r * Math.cos(a));
        ys.push(cy + r * Math.sin(a));
    }
    return [round(Math.min.apply(null, xs)), round(Math.min.apply(null, ys)),
            round(Math.max.apply(null, xs)), round(Math.max.apply(null, ys))];
}

function makeDrawing() {
    var clusters = [];
    for (var c = 0; c < 600; ++c)
        clusters.push([uniform(0, WIDTH), uniform(0, HEIGHT), uniform(300, 2500)]);
    for (var id = 1; id <= ENTITIES; ++id) {
        var roll = random();
        if (roll < 0.01) {
            // A road across the site: mostly along the axes, some diagonal and shorter.
            var rx = uniform(0, WIDTH), ry = uniform(0, HEIGHT), length, angle;
            if (random() < 0.8) {
                length = uniform(5000, 40000);
                angle = random() < 0.5 ? 0 : Math.PI / 2;
            } else {
                length = uniform(1000, 8000);
                angle = uniform(0, Math.PI);
            }
            addEntry(id, 0, round(rx), round(ry), round(rx + length * Math.cos(angle)),
                     round(ry + length * Math.sin(angle)));
            ++kinds.road;
            continue;
        }
        // Everything else sits in a building cluster, denser near its middle.
        var cluster = clusters[integer(0, clusters.length - 1)];
        var spread = cluster[2];
        var x = cluster[0] + spread * (random() + random() + random() - 1.5);
        var y = cluster[1] + spread * (random() + random() + random() - 1.5);
        if (roll < 0.61) {
            var l = uniform(0.5, 120), a = uniform(0, 2 * Math.PI);
            addEntry(id, 0, round(x), round(y), round(x + l * Math.cos(a)), round(y + l * Math.sin(a)));
            ++kinds.segment;
        } else if (roll < 0.86) {
            var b = arcBox(x, y, uniform(1, 60), uniform(0, 2 * Math.PI), uniform(0.2, 2 * Math.PI));
            addEntry(id, 0, b[0], b[1], b[2], b[3]);
            ++kinds.arc;
        } else {
            // A block (a door, a desk, a symbol) of several parts under one id.
            var parts = integer(2, 8);
            blocks.push([id, entryId.length, parts]);
            for (var p = 0; p < parts; ++p) {
                var px = x + uniform(-3, 3), py = y + uniform(-3, 3);
                addEntry(id, p, round(px), round(py), round(px + uniform(0.1, 2.5)),
                         round(py + uniform(0.1, 2.5)));
            }
            ++kinds.block;
            kinds.part += parts;
        }
    }
}

// Brute force ---------------------------------------------------------------

function bruteRegion(x1, y1, x2, y2, contained) {
    var qx1 = Math.min(x1, x2), qy1 = Math.min(y1, y2), qx2 = Math.max(x1, x2), qy2 = Math.max(y1, y2);
    var result = {};
    for (var i = 0; i < entryId.length; ++i) {
        if (!alive[i])
            continue;
        var hit = contained
            ? minX[i] >= qx1 && maxX[i] <= qx2 && minY[i] >= qy1 && maxY[i] <= qy2
            : minX[i] <= qx2 && maxX[i] >= qx1 && minY[i] <= qy2 && maxY[i] >= qy1;
        if (hit)
            (result[entryId[i]] = result[entryId[i]] || []).push(entryPos[i]);
    }
    return result;
}

function squaredDistance(i, x, y) {
    var dx = x < minX[i] ? minX[i] - x : (x > maxX[i] ? x - maxX[i] : 0);
    var dy = y < minY[i] ? minY[i] - y : (y > maxY[i] ? y - maxY[i] : 0);
    return dx * dx + dy * dy;
}

// The k nearest entries, and every further one as near as the k-th.
function bruteNearest(k, x, y) {
    var order = [];
    for (var i = 0; i < entryId.length; ++i) {
        if (alive[i])
            order.push([squaredDistance(i, x, y), i]);
    }
    order.sort(function(a, b) { return a[0] - b[0]; });
    var result = {};
    if (k == 0 || order.length == 0)
        return result;
    var limit = order[Math.min(k, order.length) - 1][0];
    for (var j = 0; j < order.length && order[j][0] <= limit; ++j) {
        var e = order[j][1];
        (result[entryId[e]] = result[entryId[e]] || []).push(entryPos[e]);
    }
    return result;
}

// The entries of a result as "id/pos" keys.
function keys(map) {
    var set = {};
    for (var id in map) {
        for (var i = 0; i < map[id].length; ++i)
            set[id + "/" + map[id][i]] = true;
    }
    return set;
}

function missingFrom(a, b) {
    var list = [];
    for (var key in a) {
        if (!b[key])
            list.push(key);
    }
    return list;
}

var checks = 0;
function check(what, got, expected) {
    var gotKeys = keys(got), expectedKeys = keys(expected);
    var missing = missingFrom(expectedKeys, gotKeys), extra = missingFrom(gotKeys, expectedKeys);
    if (missing.length || extra.length)
        throw new Error(what + ": the index misses " + missing.length + " entries ("
                        + missing.slice(0, 5).join(" ") + ") and has " + extra.length
                        + " too many (" + extra.slice(0, 5).join(" ") + ")");
    ++checks;
}

function count(map) {
    var ids = 0, entries = 0;
    for (var id in map) {
        ++ids;
        entries += map[id].length;
    }
    return [ids, entries];
}

// The run --------------------------------------------------------------------

var demoStart = new Date().getTime();
print("Korvane spatial index demo: " + SpatialIndexClass + " in kvhost, seed " + SEED);
print("");

var start = new Date().getTime();
makeDrawing();
var entries = entryId.length;
print("Drawing  " + ENTITIES + " entities on " + WIDTH + " x " + HEIGHT + " units: "
      + kinds.segment + " segments, " + kinds.arc + " arcs, " + kinds.road + " roads, "
      + kinds.block + " blocks of " + kinds.part + " parts");
print("         " + entries + " entries (id, pos, box), made in " + seconds(start));

var idx = new KvSpatialIndexPro();
start = new Date().getTime();
for (var i = 0; i < entries; ++i)
    idx.addToIndex(entryId[i], entryPos[i], minX[i], minY[i], 0, maxX[i], maxY[i], 0);
var buildTime = (new Date().getTime() - start) / 1000;
print("Build    " + idx.getClassName() + ": " + entries + " entries added in " + buildTime.toFixed(2)
      + " s, " + Math.round(entries / Math.max(buildTime, 0.001)) + " a second");
print("");

// Windows of three zoom levels, as a viewer asks while a user pans and zooms.
var WINDOWS = 300;
var windows = [];
for (var w = 0; w < WINDOWS; ++w) {
    var size = [200, 2000, 10000][w % 3];
    var wx = uniform(-size / 2, WIDTH - size / 2), wy = uniform(-size / 2, HEIGHT - size / 2);
    windows.push([round(wx), round(wy), round(wx + size * uniform(0.6, 1.4)), round(wy + size)]);
}

// Each kind of query runs over all its inputs first, timed; the answers kept
// for checking are compared with brute force afterwards, untimed.
function regionQueries(label, contained) {
    var ids = 0, hits = 0, kept = [];
    var begin = new Date().getTime();
    for (var w = 0; w < windows.length; ++w) {
        var q = windows[w];
        var result = contained ? idx.queryContained(q[0], q[1], 0, q[2], q[3], 0)
                               : idx.queryIntersected(q[0], q[1], 0, q[2], q[3], 0);
        var n = count(result);
        ids += n[0];
        hits += n[1];
        // Every 31st, so that all three window sizes get checked.
        if (w % 31 == 0)
            kept.push([w, result]);
    }
    var time = seconds(begin);
    for (var c = 0; c < kept.length; ++c) {
        var k = windows[kept[c][0]];
        check(label.replace(/ +$/, "") + " window " + kept[c][0], kept[c][1],
              bruteRegion(k[0], k[1], k[2], k[3], contained));
    }
    print(label + pad(windows.length, 5) + " windows: " + pad(hits, 7) + " entries of "
          + pad(ids, 7) + " ids in " + time + ", " + kept.length + " checked");
}

regionQueries("Intersected", false);
regionQueries("Contained  ", true);

// Nearest entries around points of the site, with several counts.
var NEAREST = 300;
var points = [];
for (var n = 0; n < NEAREST; ++n)
    points.push([[1, 5, 25][n % 3], round(uniform(0, WIDTH)), round(uniform(0, HEIGHT))]);
start = new Date().getTime();
var nearestHits = 0, kept = [];
for (var n = 0; n < NEAREST; ++n) {
    var near = idx.queryNearestNeighbor(points[n][0], points[n][1], points[n][2], 0);
    nearestHits += count(near)[1];
    if (n % 31 == 0)
        kept.push([n, near]);
}
var time = seconds(start);
for (var c = 0; c < kept.length; ++c) {
    var pt = points[kept[c][0]];
    check("nearest " + pt[0] + " to (" + pt[1] + ", " + pt[2] + ")", kept[c][1],
          bruteNearest(pt[0], pt[1], pt[2]));
}
print("Nearest    " + pad(NEAREST, 5) + " points:  " + pad(nearestHits, 7) + " entries for k = 1, 5, 25 in "
      + time + ", " + kept.length + " checked");

// The single nearest entry: among ties the lowest id, then the lowest position.
start = new Date().getTime();
var pairs = [];
for (var s = 0; s < NEAREST; ++s)
    pairs.push(idx.queryNearestNeighbor(points[s][1], points[s][2], 0));
time = seconds(start);
var singleChecked = 0;
for (var s = 0; s < NEAREST; s += 31) {
    var expected = bruteNearest(1, points[s][1], points[s][2]);
    var lowest = Infinity;
    for (var id in expected)
        lowest = Math.min(lowest, Number(id));
    var positions = expected[lowest].sort(function(a, b) { return a - b; });
    if (pairs[s][0] != lowest || pairs[s][1] != positions[0])
        throw new Error("nearest to (" + points[s][1] + ", " + points[s][2] + "): the index answered ["
                        + pairs[s] + "] but a brute-force pass finds [" + lowest + "," + positions[0] + "]");
    ++checks;
    ++singleChecked;
}
print("Nearest    " + pad(NEAREST, 5) + " points:  the single nearest [id, pos] in " + time
      + ", " + singleChecked + " checked");
print("");

// Take every other block out of the drawing, part by part, as an edit would.
start = new Date().getTime();
var removed = 0, refused = 0;
for (var b = 0; b < blocks.length; b += 2) {
    var block = blocks[b];
    for (var p = 0; p < block[2]; ++p) {
        var e = block[1] + p;
        // Corners in the other order than when added: the index normalises both.
        if (idx.removeFromIndex(entryId[e], entryPos[e], maxX[e], maxY[e], 0, minX[e], minY[e], 0)) {
            alive[e] = false;
            ++removed;
        } else {
            ++refused;
        }
    }
}
if (refused)
    throw new Error(refused + " removals were refused");
// A key that is no longer stored is no error, and changes nothing.
var again = idx.removeFromIndex(blocks[0][0], 0, minX[blocks[0][1]], minY[blocks[0][1]], 0,
                                maxX[blocks[0][1]], maxY[blocks[0][1]], 0);
if (again !== false)
    throw new Error("removing a key that is no longer stored answered " + again);
var recheck = 0;
for (var w = 0; w < windows.length; w += 25) {
    var q = windows[w];
    check("window " + w + " after removal", idx.queryIntersected(q[0], q[1], 0, q[2], q[3], 0),
          bruteRegion(q[0], q[1], q[2], q[3], false));
    ++recheck;
}
var nx2 = round(uniform(0, WIDTH)), ny2 = round(uniform(0, HEIGHT));
check("nearest after removal", idx.queryNearestNeighbor(10, nx2, ny2, 0), bruteNearest(10, nx2, ny2));
print("Removal  " + removed + " parts of " + Math.ceil(blocks.length / 2) + " blocks removed in "
      + seconds(start) + " (corners given the other way round)");
print("         removing one again answers " + again + "; " + (recheck + 1) + " queries checked afterwards");

var everything = count(idx.queryIntersected(-1e9, -1e9, 0, 1e9, 1e9, 0));
if (everything[1] != entries - removed)
    throw new Error("the whole drawing holds " + everything[1] + " entries, not " + (entries - removed));
idx.clear();
var afterClear = count(idx.queryIntersected(-1e9, -1e9, 0, 1e9, 1e9, 0));
print("Clear    " + everything[1] + " entries before, " + afterClear[1] + " after; nearest on the empty index: "
      + JSON.stringify(idx.queryNearestNeighbor(5, 0, 0, 0)));
if (afterClear[1] != 0)
    throw new Error("clear left " + afterClear[1] + " entries");
idx.destroy();

print("");
print("All " + checks + " checks against brute force agree; the whole demo took "
      + seconds(demoStart) + ", most of it in the brute-force passes.");
