#include "kvstatementscanner.h"

#include <QScriptEngine>
#include <QScriptSyntaxCheckResult>

namespace {

bool isNameCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
}

// The words after which a slash starts a regular expression.
bool isOperatorWord(const QStringRef &word)
{
    for (const char *keyword : {"return", "typeof", "instanceof", "in", "new", "delete", "void",
                                "throw", "case", "do", "else"}) {
        if (word == QLatin1String(keyword))
            return true;
    }
    return false;
}

} // namespace

bool KvStatementScanner::balanced() const
{
    return m_depth <= 0 && !m_blockComment && m_quote.isNull();
}

bool KvStatementScanner::mayBeComplete(const QString &statement)
{
    if (statement.size() < m_scanned)
        reset();
    scan(statement, m_scanned);
    m_scanned = statement.size();
    // A string continued by a backslash goes on, though the syntax check takes it for an error.
    if (!m_quote.isNull())
        return false;
    if (balanced())
        return true;
    if (m_lines < m_nextCheck)
        return false;
    m_nextCheck = 2 * m_lines;
    return true;
}

bool KvStatementScanner::complete(const QString &statement)
{
    return mayBeComplete(statement)
            && QScriptEngine::checkSyntax(statement).state()
            != QScriptSyntaxCheckResult::Intermediate;
}

void KvStatementScanner::scan(const QString &text, int from)
{
    const int size = text.size();
    int i = from;
    while (i < size) {
        const QChar c = text.at(i);
        const QChar next = i + 1 < size ? text.at(i + 1) : QChar();
        if (c == QLatin1Char('\n'))
            ++m_lines;
        if (m_blockComment) {
            if (c == QLatin1Char('*') && next == QLatin1Char('/')) {
                m_blockComment = false;
                ++i;
            }
            ++i;
            continue;
        }
        if (!m_quote.isNull()) {
            // A string ends at its quote, or (a syntax error) at a line end without a backslash.
            if (c == QLatin1Char('\\')) {
                i += 2;
                if (next == QLatin1Char('\n'))
                    ++m_lines;
                continue;
            }
            if (c == m_quote || c == QLatin1Char('\n')) {
                m_quote = QChar();
                m_regExpAllowed = false;
            }
            ++i;
            continue;
        }
        if (c.isSpace()) {
            ++i;
            continue;
        }
        if (c == QLatin1Char('/') && next == QLatin1Char('/')) {
            const int end = text.indexOf(QLatin1Char('\n'), i);
            i = end < 0 ? size : end;
            continue;
        }
        if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            m_blockComment = true;
            i += 2;
            continue;
        }
        if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            m_quote = c;
            ++i;
            continue;
        }
        if (c == QLatin1Char('/') && m_regExpAllowed) {
            // To the closing slash outside a class, or the line end.
            bool inClass = false;
            ++i;
            while (i < size && text.at(i) != QLatin1Char('\n')) {
                const QChar r = text.at(i);
                if (r == QLatin1Char('\\')) {
                    i += 2;
                    continue;
                }
                ++i;
                if (r == QLatin1Char('['))
                    inClass = true;
                else if (r == QLatin1Char(']'))
                    inClass = false;
                else if (r == QLatin1Char('/') && !inClass)
                    break;
            }
            m_regExpAllowed = false;
            continue;
        }
        if (isNameCharacter(c)) {
            const int start = i;
            while (i < size && isNameCharacter(text.at(i)))
                ++i;
            m_regExpAllowed = isOperatorWord(text.midRef(start, i - start));
            continue;
        }
        if (c == QLatin1Char('(') || c == QLatin1Char('[') || c == QLatin1Char('{'))
            ++m_depth;
        else if (c == QLatin1Char(')') || c == QLatin1Char(']') || c == QLatin1Char('}'))
            --m_depth;
        // After a closing parenthesis or bracket a slash divides; after a brace it starts a
        // regular expression as often as not (a block's end).
        m_regExpAllowed = c != QLatin1Char(')') && c != QLatin1Char(']');
        ++i;
    }
}
