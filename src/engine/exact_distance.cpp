// Exact distance arithmetic: error-free sums and products, and a wide fixed-point sum.
#include "exact_distance.h"

#include "distance_rank.h"

#include <cfloat>
#include <cmath>

namespace KvEngine {

namespace {

// Error-free transformations: a + b = s + e and a * b = p + e exactly.
inline void twoSum(double a, double b, double &s, double &e)
{
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

inline void twoProduct(double a, double b, double &p, double &e)
{
    p = a * b;
    e = std::fma(a, b, -p);
}

// The full product of two words, as its low and high words.
struct WideProduct
{
    std::uint64_t low;
    std::uint64_t high;
};

inline WideProduct multiplyWide(std::uint64_t a, std::uint64_t b)
{
#if defined(__SIZEOF_INT128__) && !defined(KV_ENGINE_NO_INT128)
    // __extension__: a GNU type, allowed under a parent project's -pedantic.
    __extension__ typedef unsigned __int128 Wide;
    const Wide m = static_cast<Wide>(a) * b;
    return {std::uint64_t(m), std::uint64_t(m >> 64)};
#else
    // Where the compiler has no 128-bit integer: four products of 32-bit halves, the three
    // that meet in the middle word summed without overflow (below 3 * 2^32 each).
    const std::uint64_t mask = 0xffffffffu;
    const std::uint64_t lowLow = (a & mask) * (b & mask);
    const std::uint64_t lowHigh = (a & mask) * (b >> 32);
    const std::uint64_t highLow = (a >> 32) * (b & mask);
    const std::uint64_t highHigh = (a >> 32) * (b >> 32);
    const std::uint64_t middle = (lowLow >> 32) + (lowHigh & mask) + (highLow & mask);
    return {(middle << 32) | (lowLow & mask),
            highHigh + (lowHigh >> 32) + (highLow >> 32) + (middle >> 32)};
#endif
}

// A sum of exact products of doubles as a wide fixed-point integer, in units of 2^-2148
// (the least product of two subnormals): 68 words hold every such product and their sums.
class ExactSum
{
public:
    // Adds a * b, exactly: the product of the two integer significands is formed in 128 bits.
    void addProduct(double a, double b)
    {
        std::uint64_t ma, mb;
        int ea, eb;
        if (!split(a, ma, ea) || !split(b, mb, eb))
            return; // a zero factor
        const WideProduct m = multiplyWide(ma, mb);
        const bool negative = (a < 0) != (b < 0);
        add(negative ? m_negative : m_positive, m, ea + eb + 2148);
    }

    // The sign of the sum: -1, 0 or 1.
    int sign() const
    {
        for (int i = Words - 1; i >= 0; --i) {
            if (m_positive[i] != m_negative[i])
                return m_positive[i] > m_negative[i] ? 1 : -1;
        }
        return 0;
    }

private:
    static constexpr int Words = 68;

    // |v| = m * 2^e with an integer m below 2^53; false for zero.
    static bool split(double v, std::uint64_t &m, int &e)
    {
        const std::uint64_t bits = doubleBits(v) & ~(std::uint64_t(1) << 63);
        if (bits == 0)
            return false;
        const int field = int(bits >> 52);
        const std::uint64_t fraction = bits & ((std::uint64_t(1) << 52) - 1);
        m = field == 0 ? fraction : fraction | (std::uint64_t(1) << 52);
        e = (field == 0 ? 1 : field) - 1075;
        return true;
    }

    static void add(std::uint64_t *words, const WideProduct &m, int offset)
    {
        const int first = offset / 64;
        const int bit = offset % 64;
        const std::uint64_t low = m.low;
        const std::uint64_t high = m.high;
        std::uint64_t parts[3] = {low << bit, bit ? (low >> (64 - bit)) | (high << bit) : high,
                                  bit ? high >> (64 - bit) : 0};
        std::uint64_t carry = 0;
        for (int i = first; i < Words && (i < first + 3 || carry); ++i) {
            const std::uint64_t part = i < first + 3 ? parts[i - first] : 0;
            // Each sum wraps at most once, so the carry stays 0 or 1.
            const std::uint64_t partial = words[i] + part;
            const std::uint64_t sum = partial + carry;
            carry = std::uint64_t(partial < part) + std::uint64_t(sum < partial);
            words[i] = sum;
        }
    }

    std::uint64_t m_positive[Words] = {};
    std::uint64_t m_negative[Words] = {};
};

} // namespace

bool squaredDistanceIsExact(const Rect &r, double px, double py)
{
    double parts[2] = {0.0, 0.0};
    for (int d = 0; d < 2; ++d) {
        const double p = d == 0 ? px : py;
        const double low = r.min[d];
        const double high = r.max[d];
        if (!(p < low) && !(p > high))
            continue; // inside on this axis: nothing rounded
        double gap, e;
        p < low ? twoSum(low, -p, gap, e) : twoSum(p, -high, gap, e);
        if (e != 0.0 || !std::isfinite(gap))
            return false;
        double square;
        twoProduct(gap, gap, square, e);
        // A square below the normal range may have lost bits, or all of them.
        if (e != 0.0 || square < DBL_MIN)
            return false;
        parts[d] = square;
    }
    double sum, e;
    twoSum(parts[0], parts[1], sum, e);
    return e == 0.0 && sum <= DBL_MAX;
}

int compareDistances(const Rect &a, const Rect &b, double px, double py)
{
    // Each gap as the two values it lies between, far minus near: no rounding at all.
    double far[2][2], near[2][2]; // [rectangle][axis]
    bool infinite[2] = {false, false};
    const Rect *rects[2] = {&a, &b};
    for (int r = 0; r < 2; ++r) {
        for (int d = 0; d < 2; ++d) {
            const double p = d == 0 ? px : py;
            const double low = rects[r]->min[d];
            const double high = rects[r]->max[d];
            far[r][d] = near[r][d] = 0.0;
            if (p < low) {
                far[r][d] = low;
                near[r][d] = p;
            } else if (p > high) {
                far[r][d] = p;
                near[r][d] = high;
            }
            if (std::isinf(far[r][d]) || std::isinf(near[r][d]))
                infinite[r] = true;
        }
    }
    if (infinite[0] || infinite[1])
        return infinite[0] == infinite[1] ? 0 : (infinite[0] ? 1 : -1);
    // |a|^2 - |b|^2 = sum over the axes of (ga - gb) * (ga + gb), products of the ends.
    ExactSum sum;
    for (int d = 0; d < 2; ++d) {
        const double minus[4] = {far[0][d], -near[0][d], -far[1][d], near[1][d]};
        const double plus[4] = {far[0][d], -near[0][d], far[1][d], -near[1][d]};
        for (double m : minus) {
            for (double q : plus)
                sum.addProduct(m, q);
        }
    }
    return sum.sign();
}

} // namespace KvEngine
