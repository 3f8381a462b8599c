/*
 * Gives visitors an empty default, so a plain one ignores hits.
 */
#include "kvspatialindexvisitor.h"

KvSpatialIndexVisitor::~KvSpatialIndexVisitor() = default;

void KvSpatialIndexVisitor::visit(int, int) { }
