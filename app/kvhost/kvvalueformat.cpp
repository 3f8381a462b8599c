#include "kvvalueformat.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QScriptEngine>
#include <QScriptValue>
#include <QScriptValueIterator>
#include <QVector>

#include <cmath>

namespace {

// The engine's functions that name and unwrap values, as they were at install().
struct Builtins
{
    // A function that install() did not find stays invalid, and callBuiltin() answers an invalid
    // value for it instead of calling.
    QScriptValue objectToString;
    QScriptValue regExpToString;
    QScriptValue numberValueOf;
    QScriptValue stringValueOf;
    QScriptValue booleanValueOf;
    QScriptValue functionToString;
    // The toString of each global class's prototype, by the prototype's id.
    QHash<qint64, QScriptValue> toStrings;
};

// One entry per engine, added by install() and removed when the engine is destroyed. A left-over
// entry would be taken for that of a new engine at the same address.
QHash<const QScriptEngine *, Builtins> &registry()
{
    static QHash<const QScriptEngine *, Builtins> builtins;
    return builtins;
}

// Goes by the flags alone, since reading an accessor would run its getter. The flags are looked up
// through the prototypes too, so an inherited accessor counts.
bool isAccessor(const QScriptValue &object, const QString &name)
{
    return object.propertyFlags(name)
            & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter);
}

// The data property name of object or of its prototypes; invalid when it is
// missing or an accessor.
QScriptValue dataProperty(const QScriptValue &object, const QString &name)
{
    // Walks the chain by hand so that each level's flags are checked before its value is read; one
    // plain property() call would run a getter found on the way. A value that is no object skips
    // the loop, so calls can be nested as in install().
    for (QScriptValue at = object; at.isObject(); at = at.prototype()) {
        if (isAccessor(at, name))
            return QScriptValue();
        const QScriptValue value = at.property(name, QScriptValue::ResolveLocal);
        if (value.isValid())
            return value;
    }
    return QScriptValue();
}

// For flags with at least one accessor bit; with neither, the last branch would still say
// [Setter].
QString accessorText(QScriptValue::PropertyFlags flags)
{
    const bool getter = flags & QScriptValue::PropertyGetter;
    const bool setter = flags & QScriptValue::PropertySetter;
    return QLatin1String(getter && setter ? "[Getter/Setter]" : getter ? "[Getter]" : "[Setter]");
}

// A value bound to no engine gets the empty set. Otherwise the reference points into the registry,
// so the engine's entry must outlive the Formatter that holds it.
const Builtins &builtinsOf(QScriptEngine *engine)
{
    static const Builtins none;
    if (!engine)
        return none;
    auto it = registry().constFind(engine);
    if (it == registry().constEnd()) {
        KvValueFormat::install(engine);
        it = registry().constFind(engine);
    }
    return *it;
}

// "7" and "-12" pass; an empty name and a lone "-" have no digit and fail. Leading zeros are let
// through, unlike in isIndex().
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
    // Converting back and comparing rejects other spellings: "07" parses as 7 but is written "7",
    // so it stays a named property. With length 3, "2" is an index and "3" is not.
    bool ok = false;
    const quint32 index = name.toUInt(&ok);
    return ok && index < length && QString::number(index) == name;
}

// Whether a key can go without quotes: a letter, _ or $ first, digits from the second character
// on. "a1" passes, "1a" and "b c" do not.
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

// A script's number-to-string conversion gives "0" for negative zero, and -0 == 0 holds, so the
// sign bit has to be asked.
QString numberText(double number)
{
    if (number == 0 && std::signbit(number))
        return QStringLiteral("-0");
    return QScriptValue(number).toString();
}

// Serves for one value: m_text and m_total are not reset, so a second value would carry on where
// the first ended.
class Formatter
{
public:
    explicit Formatter(QScriptEngine *engine)
        : m_engine(engine)
        , m_builtins(builtinsOf(engine))
    { }

