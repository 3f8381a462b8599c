/*
 * Turns a script value into a tree of measured pieces, then writes the tree on one line or spreads
 * it over indented lines to fit a width. A Formatter recurses through arrays and objects, carrying
 * the path of open containers, a running entry total and a stop flag, while Piece does the layout.
 * Naming and unwrapping go through functions captured per engine by install(), which runs by
 * itself on first use if nobody called it. A built-in that a script has replaced by then is
 * captured as replaced, so install() belongs before the first script. Accessors are recognised by
 * their flags before a value is read, which keeps getters from running.
 */
#include "kvvalueformat.h"

#include <QDateTime>
#include <QHash>
#include <QScriptEngine>
#include <QScriptValue>
#include <QScriptValueIterator>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The engine's functions that name and unwrap values, as they were at install().
struct Builtins
{
    // These six are called through callBuiltin() or element(), which check isFunction() first, so
    // one that could not be found stays an invalid value and leads to a fallback text.
    QScriptValue objectToString;
    QScriptValue regExpToString;
    QScriptValue numberValueOf;
    QScriptValue stringValueOf;
    QScriptValue booleanValueOf;
    QScriptValue ownPropertyDescriptor;
    // The toString of each class's prototype, by the prototype's id.
    QHash<qint64, QScriptValue> toStrings;
    // The names that functions of C++ (which have none of their own) were installed
    // under, by the function's id.
    QHash<qint64, QString> functionNames;
    // The prototypes and functions above, kept alive so that no later object takes an id.
    QVector<QScriptValue> held;
};

// A static inside a function, so it is built on first use. Entries are keyed by the engine's
// address and must go when the engine does, else a later engine at the same address would get
// values of the old one; install() connects that removal.
QHash<const QScriptEngine *, Builtins> &registry()
{
    static QHash<const QScriptEngine *, Builtins> builtins;
    return builtins;
}

bool isAccessor(const QScriptValue &object, const QString &name)
{
    return object.propertyFlags(name)
            & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter);
}

} // namespace

// Reads a property through the prototype chain without running a getter. An accessor met on the
// way ends the search with an invalid value, the same answer as for a missing property, so callers
// need only one fallback for both.
QScriptValue KvValueFormat::dataProperty(const QScriptValue &object, const QString &name)
{
    for (QScriptValue at = object; at.isObject(); at = at.prototype()) {
        if (isAccessor(at, name))
            return QScriptValue();
        // Local lookup keeps each step to one object; the loop does the climbing, so that the
        // accessor test comes before the read at each level.
        const QScriptValue value = at.property(name, QScriptValue::ResolveLocal);
        if (value.isValid())
            return value;
    }
    return QScriptValue();
}

