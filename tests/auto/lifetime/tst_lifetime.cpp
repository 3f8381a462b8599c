// Lifetimes of the plug-in module and of the indexes scripts make: load, instance,
// registration on several engines, scripts that make and destroy indexes, engines deleted,
// unload, and again. In the AddressSanitizer build LeakSanitizer checks at exit that
// nothing of ours is left; the debug counter shows each index gone as it goes.
#include "kvtesthelpers.h"

#include <kvdebug.h>
#include <kvecmahost.h>
#include <kvplugininterface.h>
#include <kvspatialindex.h>

#include <QPluginLoader>
#include <QPointer>
#include <QScriptEngine>
#include <QScriptValue>
#include <QtTest>

#include <memory>
#include <vector>

// Under the name the host and the binding declare it with.
Q_DECLARE_METATYPE(KvSpatialIndex *)

namespace {

int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

// Makes indexes every way a script can, uses them and destroys every one of them.
const char script[] = R"(
var made = [];
for (var i = 0; i < 5; ++i) {
    var idx = new KvSpatialIndexPro();
    for (var j = 0; j < 40; ++j)
        idx.addToIndex(j % 7, j, j, j, 0, j + 3, j + 2, 0);
    idx.removeFromIndex(3, 3, 3, 3, 0, 6, 5, 0);
    idx.queryIntersected(0, 0, 0, 10, 10, 0);
    idx.queryContained(0, 0, 0, 10, 10, 0, new KvSpatialIndexVisitor());
    idx.queryNearestNeighbor(3, 5, 5, 0);
    idx.queryNearestNeighbor(5, 5, 0);
    made.push(idx);
    made.push(idx.create());
}
var derived = Object.create(made[0]);
derived.addToIndex(99, 0, new KvBox(0, 0, 0, 1, 1, 0));
made[2].clear();
// Refused calls raise errors and make nothing.
try { KvSpatialIndexPro(); } catch (e) {}
try { new KvSpatialIndexPro(1); } catch (e) {}
try { made[0].addToIndex(1, 2, null); } catch (e) {}
// An instance by the class's destroy, a created index by the host's.
for (var k = 0; k < made.length; ++k)
    made[k].destroy();
made.length;
)";

} // namespace

class tst_Lifetime : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loadRegisterUnload_data();
    void loadRegisterUnload();
    void engineGoesBeforeItsObjects();
    void cleanupTestCase();
};

void tst_Lifetime::initTestCase()
{
    QVERIFY2(!KvTest::modulePath().isEmpty(), KV_PLUGIN_DIR);
    QCOMPARE(liveIndexes(), 0);
}

void tst_Lifetime::loadRegisterUnload_data()
{
    QTest::addColumn<int>("cycles");
    QTest::addColumn<int>("engines");
    QTest::newRow("once, one engine") << 1 << 1;
    QTest::newRow("three times, three engines") << 3 << 3;
}

void tst_Lifetime::loadRegisterUnload()
{
    QFETCH(int, cycles);
    QFETCH(int, engines);

    for (int cycle = 0; cycle < cycles; ++cycle) {
        QPluginLoader loader;
        // So that unload closes the library.
        KvTest::allowUnload(loader);
        KvPluginInterface *plugin = KvTest::loadPlugin(loader);
        QVERIFY2(plugin, qPrintable(loader.errorString()));
        const QPointer<QObject> instance = loader.instance();
        QVERIFY(instance);
        QVERIFY(plugin->startUp());
        QCOMPARE(plugin->describe().value(QStringLiteral("ID")).toString(),
                 QStringLiteral("SPATIALINDEXPRO"));

        std::vector<std::unique_ptr<QScriptEngine>> all;
        for (int e = 0; e < engines; ++e) {
            all.emplace_back(new QScriptEngine());
            KvEcmaHost::setUpEngine(all.back().get());
            plugin->registerScriptExtensions(all.back().get());
            // A second registration on the same engine makes a new class there.
            if (e == 0)
                plugin->registerScriptExtensions(all.back().get());
        }
        for (const auto &engine : all) {
            const QScriptValue result = engine->evaluate(QString::fromLatin1(script));
            QVERIFY2(!engine->hasUncaughtException(),
                     qPrintable(engine->uncaughtException().toString()));
            QCOMPARE(result.toInt32(), 10);
            QCOMPARE(liveIndexes(), 0);
            engine->collectGarbage();
        }
        all.clear();

        plugin->shutDown(true);
        QVERIFY2(loader.unload(), qPrintable(loader.errorString()));
        // The loader deletes the instance it made.
        QVERIFY(!instance);
        QCOMPARE(liveIndexes(), 0);
    }
}

// An engine deleted while a script object still holds an index: the engine never deletes
// it, so the host can; the native object outlives its script object unharmed.
void tst_Lifetime::engineGoesBeforeItsObjects()
{
    QPluginLoader loader;
    KvPluginInterface *plugin = KvTest::loadPlugin(loader);
    QVERIFY2(plugin, qPrintable(loader.errorString()));

    KvSpatialIndex *kept = nullptr;
    {
        QScriptEngine engine;
        KvEcmaHost::setUpEngine(&engine);
        plugin->registerScriptExtensions(&engine);
        const QScriptValue value = engine.evaluate(QStringLiteral(
                "var a = new KvSpatialIndexPro(); a.addToIndex(4, 2, 0, 0, 0, 1, 1, 0);"
                "a.getKvSpatialIndex()"));
        QVERIFY(!engine.hasUncaughtException());
        kept = qvariant_cast<KvSpatialIndex *>(value.toVariant());
        QVERIFY(kept);
        QCOMPARE(liveIndexes(), 1);
        engine.collectGarbage();
    }
    QCOMPARE(liveIndexes(), 1);
    QCOMPARE(kept->queryIntersected(0, 0, 0, 1, 1, 0).value(4), QSet<int>{2});
    delete kept;
    QCOMPARE(liveIndexes(), 0);
}

void tst_Lifetime::cleanupTestCase()
{
    QCOMPARE(liveIndexes(), 0);
}

QTEST_GUILESS_MAIN(tst_Lifetime)
#include "tst_lifetime.moc"
