// The engine's one key sort, for the index's item keys and the nearest search's ranked hits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace KvEngine {

// Where the two ways cost the same for keys that differ in about four bytes (ids below 2^24
// and a few positions), the index's and those of tied nearest hits: `kvprofile sortcut`
// measures radix at 1.6 times std::sort's time for 24 keys, 1.0 for 40, 0.8 for 64. Nearest
// hits of distinct ranks differ in about eleven bytes and break even only near 190, but they
// are rarely more than k and a few.
constexpr std::size_t RadixSortFrom = 40;

// Sorts n records ascending by Words unsigned 64-bit words, word 0 the most significant;
// wordOf(record, w) gives word w.
template<std::size_t Words, class T, class WordOf>
void sortByComparison(T *records, std::size_t n, WordOf wordOf)
{
    std::sort(records, records + n, [&](const T &a, const T &b) {
        for (std::size_t w = 0; w < Words; ++w) {
            const std::uint64_t wa = wordOf(a, w);
            const std::uint64_t wb = wordOf(b, w);
            if (wa != wb)
                return wa < wb;
        }
        return false;
    });
}

// The same order, stable, by least significant digit first on the bytes in which the
// records differ. spare has room for n records; its content is lost.
template<std::size_t Words, class T, class WordOf>
void radixSortByWords(T *records, T *spare, std::size_t n, WordOf wordOf)
{
    if (n == 0)
        return;
    // The bytes in which some record differs from the first; the others need no pass.
    std::uint64_t differs[Words] = {};
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t w = 0; w < Words; ++w)
            differs[w] |= wordOf(records[i], w) ^ wordOf(records[0], w);
    }
    T *from = records;
    T *to = spare;
    for (std::size_t w = Words; w-- > 0;) {
        for (int shift = 0; shift < 64; shift += 8) {
            if (((differs[w] >> shift) & 0xff) == 0)
                continue;
            std::size_t start[257] = {};
            for (std::size_t i = 0; i < n; ++i)
                ++start[((wordOf(from[i], w) >> shift) & 0xff) + 1];
            for (int b = 0; b < 256; ++b)
                start[b + 1] += start[b];
            for (std::size_t i = 0; i < n; ++i)
                to[start[(wordOf(from[i], w) >> shift) & 0xff]++] = from[i];
            std::swap(from, to);
        }
    }
    if (from != records)
        std::copy(from, from + n, records);
}

// The key sort: many keys are in no order a comparison can predict, and a mispredicted
// branch per comparison costs more than a radix pass; few keys sort faster by comparison.
// spare has room for n records when n > RadixSortFrom; its content is lost.
template<std::size_t Words, class T, class WordOf>
void sortByWords(T *records, T *spare, std::size_t n, WordOf wordOf)
{
    if (n <= RadixSortFrom)
        sortByComparison<Words>(records, n, wordOf);
    else
        radixSortByWords<Words>(records, spare, n, wordOf);
}

} // namespace KvEngine
