// Turns fuzz input bytes into the values the targets feed to the index: coordinates that
// favour coincident, degenerate and extreme boxes, keys that repeat, and counts.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace KvFuzz {

// Decodes a byte buffer from front to back into numbers, with one cursor shared by all reads. Each
// of the coordinate, key and count decoders takes one selector byte, whose range picks a kind of
// value, and only the last range goes on to read a whole raw value. Since every read moves the
// same cursor, adding, dropping or reordering a call changes what all later bytes of an input
// mean. The table of special doubles is static and uses no input, so callers can also index it
// directly.
class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    { }

    // The script harness asks this only between operations, so the last operation may run out of
    // bytes halfway and finish on zeros: coordinate() then gives -8, key() and count() give 0.
    bool atEnd() const { return m_pos >= m_size; }

    // Past the end every read yields zeros, so that any input decodes to whole operations.
    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    template<typename T>
    T raw()
    {
        unsigned char bytes[sizeof(T)] = {};
        for (unsigned char &b : bytes)
            b = byte();
        // Copied with memcpy because reading the bytes through a T pointer would break aliasing
        // and alignment rules; T must be trivially copyable, and the result depends on the
        // machine's byte order.
        T value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    }

    // Mostly a small grid, so that boxes coincide, touch, nest and degenerate; then values
    // at the edges of the double range; then any bit pattern at all.
    double coordinate()
    {
        const std::uint8_t b = byte();
        // Whole numbers from -8 to 23: bytes 0, 32, 64 and 96 all give -8.
        if (b < 128)
            return double(int(b % 32) - 8);
        // Quarter steps from -4 to 3.75: byte 130 gives (2 - 16) * 0.25 = -3.5.
        if (b < 160)
            return double(int(b % 32) - 16) * 0.25;
        // Bytes 160 to 199 index the table; 200 to 255 fall through and consume eight more bytes.
        if (b < 160 + specialCount)
            return special(b - 160);
        return raw<double>();
    }

    // Few distinct keys, so that keys repeat, with the extremes of int now and then.
    int key()
    {
        const std::uint8_t b = byte();
        if (b < 240)
            return int(b % 6);
        // Bytes 240 to 255 are left, four for each case; only the default reads further input.
        switch (b % 4) {
        case 0:
            return std::numeric_limits<int>::min();
        case 1:
            return std::numeric_limits<int>::max();
        case 2:
            return -1;
        default:
            return raw<int>();
        }
    }

    unsigned int count()
    {
        const std::uint8_t b = byte();
        // Bytes 0 to 247 give 0 to 9; the last eight are shared out two to a case.
        if (b < 248)
            return b % 10;
        switch (b % 4) {
        case 0:
            return std::numeric_limits<unsigned int>::max();
        case 1:
            return 0x80000000u;
        case 2:
            return 1000000u;
        default:
            return raw<unsigned int>();
        }
    }

    // Also sets where raw doubles begin in coordinate(): above 95 no selector byte would reach
    // them.
    static constexpr int specialCount = 40;

    static double special(int i)
    {
        const double inf = std::numeric_limits<double>::infinity();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The order matters: set-up in the script harness takes entries 0 to 5. Squaring 1.34e154
        // still fits a double, but the sum of two such squares overflows, while 1e-300 squared
        // underflows to zero.
        const double values[specialCount] = {nan,
                                             -nan,
                                             inf,
                                             -inf,
                                             0.0,
                                             -0.0,
                                             DBL_MAX,
                                             -DBL_MAX,
                                             DBL_MIN,
                                             -DBL_MIN,
                                             std::numeric_limits<double>::denorm_min(),
                                             -std::numeric_limits<double>::denorm_min(),
                                             1e300,
                                             -1e300,
                                             1e308,
                                             -1e308,
                                             1.34e154,
                                             -1.34e154,
                                             1e154,
                                             -1e154,
                                             1e-300,
                                             -1e-300,
                                             1e-160,
                                             -1e-160,
                                             9007199254740992.0,
                                             9007199254740994.0,
                                             -9007199254740992.0,
                                             1e16,
                                             -1e16,
                                             0.1,
                                             0.2,
                                             0.3,
                                             1.0 / 3.0,
                                             1.0 - DBL_EPSILON / 2,
                                             1.0 + DBL_EPSILON,
                                             1e10,
                                             -1e10,
                                             2147483648.0,
                                             -2147483649.0,
                                             std::numeric_limits<double>::signaling_NaN()};
        // No range check: i must lie in 0 to specialCount - 1.
        return values[i];
    }

private:
    // Borrowed, not copied: the buffer must outlive this object.
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

} // namespace KvFuzz
