// Unloading the plug-in module and loading it again at another address, any number of
// times: the old address range is held after each unload, so that the next copy lands
// elsewhere on every machine, and nothing that Qt's registries keep from an unloaded copy
// (the meta-types' helpers and converters) may be called afterwards.
#include "kvtesthelpers.h"

#include <kvdebug.h>
#include <kvecmahost.h>
#include <kvplugininterface.h>

#include <QAssociativeIterable>
#include <QFile>
#include <QFileInfo>
#include <QPluginLoader>
#include <QProcess>
#include <QScriptEngine>
#include <QScriptValue>
#include <QSequentialIterable>
#include <QtTest>

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {

struct Range
{
    quintptr start = 0;
    quintptr end = 0;
    bool isEmpty() const { return start == end; }
};

// Where the file is mapped now, first page to last, from the kernel's list of mappings.
Range mappedRange(const QString &path)
{
    const QByteArray real = QFileInfo(path).canonicalFilePath().toLocal8Bit();
    QFile maps(QStringLiteral("/proc/self/maps"));
    Range range;
    if (!maps.open(QIODevice::ReadOnly))
        return range;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        if (!line.endsWith(' ' + real))
            continue;
        const QList<QByteArray> bounds = line.left(line.indexOf(' ')).split('-');
        const quintptr start = bounds.value(0).toULongLong(nullptr, 16);
        const quintptr end = bounds.value(1).toULongLong(nullptr, 16);
        if (range.isEmpty() || start < range.start)
            range.start = start;
        if (end > range.end)
            range.end = end;
    }
    return range;
}

// Takes every free page of range with an inaccessible mapping, kept to the end of the
// process, so that no later library is mapped there and a call into it faults.
void hold(const Range &range)
{
    const quintptr page = quintptr(sysconf(_SC_PAGESIZE));
    if (mmap(reinterpret_cast<void *>(range.start), range.end - range.start, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0)
        != MAP_FAILED)
        return;
    for (quintptr at = range.start; at < range.end; at += page)
        mmap(reinterpret_cast<void *>(at), page, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}

// Loads the module with unloading allowed; its interface, or null, and where it is mapped.
KvPluginInterface *loadMapped(QPluginLoader &loader, Range *range)
{
    KvTest::allowUnload(loader);
    KvPluginInterface *plugin = KvTest::loadPlugin(loader);
    *range = mappedRange(loader.fileName());
    return range->isEmpty() ? nullptr : plugin;
}

int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

// A value of every meta-type the binding uses crosses into the engine and back: instances,
// the class prototype, created indexes, both accessors, boxes, visitors and query results.
const char script[] = R"(
var idx = new KvSpatialIndexPro();
for (var j = 0; j < 40; ++j)
    idx.addToIndex(j % 7, j, j, j, 0, j + 3, j + 2, 0);
idx.addToIndex(99, 0, new KvBox(0, 0, 0, 1, 1, 0));
var made = idx.create();
made.addToIndex(1, 1, 0, 0, 0, 1, 1, 0);
var hits = idx.queryIntersected(0, 0, 0, 10, 10, 0, new KvSpatialIndexVisitor());
var near = idx.queryNearestNeighbor(3, 5, 5, 0);
var kept = [idx, made, idx.getKvSpatialIndex(), idx.getKvRequireHeap(), hits, near,
            KvSpatialIndexPro.prototype, made.queryContained(0, 0, 0, 2, 2, 0)];
kept;
)";

} // namespace

class tst_Reload : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void atAnotherAddress_data();
    void atAnotherAddress();
    void withoutTheHostLayer();
    void cleanupTestCase();
};

void tst_Reload::initTestCase()
{
    QVERIFY2(!KvTest::modulePath().isEmpty(), KV_PLUGIN_DIR);
    QVERIFY(mappedRange(KvTest::modulePath()).isEmpty());
}

void tst_Reload::atAnotherAddress_data()
{
    QTest::addColumn<int>("cycles");
    QTest::newRow("twice") << 2;
    QTest::newRow("five times more") << 5;
}

