try {
    for (;;) {
        var idx = new KvSpatialIndexPro();
        indexes.push(idx);
        grid(idx, entries);
    }
} catch (e) { reason = String(e); }
save();
