/*
 * Completes the name at the end of a line from the live script objects. The text back to the
 * nearest character that is neither a name character nor a dot is split at its dots; the names
 * before the last are looked up in turn from the global object, and the last one filters the
 * properties of the object they reach. A chain that cannot be followed gives an empty candidate
 * list. No state is kept between calls, so each completion sees the globals as they are at that
 * moment.
 */
#include "kvcompletion.h"

#include "kvvalueformat.h"

#include <QScriptEngine>
#include <QScriptValue>
#include <QScriptValueIterator>
#include <QSet>

#include <new>

// Has to agree with the backward scan in complete(): '.', '_' and '$' are left out because that
// scan takes them as part of the word.
const char *const KvCompletion::wordBreaks = " \t\n\"\\'`@><=;|&{}()[],+-*/%!?:~^#";

namespace {

const char *const keywords[] = {
        "break",  "case",  "catch",   "continue", "debugger", "default", "delete", "do",
        "else",   "false", "finally", "for",      "function", "if",      "in",     "instanceof",
        "new",    "null",  "return",  "switch",   "this",     "throw",   "true",   "try",
        "typeof", "var",   "void",    "while",    "with",
};

bool isNameCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
}

bool isName(const QString &text)
{
    if (text.isEmpty() || text.at(0).isDigit())
        return false;
    for (const QChar c : text) {
        if (!isNameCharacter(c))
            return false;
    }
    return true;
}

// Whether the end of line lies inside a string or a comment.
bool endsInLiteral(const QString &line)
{
    // A null quote means outside a string; otherwise it holds the character that will close it.
    QChar quote;
    bool lineComment = false;
    bool blockComment = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        const QChar next = i + 1 < line.size() ? line.at(i + 1) : QChar();
        if (lineComment) {
            lineComment = c != QLatin1Char('\n');
        } else if (blockComment) {
            if (c == QLatin1Char('*') && next == QLatin1Char('/')) {
                blockComment = false;
                ++i;
            }
        } else if (!quote.isNull()) {
            if (c == QLatin1Char('\\'))
                ++i;
            else if (c == quote)
                quote = QChar();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
        } else if (c == QLatin1Char('/') && next == QLatin1Char('/')) {
            lineComment = true;
        } else if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            blockComment = true;
            ++i;
        }
    }
    return !quote.isNull() || lineComment || blockComment;
}

using KvValueFormat::dataProperty;

} // namespace

// Called from the line editor's C code, which no exception may cross.
KvCompletion::Result KvCompletion::complete(QScriptEngine *engine, const QString &line)
try {
    Result result;
    result.start = line.size();
    if (endsInLiteral(line))
        return result;
    int start = line.size();
    while (start > 0
           && (isNameCharacter(line.at(start - 1)) || line.at(start - 1) == QLatin1Char('.')))
        --start;
    result.start = start;
    const QString chain = line.mid(start);
    // "idx.qu" gives "idx" and "qu". An empty chain still gives one empty name, so last() is valid
    // and an empty prefix matches every name.
    const QStringList names = chain.split(QLatin1Char('.'));
    const QString prefix = names.last();
    // Numbers (1.5) and members of other expressions (f().x, a[0].x) are no chains.
    if ((!prefix.isEmpty() && !isName(prefix)) || (!chain.isEmpty() && chain.at(0).isDigit()))
        return result;
    QScriptValue object = engine->globalObject();
    for (int i = 0; i + 1 < names.size(); ++i) {
        // The empty name before a leading dot ends here: for "f().x" the scan stops at ')' and
        // leaves ".x".
        if (!isName(names.at(i)))
            return result;
        object = dataProperty(object, names.at(i));
        // Primitives are wrapped so that a chain ending in a string offers the members of its
        // prototype; undefined and null stop below.
        if (object.isBool() || object.isNumber() || object.isString())
            object = object.toObject();
        if (!object.isObject())
            return result;
    }
    const QString head = chain.left(chain.size() - prefix.size());

    QSet<QString> seen;
    for (QScriptValue at = object; at.isObject(); at = at.prototype()) {
        QScriptValueIterator it(at);
        while (it.hasNext()) {
            it.next();
            const QString name = it.name();
            // isName() drops array indices, which cannot follow a dot; seen drops names that a
            // nearer object already gave.
            if (name.startsWith(prefix) && isName(name) && !seen.contains(name)) {
                seen.insert(name);
                result.candidates.append(head + name);
            }
        }
    }
    if (names.size() == 1) {
        for (const char *keyword : keywords) {
            const QString name = QLatin1String(keyword);
            if (name.startsWith(prefix) && !seen.contains(name)) {
                seen.insert(name);
                result.candidates.append(name);
            }
        }
    }
    result.candidates.sort();
    return result;
} catch (const std::bad_alloc &) {
    return Result();
}

// Compares case-sensitively; "queryContained" and "queryIntersected" give "query".
QString KvCompletion::commonPrefix(const QStringList &words)
{
    if (words.isEmpty())
        return QString();
    QString prefix = words.first();
    for (const QString &word : words) {
        int length = 0;
        while (length < prefix.size() && length < word.size()
               && prefix.at(length) == word.at(length))
            ++length;
        prefix.truncate(length);
    }
    return prefix;
}
