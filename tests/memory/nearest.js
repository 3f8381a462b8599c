try {
    var idx = new KvSpatialIndexPro();
    indexes.push(idx);
    grid(idx, entries);
    for (;;)
        kept.push(idx.queryNearestNeighbor(1000000, 500, 500, 0));
} catch (e) { reason = String(e); }
save();