namespace {

using KvValueFormat::dataProperty;

// Expects at least one of the two flags: with neither, the last case would still give "[Setter]".
QString accessorText(QScriptValue::PropertyFlags flags)
{
    const bool getter = flags & QScriptValue::PropertyGetter;
    const bool setter = flags & QScriptValue::PropertySetter;
    return QLatin1String(getter && setter ? "[Getter/Setter]" : getter ? "[Getter]" : "[Setter]");
}

// The result refers into the registry rather than being a copy, so it holds only as long as the
// engine's entry stays there.
const Builtins &builtinsOf(QScriptEngine *engine)
{
    static const Builtins none;
    // Primitive values can exist without an engine. They need no built-ins, and an empty set makes
    // callBuiltin() return before it touches the engine pointer.
    if (!engine)
        return none;
    auto it = registry().constFind(engine);
    if (it == registry().constEnd()) {
        KvValueFormat::install(engine);
        it = registry().constFind(engine);
    }
    return *it;
}

// Accepts an optional minus and then digits, of any length: "-12" and "007" pass, "" and "-" do
// not. It is wider than isIndex() since it judges how a key looks, not whether it addresses an
// array element.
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

// Whether name is an array index below length, written as such (no leading zero).
bool isIndex(const QString &name, quint32 length)
{
    bool ok = false;
    const quint32 index = name.toUInt(&ok);
    // Converting back rejects other spellings of the number: "07" parses as 7, but "7" differs
    // from "07", so it counts as an ordinary property name.
    return ok && index < length && QString::number(index) == name;
}

// A digit is allowed from the second character on, so "a1" stands bare as a key while "1a" and the
// empty name get quotes.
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

QString numberText(double number)
{
    // Negative zero compares equal to 0 and a script's own conversion writes it as "0", so only
    // the sign bit can tell it apart.
    if (number == 0 && std::signbit(number))
        return QStringLiteral("-0");
    return QScriptValue(number).toString();
}

// Text that a value holds (a message, a name), cut as a string is.
QString cutText(const QString &text)
{
    if (text.size() <= KvValueFormat::stringLimit)
        return text;
    return text.left(KvValueFormat::stringLimit)
            + QStringLiteral("... and %1 more characters")
                      .arg(KvValueFormat::groupDigits(text.size() - KvValueFormat::stringLimit));
}

// What the engine sets on an object as it is thrown.
bool isThrowPlace(const QString &name)
{
    for (const char *place :
         {"lineNumber", "fileName", "sourceId", "sourceURL", "line", "expressionBeginOffset",
          "expressionCaretOffset", "expressionEndOffset"}) {
        if (name == QLatin1String(place))
            return true;
    }
    return false;
}

// Declared ahead because keyText() needs it and it is defined after Piece.
QString quotedText(const QString &text);

// A property name and its colon, quoted when it is no name or number.
QString keyText(const QString &name)
{
    // The colon is part of the key, so Piece can add up key and text without knowing about
    // separators.
    return (isIntegerKey(name) || isIdentifier(name) ? cutText(name) : quotedText(name))
            + QLatin1String(": ");
}

// A value as written: a leaf's text, or a container's opening, entries and closing; each
// after the key it stands under. Laid out on one line when that fits, else an entry a line.
struct Piece
{
    QString key;
    QString text;
    QString close;
    std::vector<Piece> entries;
    // Set only once enter() has let a container in; "[...]", "{...}" and "[Circular]" therefore
    // stay leaves and are never broken over lines.
    bool container = false;
    // The length of the whole on one line.
    qint64 width = 0;

    // Must run after the entries are complete and measured themselves, since it adds up their
    // stored widths instead of walking the tree again. For "a: [1, 2]" it adds key 3, brackets 1 +
    // 1, entries 1 + 1 and one separator of 2, which makes 9.
    void measure()
    {
        width = key.size() + text.size();
        if (!container)
            return;
        width += close.size();
        for (const Piece &entry : entries)
            width += entry.width;
        if (entries.size() > 1)
            width += 2 * qint64(entries.size() - 1);
    }

    // Writes exactly the characters that measure() counted; a change to the separator or the
    // brackets here has to be made there too, or layOut() misjudges what fits.
    void oneLine(QString *out) const
    {
        *out += key;
        *out += text;
        if (!container)
            return;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i > 0)
                *out += QLatin1String(", ");
            entries[i].oneLine(out);
        }
        *out += close;
    }

    // Within columns when it can be, at indent; trailer (a comma) follows it.
    void layOut(QString *out, int columns, int indent, int trailer) const
    {
        // A width of zero or less means no limit. With 10 columns, "a: [1, 2]" of width 9 fits at
        // indent 0, but at indent 2 with a comma after it it needs 12 and is broken up. A leaf or
        // an empty container has nowhere to break and may run past the edge.
        if (!container || entries.empty() || columns <= 0 || indent + width + trailer <= columns) {
            oneLine(out);
            return;
        }
        *out += key;
        *out += text;
        const QString inner(indent + 2, QLatin1Char(' '));
        for (size_t i = 0; i < entries.size(); ++i) {
            const bool last = i + 1 == entries.size();
            *out += QLatin1Char('\n');
            *out += inner;
            // Each entry decides anew whether it fits on one line, so a long outer container can
            // hold short inner ones unbroken. The comma is counted for all but the last entry.
            entries[i].layOut(out, columns, indent + 2, last ? 0 : 1);
            if (!last)
                *out += QLatin1Char(',');
        }
        *out += QLatin1Char('\n');
        *out += QString(indent, QLatin1Char(' '));
        *out += close;
    }
};

