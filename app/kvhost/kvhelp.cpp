/*
 * Builds the help texts from two static tables, classes and functions, and gives scripts the
 * function help() that writes them. A call passes through writeHelp(), which turns the argument
 * into a name and asks KvHelp::text() or KvHelp::entry() for the text; a name without an entry
 * becomes a script error with a hint taken from KvHelp::names(). The output follows the engine's
 * state: classes can drop out with their constructor, and the plug-ins' other globals come from a
 * list that install() records. That list is a difference of two snapshots, so install() has to run
 * after the plug-ins have added their globals.
 */
#include "kvhelp.h"

#include "kvguard.h"
#include "kvpluginhost.h"
#include "kvvalueformat.h"

#include <kvplugininfo.h>
#include <kvplugininterface.h>

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QScriptValueIterator>
#include <QVector>

#include <cstdio>

namespace {

// One line of a help table. Both pointers refer to string literals, so an Entry can be copied
// freely, as entry() does when it collects matches.
struct Entry
{
    // Parsed as well as printed: namesOf() takes each identifier directly before a "(" as a
    // documented name, so the text must keep the form name(arguments).
    const char *call;
    const char *result;
};

struct Class
{
    // Also the key for lookups: nameOf() reads the global of this name, and entry() compares it
    // with the part before the dot.
    const char *name;
    // The global that must be a function for the class to be listed; none: always.
    const char *constructor;
    const char *summary;
    // An initializer_list does not own its elements. They last here because the table is static; a
    // Class built inside a function must not outlive that scope.
    std::initializer_list<Entry> entries;
};

// The order here is the order of the output, and of the search when help() is given a function.
// Overloads are separate entries with the same name, so that help(name) shows them together. A
// class added here also counts as known in install() and is no longer reported among the plug-ins'
// other globals.
const Class classes[] = {
        {"KvSpatialIndexPro",
         "KvSpatialIndexPro",
         "the plug-in's index of boxes under keys (id, pos); z is ignored",
         {
                 {"new KvSpatialIndexPro()", "a new, empty index; destroy() frees it"},
                 {"addToIndex(id, pos, x1, y1, z1, x2, y2, z2)", "undefined"},
                 {"addToIndex(id, pos, box)", "undefined"},
                 {"removeFromIndex(id, pos, x1, y1, z1, x2, y2, z2)",
                  "true when an entry was removed"},
                 {"removeFromIndex(id, pos, box)", "true when an entry was removed"},
                 {"queryIntersected(x1, y1, z1, x2, y2, z2[, visitor])",
                  "{id: [pos, ...]}, boxes meeting the window"},
                 {"queryContained(x1, y1, z1, x2, y2, z2[, visitor])",
                  "{id: [pos, ...]}, boxes inside the window"},
                 {"queryNearestNeighbor(k, x, y, z[, visitor])",
                  "{id: [pos, ...]}, the k nearest and ties"},
                 {"queryNearestNeighbor(x, y, z)", "[id, pos] of the nearest"},
                 {"clear()", "undefined; the index is empty"},
                 {"create()", "a new, empty KvSpatialIndex (below)"},
                 {"destroy()", "undefined; the index is freed"},
                 {"getKvSpatialIndex()", "the same index as a KvSpatialIndex"},
                 {"getKvRequireHeap()", "the same index as a KvRequireHeap"},
                 {"getClassName()", "\"KvSpatialIndexPro\""},
                 {"getBaseClasses()", "[\"KvSpatialIndex\", \"KvRequireHeap\"]"},
                 {"toString()", "\"KvSpatialIndexPro(0x...)\""},
         }},
        {"KvSpatialIndex",
         nullptr,
         "the host's index class, made by create(); its queries also take a box",
         {
                 {"addToIndex(id, pos, x1, y1, z1, x2, y2, z2)", "undefined"},
                 {"addToIndex(id, pos, box)", "undefined"},
                 {"removeFromIndex(id, pos, x1, y1, z1, x2, y2, z2)",
                  "true when an entry was removed"},
                 {"removeFromIndex(id, pos, box)", "true when an entry was removed"},
                 {"queryIntersected(x1, y1, z1, x2, y2, z2[, visitor])", "{id: [pos, ...]}"},
                 {"queryIntersected(box[, visitor])", "{id: [pos, ...]}"},
                 {"queryContained(x1, y1, z1, x2, y2, z2[, visitor])", "{id: [pos, ...]}"},
                 {"queryContained(box[, visitor])", "{id: [pos, ...]}"},
                 {"queryNearestNeighbor(k, x, y, z[, visitor])", "{id: [pos, ...]}"},
                 {"queryNearestNeighbor(x, y, z)", "[id, pos]"},
                 {"clear()", "undefined"},
                 {"create()", "a new, empty KvSpatialIndex"},
                 {"destroy()", "undefined; the index is freed"},
                 {"getClassName()", "\"KvSpatialIndex\""},
                 {"getBaseClasses()", "[\"KvRequireHeap\"]"},
                 {"toString()", "\"KvSpatialIndex(0x...)\""},
         }},
        {"KvBox",
         "KvBox",
         "a box of two opposite corners, in either order",
         {
                 {"new KvBox(x1, y1, z1, x2, y2, z2)", "a box"},
                 {"new KvBox(box)", "a copy of box"},
                 {"new KvBox()", "the box of zeros"},
                 {"x1(), y1(), z1(), x2(), y2(), z2()", "a coordinate"},
                 {"toString()", "\"KvBox(x1, y1, z1, x2, y2, z2)\""},
         }},
        {"KvSpatialIndexVisitor",
         "KvSpatialIndexVisitor",
         "a visitor for the queries; it ignores every visit",
         {
                 {"new KvSpatialIndexVisitor()", "a visitor"},
                 {"toString()", "\"KvSpatialIndexVisitor()\""},
         }},
};

// Unlike the classes, these are listed without checking that the engine has them.
const Entry functions[] = {
        {"print(value, ...)", "undefined; writes the values, strings as they are"},
        {"help()", "undefined; writes this list"},
        {"help(name)", "undefined; writes the entry of a class, method or function"},
        {"load(path)", "undefined; runs a file in the global scope"},
        {"quit([status])", "ends kvhost with status (0) after the statement"},
};

constexpr int lineWidth = 80;

// text in lines of at most lineWidth, broken at blanks, after first blanks on
// the first line and indent blanks on the others.
QString wrapped(const QString &text, int indent, int first = 0)
{
    QString result;
    // The starting blanks count towards the width, but not as a word: the trimmed test below keeps
    // a separator from being added after them.
    QString line(first, QLatin1Char(' '));
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // The 1 is the separating blank: a line of 75 characters takes a word of 4 (75 + 1 + 4 =
        // 80), while a word of 5 starts a new line. Words are not cut, so one longer than the
        // width runs over it.
        if (!line.isEmpty() && line.size() + 1 + word.size() > lineWidth) {
            result += line + QLatin1Char('\n');
            line = QString(indent, QLatin1Char(' '));
        } else if (!line.trimmed().isEmpty()) {
            line += QLatin1Char(' ');
        }
        line += word;
    }
    return result + line + QLatin1Char('\n');
}

