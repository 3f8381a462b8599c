// The host's script layer for KvSpatialIndex* values and the registry of live objects
// behind it: a value whose index was deleted, by whatever way, or whose address now holds
// a later index, is refused as a receiver and calls nothing; destroy deletes once.
#include "kvtesthelpers.h"

#include <kvdebug.h>
#include <kvecmahost.h>
#include <kvplugininterface.h>
#include <kvspatialindex.h>

#include <QPluginLoader>
#include <QScriptEngine>
#include <QScriptValue>
#include <QtTest>

#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

// Under the name the host and the binding declare it with.
Q_DECLARE_METATYPE(KvSpatialIndex *)

using KvTest::reports;

namespace {

// Every call that reaches a native index of this test, in order: "clear", "add", "deleted"...
QStringList calls;

// An index that does nothing but note its calls; gone, if given, is set when it goes.
class NotingIndex : public KvSpatialIndex
{
public:
    explicit NotingIndex(bool *gone = nullptr) : m_gone(gone) { }
    NotingIndex(const NotingIndex &) = default;
    NotingIndex &operator=(const NotingIndex &) = default;
    ~NotingIndex() override
    {
        calls.append(QStringLiteral("deleted"));
        if (m_gone)
            *m_gone = true;
    }

    KvSpatialIndex *create() override
    {
        calls.append(QStringLiteral("create"));
        return new NotingIndex;
    }
    void clear() override { calls.append(QStringLiteral("clear")); }
    void addToIndex(int, int, double, double, double, double, double, double) override
    {
        calls.append(QStringLiteral("add"));
    }
    QMap<int, QSet<int>> queryIntersected(double, double, double, double, double, double,
                                          KvSpatialIndexVisitor *) override
    {
        calls.append(QStringLiteral("intersected"));
        return {};
    }
    QMap<int, QSet<int>> queryContained(double, double, double, double, double, double,
                                        KvSpatialIndexVisitor *) override
    {
        calls.append(QStringLiteral("contained"));
        return {};
    }

private:
    bool *m_gone;
};

QStringList strings(std::initializer_list<const char *> items)
{
    QStringList result;
    for (const char *item : items)
        result.append(QString::fromLatin1(item));
    return result;
}

QString notAnIndex(const char *method)
{
    return QStringLiteral("KvSpatialIndex.%1(): This object is not a KvSpatialIndex")
            .arg(QLatin1String(method));
}

QString notAnIndexPro(const char *method)
{
    return QStringLiteral("KvSpatialIndexPro.%1(): This object is not a KvSpatialIndexPro")
            .arg(QLatin1String(method));
}

int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

} // namespace

class tst_EcmaHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void serials();
    void serialsAcrossThreads();

    void staleValues_data();
    void staleValues();
    void stringAndCastOfStaleValue();
    void aliasesOfScriptIndexes_data();
    void aliasesOfScriptIndexes();

private:
    QPluginLoader m_loader;
    KvPluginInterface *m_plugin = nullptr;
};

