#pragma once

// Not part of the exported API: the answer of the region and nearest calls, a map from each
// id hit to the set of its positions hit; the benchmarks' floor builds it with the same code.

#include "spatial_tree.h"

#include <QtCore/QMap>
#include <QtCore/QSet>

#include <cstddef>
#include <cstdint>
#include <vector>

// The map of a search's hits, in any order and with repeats. keyBuffer holds the keys and
// the room their sort needs; it only grows, so that a caller may keep it for the next call.
Q_DECL_HIDDEN QMap<int, QSet<int>> resultMap(const KvEngine::HitList &hits,
                                             std::vector<std::uint64_t> &keyBuffer);

// The map of count packed keys (KvEngine::packedKey), ascending; repeats allowed.
Q_DECL_HIDDEN QMap<int, QSet<int>> resultMapFromSortedKeys(const std::uint64_t *keys,
                                                           std::size_t count);
