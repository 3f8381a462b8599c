try {
    for (;;)
        indexes.push(new KvSpatialIndexPro());
} catch (e) { reason = String(e); }
save();