// Measures at once, so a leaf can be put straight into a container's entries.
Piece leaf(const QString &text, const QString &key = QString())
{
    Piece piece;
    piece.key = key;
    piece.text = text;
    piece.measure();
    return piece;
}

bool isAccessorFlags(QScriptValue::PropertyFlags flags)
{
    return flags & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter);
}

// A string as a script literal, in single quotes unless only double quotes need none;
// cut after stringLimit characters.
QString quotedText(const QString &text)
{
    // The choice looks at the whole text, even beyond the cut. it's becomes "it's" in double
    // quotes; a text with both kinds of quote gets single quotes and a backslash before each inner
    // one.
    const QChar quote = text.contains(QLatin1Char('\'')) && !text.contains(QLatin1Char('"'))
            ? QLatin1Char('"')
            : QLatin1Char('\'');
    // The limit counts characters of the value, not of the output, so escapes can make the result
    // longer than the space reserved below.
    const int shown = qMin(text.size(), KvValueFormat::stringLimit);
    QString out;
    out.reserve(shown + 2);
    out += quote;
    for (int i = 0; i < shown; ++i) {
        const QChar c = text.at(i);
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        default:
            if (c == quote)
                out += QLatin1Char('\\');
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    out += quote;
    // The note stands outside the closing quote, so it cannot be taken for part of the string.
    if (text.size() > shown)
        out += QStringLiteral("... and %1 more character%2")
                       .arg(KvValueFormat::groupDigits(text.size() - shown))
                       .arg(QLatin1String(text.size() - shown == 1 ? "" : "s"));
    return out;
}

class Formatter
{
public:
    Formatter(QScriptEngine *engine, const KvValueFormat::Interrupted &interrupted)
        : m_engine(engine)
        , m_builtins(builtinsOf(engine))
        , m_interrupted(interrupted)
    { }

    // depth counts the containers around the value, 0 for the outermost; key is the finished key
    // text with its colon, or empty for an array element.
    Piece value(const QScriptValue &value, int depth, const QString &key = QString());
    QString error(const QScriptValue &error);
    // Leaves out the properties that the engine adds to a thrown object.
    void hideThrowPlace() { m_hideThrowPlace = true; }
    bool interrupted() const { return m_stopped; }

private:
    // Whether to stop: Ctrl-C, looked at every so often.
    bool stop()
    {
        // The callback is asked on every 1024th call only, to keep it cheap in tight loops. Once
        // it says yes the flag stays set, so all the nested loops unwind; the half-built tree is
        // then of no use and format() and show() drop it.
        if (!m_stopped && m_interrupted && (++m_steps & 1023) == 0)
            m_stopped = m_interrupted();
        return m_stopped;
    }
    bool enter(const QScriptValue &container, int depth, const char *cut, Piece *piece);
    void leave() { m_path.removeLast(); }
    // Two limits at once: shown counts the entries of one container, m_total those of the whole
    // value. When the total is used up, the enclosing containers stop at their next entry as well.
    bool full(qint64 shown) const
    {
        return shown >= KvValueFormat::entryLimit || m_total >= KvValueFormat::totalLimit;
    }
    QString className(const QScriptValue &object);
    QScriptValue callBuiltin(QScriptValue function, const QScriptValue &self);
    QString function(const QScriptValue &function);
    void array(const QScriptValue &array, int depth, Piece *piece);
    void object(const QScriptValue &object, int depth, Piece *piece);
    QString hostObject(const QScriptValue &object, const QString &name);
    QScriptValue::PropertyFlags element(const QScriptValue &array, quint32 index,
                                        QScriptValue *value);
    Piece rest(qint64 count, const char *one, const char *many);
    // Hides what enumeration would hide. The engine's throw properties are left out at depth 0
    // alone, since a nested object with a property called "line" holds the script's own data.
    bool skipped(const QString &name, QScriptValue::PropertyFlags flags, int depth) const
    {
        return (flags & QScriptValue::SkipInEnumeration)
                || (m_hideThrowPlace && depth == 0 && isThrowPlace(name));
    }

    QScriptEngine *m_engine;
    const Builtins &m_builtins;
    const KvValueFormat::Interrupted m_interrupted;
    QVector<qint64> m_path; // the containers being written, outermost first
    // Never reset within a Formatter, so one Formatter should write one value.
    int m_total = 0;
    quint32 m_steps = 0;
    bool m_stopped = false;
    bool m_hideThrowPlace = false;
};

// Takes the function by value because QScriptValue::call() is not const and the captured ones are.
// An exception is cleared, so that showing a value leaves no error pending in the engine.
QScriptValue Formatter::callBuiltin(QScriptValue function, const QScriptValue &self)
{
    if (!function.isFunction())
        return QScriptValue();
    // Engine code only, which raises nothing for a value of its own kind.
    const QScriptValue result = function.call(self);
    if (m_engine->hasUncaughtException()) {
        m_engine->clearExceptions();
        return QScriptValue();
    }
    return result;
}

QString Formatter::className(const QScriptValue &object)
{
    // "[object Math]" to "Math".
    const QString text = callBuiltin(m_builtins.objectToString, object).toString();
    // The prefix has 8 characters and the bracket 1: "[object Math]" is 13 long, so 4 characters
    // are taken from position 8. If the call gave nothing usable, the value passes for a plain
    // Object.
    if (text.startsWith(QLatin1String("[object ")) && text.endsWith(QLatin1Char(']')))
        return text.mid(8, text.size() - 9);
    return QStringLiteral("Object");
}

Piece Formatter::value(const QScriptValue &value, int depth, const QString &key)
{
    Piece piece;
    piece.key = key;
    // An empty piece is enough here, as the result is thrown away after an interruption.
    if (stop()) {
        piece.measure();
        return piece;
    }
    // The order of the tests matters: primitives go first, then the special kinds of object, and
    // className() with its call into the engine comes last, for what no cheaper test recognised.
    if (value.isString()) {
        piece.text = quotedText(value.toString());
    } else if (value.isNumber()) {
        piece.text = numberText(value.toNumber());
    } else if (!value.isObject()) {
        // Booleans, null, undefined.
        piece.text = value.isValid() ? value.toString() : QStringLiteral("undefined");
    } else if (value.isRegExp()) {
        // Before functions: the engine's regular expressions can be called.
        piece.text = cutText(callBuiltin(m_builtins.regExpToString, value).toString());
    } else if (value.isFunction()) {
        piece.text = function(value);
    } else if (value.isArray()) {
        array(value, depth, &piece);
    } else if (value.isError()) {
        // An error shows as its name and message alone; properties that a script added to it are
        // not listed.
        piece.text = error(value);
    } else if (value.isDate()) {
        const QDateTime time = value.toDateTime();
        // Written in UTC with milliseconds, so the text does not depend on the machine's time
        // zone.
        piece.text = time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs)
                                    : QStringLiteral("Invalid Date");
    } else if (value.isVariant() || value.isQObject() || value.isQMetaObject()) {
        piece.text = hostObject(value, className(value));
    } else {
        const QString name = className(value);
        // Wrapper objects such as new Number(5) have no test of their own in QScriptValue, so the
        // class name tells them; this one shows as [Number: 5], apart from the plain 5.
        if (name == QLatin1String("Number")) {
            piece.text = QStringLiteral("[Number: %1]")
                                 .arg(numberText(
                                         callBuiltin(m_builtins.numberValueOf, value).toNumber()));
        } else if (name == QLatin1String("String")) {
            piece.text = QStringLiteral("[String: %1]")
                                 .arg(quotedText(
                                         callBuiltin(m_builtins.stringValueOf, value).toString()));
        } else if (name == QLatin1String("Boolean")) {
            piece.text = QStringLiteral("[Boolean: %1]")
                                 .arg(callBuiltin(m_builtins.booleanValueOf, value).toString());
        } else {
            // Only a prefix: object() appends to this text, giving for instance "Object [Math] {",
            // or "Object [Math] {...}" at the depth limit.
            if (name != QLatin1String("Object"))
                piece.text = QStringLiteral("Object [%1] ").arg(name);
            object(value, depth, &piece);
        }
    }
    piece.measure();
    return piece;
}