    void value(const QScriptValue &value, int depth);
    void error(const QScriptValue &error);
    // Leaves out the properties that the engine adds to a thrown object.
    void hideThrowPlace() { m_hideThrowPlace = true; }
    QString text() const { return m_text; }

private:
    // Opens a container, or writes what stands for it when it is too deep or already open. Just a
    // true result has pushed onto m_path, so leave() must follow then and only then.
    bool enter(const QScriptValue &container, int depth, const char *cut);
    void leave() { m_path.removeLast(); }
    // shown belongs to one container while m_total runs across the whole value, so reaching the
    // total also stops the containers further out.
    bool full(qint64 shown) const
    {
        return shown >= KvValueFormat::entryLimit || m_total >= KvValueFormat::totalLimit;
    }
    QString className(const QScriptValue &object);
    QScriptValue callBuiltin(QScriptValue function, const QScriptValue &self);
    bool isNative(const QScriptValue &function);
    void function(const QScriptValue &function);
    void array(const QScriptValue &array, int depth);
    void object(const QScriptValue &object, int depth, const QString &label);
    void hostObject(const QScriptValue &object, const QString &name);
    void key(const QString &name);
    void rest(qint64 shown, qint64 count, const char *what);
    void quoted(const QString &text);

    // Null for a value without an engine; callBuiltin() then has no function to call and returns
    // before using it.
    QScriptEngine *m_engine;
    const Builtins &m_builtins;
    QString m_text;
    QVector<qint64> m_path; // the containers being written, outermost first
    int m_total = 0;
    // Looked at only at depth 0, so a nested object still shows a property named line.
    bool m_hideThrowPlace = false;
};

// What the engine sets on an object as it is thrown.
bool isThrowPlace(const QString &name)
{
    for (const char *place : { "lineNumber", "fileName", "sourceId", "sourceURL", "line",
                               "expressionBeginOffset", "expressionCaretOffset",
                               "expressionEndOffset" }) {
        if (name == QLatin1String(place))
            return true;
    }
    return false;
}

QScriptValue Formatter::callBuiltin(QScriptValue function, const QScriptValue &self)
{
    if (!function.isFunction())
        return QScriptValue();
    // Engine code only, which raises nothing for a value of its own kind.
    const QScriptValue result = function.call(self);
    // An exception left pending would look like the script's own to the next one who asks the
    // engine.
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
    // "[object Math]" has 13 characters, 8 before the name and 1 after it, which leaves 4. Other
    // text, such as the empty text of a failed call, ends in "Object".
    if (text.startsWith(QLatin1String("[object ")) && text.endsWith(QLatin1Char(']')))
        return text.mid(8, text.size() - 9);
    return QStringLiteral("Object");
}

// The order of the tests matters: primitives go first, then the kinds the engine can name, and
// what is left is told apart by its class name.
void Formatter::value(const QScriptValue &value, int depth)
{
    if (value.isString()) {
        quoted(value.toString());
    } else if (value.isNumber()) {
        m_text += numberText(value.toNumber());
    } else if (!value.isObject()) {
        // Booleans, null, undefined.
        m_text += value.isValid() ? value.toString() : QStringLiteral("undefined");
    } else if (value.isRegExp()) {
        // Before functions: the engine's regular expressions can be called.
        m_text += callBuiltin(m_builtins.regExpToString, value).toString();
    } else if (value.isFunction()) {
        function(value);
    } else if (value.isArray()) {
        array(value, depth);
    } else if (value.isError()) {
        error(value);
    } else if (value.isDate()) {
        // UTC makes the text independent of the local time zone.
        const QDateTime time = value.toDateTime();
        m_text += time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs)
                                 : QStringLiteral("Invalid Date");
    } else if (value.isVariant() || value.isQObject() || value.isQMetaObject()) {
        hostObject(value, className(value));
    } else {
        // new Number(5) is an object, so isNumber() said no above; its class name finds it and the
        // kept valueOf unwraps it to [Number: 5]. Plain objects get no label, while Math is marked
        // Object [Math].
        const QString name = className(value);
        if (name == QLatin1String("Number")) {
            m_text += QStringLiteral("[Number: %1]")
                              .arg(numberText(
                                      callBuiltin(m_builtins.numberValueOf, value).toNumber()));
        } else if (name == QLatin1String("String")) {
            m_text += QLatin1String("[String: ");
            quoted(callBuiltin(m_builtins.stringValueOf, value).toString());
            m_text += QLatin1Char(']');
        } else if (name == QLatin1String("Boolean")) {
            m_text += QStringLiteral("[Boolean: %1]")
                              .arg(callBuiltin(m_builtins.booleanValueOf, value).toString());
        } else {
            object(value, depth,
                   name == QLatin1String("Object") ? QString()
                                                   : QStringLiteral("Object [%1] ").arg(name));
        }
    }
}

