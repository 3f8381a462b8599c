#pragma once

#include "korvanecore_global.h"

// Receives the hits of a query, one key at a time.
class KORVANECORE_EXPORT KvSpatialIndexVisitor
{
public:
    virtual ~KvSpatialIndexVisitor();
    virtual void visit(int id, int pos);
};