// The entries as call and result on one line, when every one fits so; else
// each result under its call.
template<typename Entries>
QString table(const Entries &entries)
{
    // The widest call sets the column for all results. For KvBox that is 34 characters, so results
    // start after 2 + 34 + 2 = 38, and the longest, with 31, ends at 69.
    int width = 0;
    bool fits = true;
    for (const Entry &entry : entries)
        width = qMax(width, int(qstrlen(entry.call)));
    // One entry that is too long changes the layout of the whole table. In KvSpatialIndex the
    // widest call has 51 characters and a result has 30: 2 + 51 + 2 + 30 = 85, so every result
    // goes under its call.
    for (const Entry &entry : entries)
        fits = fits && 2 + width + 2 + int(qstrlen(entry.result)) <= lineWidth;
    QString text;
    for (const Entry &entry : entries) {
        // The negative field width pads on the right, which aligns the results.
        if (fits)
            text += QStringLiteral("  %1  %2\n")
                            .arg(QLatin1String(entry.call), -width)
                            .arg(QLatin1String(entry.result));
        else
            text += QStringLiteral("  %1\n").arg(QLatin1String(entry.call))
                    + wrapped(QLatin1String(entry.result), 6, 6);
    }
    return text;
}

// The names an entry documents: "x1(), y1()" two, "new KvBox(box)" the class.
QStringList namesOf(const Entry &entry)
{
    QStringList names;
    // Compiled once and shared by all calls. Arguments are not taken for names because no "("
    // follows them: "quit([status])" gives only "quit".
    static const QRegularExpression name(QStringLiteral("(?:new\\s+)?([A-Za-z_$][\\w$]*)\\("));
    QRegularExpressionMatchIterator it = name.globalMatch(QLatin1String(entry.call));
    while (it.hasNext())
        names.append(it.next().captured(1));
    return names;
}

