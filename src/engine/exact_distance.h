// Exact comparison of distances from a point to rectangles, where the rounded squared
// distances of the search cannot tell.
#pragma once

#include "spatial_tree.h"

namespace KvEngine {

// True when the squared distance from (px, py) to r was computed without rounding.
bool squaredDistanceIsExact(const Rect &r, double px, double py);

// The order of the true distances from (px, py) to a and b: -1, 0 or 1, exact for all
// finite coordinates; infinite gaps tie with each other and follow every finite one.
int compareDistances(const Rect &a, const Rect &b, double px, double py);

} // namespace KvEngine