QString Formatter::error(const QScriptValue &error)
{
    // Both are read without running accessors. A name that is missing, an accessor or no string
    // becomes "Error", and an empty message leaves the name alone, without a colon.
    const QScriptValue name = dataProperty(error, QStringLiteral("name"));
    const QScriptValue message = dataProperty(error, QStringLiteral("message"));
    QString text = name.isString() ? cutText(name.toString()) : QStringLiteral("Error");
    if (message.isString() && !message.toString().isEmpty())
        text += QLatin1String(": ") + cutText(message.toString());
    return text;
}

QString Formatter::function(const QScriptValue &function)
{
    // A function of C++ has no name of its own: the one it was installed under.
    const QScriptValue own = dataProperty(function, QStringLiteral("name"));
    // A name that a script replaced by something other than a string is ignored, and the lookup by
    // id gets its turn.
    QString name = own.isString() ? own.toString() : QString();
    if (name.isEmpty())
        name = m_builtins.functionNames.value(function.objectId());
    return name.isEmpty() ? QStringLiteral("[Function (anonymous)]")
                          : QStringLiteral("[Function: %1]").arg(cutText(name));
}

QString Formatter::hostObject(const QScriptValue &object, const QString &name)
{
    // Only the toString that a prototype had when the engine was set up, whatever a
    // script set since: a prototype that a script made runs nothing, not even a
    // function of C++ that it holds (one that clears or destroys, say).
    for (QScriptValue at = object.prototype(); at.isObject(); at = at.prototype()) {
        // Prototypes unknown to install() are passed over, so an object whose prototype a script
        // made can still reach the host class further up.
        const auto it = m_builtins.toStrings.constFind(at.objectId());
        if (it == m_builtins.toStrings.constEnd())
            continue;
        const QScriptValue text = callBuiltin(*it, object);
        if (text.isString())
            return cutText(text.toString());
        // The nearest recorded prototype decides: if its toString gives no string, the search ends
        // and the generic text is used.
        break;
    }
    return QStringLiteral("[object %1]").arg(name);
}

