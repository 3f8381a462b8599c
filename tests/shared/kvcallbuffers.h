// The exported calls keep their hit list and key buffer between calls and free them after
// a result of more hits than they keep. Tests that count a call's allocations drain them
// first, so that each counted call starts with none kept.
#pragma once

#include <kvcallscratch_p.h>
#include <kvspatialindex.h>

#include <limits>
#include <memory>

namespace KvTest {

class CallBufferDrain
{
public:
    // made: a new, empty index of the module's class, which this one owns.
    explicit CallBufferDrain(KvSpatialIndex *made)
        : m_index(made)
    {
        for (int i = 0; i <= int(KvCallScratch::KeptHits); ++i)
            m_index->addToIndex(i, 0, i, 0, 0, i + 1, 1, 0);
    }

    // A query over every entry: its buffers grow past what is kept, and are freed.
    void drain()
    {
        const double inf = std::numeric_limits<double>::infinity();
        m_index->queryIntersected(-inf, -inf, 0, inf, inf, 0);
    }

private:
    std::unique_ptr<KvSpatialIndex> m_index;
};

} // namespace KvTest