using KvValueFormat::dataProperty;

// The plug-ins' own globals of each engine, where no script can change them.
QHash<const QScriptEngine *, QStringList> &pluginNames()
{
    static QHash<const QScriptEngine *, QStringList> table;
    return table;
}

// Looked up anew at each call, so a class disappears from the help once a script replaces its
// constructor with something that is not a function.
bool listed(const QScriptValue &global, const Class &entry)
{
    return !entry.constructor
            || dataProperty(global, QLatin1String(entry.constructor)).isFunction();
}

QString classHeading(const Class &entry)
{
    // Continuation lines are indented by 2, so the class name stands out at the margin.
    return wrapped(
            QStringLiteral("%1: %2").arg(QLatin1String(entry.name), QLatin1String(entry.summary)),
            2);
}

// The name that help's argument stands for: a string, or a function of the
// engine's globals or of their prototypes, found without running script code.
QString nameOf(const QScriptValue &global, const QScriptValue &argument)
{
    // A string is passed on unchecked; entry() decides whether it names anything.
    if (argument.isString())
        return argument.toString();
    if (!argument.isFunction())
        return QString();
    for (const Class &entry : classes) {
        // Uses the name rather than the constructor field, which is null for a class that is
        // always listed.
        const QScriptValue constructor = dataProperty(global, QLatin1String(entry.name));
        if (constructor.isFunction() && constructor.strictlyEquals(argument))
            return QLatin1String(entry.name);
    }
    for (const Entry &entry : functions) {
        for (const QString &name : namesOf(entry)) {
            // Compares with what the global holds now, so a function that a script has assigned to
            // print is still found as "print".
            if (dataProperty(global, name).strictlyEquals(argument))
                return name;
        }
    }
    for (const Class &entry : classes) {
        const QScriptValue constructor = dataProperty(global, QLatin1String(entry.name));
        // Methods are reached through the constructor's prototype property. Without a constructor
        // function in the globals the value stays invalid, and the class's methods are passed
        // over.
        const QScriptValue prototype = constructor.isFunction()
                ? dataProperty(constructor, QStringLiteral("prototype"))
                : QScriptValue();
        for (const Entry &method : entry.entries) {
            for (const QString &name : namesOf(method)) {
                // The qualified form, such as "KvBox.x1", limits entry() to this class. If two
                // classes share one function object, the first in the table wins.
                if (prototype.isObject() && dataProperty(prototype, name).strictlyEquals(argument))
                    return QStringLiteral("%1.%2").arg(QLatin1String(entry.name), name);
            }
        }
    }
    return QString();
}

