#pragma once

// Exact squared distances from a point to a rectangle of doubles, in big integers, for the
// brute-force models of the nearest search. Header only: it needs no library of ours.

#include <boost/multiprecision/cpp_int.hpp>

#include <cmath>

namespace KvExact {

// The place of a finite double's lowest set bit, as a power of two.
inline int lowestBit(double value)
{
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(value), &exponent);
    long long m = static_cast<long long>(std::ldexp(mantissa, 53));
    int bit = exponent - 53;
    while (m != 0 && m % 2 == 0) {
        m /= 2;
        ++bit;
    }
    return bit;
}

// Lowers unit to value's lowest bit, so that value is a whole number of 2^unit; infinities
// and zeros have none.
inline void lowerUnit(int &unit, double value)
{
    if (std::isfinite(value) && value != 0.0 && lowestBit(value) < unit)
        unit = lowestBit(value);
}

// A finite double divided by 2^unit, a whole number when unit is at most its lowest bit.
inline boost::multiprecision::cpp_int wholeUnits(double value, int unit)
{
    int exponent = 0;
    const double mantissa = std::frexp(std::fabs(value), &exponent);
    boost::multiprecision::cpp_int n = static_cast<long long>(std::ldexp(mantissa, 53));
    const int shift = exponent - 53 - unit;
    if (shift >= 0)
        n <<= shift;
    else
        n >>= -shift; // only zero bits go
    return value < 0 ? -n : n;
}

// The squared true distance in units of 2^(2 unit); an infinite gap ties with every other at
// infinity, after every finite one.
struct Distance
{
    bool infinite = false;
    boost::multiprecision::cpp_int squared;

    bool operator<(const Distance &o) const
    {
        return infinite != o.infinite ? o.infinite : (!infinite && squared < o.squared);
    }
    bool operator<=(const Distance &o) const { return !(o < *this); }
    bool operator!=(const Distance &o) const { return *this < o || o < *this; }
};

// From (px, py) to the rectangle [loX, hiX] x [loY, hiY]; unit is at most the lowest bit of
// every finite coordinate involved. An axis whose comparisons cannot rule the point out (NaN)
// adds nothing.
inline Distance squaredDistance(double loX, double loY, double hiX, double hiY, double px,
                                double py, int unit)
{
    const double lo[2] = {loX, loY};
    const double hi[2] = {hiX, hiY};
    Distance t;
    for (int d = 0; d < 2; ++d) {
        const double p = d == 0 ? px : py;
        if (!(p < lo[d]) && !(p > hi[d]))
            continue;
        const double far = p < lo[d] ? lo[d] : p;
        const double near = p < lo[d] ? p : hi[d];
        if (std::isinf(far) || std::isinf(near)) {
            t.infinite = true;
            continue;
        }
        const boost::multiprecision::cpp_int gap = wholeUnits(far, unit) - wholeUnits(near, unit);
        t.squared += gap * gap;
    }
    return t;
}

} // namespace KvExact