void tst_EcmaHost::initTestCase()
{
    m_plugin = KvTest::loadPlugin(m_loader);
    QVERIFY2(m_plugin, qPrintable(m_loader.errorString()));
    const QString fault = KvTest::reportRecordingFault(m_plugin);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void tst_EcmaHost::serials()
{
    std::unique_ptr<NotingIndex> a(new NotingIndex);
    std::unique_ptr<NotingIndex> b(new NotingIndex(*a));
    const quint64 serialA = KvRequireHeap::liveSerial(a.get());
    const quint64 serialB = KvRequireHeap::liveSerial(b.get());
    QVERIFY(serialA != 0);
    // A copy is an object of its own.
    QVERIFY(serialB != 0);
    QVERIFY(serialB != serialA);
    // Assignment leaves each object what it was.
    *b = *a;
    QCOMPARE(KvRequireHeap::liveSerial(b.get()), serialB);

    // The same storage, a later object: another serial.
    alignas(NotingIndex) unsigned char storage[sizeof(NotingIndex)];
    auto *first = new (storage) NotingIndex;
    const quint64 serialFirst = KvRequireHeap::liveSerial(first);
    first->~NotingIndex();
    QCOMPARE(KvRequireHeap::liveSerial(reinterpret_cast<KvRequireHeap *>(storage)), quint64(0));
    auto *second = new (storage) NotingIndex;
    QVERIFY(KvRequireHeap::liveSerial(second) != 0);
    QVERIFY(KvRequireHeap::liveSerial(second) != serialFirst);
    second->~NotingIndex();
    QCOMPARE(KvRequireHeap::liveSerial(nullptr), quint64(0));
    calls.clear();
}

// Objects made and deleted on several threads at once: every serial is handed out once.
void tst_EcmaHost::serialsAcrossThreads()
{
    constexpr int threadCount = 4;
    constexpr int perThread = 2000;
    std::vector<std::vector<quint64>> seen(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < perThread; ++i) {
                const KvRequireHeap object;
                seen[size_t(t)].push_back(KvRequireHeap::liveSerial(&object));
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    std::set<quint64> distinct;
    for (const auto &serials : seen)
        distinct.insert(serials.cbegin(), serials.cend());
    QVERIFY(!distinct.count(0));
    QCOMPARE(int(distinct.size()), threadCount * perThread);
}

// Steps in order: a script, or a native step "<delete>" (deletes the index a and b were
// made of) or "<reuse>" (the same, then a later index at the same address, which every
// later script step sees as "later"). u is a value made by native code without a tag.
void tst_EcmaHost::staleValues_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expectedReports");
    QTest::addColumn<QStringList>("expectedCalls");

    const QStringList none;

    QTest::newRow("live value") << strings({"a.clear()", "b.clear()"}) << none
                                << strings({"clear", "clear"});
    QTest::newRow("untagged live value") << strings({"u.clear()"}) << none << strings({"clear"});
    QTest::newRow("destroy, then a call on it")
            << strings({"a.destroy()", "a.clear()"}) << QStringList{notAnIndex("clear")}
            << strings({"deleted"});
    QTest::newRow("destroy, then a call on another value")
            << strings({"a.destroy()", "b.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"})
            << QStringList{notAnIndex("addToIndex")} << strings({"deleted"});
    QTest::newRow("destroy through both values")
            << strings({"a.destroy()", "b.destroy()"}) << QStringList{notAnIndex("destroy")}
            << strings({"deleted"});
    QTest::newRow("destroy twice") << strings({"a.destroy()", "a.destroy()"})
                                   << QStringList{notAnIndex("destroy")} << strings({"deleted"});
    QTest::newRow("deleted by native code")
            << strings({"<delete>", "b.queryIntersected(0, 0, 0, 1, 1, 0)"})
            << QStringList{notAnIndex("queryIntersected")} << strings({"deleted"});
    QTest::newRow("untagged value after native delete")
            << strings({"<delete>", "u.create()"}) << QStringList{notAnIndex("create")}
            << strings({"deleted"});
    QTest::newRow("later index at the same address")
            << strings({"<reuse>", "a.clear()", "b.destroy()", "later.clear()"})
            << QStringList{notAnIndex("clear"), notAnIndex("destroy")}
            << strings({"deleted", "clear"});
    QTest::newRow("a derived object is no receiver")
            << strings({"Object.create(a).clear()"}) << QStringList{notAnIndex("clear")} << none;
    QTest::newRow("a created index is one of its own")
            << strings({"var c = a.create(); c.clear(); c.destroy(); c.clear()", "a.clear()"})
            << QStringList{notAnIndex("clear")}
            << strings({"create", "clear", "deleted", "clear"});
}

void tst_EcmaHost::staleValues()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expectedReports);
    QFETCH(QStringList, expectedCalls);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    // Memory of the test's own, so that a later index can take the same address; from
    // operator new all the same, since the host's destroy deletes it as any index.
    void *memory = ::operator new(sizeof(NotingIndex));
    bool gone = false;
    KvSpatialIndex *index = new (memory) NotingIndex(&gone);
    bool endedByTest = false;
    KvSpatialIndex *later = nullptr;
    QScriptValue global = engine.globalObject();
    global.setProperty(QStringLiteral("a"), engine.toScriptValue(index));
    global.setProperty(QStringLiteral("b"), engine.toScriptValue(index));
    global.setProperty(QStringLiteral("u"), engine.newVariant(QVariant::fromValue(index)));
    calls.clear();
    reports.clear();

    for (const QString &step : steps) {
        if (!step.startsWith(QLatin1Char('<'))) {
            engine.evaluate(step);
            engine.clearExceptions();
            continue;
        }
        QVERIFY(!gone);
        index->~KvSpatialIndex();
        endedByTest = true;
        if (step == QLatin1String("<reuse>")) {
            later = new (memory) NotingIndex;
            global.setProperty(QStringLiteral("later"), engine.toScriptValue(later));
        }
    }
    QCOMPARE(reports, expectedReports);
    QCOMPARE(calls, expectedCalls);

    if (later) {
        later->~KvSpatialIndex();
        ::operator delete(memory);
    } else if (!gone) {
        delete index;
    } else if (endedByTest) {
        ::operator delete(memory);
    } // else the host's destroy deleted it, memory and all
    calls.clear();
}

