// Host code against the installed package: the linked class, and the installed plug-in
// loaded through Qt's plug-in loader into the same process.
#include <kvplugininterface.h>
#include <kvspatialindexpro.h>
#include <kvspatialindexpro_version.h>

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QPluginLoader>
#ifdef KV_CONSUMER_SCRIPT
#include <QScriptEngine>
#endif

#include <cstdio>
#include <typeinfo>

namespace {

// Both counters are changed only in check(); main() turns failures into the exit code, so a test
// that bypasses check() cannot fail the run.
int failures = 0;
int checks = 0;

// Records a result and carries on, so one run reports every failure it reaches. A caller whose
// next step depends on the condition must test it again and return itself.
void check(bool ok, const char *what)
{
    ++checks;
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "kvconsumer: FAIL: %s\n", what);
    }
}

// Builds an expected query result, id to set of positions. An id listed twice keeps only its last
// set, because the assignment replaces the earlier one.
QMap<int, QSet<int>> map(std::initializer_list<std::pair<int, std::initializer_list<int>>> hits)
{
    QMap<int, QSet<int>> result;
    for (const auto &hit : hits)
        result[hit.first] = QSet<int>(hit.second.begin(), hit.second.end());
    return result;
}

void useLinkedClass()
{
    KvSpatialIndexPro index;
    index.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);
    index.addToIndex(8, 2, KvBox(20, 20, 0, 30, 25, 0));
    check(index.queryIntersected(1, 1, 0, 2, 2, 0) == map({{7, {0}}}), "intersected");
    check(index.queryContained(-1, -1, 0, 40, 40, 0) == map({{7, {0}}, {8, {2}}}), "contained");
    // The point is 1 away from entry 8's corner (20, 20) on each axis, squared distance 2, against
    // 9 and 14 from entry 7's corner (10, 5), squared distance 277.
    check(index.queryNearestNeighbor(19.0, 19.0, 0.0) == qMakePair(8, 2), "nearest");
    check(index.removeFromIndex(7, 0, 0, 0, 0, 10, 5, 0), "removed");
    check(!index.removeFromIndex(7, 0, 0, 0, 0, 10, 5, 0), "removed once");
    check(index.queryContained(-1, -1, 0, 40, 40, 0) == map({{8, {2}}}), "after removal");

    // The source index still holds entry 8 here, so an empty result below shows that create() does
    // not carry entries over. The caller deletes the new index.
    KvSpatialIndex *fresh = index.create();
    check(dynamic_cast<KvSpatialIndexPro *>(fresh) != nullptr, "create makes the same class");
    check(fresh->queryContained(-1, -1, 0, 40, 40, 0).isEmpty(), "create makes an empty index");
    delete fresh;
}

// The plug-in folder's one entry, found by the loader's own test of a library file name.
QString pluginFile()
{
    const QDir dir(QStringLiteral(KV_PLUGIN_DIR));
    QStringList libraries;
    for (const QString &name : dir.entryList(QDir::Files)) {
        if (QLibrary::isLibrary(name))
            libraries.append(dir.absoluteFilePath(name));
    }
    check(libraries.size() == 1, "one loadable file in the plug-in folder");
    // With no library found, value(0) yields a default QString instead of reading out of range,
    // and the failure shows up again when loading.
    return libraries.value(0);
}

void loadInstalledPlugin()
{
    const QString path = pluginFile();
    QPluginLoader loader(path);
    // A failed load gives a null instance, and qobject_cast passes null through, so one test
    // covers both a load error and a missing interface.
    auto *plugin = qobject_cast<KvPluginInterface *>(loader.instance());
    check(plugin != nullptr, "the installed plug-in loads");
    if (!plugin) {
        std::fprintf(stderr, "kvconsumer: %s\n", qPrintable(loader.errorString()));
        return;
    }
    check(plugin->startUp(), "startUp");
    const KvPluginInfo info = plugin->describe();
    check(info.value(QStringLiteral("Version")).toString()
                  == QLatin1String(KVSPATIALINDEXPRO_VERSION_STR),
          "describe gives the header's version");
    check(QLatin1String(KV_PACKAGE_VERSION) == QLatin1String(KVSPATIALINDEXPRO_VERSION_STR),
          "the package's version is the header's");

    // The loaded plug-in is the linked library, not a second copy of the class.
    QLibrary library(path);
    // Under the Itanium C++ ABI this symbol is the class's typeinfo object. Equal addresses mean
    // plug-in and program share one definition; a symbol that cannot be resolved gives null and
    // fails too.
    check(library.resolve("_ZTI17KvSpatialIndexPro")
                  == static_cast<const void *>(&typeid(KvSpatialIndexPro)),
          "one copy of the class in the process");

#ifdef KV_CONSUMER_SCRIPT
    QScriptEngine engine;
    plugin->registerScriptExtensions(&engine);
    const QScriptValue result = engine.evaluate(QStringLiteral(
            "var idx = new KvSpatialIndexPro(); idx.addToIndex(3, 1, 0, 0, 0, 4, 4, 0);"
            "var first = idx.removeFromIndex(3, 1, 0, 0, 0, 4, 4, 0);"
            "var again = idx.removeFromIndex(3, 1, 0, 0, 0, 4, 4, 0);"
            "idx.destroy(); [SpatialIndexClass, first, again].join(' ')"));
    // The script's value is its last expression, the joined array. If the script throws, the text
    // is the error instead, which the message then shows.
    check(result.toString() == QLatin1String("KvSpatialIndexPro true false"),
          qPrintable(QStringLiteral("the script class: ") + result.toString()));
#endif
    plugin->shutDown(true);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    useLinkedClass();
    loadInstalledPlugin();
    std::printf("kvconsumer: %d of %d checks passed\n", checks - failures, checks);
    return failures == 0 ? 0 : 1;
}
