#include "kvhelp.h"

#include "kvpluginhost.h"

#include <kvplugininfo.h>
#include <kvplugininterface.h>

#include <QDir>
#include <QFileInfo>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QScriptValueIterator>

#include <cstdio>

namespace {

struct Entry
{
    const char *call;
    const char *result;
};

struct Class
{
    const char *name;
    // The global that must be a function for the class to be listed; none: always.
    const char *constructor;
    const char *summary;
    std::initializer_list<Entry> entries;
};

const Class classes[] = {
    { "KvSpatialIndexPro", "KvSpatialIndexPro",
      "the plug-in's index of boxes under keys (id, pos); z is ignored",
      {
              { "new KvSpatialIndexPro()", "a new, empty index; destroy() frees it" },
              { "addToIndex(id, pos, x1, y1, z1, x2, y2, z2)", "undefined" },
              { "addToIndex(id, pos, box)", "undefined" },
              { "removeFromIndex(id, pos, x1, y1, z1, x2, y2, z2)",
                "true when an entry was removed" },
              { "removeFromIndex(id, pos, box)", "true when an entry was removed" },
              { "queryIntersected(x1, y1, z1, x2, y2, z2[, visitor])",
                "{id: [pos, ...]}, boxes meeting the window" },
              { "queryContained(x1, y1, z1, x2, y2, z2[, visitor])",
                "{id: [pos, ...]}, boxes inside the window" },
              { "queryNearestNeighbor(k, x, y, z[, visitor])",
                "{id: [pos, ...]}, the k nearest and ties" },
              { "queryNearestNeighbor(x, y, z)", "[id, pos] of the nearest" },
              { "clear()", "undefined; the index is empty" },
              { "create()", "a new, empty KvSpatialIndex (below)" },
              { "destroy()", "undefined; the index is freed" },
              { "getKvSpatialIndex()", "the same index as a KvSpatialIndex" },
              { "getKvRequireHeap()", "the same index as a KvRequireHeap" },
              { "getClassName()", "\"KvSpatialIndexPro\"" },
              { "getBaseClasses()", "[\"KvSpatialIndex\", \"KvRequireHeap\"]" },
              { "toString()", "\"KvSpatialIndexPro(0x...)\"" },
      } },
    { "KvSpatialIndex", nullptr,
      "the host's index class, made by create(); its queries also take a box",
      {
              { "addToIndex(id, pos, x1, y1, z1, x2, y2, z2)", "undefined" },
              { "addToIndex(id, pos, box)", "undefined" },
              { "removeFromIndex(id, pos, x1, y1, z1, x2, y2, z2)",
                "true when an entry was removed" },
              { "removeFromIndex(id, pos, box)", "true when an entry was removed" },
              { "queryIntersected(x1, y1, z1, x2, y2, z2[, visitor])", "{id: [pos, ...]}" },
              { "queryIntersected(box[, visitor])", "{id: [pos, ...]}" },
              { "queryContained(x1, y1, z1, x2, y2, z2[, visitor])", "{id: [pos, ...]}" },
              { "queryContained(box[, visitor])", "{id: [pos, ...]}" },
              { "queryNearestNeighbor(k, x, y, z[, visitor])", "{id: [pos, ...]}" },
              { "queryNearestNeighbor(x, y, z)", "[id, pos]" },
              { "clear()", "undefined" },
              { "create()", "a new, empty KvSpatialIndex" },
              { "destroy()", "undefined; the index is freed" },
              { "getClassName()", "\"KvSpatialIndex\"" },
              { "getBaseClasses()", "[\"KvRequireHeap\"]" },
              { "toString()", "\"KvSpatialIndex(0x...)\"" },
      } },
    { "KvBox", "KvBox", "a box of two opposite corners, in either order",
      {
              { "new KvBox(x1, y1, z1, x2, y2, z2)", "a box" },
              { "new KvBox(box)", "a copy of box" },
              { "new KvBox()", "the box of zeros" },
              { "x1(), y1(), z1(), x2(), y2(), z2()", "a coordinate" },
              { "toString()", "\"KvBox(x1, y1, z1, x2, y2, z2)\"" },
      } },
    { "KvSpatialIndexVisitor", "KvSpatialIndexVisitor",
      "a visitor for the queries; it ignores every visit",
      {
              { "new KvSpatialIndexVisitor()", "a visitor" },
              { "toString()", "\"KvSpatialIndexVisitor()\"" },
      } },
};

const Entry functions[] = {
    { "print(value, ...)", "undefined; writes the values, strings as they are" },
    { "help()", "undefined; writes this list" },
};

template<typename Entries>
QString table(const Entries &entries)
{
    int width = 0;
    for (const Entry &entry : entries)
        width = qMax(width, int(qstrlen(entry.call)));
    QString text;
    for (const Entry &entry : entries)
        text += QStringLiteral("  %1  %2\n")
                        .arg(QLatin1String(entry.call), -width)
                        .arg(QLatin1String(entry.result));
    return text;
}

QScriptValue help(QScriptContext *, QScriptEngine *engine)
{
    const QByteArray text = KvHelp::text(engine).toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    return engine->undefinedValue();
}

} // namespace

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
    for (const QString &name : globalNames(engine)) {
        if (before.contains(name))
            continue;
        bool known = name == QLatin1String("SpatialIndexClass");
        for (const Class &entry : classes)
            known = known || name == QLatin1String(entry.name);
        if (!known)
            added.append(name);
    }
    added.sort();
    function.setData(qScriptValueFromSequence(engine, added));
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
        if (entry.constructor
            && !global.property(QLatin1String(entry.constructor)).isFunction())
            continue;
        text += QStringLiteral("\n%1: %2\n").arg(QLatin1String(entry.name),
                                               QLatin1String(entry.summary));
        text += table(entry.entries);
    }
    text += QStringLiteral("\nFunctions\n") + table(functions);
    const QScriptValue indexClass = global.property(QStringLiteral("SpatialIndexClass"));
    if (!indexClass.isUndefined())
        text += QStringLiteral("SpatialIndexClass is \"%1\", the spatial index class to use.\n")
                        .arg(indexClass.toString());
    const QScriptValue helpFunction = global.property(QStringLiteral("help"));
    QStringList added;
    if (helpFunction.isFunction())
        qScriptValueToSequence(helpFunction.data(), added);
    if (!added.isEmpty())
        text += QStringLiteral("Also from the plug-ins: %1\n").arg(added.join(QLatin1String(", ")));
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
        if (name.isEmpty())
            name = id.isEmpty() ? QStringLiteral("(no name)") : id;
        else if (!id.isEmpty())
            name += QStringLiteral(" (%1)").arg(id);
        const QString release = info.value(QStringLiteral("Version")).toString();
        text += QStringLiteral("  %1 %2, %3\n")
                        .arg(name, release.isEmpty() ? QStringLiteral("(no version)") : release,
                             QFileInfo(plugins.fileName(i)).fileName());
    }
    text += QStringLiteral("help() lists the classes and their methods; Ctrl-C cancels a "
                           "statement, Ctrl-D leaves.\n");
    return text;
}

QString KvHelp::version()
{
    return QStringLiteral("kvhost %1 (Qt %2)")
            .arg(QStringLiteral(KV_HOST_VERSION), QString::fromLatin1(qVersion()));
}
