#include "kvkeyreader.h"

#include <utility>

namespace {

constexpr int control(char letter)
{
    return letter & 0x1f;
}

constexpr int Escape = 0x1b;
constexpr int Tab = '\t';

} // namespace

KvKeyReader::KvKeyReader(std::function<int()> readByte, std::function<bool()> waiting,
                         std::function<bool()> escapeFollows)
    : m_readByte(std::move(readByte))
    , m_waiting(std::move(waiting))
    , m_escapeFollows(std::move(escapeFollows))
{ }

int KvKeyReader::next()
{
    if (!m_keys.empty()) {
        const int key = m_keys.back();
        m_keys.pop_back();
        return key;
    }
    const int first = byte();
    if (first == Escape)
        return escape();
    if (first == control('U'))
        return KillToStartKey;
    if (first == Tab && m_bytes.empty() && m_waiting()) {
        m_keys.push_back(Tab);
        return control('V');
    }
    return decode(first);
}

void KvKeyReader::reset()
{
    m_bytes.clear();
    m_keys.clear();
}

int KvKeyReader::byte()
{
    if (m_bytes.empty())
        return m_readByte();
    const int value = m_bytes.back();
    m_bytes.pop_back();
    return value;
}

int KvKeyReader::decode(int first)
{
    if (first < 0x80)
        return first;
    // The length of the sequence and the range of its second byte, which rules
    // out overlong forms, surrogates and code points past U+10FFFF.
    int length = 0;
    int low = 0x80;
    int high = 0xbf;
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        low = first == 0xe0 ? 0xa0 : 0x80;
        high = first == 0xed ? 0x9f : 0xbf;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        low = first == 0xf0 ? 0x90 : 0x80;
        high = first == 0xf4 ? 0x8f : 0xbf;
    } else {
        return Replacement;
    }
    int code = first & (0x7f >> length);
    for (int i = 1; i < length; ++i) {
        const int next = byte();
        if (next < 0)
            return -1;
        if (next < low || next > high) {
            // The byte that broke the sequence is read again on its own.
            m_bytes.push_back(next);
            return Replacement;
        }
        code = (code << 6) | (next & 0x3f);
        low = 0x80;
        high = 0xbf;
    }
    return code;
}

int KvKeyReader::escape()
{
    if (m_bytes.empty() && m_escapeFollows && !m_escapeFollows())
        return LoneEscapeKey;
    const int introducer = byte();
    if (introducer < 0)
        return -1;
    if (introducer != '[' && introducer != 'O') {
        // ESC and a key: a meta key, which the editor reads as two.
        m_bytes.push_back(introducer);
        return Escape;
    }
    // Parameters, intermediates, then the final byte.
    int parameter = 0;
    int modifier = 0;
    bool second = false;
    int final = byte();
    while (final >= 0x20 && final <= 0x3f) {
        if (final == ';') {
            second = true;
        } else if (final >= '0' && final <= '9') {
            int &number = second ? modifier : parameter;
            number = number < 1000 ? number * 10 + (final - '0') : number;
        }
        final = byte();
    }
    if (final < 0)
        return -1;
    if (final < 0x40 || final > 0x7e) {
        // Broken off: the sequence is dropped, the byte counts on its own.
        m_bytes.push_back(final);
        return next();
    }
    // Ctrl (5) or Alt (3) with Left and Right moves by words.
    const bool word = modifier == 3 || modifier == 5;
    switch (final) {
    case 'A':
        return control('P');
    case 'B':
        return control('N');
    case 'C':
        if (!word)
            return control('F');
        m_keys.push_back('f');
        return Escape;
    case 'D':
        if (!word)
            return control('B');
        m_keys.push_back('b');
        return Escape;
    case 'H':
        return control('A');
    case 'F':
        return control('E');
    case '~':
        switch (parameter) {
        case 1:
        case 7:
            return control('A');
        case 4:
        case 8:
            return control('E');
        case 3:
            return DeleteKey;
        }
        break;
    }
    // A key that the editor has no use for: nothing, rather than its bytes as text.
    return next();
}
