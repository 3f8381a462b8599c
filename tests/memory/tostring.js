try {
    var o = new KvSpatialIndexPro();
    indexes.push(o);
    for (;;)
        kept.push(o.toString());
} catch (e) { reason = String(e); }
save();