void tst_EcmaHost::stringAndCastOfStaleValue()
{
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    KvSpatialIndex *index = new NotingIndex;
    const QScriptValue value = engine.toScriptValue(index);
    const QScriptValue alias = engine.toScriptValue(index);
    engine.globalObject().setProperty(QStringLiteral("a"), value);
    QCOMPARE(qscriptvalue_cast<KvSpatialIndex *>(alias), index);
    QCOMPARE(engine.evaluate(QStringLiteral("a.toString()")).toString(),
             QStringLiteral("KvSpatialIndex(0x%1)").arg(quintptr(index), 0, 16));

    engine.evaluate(QStringLiteral("a.destroy()"));
    QVERIFY(!engine.hasUncaughtException());
    // Host code that casts a stale value gets no pointer either.
    QCOMPARE(qscriptvalue_cast<KvSpatialIndex *>(alias), static_cast<KvSpatialIndex *>(nullptr));
    QCOMPARE(qscriptvalue_cast<KvSpatialIndex *>(value), static_cast<KvSpatialIndex *>(nullptr));
    engine.globalObject().setProperty(QStringLiteral("b"), alias);
    QCOMPARE(engine.evaluate(QStringLiteral("b.toString()")).toString(),
             QStringLiteral("KvSpatialIndex(0x0)"));
    // A null pointer crosses as the null value.
    QVERIFY(engine.toScriptValue(static_cast<KvSpatialIndex *>(nullptr)).isNull());
    calls.clear();
}

