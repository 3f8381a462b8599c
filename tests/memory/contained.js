try {
    var idx = new KvSpatialIndexPro();
    indexes.push(idx);
    grid(idx, entries);
    for (;;)
        kept.push(idx.queryContained(-1, -1, 0, 1001, 1001, 0));
} catch (e) { reason = String(e); }
save();