// The name is usually inherited from the prototype, so both parts are looked up along the chain. A
// name that is an accessor or no string becomes "Error", and an empty message drops the colon with
// it.
void Formatter::error(const QScriptValue &error)
{
    const QScriptValue name = dataProperty(error, QStringLiteral("name"));
    const QScriptValue message = dataProperty(error, QStringLiteral("message"));
    m_text += name.isString() ? name.toString() : QStringLiteral("Error");
    if (message.isString() && !message.toString().isEmpty())
        m_text += QLatin1String(": ") + message.toString();
}

// A script can give a function a name that is no string, or a getter for it; both end as
// anonymous.
void Formatter::function(const QScriptValue &function)
{
    const QScriptValue name = dataProperty(function, QStringLiteral("name"));
    m_text += name.isString() && !name.toString().isEmpty()
            ? QStringLiteral("[Function: %1]").arg(name.toString())
            : QStringLiteral("[Function (anonymous)]");
}

bool Formatter::isNative(const QScriptValue &function)
{
    // The engine writes the source of a function of C++ so; a script function's
    // body cannot be just that.
    static const QRegularExpression native(
            QStringLiteral("^function [\\w$]*\\(\\) \\{\\s*\\[native code\\]\\s*\\}$"));
    // Asks the kept Function.prototype.toString, so a toString that a script sets on the function
    // has no say.
    return function.isFunction()
            && native.match(callBuiltin(m_builtins.functionToString, function).toString())
                       .hasMatch();
}

void Formatter::hostObject(const QScriptValue &object, const QString &name)
{
    // The toString that the object's class came with, whatever a script set since,
    // or one of C++.
    for (QScriptValue at = object.prototype(); at.isObject(); at = at.prototype()) {
        // A prototype known from install() supplies its kept toString, without the native test;
        // another supplies its current own one, which must be native. The first prototype that has
        // one settles it: if it is a script's, the search ends with the generic text.
        auto it = m_builtins.toStrings.constFind(at.objectId());
        QScriptValue toString = it != m_builtins.toStrings.constEnd() ? *it : QScriptValue();
        if (!toString.isValid() && !isAccessor(at, QStringLiteral("toString")))
            toString = at.property(QStringLiteral("toString"), QScriptValue::ResolveLocal);
        if (!toString.isValid())
            continue;
        if (it == m_builtins.toStrings.constEnd() && !isNative(toString))
            break;
        const QScriptValue text = callBuiltin(toString, object);
        // A failed call gives an invalid value, which is no string either and ends in the generic
        // text.
        if (text.isString()) {
            m_text += text.toString();
            return;
        }
        break;
    }
    m_text += QStringLiteral("[object %1]").arg(name);
}