// An own element: its accessor flags, else its value in value (invalid for a hole). Qt Script
// reports a prototype's accessor at an index as the array's own, so an accessor is
// confirmed by the engine's own descriptor of it, which runs no accessor.
QScriptValue::PropertyFlags Formatter::element(const QScriptValue &array, quint32 index,
                                               QScriptValue *value)
{
    *value = QScriptValue();
    // The flags come before the value because reading an accessor's value would run its getter.
    const QScriptValue::PropertyFlags flags
            = array.propertyFlags(QString::number(index), QScriptValue::ResolveLocal);
    if (!isAccessorFlags(flags)) {
        *value = array.property(index, QScriptValue::ResolveLocal);
        return flags;
    }
    // A copy, since call() is not const. Index and array are passed as arguments because the
    // function is a static one of Object and needs no this value.
    QScriptValue describe = m_builtins.ownPropertyDescriptor;
    const QScriptValue descriptor = describe.isFunction()
            ? describe.call(QScriptValue(), QScriptValueList{array, QScriptValue(double(index))})
            : QScriptValue();
    if (m_engine->hasUncaughtException())
        m_engine->clearExceptions();
    // No descriptor means the array has no such element of its own: the accessor belongs to a
    // prototype, and empty flags with an invalid value report a hole.
    if (!descriptor.isObject())
        return {};
    const QScriptValue getter
            = descriptor.property(QStringLiteral("get"), QScriptValue::ResolveLocal);
    const QScriptValue setter
            = descriptor.property(QStringLiteral("set"), QScriptValue::ResolveLocal);
    if (getter.isFunction() || setter.isFunction()) {
        QScriptValue::PropertyFlags own;
        if (getter.isFunction())
            own |= QScriptValue::PropertyGetter;
        if (setter.isFunction())
            own |= QScriptValue::PropertySetter;
        return own;
    }
    *value = descriptor.property(QStringLiteral("value"), QScriptValue::ResolveLocal);
    return {};
}

