#include "kvvalueformat.h"

#include <QScriptEngine>
#include <QScriptValue>
#include <QScriptValueIterator>
#include <QVector>

namespace {

bool isIntegerKey(const QString &name)
{
    int i = name.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (i == name.size())
        return false;
    for (; i < name.size(); ++i) {
        if (!name.at(i).isDigit())
            return false;
    }
    return true;
}

bool isIdentifier(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (int i = 0; i < name.size(); ++i) {
        const QChar c = name.at(i);
        const bool start = c.isLetter() || c == QLatin1Char('_') || c == QLatin1Char('$');
        if (!(start || (i > 0 && c.isDigit())))
            return false;
    }
    return true;
}

class Formatter
{
public:
    explicit Formatter(QScriptEngine *engine)
        : m_engine(engine)
    { }

    void value(const QScriptValue &value, int depth);
    QString text() const { return m_text; }

private:
    // A getter or toString that raised: the engine holds the exception.
    bool raised() const { return m_engine && m_engine->hasUncaughtException(); }
    bool enter(const QScriptValue &container, int depth, const char *cut);
    void leave() { m_path.removeLast(); }
    bool full(qint64 shown) const
    {
        return shown >= KvValueFormat::entryLimit || m_total >= KvValueFormat::totalLimit;
    }
    void array(const QScriptValue &array, int depth);
    void object(const QScriptValue &object, int depth);
    void rest(qint64 shown, qint64 count, const char *what);
    void quoted(const QString &text);

    QScriptEngine *m_engine;
    QString m_text;
    QVector<qint64> m_path; // the containers being written, outermost first
    int m_total = 0;
};

void Formatter::value(const QScriptValue &value, int depth)
{
    if (value.isString()) {
        quoted(value.toString());
    } else if (value.isFunction()) {
        const QScriptValue name = value.property(QStringLiteral("name"));
        if (raised())
            return;
        m_text += name.isString() && !name.toString().isEmpty()
                ? QStringLiteral("[function %1]").arg(name.toString())
                : QStringLiteral("[function]");
    } else if (value.isArray()) {
        array(value, depth);
    } else if (value.isObject() && !value.isVariant() && !value.isQObject()
               && !value.isQMetaObject() && !value.isError() && !value.isDate()
               && !value.isRegExp()) {
        object(value, depth);
    } else {
        // Numbers, booleans, null, undefined, and objects that say what they are.
        m_text += value.toString();
    }
}

bool Formatter::enter(const QScriptValue &container, int depth, const char *cut)
{
    if (depth >= KvValueFormat::depthLimit) {
        m_text += QLatin1String(cut);
        return false;
    }
    if (m_path.contains(container.objectId())) {
        m_text += QLatin1String("[Circular]");
        return false;
    }
    m_path.append(container.objectId());
    return true;
}

void Formatter::array(const QScriptValue &array, int depth)
{
    if (!enter(array, depth, "[...]"))
        return;
    const quint32 length = array.property(QStringLiteral("length")).toUInt32();
    m_text += QLatin1Char('[');
    quint32 i = 0;
    for (; i < length && !full(i); ++i) {
        if (i > 0)
            m_text += QLatin1String(", ");
        ++m_total;
        const QScriptValue element = array.property(i);
        if (raised())
            return;
        value(element, depth + 1);
        if (raised())
            return;
    }
    rest(i, length - i, "items");
    m_text += QLatin1Char(']');
    leave();
}

void Formatter::object(const QScriptValue &object, int depth)
{
    if (!enter(object, depth, "{...}"))
        return;
    m_text += QLatin1Char('{');
    QScriptValueIterator it(object);
    qint64 shown = 0;
    // A query result: ids with arrays of positions.
    bool ids = true;
    while (!full(shown) && it.hasNext()) {
        it.next();
        if (it.flags() & QScriptValue::SkipInEnumeration)
            continue;
        const QString name = it.name();
        const QScriptValue member = it.value();
        if (raised())
            return;
        if (shown > 0)
            m_text += QLatin1String(", ");
        if (isIntegerKey(name) || isIdentifier(name))
            m_text += name;
        else
            quoted(name);
        m_text += QLatin1String(": ");
        ++shown;
        ++m_total;
        ids = ids && isIntegerKey(name) && member.isArray();
        value(member, depth + 1);
        if (raised())
            return;
    }
    // The rest is counted, not walked.
    qint64 more = 0;
    while (it.hasNext()) {
        it.next();
        if (!(it.flags() & QScriptValue::SkipInEnumeration))
            ++more;
    }
    rest(shown, more, ids && shown > 0 ? "ids" : "properties");
    m_text += QLatin1Char('}');
    leave();
}

void Formatter::rest(qint64 shown, qint64 count, const char *what)
{
    if (count <= 0)
        return;
    if (shown > 0)
        m_text += QLatin1String(", ");
    m_text += QStringLiteral("... and %1 more %2")
                      .arg(KvValueFormat::groupDigits(count), QLatin1String(what));
}

void Formatter::quoted(const QString &text)
{
    m_text += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"':
            m_text += QLatin1String("\\\"");
            break;
        case '\\':
            m_text += QLatin1String("\\\\");
            break;
        case '\n':
            m_text += QLatin1String("\\n");
            break;
        case '\r':
            m_text += QLatin1String("\\r");
            break;
        case '\t':
            m_text += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                m_text += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                m_text += c;
        }
    }
    m_text += QLatin1Char('"');
}

} // namespace

QString KvValueFormat::format(const QScriptValue &value)
{
    if (value.isString())
        return value.toString();
    Formatter formatter(value.engine());
    formatter.value(value, 0);
    return formatter.text();
}

QString KvValueFormat::groupDigits(qint64 number)
{
    QString digits = QString::number(number);
    const int sign = number < 0 ? 1 : 0;
    for (int at = digits.size() - 3; at > sign; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return digits;
}
