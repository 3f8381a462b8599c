// Geometric primitives shared by every tree algorithm.
#include "spatial_tree.h"

namespace KvEngine {

double area(const Rect &r)
{
    // No absolute value and no special case: a degenerate box has area 0.
    return (r.max[0] - r.min[0]) * (r.max[1] - r.min[1]);
}

Rect combine(const Rect &a, const Rect &b)
{
    // Each bound moves to b only on a strict comparison, so ties and NaN keep a's value.
    Rect result;
    for (int d = 0; d < 2; ++d) {
        result.min[d] = a.min[d] > b.min[d] ? b.min[d] : a.min[d];
        result.max[d] = b.max[d] > a.max[d] ? b.max[d] : a.max[d];
    }
    return result;
}

bool overlaps(const Rect &q, const Rect &r)
{
    // Inclusive bounds; a comparison with NaN is false and so rules nothing out.
    for (int d = 0; d < 2; ++d) {
        if (q.min[d] > r.max[d] || r.min[d] > q.max[d])
            return false;
    }
    return true;
}

bool contains(const Rect &q, const Rect &r)
{
    // Inclusive bounds; a comparison with NaN is false and so rules nothing out.
    for (int d = 0; d < 2; ++d) {
        if (q.min[d] > r.min[d] || r.max[d] > q.max[d])
            return false;
    }
    return true;
}

Rect nodeCover(const TreeNode *node)
{
    // The running cover is the first argument, so it keeps its bound on ties.
    Rect cover = node->rects[0];
    for (std::uint32_t i = 1; i < node->count; ++i)
        cover = combine(cover, node->rects[i]);
    return cover;
}

} // namespace KvEngine