// Returns true when the container may be written, and then the caller must call leave() once. On
// false the replacement text is already in the piece and nothing was put on the path.
bool Formatter::enter(const QScriptValue &container, int depth, const char *cut, Piece *piece)
{
    if (depth >= KvValueFormat::depthLimit) {
        piece->text += QLatin1String(cut);
        return false;
    }
    // Only containers still open count as circular. In [a, a] the same object is written twice, as
    // the first has left the path before the second enters.
    if (m_path.contains(container.objectId())) {
        piece->text += QLatin1String("[Circular]");
        return false;
    }
    m_path.append(container.objectId());
    return true;
}

void Formatter::array(const QScriptValue &array, int depth, Piece *piece)
{
    if (!enter(array, depth, "[...]", piece))
        return;
    piece->container = true;
    piece->text += QLatin1Char('[');
    piece->close = QStringLiteral("]");
    const quint32 length
            = array.property(QStringLiteral("length"), QScriptValue::ResolveLocal).toUInt32();
    // The own indexes, once looked for: after a run of holes.
    std::vector<quint32> present;
    bool listed = false;
    // The budget is for the whole array, not for one run of holes, so many medium-sized runs
    // cannot add up to an endless search.
    int probes = 4096;
    qint64 shown = 0;
    quint32 i = 0;
    // Each turn adds one entry and moves i past what it covers: one element, or a whole run of
    // holes, which counts once against the limits.
    while (i < length && !full(shown) && !stop()) {
        ++shown;
        ++m_total;
        QScriptValue element;
        const QScriptValue::PropertyFlags flags = this->element(array, i, &element);
        if (isAccessorFlags(flags)) {
            piece->entries.push_back(leaf(accessorText(flags)));
            ++i;
            continue;
        }
        if (element.isValid()) {
            piece->entries.push_back(value(element, depth + 1));
            ++i;
            continue;
        }
        // A hole, and the holes after it, as one entry: looked at one by one up to a
        // budget for the array, then from its own indexes, listed once, so that a huge
        // run costs as a short one.
        quint32 end = i + 1;
        QScriptValue next;
        // With length 10 and elements at 0 and 5, the run starts at i = 1, end moves from 2 to 5
        // and stops at the element, giving "<4 empty items>".
        for (; !listed && probes > 0 && end < length; --probes, ++end) {
            if (isAccessorFlags(this->element(array, end, &next)) || next.isValid())
                break;
        }
        // Still a hole at end means that the budget ran out or the indexes are already listed, not
        // that the run is over. Take length 1000000 with elements at 0 and 900000: probing stops
        // at 4098, the list gives 900000 and the entry reads "<899 999 empty items>".
        if (end < length && !isAccessorFlags(this->element(array, end, &next)) && !next.isValid()) {
            if (!listed) {
                listed = true;
                QScriptValueIterator it(array);
                while (it.hasNext() && !stop()) {
                    it.next();
                    bool ok = false;
                    const quint32 index = it.name().toUInt(&ok);
                    if (ok && isIndex(it.name(), length))
                        present.push_back(index);
                }
                // lower_bound() below needs ascending order.
                std::sort(present.begin(), present.end());
            }
            const auto found = std::lower_bound(present.begin(), present.end(), end);
            // With no own index at or after end, the holes reach to the end of the array.
            end = found == present.end() ? length : *found;
        }
        piece->entries.push_back(leaf(QStringLiteral("<%1 empty item%2>")
                                              .arg(KvValueFormat::groupDigits(end - i))
                                              .arg(QLatin1String(end - i == 1 ? "" : "s"))));
        i = end;
    }
    // Counts the positions left, holes among them, not the entries they would have made.
    if (i < length)
        piece->entries.push_back(rest(length - i, "item", "items"));
    // Own properties that are no index, after the elements; not looked for after a
    // cut, as the engine lists every index to find them.
    QScriptValueIterator it(full(shown) || i < length ? QScriptValue() : array);
    while (it.hasNext() && !full(shown) && !stop()) {
        it.next();
        const QString name = it.name();
        // Indexes come up again in this iteration and were written above, so only the other names
        // pass.
        if (skipped(name, it.flags(), depth) || isIndex(name, length))
            continue;
        ++shown;
        ++m_total;
        if (isAccessorFlags(it.flags()))
            piece->entries.push_back(leaf(accessorText(it.flags()), keyText(name)));
        else
            piece->entries.push_back(value(it.value(), depth + 1, keyText(name)));
    }
    leave();
}