// Values of the script class's indexes that the host layer reaches: from getKvSpatialIndex,
// getKvRequireHeap and create. attempt(f) gives the message of the error f raises.
void tst_EcmaHost::aliasesOfScriptIndexes_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("expectedReports");
    QTest::addColumn<QString>("expectedResult");
    QTest::addColumn<int>("indexesLeft");

    const QString selfIsNull = QStringLiteral("self is NULL");
    const QString prelude = QStringLiteral(
            "function attempt(f) { try { f(); return 'no error'; } catch (e) { return e.message; } }"
            "var idx = new KvSpatialIndexPro(); idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);"
            "var alias = idx.getKvSpatialIndex(); var heap = idx.getKvRequireHeap();"
            "var hostDestroy = alias.destroy;");
    auto row = [&prelude](const char *name, const char *program) -> QTestData & {
        return QTest::newRow(name) << prelude + QString::fromLatin1(program);
    };

    row("alias of a live index", "JSON.stringify(alias.queryIntersected(0, 0, 0, 1, 1, 0))")
            << QStringList() << QStringLiteral("{\"1\":[0]}") << 1;
    row("call on the alias after destroy",
        "idx.destroy(); attempt(function () { alias.addToIndex(2, 0, 0, 0, 0, 1, 1, 0); })")
            << QStringList{notAnIndex("addToIndex")} << notAnIndex("addToIndex") << 0;
    row("alias destroyed after the index",
        "idx.destroy(); attempt(function () { alias.destroy(); })")
            << QStringList{notAnIndex("destroy")} << notAnIndex("destroy") << 0;
    row("alias destroyed twice", "alias.destroy(); attempt(function () { alias.destroy(); })")
            << QStringList{notAnIndex("destroy")} << notAnIndex("destroy") << 0;
    row("call on the index after its alias destroyed it",
        "alias.destroy(); attempt(function () { idx.clear(); })")
            << QStringList{notAnIndexPro("clear"), selfIsNull} << selfIsNull << 0;
    row("index destroyed after its alias", "alias.destroy(); attempt(function () { idx.destroy(); })")
            << QStringList{notAnIndexPro("KvSpatialIndexPro"), selfIsNull} << selfIsNull << 0;
    row("a heap value is no receiver", "attempt(function () { hostDestroy.call(heap); })")
            << QStringList{notAnIndex("destroy")} << notAnIndex("destroy") << 1;
    row("a stale alias and a later index",
        "idx.destroy(); var later = new KvSpatialIndexPro();"
        "attempt(function () { alias.addToIndex(5, 0, 0, 0, 0, 1, 1, 0); });"
        "var n = JSON.stringify(later.queryIntersected(0, 0, 0, 1, 1, 0)); later.destroy(); n")
            << QStringList{notAnIndex("addToIndex")} << QStringLiteral("{}") << 0;
    row("created indexes and their values",
        "var c = idx.create(); var d = idx.create(); var e = d; d.destroy(); idx.destroy();"
        "c.destroy(); [attempt(function () { c.clear(); }), attempt(function () { e.clear(); })]"
        ".join()")
            << QStringList{notAnIndex("clear"), notAnIndex("clear")}
            << notAnIndex("clear") + QLatin1Char(',') + notAnIndex("clear") << 0;

    // destroy through a value of create() below an instance frees the instance's index
    // only; the value keeps its own, which the host layer then destroys.
    row("a value of create() below an instance",
        "var c = idx.create(); c.__proto__ = new KvSpatialIndexPro();"
        "KvSpatialIndexPro.prototype.destroy.call(c); attempt(function () { hostDestroy.call(c); })")
            << QStringList() << QStringLiteral("no error") << 1;
    // The class prototypes never hold an index, whatever was done to them before.
    const QString cannotHold =
            QStringLiteral("KvSpatialIndexPro(): This object cannot hold a KvSpatialIndexPro.");
    row("the host's prototype constructed",
        "attempt(function () { KvSpatialIndexPro.call(Object.getPrototypeOf(alias)); })")
            << QStringList{cannotHold} << cannotHold << 1;
    row("the class prototype destroyed through its accessors, then constructed",
        "var P = KvSpatialIndexPro.prototype; var x = new KvSpatialIndexPro();"
        "P.getBaseClasses = function () { return ['', 'X']; };"
        "P.getX = function () { return x; }; P.destroy.call(P);"
        "delete P.getBaseClasses; delete P.getX;"
        "attempt(function () { KvSpatialIndexPro.call(P); })")
            << QStringList{cannotHold} << cannotHold << 1;
    // An instance whose index died is no receiver: no prototype serves it.
    row("an instance whose index died, after the class prototype was constructed",
        "var P = KvSpatialIndexPro.prototype; var x = new KvSpatialIndexPro();"
        "P.getBaseClasses = function () { return ['', 'X']; };"
        "P.getX = function () { return x; }; P.destroy.call(P);"
        "delete P.getBaseClasses; delete P.getX;"
        "attempt(function () { KvSpatialIndexPro.call(P); });"
        "alias.destroy(); attempt(function () { idx.addToIndex(2, 0, 0, 0, 0, 1, 1, 0); })")
            << QStringList{cannotHold, notAnIndexPro("addToIndex"), selfIsNull} << selfIsNull
            << 0;

    // A setter that a script gives Object.prototype for an id runs neither instead of the
    // id's property nor at all, in the results of the binding and of the host layer.
    const char *setters =
            "var ran = false; ['1', '-3', '7'].forEach(function (n) {"
            "  Object.prototype.__defineSetter__(n, function () { ran = true; }); });"
            "idx.addToIndex(-3, 2, 0, 0, 0, 1, 1, 0); idx.addToIndex(7, 4, 0, 0, 0, 1, 1, 0);";
    const QString all = QStringLiteral("{\"-3\":[2],\"1\":[0],\"7\":[4]}");
    row("ids under inherited setters, the binding's results",
        QByteArray(setters)
                + "JSON.stringify([idx.queryIntersected(0, 0, 0, 1, 1, 0),"
                  "  idx.queryContained(-1, -1, 0, 2, 2, 0),"
                  "  idx.queryNearestNeighbor(3, 0, 0, 0), ran])")
            << QStringList() << QLatin1Char('[') + QStringList{all, all, all}.join(QLatin1Char(','))
                    + QStringLiteral(",false]")
            << 1;
    row("ids under inherited setters, the host layer's results",
        QByteArray(setters)
                + "JSON.stringify([alias.queryIntersected(new KvBox(0, 0, 0, 1, 1, 0)),"
                  "  alias.queryContained(new KvBox(-1, -1, 0, 2, 2, 0), null),"
                  "  alias.queryIntersected(0, 0, 0, 1, 1, 0),"
                  "  alias.queryNearestNeighbor(3, 0, 0, 0), ran])")
            << QStringList()
            << QLatin1Char('[') + QStringList{all, all, all, all}.join(QLatin1Char(','))
                    + QStringLiteral(",false]")
            << 1;
}

void tst_EcmaHost::aliasesOfScriptIndexes()
{
    QFETCH(QString, program);
    QFETCH(QStringList, expectedReports);
    QFETCH(QString, expectedResult);
    QFETCH(int, indexesLeft);

    const int before = liveIndexes();
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    m_plugin->registerScriptExtensions(&engine);
    reports.clear();
    const QScriptValue result = engine.evaluate(program);
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(result.toString()));
    QCOMPARE(result.toString(), expectedResult);
    QCOMPARE(reports, expectedReports);
    QCOMPARE(liveIndexes(), before + indexesLeft);
    // What is left is idx's own index.
    if (indexesLeft > 0)
        engine.evaluate(QStringLiteral("idx.destroy()"));
    QCOMPARE(liveIndexes(), before);
}

QTEST_GUILESS_MAIN(tst_EcmaHost)
#include "tst_ecmahost.moc"
