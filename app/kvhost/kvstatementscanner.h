#pragma once

#include <QString>

// Whether a statement typed or pasted line by line is complete, in time linear in its
// text: each line is scanned once for what it leaves open (brackets, a block comment, a
// string continued by a backslash), and the engine's syntax check, which reads the whole
// statement, runs only where nothing is open, or else after each doubling of the lines
// since it last ran (so that a scan misled by an odd regular expression costs O(n) too).
class KvStatementScanner
{
public:
    // Whether statement, which is the text given before plus new lines, may be complete,
    // so that a syntax check of it is worth its time: nothing is open, or the lines have
    // doubled since the last check. False: wait for more lines.
    bool mayBeComplete(const QString &statement);
    // Whether statement is complete (or a syntax error, which more lines cannot mend):
    // mayBeComplete() and the engine's syntax check.
    bool complete(const QString &statement);
    // For a new statement.
    void reset() { *this = KvStatementScanner(); }

    // Whether the text scanned so far leaves nothing open.
    bool balanced() const;

private:
    void scan(const QString &text, int from);

    int m_scanned = 0;
    int m_depth = 0;
    int m_lines = 0;
    int m_nextCheck = 1;
    bool m_blockComment = false;
    // The quote of a string that a backslash continues onto the next line.
    QChar m_quote;
    // Whether a slash here starts a regular expression rather than divides.
    bool m_regExpAllowed = true;
};