// Edits (insertions, deletions, substitutions) from a to b, case aside.
int distance(const QString &a, const QString &b)
{
    // A single row of the edit distance table is kept. After round i, row[j] is the distance from
    // the first i characters of a to the first j of b; before the first round that is j
    // insertions.
    QVector<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten: the next column needs this value of the previous
            // round as its diagonal.
            const int above = row[j];
            const bool same = a.at(i - 1).toLower() == b.at(j - 1).toLower();
            // In order: delete a character of a, insert one of b, or go on from the diagonal,
            // which costs nothing when the characters match. "KvBx" to "KvBox" comes to 1.
            row[j] = qMin(qMin(row[j] + 1, row[j - 1] + 1), diagonal + (same ? 0 : 1));
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "did you mean X?" for the name nearest to a typo, else where to look.
QString nearestHint(QScriptEngine *engine, const QString &name)
{
    QString best;
    // Allows a third of the name's length in edits, but at least 1 and at most 3; the added 1 is
    // for the strict comparison below. "KvBix" has 5 characters, 5 / 3 = 1, so only a distance
    // below 2 is accepted; 14 characters would give 4, held to 3.
    int bestDistance = qMax(1, qMin(3, name.size() / 3)) + 1;
    for (const QString &candidate : KvHelp::names(engine)) {
        const int d = distance(name, candidate);
        // On a tie the earlier candidate stays, which is the first in sorted order because names()
        // sorts.
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best.isEmpty() ? QStringLiteral("help() lists them")
                          : QStringLiteral("did you mean %1?").arg(best);
}

QScriptValue writeHelp(QScriptContext *context, QScriptEngine *engine)
{
    QString text;
    if (context->argumentCount() == 0) {
        text = KvHelp::text(engine);
    } else {
        const QString name = nameOf(engine->globalObject(), context->argument(0));
        text = name.isEmpty() ? QString() : KvHelp::entry(engine, name);
        // Empty in two cases, told apart by name: the argument stood for no name, or the name has
        // no entry. Both values go into one arg() call, so a "%2" inside the script's own string
        // is not replaced.
        if (text.isEmpty())
            return context->throwError(
                    name.isEmpty() ? QStringLiteral("help(name): name must name a class, method or "
                                                    "function; help() lists them")
                                   : QStringLiteral("help(): no entry for %1; %2")
                                             .arg(name, nearestHint(engine, name)));
    }
    // Written through stdio's buffer without a flush. Both line readers flush stdout before or
    // with their prompt, so the text still appears ahead of it.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    return engine->undefinedValue();
}

QScriptValue help(QScriptContext *context, QScriptEngine *engine)
{
    return KvGuard::call(context, QStringLiteral("help(): Out of memory."),
                         [&] { return writeHelp(context, engine); });
}

} // namespace

// Lists the global object's own properties, those hidden from for-in included. Only names are
// read, so no getter runs. An earlier result is what install() expects as before.
QStringList KvHelp::globalNames(QScriptEngine *engine)
{
    QStringList names;
    QScriptValueIterator it(engine->globalObject());
    while (it.hasNext()) {
        it.next();
        names.append(it.name());
    }
    return names;
}

void KvHelp::install(QScriptEngine *engine, const QStringList &before)
{
    QScriptValue function = engine->newFunction(help, 0);
    // The plug-ins' own globals, beyond the classes listed by name.
    QStringList added;
    // Everything that is not in before counts as added by the plug-ins, whoever added it in
    // between.
    for (const QString &name : globalNames(engine)) {
        if (before.contains(name))
            continue;
        // Not a class of the table, but text() has a sentence of its own for it.
        bool known = name == QLatin1String("SpatialIndexClass");
        for (const Class &entry : classes)
            known = known || name == QLatin1String(entry.name);
        if (!known)
            added.append(name);
    }
    added.sort();
    // Connected only for an engine not yet in the table, so a repeated install() does not add a
    // second handler. The handler removes the entry when the engine goes; otherwise a new engine
    // at the same address would find the old list. It uses the pointer only as a key.
    if (!pluginNames().contains(engine))
        QObject::connect(engine, &QObject::destroyed, [engine] { pluginNames().remove(engine); });
    pluginNames().insert(engine, added);
    // Set after the scan above, so help itself is not taken for a plug-in's global. A for-in loop
    // over the globals skips it, while completion still finds it.
    engine->globalObject().setProperty(QStringLiteral("help"), function,
                                       QScriptValue::SkipInEnumeration);
}

QString KvHelp::text(QScriptEngine *engine)
{
    const QScriptValue global = engine->globalObject();
    QString text = QStringLiteral(
            "Queries answer {id: [pos, ...]}: each id hit with its positions hit, ascending.\n"
            "Argument numbers in error messages count from 0.\n");
    for (const Class &entry : classes) {
        if (!listed(global, entry))
            continue;
        text += QLatin1Char('\n') + classHeading(entry) + table(entry.entries);
    }
    text += QStringLiteral("\nFunctions\n") + table(functions);
    // A string, or a variant holding one (as the plug-in sets it); read without running script.
    const QScriptValue indexClass = dataProperty(global, QStringLiteral("SpatialIndexClass"));
    // The type is tested first because QVariant's toString() would also convert numbers and other
    // values; those are left out here.
    if (indexClass.isString()
        || (indexClass.isVariant() && indexClass.toVariant().userType() == QMetaType::QString))
        text += wrapped(
                QStringLiteral("SpatialIndexClass is \"%1\", the spatial index class to use.")
                        .arg(indexClass.isString() ? indexClass.toString()
                                                   : indexClass.toVariant().toString()),
                2);
    // value() gives an empty list for an engine without an entry and, unlike operator[], does not
    // insert one.
    const QStringList added = pluginNames().value(engine);
    if (!added.isEmpty())
        text += wrapped(
                QStringLiteral("Also from the plug-ins: %1").arg(added.join(QLatin1String(", "))),
                2);
    return text;
}

// Returns an empty string when nothing matches, which writeHelp() turns into the error. A method
// name without a class is collected from every listed class that has it: "queryContained" can give
// a section for KvSpatialIndexPro and another for KvSpatialIndex.
QString KvHelp::entry(QScriptEngine *engine, const QString &name)
{
    const QScriptValue global = engine->globalObject();
    // "KvBox", "queryContained", "KvBox.x1" or "print".
    const QString className
            = name.contains(QLatin1Char('.')) ? name.section(QLatin1Char('.'), 0, 0) : QString();
    // Without a dot this is the whole name and className is empty; "KvBox.x1" gives "x1" with
    // className "KvBox".
    const QString member = name.section(QLatin1Char('.'), -1);
    QString text;
    for (const Class &entry : classes) {
        if (!listed(global, entry)
            || (!className.isEmpty() && className != QLatin1String(entry.name)))
            continue;
        // A blank line between sections, none before the first.
        const QString apart = text.isEmpty() ? QString() : QStringLiteral("\n");
        if (className.isEmpty() && member == QLatin1String(entry.name)) {
            text += apart + classHeading(entry) + table(entry.entries);
            continue;
        }
        QVector<Entry> matching;
        for (const Entry &method : entry.entries) {
            // Constructors are left out because namesOf() gives the class name for them; they are
            // shown with the whole class instead. "KvBox.KvBox" therefore finds nothing.
            if (namesOf(method).contains(member)
                && !QLatin1String(method.call).startsWith(QLatin1String("new ")))
                matching.append(method);
        }
        // The layout is worked out again for the matches alone: queryContained of KvSpatialIndex
        // needs 2 + 49 + 2 + 16 = 69 characters and stays on one line, although the full table of
        // its class does not.
        if (!matching.isEmpty())
            text += apart + classHeading(entry) + table(matching);
    }
    // Functions belong to no class, so a name with a class part skips them.
    if (className.isEmpty()) {
        QVector<Entry> matching;
        for (const Entry &function : functions) {
            if (namesOf(function).contains(member))
                matching.append(function);
        }
        if (!matching.isEmpty())
            text += QLatin1String(text.isEmpty() ? "" : "\n") + QStringLiteral("Functions\n")
                    + table(matching);
    }
    return text;
}

QString KvHelp::banner(const KvPluginHost &plugins, const QString &folder)
{
    QString text = version() + QLatin1Char('\n');
    if (plugins.count() == 0)
        text += QStringLiteral("No plug-ins in %1\n").arg(folder);
    else
        text += QStringLiteral("Plug-ins of %1:\n").arg(folder);
    for (int i = 0; i < plugins.count(); ++i) {
        const KvPluginInfo info = plugins.plugin(i)->describe();
        const QString id = info.value(QStringLiteral("ID")).toString();
        QString name = info.value(QStringLiteral("Name")).toString();
        // With both values the result is "Name (ID)", with only one it is that one, and with
        // neither "(no name)".
        if (name.isEmpty())
            name = id.isEmpty() ? QStringLiteral("(no name)") : id;
        else if (!id.isEmpty())
            name += QStringLiteral(" (%1)").arg(id);
        const QString release = info.value(QStringLiteral("Version")).toString();
        // All three values go into one arg() call, so a "%" marker in a plug-in's own text stays
        // as it is.
        text += QStringLiteral("  %1 %2, %3\n")
                        .arg(name, release.isEmpty() ? QStringLiteral("(no version)") : release,
                             QFileInfo(plugins.fileName(i)).fileName());
    }
    text += QStringLiteral("help() lists the classes and their methods, help(name) one entry;\n"
                           "Tab completes names; Ctrl-C cancels a statement; Ctrl-D or quit() "
                           "leaves.\n");
    return text;
}

QString KvHelp::version()
{
    // KV_HOST_VERSION has to be a string literal for QStringLiteral to accept it. qVersion()
    // reports the Qt library in use at run time, which can differ from the one compiled against.
    return QStringLiteral("kvhost %1 (Qt %2)")
            .arg(QStringLiteral(KV_HOST_VERSION), QString::fromLatin1(qVersion()));
}

QStringList KvHelp::names(QScriptEngine *engine)
{
    const QScriptValue global = engine->globalObject();
    QStringList names;
    for (const Class &entry : classes) {
        if (!listed(global, entry))
            continue;
        names.append(QLatin1String(entry.name));
        for (const Entry &method : entry.entries) {
            // The class name is in the list already, so its constructors add nothing.
            if (QLatin1String(method.call).startsWith(QLatin1String("new ")))
                continue;
            for (const QString &member : namesOf(method)) {
                // Both forms are valid arguments of help(), so a typo in either can be matched by
                // nearestHint().
                names.append(member);
                names.append(QStringLiteral("%1.%2").arg(QLatin1String(entry.name), member));
            }
        }
    }
    for (const Entry &function : functions)
        names.append(namesOf(function));
    names.sort();
    // Overloads repeat their names, and so do classes that share method names.
    names.removeDuplicates();
    return names;
}
