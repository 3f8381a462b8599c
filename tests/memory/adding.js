try {
    for (;;) {
        var idx = new KvSpatialIndexPro();
        indexes.push(idx);
        grid(idx, 1000000);
    }
} catch (e) { reason = String(e); }
save();
