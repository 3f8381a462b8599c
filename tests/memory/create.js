try {
    var o = new KvSpatialIndexPro();
    indexes.push(o);
    for (;;)
        indexes.push(o.create());
} catch (e) { reason = String(e); }
save();