bool Formatter::enter(const QScriptValue &container, int depth, const char *cut)
{
    // The top container has depth 0, so four levels open and the fifth is cut: five nested arrays
    // around 1 come out as [[[[[...]]]]].
    if (depth >= KvValueFormat::depthLimit) {
        m_text += QLatin1String(cut);
        return false;
    }
    // Compares with open containers only, so [a, a] writes a twice, while an object that holds
    // itself as self gives {self: [Circular]}.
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
    qint64 shown = 0;
    quint32 i = 0;
    // Each turn writes one entry and moves i past what it covers, which may be a whole run of
    // holes; in a sparse array i therefore runs ahead of shown.
    while (i < length && !full(shown)) {
        if (shown > 0)
            m_text += QLatin1String(", ");
        ++shown;
        ++m_total;
        const QString name = QString::number(i);
        const QScriptValue::PropertyFlags flags = array.propertyFlags(name);
        const QScriptValue element
                = flags & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter)
                ? QScriptValue()
                : array.property(i);
        if (flags & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter)) {
            m_text += accessorText(flags);
            ++i;
        } else if (!element.isValid()) {
            // A hole, and the holes after it, as one entry.
            quint32 end = i + 1;
            // In [1, , , 4] the scan starts from i = 1 and stops at end = 3, giving <2 empty
            // items>; the loop goes on at 3.
            while (end < length && !array.property(end).isValid()
                   && !isAccessor(array, QString::number(end)))
                ++end;
            m_text += QStringLiteral("<%1 empty item%2>")
                              .arg(KvValueFormat::groupDigits(end - i))
                              .arg(QLatin1String(end - i == 1 ? "" : "s"));
            i = end;
        } else {
            value(element, depth + 1);
            ++i;
        }
    }
    // i never passes length, so the unsigned difference cannot wrap. For 250 numbers the loop
    // stops at i = 100 and 150 are reported; after a complete walk the count is 0.
    rest(shown, length - i, "items");
    // Own properties that are no index, after the elements; not looked for
    // after a cut, as the engine lists every index to find them.
    QScriptValueIterator it(full(shown) ? QScriptValue() : array);
    while (it.hasNext() && !full(shown)) {
        it.next();
        const QString name = it.name();
        if ((it.flags() & QScriptValue::SkipInEnumeration) || isIndex(name, length)
            || (m_hideThrowPlace && depth == 0 && isThrowPlace(name)))
            continue;
        m_text += QLatin1String(", ");
        ++shown;
        ++m_total;
        key(name);
        if (it.flags() & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter))
            m_text += accessorText(it.flags());
        else
            value(it.value(), depth + 1);
    }
    m_text += QLatin1Char(']');
    leave();
}

void Formatter::object(const QScriptValue &object, int depth, const QString &label)
{
    // Comes before enter(), so an object that is cut or circular still shows its class.
    m_text += label;
    if (!enter(object, depth, "{...}"))
        return;
    m_text += QLatin1Char('{');
    QScriptValueIterator it(object);
    qint64 shown = 0;
    // A query result: ids with arrays of positions.
    bool ids = true;
    // Hidden properties are passed over before shown is raised, so they use up none of the limit.
    while (!full(shown) && it.hasNext()) {
        it.next();
        const QString name = it.name();
        if ((it.flags() & QScriptValue::SkipInEnumeration)
            || (m_hideThrowPlace && depth == 0 && isThrowPlace(name)))
            continue;
        if (shown > 0)
            m_text += QLatin1String(", ");
        key(name);
        ++shown;
        ++m_total;
        // Has to precede it.value(), which would run the getter.
        if (it.flags() & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter)) {
            m_text += accessorText(it.flags());
            ids = false;
            continue;
        }
        const QScriptValue member = it.value();
        // Stays true while the keys so far are integers and their values arrays, as in {7: [0], 9:
        // [1]}. It only picks the noun for the cut.
        ids = ids && isIntegerKey(name) && member.isArray();
        value(member, depth + 1);
    }
    // The rest is counted, not walked.
    qint64 more = 0;
    // The filter must match the one above, or hidden properties would be counted. Of 250 visible
    // members, 100 are written and 150 counted, without fetching their values.
    while (it.hasNext()) {
        it.next();
        if (!(it.flags() & QScriptValue::SkipInEnumeration)
            && !(m_hideThrowPlace && depth == 0 && isThrowPlace(it.name())))
            ++more;
    }
    // ids starts out true, so without the test of shown an object cut before its first member
    // would pass for a query result.
    rest(shown, more, ids && shown > 0 ? "ids" : "properties");
    m_text += QLatin1Char('}');
    leave();
}

