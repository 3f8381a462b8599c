// A benchmark box as the engine's rectangle, for every bench that drives the engine itself.
#pragma once

#include "datasets.h"

#include <spatial_tree.h>

namespace KvBench {

inline KvEngine::Rect toRect(const Box &b)
{
    return KvEngine::Rect{{b.minX, b.minY}, {b.maxX, b.maxY}};
}

} // namespace KvBench