void tst_Reload::atAnotherAddress()
{
    QFETCH(int, cycles);

    Range previous;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        QPluginLoader loader;
        Range range;
        KvPluginInterface *plugin = loadMapped(loader, &range);
        QVERIFY2(plugin, qPrintable(loader.errorString()));
        QVERIFY(range.start >= previous.end || range.end <= previous.start);
        QVERIFY(plugin->startUp());
        {
            QScriptEngine engine;
            KvEcmaHost::setUpEngine(&engine);
            plugin->registerScriptExtensions(&engine);
            const QScriptValue kept = engine.evaluate(QString::fromLatin1(script));
            QVERIFY2(!engine.hasUncaughtException(),
                     qPrintable(engine.uncaughtException().toString()));
            // Native copies of each value, the containers read through their converters.
            for (quint32 i = 0; i < 8; ++i) {
                const QVariant copy = kept.property(i).toVariant();
                QVariant again = copy;
                again = QVariant();
            }
            const QVariant hits = kept.property(4).toVariant();
            QCOMPARE(engine.evaluate(QStringLiteral("Object.keys(kept[4]).length")).toInt32(), 8);
            Q_UNUSED(hits);
            QCOMPARE(engine.evaluate(QStringLiteral("idx.destroy(); made.destroy(); "
                                                    "kept = null; 1"))
                             .toInt32(),
                     1);
            engine.collectGarbage();
        }
        QCOMPARE(liveIndexes(), 0);
        plugin->shutDown(true);
        QVERIFY2(loader.unload(), qPrintable(loader.errorString()));
        QVERIFY2(mappedRange(loader.fileName()).isEmpty(), "the module stayed mapped");
        hold(range);
        previous = range;
    }
}

// A host whose script layer registers none of the shared names: the module registers them
// and stays mapped after unload, and every later load gets that same copy. In a process of
// its own, in which nothing else registered the names before.
void tst_Reload::withoutTheHostLayer()
{
    const QByteArray child = "KV_RELOAD_CHILD";
    if (qEnvironmentVariableIsSet("KV_RELOAD_CHILD_BY_CTEST"))
        QSKIP("under an emulator ctest runs the child as reload_alone: QProcess cannot start it");
    if (!qEnvironmentVariableIsSet(child.constData())) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(child), QStringLiteral("1"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("withoutTheHostLayer")});
        QVERIFY(process.waitForFinished(KvTest::childTimeout()));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        return;
    }

    Range first;
    for (int cycle = 0; cycle < 3; ++cycle) {
        QPluginLoader loader;
        Range range;
        KvPluginInterface *plugin = loadMapped(loader, &range);
        QVERIFY2(plugin, qPrintable(loader.errorString()));
        if (cycle == 0)
            first = range;
        QCOMPARE(range.start, first.start);
        {
            QScriptEngine engine;
            plugin->registerScriptExtensions(&engine);
            const QScriptValue result = engine.evaluate(QStringLiteral(
                    "var idx = new KvSpatialIndexPro(); idx.addToIndex(1, 2, 0, 0, 0, 1, 1, 0);"
                    "var hits = idx.queryIntersected(0, 0, 0, 1, 1, 0);"
                    "var base = idx.getKvSpatialIndex(); idx.destroy(); Object.getPrototypeOf(idx) "
                    "=== null"));
            QVERIFY2(!engine.hasUncaughtException(),
                     qPrintable(engine.uncaughtException().toString()));
            QVERIFY(result.toBool());
            // Without the host's conversion the result is a variant of the map itself.
            const QVariant hits
                    = engine.globalObject().property(QStringLiteral("hits")).toVariant();
            QCOMPARE(hits.userType(), QMetaType::type("_KvMapIntSetInt"));
            QCOMPARE(hits.value<QAssociativeIterable>().size(), 1);
            engine.collectGarbage();
        }
        QCOMPARE(liveIndexes(), 0);
        QVERIFY2(loader.unload(), qPrintable(loader.errorString()));
        QVERIFY2(!mappedRange(loader.fileName()).isEmpty(), "the module was unmapped");
    }
}

void tst_Reload::cleanupTestCase()
{
    QCOMPARE(liveIndexes(), 0);
}

QTEST_GUILESS_MAIN(tst_Reload)
#include "tst_reload.moc"
