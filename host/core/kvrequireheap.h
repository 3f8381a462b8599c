#pragma once

#include "korvanecore_global.h"

// Root of the host's heap-allocated classes.
class KORVANECORE_EXPORT KvRequireHeap
{
public:
    virtual ~KvRequireHeap();
};
