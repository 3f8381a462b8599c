#pragma once

#include <cstddef>

class QScriptEngine;

// Room for what script calls allocate. Qt Script ends the process when one of its own
// allocations fails, so a call reports "Out of memory." while there is still room: for the
// report, the script's catch and the destroys that follow. A reserve of memory and address
// space is held while memory is plentiful and given back as soon as it runs short.
// Compiled into each library that makes script calls, with a reserve of its own.
namespace KvHeadroom {

// At the start of a script call that allocates: true while memory is plentiful. Measured
// every so many calls, and on every call while the reserve is given back; when short, the
// engine first collects its garbage (what a script dropped in its catch). False after
// giving the reserve back, and the call then reports.
__attribute__((visibility("hidden"))) bool enough(QScriptEngine *engine);

// Whether about bytes more (the script values of a result, say) can be allocated with the
// margin to spare; false as for enough().
__attribute__((visibility("hidden"))) bool roomFor(QScriptEngine *engine, std::size_t bytes);

// An allocation failed: the reserve is given back, so that the report can be made.
__attribute__((visibility("hidden"))) void release();

// About what the script values of a query result (id to set of positions) take, as
// measured with Qt Script: an object property and an array per id, a number per position.
// Results of fewer ids than a measurement's margin covers are not counted.
template <typename Map>
__attribute__((visibility("hidden"))) std::size_t scriptBytesOf(const Map &map)
{
    constexpr std::size_t perId = 256;
    constexpr std::size_t perPosition = 16;
    if (map.size() < 1024)
        return 0;
    std::size_t positions = 0;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        positions += std::size_t(it.value().size());
    return std::size_t(map.size()) * perId + positions * perPosition;
}

} // namespace KvHeadroom