// Gives {7: ..., a: ...} but {"b c": ...}.
void Formatter::key(const QString &name)
{
    if (isIntegerKey(name) || isIdentifier(name))
        m_text += name;
    else
        quoted(name);
    m_text += QLatin1String(": ");
}

// The total limit can be reached before a container writes its first entry; the text is then {...
// and 3 more properties}, without a leading comma.
void Formatter::rest(qint64 shown, qint64 count, const char *what)
{
    if (count <= 0)
        return;
    if (shown > 0)
        m_text += QLatin1String(", ");
    m_text += QStringLiteral("... and %1 more %2")
                      .arg(KvValueFormat::groupDigits(count), QLatin1String(what));
}

// Escapes what would end the string early or break the line, so that its bounds stay visible among
// other entries.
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

// Takes what the global object holds at the moment of the call; a second call replaces the
// engine's entry.
void KvValueFormat::install(QScriptEngine *engine)
{
    Builtins builtins;
    const QScriptValue global = engine->globalObject();
    // A missing class or prototype passes through dataProperty() as an invalid value, so no step
    // needs a check of its own.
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
    builtins.functionToString = method("Function", "toString");
    // The host's and the plug-ins' classes: KvBox, KvSpatialIndexVisitor, ...
    QScriptValueIterator it(global);
    // The iterator also visits properties marked to be skipped in enumeration, as built-in
    // constructors are, so Date is met here too.
    while (it.hasNext()) {
        it.next();
        if (it.flags() & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter))
            continue;
        const QScriptValue constructor = it.value();
        if (!constructor.isFunction())
            continue;
        const QScriptValue prototype = dataProperty(constructor, QStringLiteral("prototype"));
        // Local lookup, so a prototype that merely inherits toString gets no entry and
        // hostObject() moves on to the next one up.
        const QScriptValue toString = prototype.isObject()
                ? prototype.property(QStringLiteral("toString"), QScriptValue::ResolveLocal)
                : QScriptValue();
        if (toString.isFunction() && !isAccessor(prototype, QStringLiteral("toString")))
            builtins.toStrings.insert(prototype.objectId(), toString);
    }
    // Must be asked before the insert below: the clean-up is connected once, on the first install
    // for an engine.
    if (!registry().contains(engine))
        QObject::connect(engine, &QObject::destroyed, [engine] { registry().remove(engine); });
    registry().insert(engine, builtins);
}

QString KvValueFormat::format(const QScriptValue &value)
{
    if (value.isString())
        return value.toString();
    Formatter formatter(value.engine());
    formatter.value(value, 0);
    return formatter.text();
}

QString KvValueFormat::thrown(const QScriptValue &value)
{
    Formatter formatter(value.engine());
    // Errors go to error() directly and carry no "Uncaught" prefix.
    if (value.isError()) {
        formatter.error(value);
        return formatter.text();
    }
    // The place properties come from the engine and are no part of what was thrown. A thrown
    // string is quoted, unlike in format(): Uncaught "x".
    formatter.hideThrowPlace();
    formatter.value(value, 0);
    return QStringLiteral("Uncaught ") + formatter.text();
}

QString KvValueFormat::groupDigits(qint64 number)
{
    QString digits = QString::number(number);
    const int sign = number < 0 ? 1 : 0;
    // Goes from right to left, so an insertion does not shift the places still to come: 1234567
    // gets a space at 4, then at 1. For -123, at is 1 and sign is 1, so none lands behind the
    // minus.
    for (int at = digits.size() - 3; at > sign; at -= 3)
        digits.insert(at, QLatin1Char(' '));
    return digits;
}