void Formatter::object(const QScriptValue &object, int depth, Piece *piece)
{
    if (!enter(object, depth, "{...}", piece))
        return;
    piece->container = true;
    piece->text += QLatin1Char('{');
    piece->close = QStringLiteral("}");
    QScriptValueIterator it(object);
    qint64 shown = 0;
    // A query result: ids with arrays of positions.
    bool ids = true;
    // Flags are looked at before it.value(), as the value of an accessor would come from running
    // its getter.
    while (!full(shown) && it.hasNext() && !stop()) {
        it.next();
        const QString name = it.name();
        if (skipped(name, it.flags(), depth))
            continue;
        ++shown;
        ++m_total;
        if (isAccessorFlags(it.flags())) {
            piece->entries.push_back(leaf(accessorText(it.flags()), keyText(name)));
            ids = false;
            continue;
        }
        const QScriptValue member = it.value();
        // Stays true while each member shown has an integer key and an array value, as in {12:
        // [0], 15: [3]}; the closing note then speaks of ids. The members left out are not checked
        // for it.
        ids = ids && isIntegerKey(name) && member.isArray();
        piece->entries.push_back(value(member, depth + 1, keyText(name)));
    }
    // The rest is counted, not walked.
    qint64 more = 0;
    while (it.hasNext() && !stop()) {
        it.next();
        if (!skipped(it.name(), it.flags(), depth))
            ++more;
    }
    // With nothing shown, because the total was used up before this object began, ids is true
    // without evidence, so the note falls back to properties.
    if (more > 0)
        piece->entries.push_back(ids && shown > 0 ? rest(more, "id", "ids")
                                                  : rest(more, "property", "properties"));
    leave();
}

Piece Formatter::rest(qint64 count, const char *one, const char *many)
{
    return leaf(QStringLiteral("... and %1 more %2")
                        .arg(KvValueFormat::groupDigits(count),
                             QLatin1String(count == 1 ? one : many)));
}

} // namespace

