#pragma once

#include <functional>
#include <vector>

// The keys that the line editor takes, one character a call, from the bytes a
// terminal sends:
// - UTF-8 whatever the locale; each byte that starts no valid sequence, or
//   ends one early, is U+FFFD, and the byte after it counts on its own;
// - cursor and editing keys (ESC [ ... and ESC O ...) as the control keys that
//   mean the same (Up ^P, Down ^N, Right ^F, Left ^B, Home ^A, End ^E, Delete
//   DeleteKey, Ctrl-Right ESC f, Ctrl-Left ESC b), since an incremental search
//   ends on a control key and obeys it but would take the rest of a sequence as
//   text; other sequences are dropped;
// - Esc with nothing after it (when told how to wait for more) as LoneEscapeKey;
// - Ctrl-U as KillToStartKey (the editor kills to the start of the line);
// - a tab with more input already waiting (pasted text) as ^V, tab: inserted,
//   not completed.
class KvKeyReader
{
public:
    // The keys that stand for Delete and Ctrl-U; the editor binds them to
    // delete-next-char and kill-to-start. Ctrl-\ and Ctrl-Z raise signals at
    // a terminal, so no user types them.
    static constexpr int DeleteKey = 0x1c;
    static constexpr int KillToStartKey = 0x1a;
    static constexpr int Replacement = 0xfffd;
    // Past every character.
    static constexpr int LoneEscapeKey = 0x110000;

    // readByte: the next byte, or -1 at the end of input or on Ctrl-C;
    // waiting: whether another byte can be read at once; escapeFollows, if
    // given: whether another byte comes soon after an Esc (else Esc waits for
    // the next key, as a meta key).
    KvKeyReader(std::function<int()> readByte, std::function<bool()> waiting,
                std::function<bool()> escapeFollows = std::function<bool()>());

    // The next character, or -1.
    int next();
    // Whether keys or bytes read ahead wait to be taken.
    bool readAhead() const { return !m_bytes.empty() || !m_keys.empty(); }
    // Forgets what was read ahead, for a new line after Ctrl-C.
    void reset();

private:
    int byte();
    int decode(int first);
    int escape();

    std::function<int()> m_readByte;
    std::function<bool()> m_waiting;
    std::function<bool()> m_escapeFollows;
    std::vector<int> m_bytes; // read ahead and given back, last first
    std::vector<int> m_keys; // keys decided ahead, last first
};
