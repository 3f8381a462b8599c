try {
    var o = new KvSpatialIndexPro();
    indexes.push(o);
    for (;;) {
        kept.push(o.getKvSpatialIndex());
        kept.push(o.getKvRequireHeap());
    }
} catch (e) { reason = String(e); }
save();
