#pragma once

// What the exported calls keep between calls: each call's hit list and key buffer stay for
// the next call, unless its result had more hits than this; then they are freed.

#include <cstddef>

namespace KvCallScratch {

constexpr std::size_t KeptHits = 16384;

} // namespace KvCallScratch