// May run again for the same engine: the set is built aside and replaces the old one at the end.
void KvValueFormat::install(QScriptEngine *engine)
{
    Builtins builtins;
    const QScriptValue global = engine->globalObject();
    auto method = [&](const char *className, const char *name) {
        const QScriptValue prototype = dataProperty(dataProperty(global, QLatin1String(className)),
                                                    QStringLiteral("prototype"));
        return dataProperty(prototype, QLatin1String(name));
    };
    builtins.objectToString = method("Object", "toString");
    builtins.regExpToString = method("RegExp", "toString");
    builtins.numberValueOf = method("Number", "valueOf");
    builtins.stringValueOf = method("String", "valueOf");
    builtins.booleanValueOf = method("Boolean", "valueOf");
    builtins.ownPropertyDescriptor = dataProperty(dataProperty(global, QStringLiteral("Object")),
                                                  QStringLiteral("getOwnPropertyDescriptor"));
    // The prototypes of the host's and the plug-ins' classes: KvBox's (a global), a
    // KvSpatialIndex's (the default prototype of its type), a wrapped QObject's.
    QVector<QScriptValue> prototypes;
    // The first name found wins. Globals are walked before prototypes, so a function reachable
    // from both keeps its global name. Holding the function keeps its id from passing to another
    // object, which would then show under the wrong name.
    auto names = [&](const QScriptValue &object) {
        QScriptValueIterator it(object);
        while (it.hasNext()) {
            it.next();
            if (isAccessorFlags(it.flags()))
                continue;
            const QScriptValue member = it.value();
            if (member.isFunction() && !builtins.functionNames.contains(member.objectId())) {
                builtins.functionNames.insert(member.objectId(), it.name());
                builtins.held.append(member);
            }
        }
    };
    names(global);
    QScriptValueIterator it(global);
    while (it.hasNext()) {
        it.next();
        if (isAccessorFlags(it.flags()) || !it.value().isFunction())
            continue;
        const QScriptValue prototype = dataProperty(it.value(), QStringLiteral("prototype"));
        // The engine's own classes are known by their kind (Error's toString reads properties).
        if (prototype.isObject() && (prototype.isVariant() || prototype.isQObject()))
            prototypes.append(prototype);
        if (prototype.isObject())
            names(prototype);
    }
    // Walks the registered ids upward from the first user type and stops at the first unregistered
    // one. A type registered after this has run is not covered until install() runs again.
    for (int type = QMetaType::User; QMetaType::isRegistered(type); ++type) {
        const QScriptValue prototype = engine->defaultPrototype(type);
        if (prototype.isObject()) {
            prototypes.append(prototype);
            names(prototype);
        }
    }
    // These two wrappers are made just to reach the prototypes that wrapped QObjects and variants
    // share. newQObject() leaves ownership with Qt by default, so collecting the wrapper does not
    // delete the engine.
    prototypes.append(engine->newQObject(engine).prototype());
    prototypes.append(engine->newVariant(QVariant(0)).prototype());
    for (const QScriptValue &prototype : qAsConst(prototypes)) {
        if (!prototype.isObject() || isAccessor(prototype, QStringLiteral("toString")))
            continue;
        // Local only: a prototype that merely inherits toString is not recorded, and hostObject()
        // climbs on to the one that defines it.
        const QScriptValue toString
                = prototype.property(QStringLiteral("toString"), QScriptValue::ResolveLocal);
        if (toString.isFunction()) {
            builtins.toStrings.insert(prototype.objectId(), toString);
            builtins.held.append(prototype);
        }
    }
    // Connected on the first install alone, so repeated calls do not pile up connections.
    if (!registry().contains(engine))
        QObject::connect(engine, &QObject::destroyed, [engine] { registry().remove(engine); });
    registry().insert(engine, builtins);
}

// A string at the top comes back as it is, without quotes or cut; strings inside containers are
// quoted. The rest is put on one line whatever its length.
QString KvValueFormat::format(const QScriptValue &value, const Interrupted &interrupted)
{
    if (value.isString())
        return value.toString();
    Formatter formatter(value.engine(), interrupted);
    const Piece piece = formatter.value(value, 0);
    QString text;
    if (formatter.interrupted())
        return text;
    // Makes the text empty but not null, so that a null result can stand for an interruption.
    text = QStringLiteral("");
    piece.oneLine(&text);
    return text;
}

// Unlike format(), it quotes a top-level string too. When interrupted it returns false and leaves
// text as it was.
bool KvValueFormat::show(const QScriptValue &value, int columns, const Interrupted &interrupted,
                         QString *text)
{
    Formatter formatter(value.engine(), interrupted);
    const Piece piece = formatter.value(value, 0);
    if (formatter.interrupted())
        return false;
    text->clear();
    piece.layOut(text, columns, 0, 0);
    return true;
}

QString KvValueFormat::thrown(const QScriptValue &value)
{
    // An empty callback means that this cannot be interrupted; only the limits bound the work.
    Formatter formatter(value.engine(), Interrupted());
    // An Error speaks for itself, as in "TypeError: ..."; other thrown values get a prefix, so
    // throw 42 reads "Uncaught 42".
    if (value.isError())
        return formatter.error(value);
    formatter.hideThrowPlace();
    QString text = QStringLiteral("Uncaught ");
    formatter.value(value, 0).oneLine(&text);
    return text;
}

QString KvValueFormat::groupDigits(qint64 number)
{
    QString digits = QString::number(number);
    const int sign = number < 0 ? 1 : 0;
    // Works from the right, so an inserted space does not shift the places still to come: 1234567
    // becomes "1234 567", then "1 234 567". Stopping at the sign keeps -123 from turning into "-
    // 123".
    for (int at = digits.size() - 3; at > sign; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return digits;
}
