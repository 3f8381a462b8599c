// The host's script layer: its conversions of maps, boxes and visitors, its methods on any
// KvSpatialIndex, and the registry of live objects behind KvSpatialIndex* values: a value whose
// index was deleted, by whatever way, or whose address now holds a later index, is refused as a
// receiver and calls nothing; destroy deletes once.
#include "kvtesthelpers.h"

#include <kvbox.h>
#include <kvdebug.h>
#include <kvecmahost.h>
#include <kvplugininterface.h>
#include <kvspatialindex.h>
#include <kvspatialindexvisitor.h>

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
// Declared here as a script binding declares them in its own library.
typedef QMap<int, QSet<int>> _KvMapIntSetInt;
// The typedef is also what makes the macro usable: given QMap<int, QSet<int>> directly, the
// preprocessor would split it at the comma into two arguments. The declaration lets test columns
// and the engine's conversions carry the map.
Q_DECLARE_METATYPE(_KvMapIntSetInt)
Q_DECLARE_METATYPE(KvBox)
Q_DECLARE_METATYPE(KvBox *)
Q_DECLARE_METATYPE(KvSpatialIndexVisitor *)
Q_DECLARE_METATYPE(KvSpatialIndex *)

using KvTest::reports;

namespace {

// Every call that reaches a native index of this test, in order: "clear", "add", "deleted"...
QStringList calls;

// An index that does nothing but note its calls; gone, if given, is set when it goes.
class NotingIndex : public KvSpatialIndex
{
public:
    // gone is borrowed, so the bool must outlive the index. Left out, the end of the index shows
    // in calls alone.
    explicit NotingIndex(bool *gone = nullptr)
        : m_gone(gone)
    { }
    // A copy takes over m_gone as well, so a flag would be set when either object goes. serials()
    // copies only an index that has none.
    NotingIndex(const NotingIndex &) = default;
    NotingIndex &operator=(const NotingIndex &) = default;
    // Runs for a delete and for an explicit destructor call alike, so "deleted" in calls means
    // that the object ended, not that its memory was freed. staleValues() relies on this when it
    // ends an index in place.
    ~NotingIndex() override
    {
        calls.append(QStringLiteral("deleted"));
        if (m_gone)
            *m_gone = true;
    }

    // The new index belongs to the caller and gets no flag: its end is noted in calls but leaves
    // the flag of the index it was made from as it was.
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
    // The empty result is enough here, since the tests of this class compare which calls arrive
    // and not what they return. KvFakeIndex below gives results worth converting.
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
    // Not owned; null when nobody asked to be told.
    bool *m_gone;
};

// Builds the lists of steps and calls of staleValues_data() from plain literals, kept in the order
// given, since that order is part of what is compared.
QStringList strings(std::initializer_list<const char *> items)
{
    QStringList result;
    for (const char *item : items)
        result.append(QString::fromLatin1(item));
    return result;
}

// The host layer's message for a refused receiver, word for word: notAnIndex("clear") is
// "KvSpatialIndex.clear(): This object is not a KvSpatialIndex". The same text is expected as a
// report and as the message of the error that the script catches.
QString notAnIndex(const char *method)
{
    return QStringLiteral("KvSpatialIndex.%1(): This object is not a KvSpatialIndex")
            .arg(QLatin1String(method));
}

// The counterpart from the script class's own methods. In the rows below it comes as a report
// followed by "self is NULL", and the second text is the one the script catches. A refused destroy
// is reported under the class name, hence notAnIndexPro("KvSpatialIndexPro") there.
QString notAnIndexPro(const char *method)
{
    return QStringLiteral("KvSpatialIndexPro.%1(): This object is not a KvSpatialIndexPro")
            .arg(QLatin1String(method));
}

// Reads a counter that the whole process shares, so a test has to compare it with the value it
// read at its own start, not with zero.
int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

// Records every call that reaches it through the virtual operations.
class KvFakeIndex : public KvSpatialIndex
{
public:
    // Counts live objects together with the destructor. The implicit copy constructor would not
    // raise the count while the copy's destructor would still lower it, so these objects must not
    // be copied.
    KvFakeIndex() { ++s_live; }
    ~KvFakeIndex() override { --s_live; }

    using KvSpatialIndex::addToIndex;
    using KvSpatialIndex::queryContained;
    using KvSpatialIndex::queryIntersected;
    using KvSpatialIndex::queryNearestNeighbor;
    using KvSpatialIndex::removeFromIndex;

    // Owned by the caller, which in indexCreateAndDestroy() is the script: it has to call destroy
    // on the result to bring s_live down again.
    KvSpatialIndex *create() override { return new KvFakeIndex; }
    void clear() override { log(QStringLiteral("clear")); }
    // Logged as name, id, position and six coordinates with single spaces, such as "addToIndex 7 0
    // 0 0 0 10 5 0". The rows of indexMethods_data() spell these lines out, so a change of format
    // has to be made there too. QString::arg writes a double with six significant digits by
    // default, so coordinates in the rows should stay short.
    void addToIndex(int id, int pos, double x1, double y1, double z1, double x2, double y2,
                    double z2) override
    {
        log(QStringLiteral("addToIndex %1 %2 %3")
                    .arg(id)
                    .arg(pos)
                    .arg(box(x1, y1, z1, x2, y2, z2)));
    }
    bool removeFromIndex(int id, int pos, double x1, double y1, double z1, double x2, double y2,
                         double z2) override
    {
        log(QStringLiteral("removeFromIndex %1 %2 %3")
                    .arg(id)
                    .arg(pos)
                    .arg(box(x1, y1, z1, x2, y2, z2)));
        // Depends on the id so that one row can see both results cross into the script: id 0 gives
        // false and id 2 gives true.
        return id != 0;
    }
    QMap<int, QSet<int>> queryIntersected(double x1, double y1, double z1, double x2, double y2,
                                          double z2, KvSpatialIndexVisitor *visitor) override
    {
        log(QStringLiteral("queryIntersected %1 %2")
                    .arg(box(x1, y1, z1, x2, y2, z2), visitorText(visitor)));
        // The positions are given out of order on purpose of the check: the row for this query
        // expects "[0,1]", so the conversion has to sort them. Each query returns a different id,
        // which tells from the result which of them ran.
        return {{2, {1, 0}}};
    }
    QMap<int, QSet<int>> queryContained(double x1, double y1, double z1, double x2, double y2,
                                        double z2, KvSpatialIndexVisitor *visitor) override
    {
        log(QStringLiteral("queryContained %1 %2")
                    .arg(box(x1, y1, z1, x2, y2, z2), visitorText(visitor)));
        return {{3, {4}}};
    }
    // The overload with a count is the one recorded. The single-neighbour form is not overridden
    // here, and its row expects it to arrive as this call with a count of 1.
    QMap<int, QSet<int>> queryNearestNeighbor(unsigned int k, double x, double y, double z,
                                              KvSpatialIndexVisitor *visitor) override
    {
        log(QStringLiteral("queryNearestNeighbor %1 %2 %3 %4 %5")
                    .arg(k)
                    .arg(x)
                    .arg(y)
                    .arg(z)
                    .arg(visitorText(visitor)));
        // Two ids, the first with positions 9 and 6. The full result reads {"5":[6,9],"8":[0]},
        // and the single pair taken from it is [5,6]: the lowest id with its lowest position.
        return {{5, {9, 6}}, {8, {0}}};
    }

    // Shared by all fake indexes of the process. indexCreateAndDestroy() expects exact values, so
    // every other test has to leave it at zero.
    static int s_live;
    // Grows across rows until someone clears it; indexMethods() does so before it runs a script.
    static QStringList s_calls;

private:
    static void log(const QString &call) { s_calls.append(call); }
    static QString box(double x1, double y1, double z1, double x2, double y2, double z2)
    {
        return QStringLiteral("%1 %2 %3 %4 %5 %6").arg(x1).arg(y1).arg(z1).arg(x2).arg(y2).arg(z2);
    }
    // Tells whether a visitor arrived, not which one. That is enough to separate a null argument,
    // or none, from a real visitor.
    static QString visitorText(KvSpatialIndexVisitor *visitor)
    {
        return visitor ? QStringLiteral("visitor") : QStringLiteral("none");
    }
};

int KvFakeIndex::s_live = 0;
QStringList KvFakeIndex::s_calls;

// Calls the engine's own JSON.stringify, with JSON as its this object. The text lists the
// properties in the order in which the object enumerates them, so comparing it checks the order of
// the ids as well as the contents.
QString stringify(QScriptEngine &engine, const QScriptValue &value)
{
    QScriptValue json = engine.globalObject().property(QStringLiteral("JSON"));
    return json.property(QStringLiteral("stringify"))
            .call(json, QScriptValueList{value})
            .toString();
}

} // namespace

// ModuleFixture supplies loadModule() and m_plugin, through which aliasesOfScriptIndexes()
// registers the script class; the other tests need just the host layer. Each test that runs
// scripts makes an engine of its own, so no global variable or changed prototype passes from one
// row to the next. What does persist between rows is calls, reports, the counters of KvFakeIndex
// and the debug counter.
class tst_EcmaHost : public QObject, public KvTest::ModuleFixture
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

    // The host's script layer in an engine of this process.
    void mapConversion_data();
    void mapConversion();
    void mapFromScript();
    void boxConstructor_data();
    void boxConstructor();
    void boxFromNative();
    void visitorConstructor_data();
    void visitorConstructor();
    void indexMethods_data();
    void indexMethods();
    void indexCreateAndDestroy();
};

// Qt Test runs this first and skips the test functions if it fails, so aliasesOfScriptIndexes()
// can use m_plugin without checking it.
void tst_EcmaHost::initTestCase()
{
    const QString fault = loadModule();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// Checks what a serial is tied to: the object, not its address or its contents. Copying makes a
// new one, assigning keeps the old one, and a later object in the same storage gets another. The
// stale-value tests below rest on these rules.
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
    // The target of an assignment must keep its own serial. Had it taken over that of a, two live
    // objects would answer to one serial.
    QCOMPARE(KvRequireHeap::liveSerial(b.get()), serialB);

    // The same storage, a later object: another serial.
    alignas(NotingIndex) unsigned char storage[sizeof(NotingIndex)];
    // Placement new pins the address, so that the second object is sure to take the place of the
    // first. Nothing ends these objects by itself: each needs its explicit destructor call before
    // the storage is used again or goes out of scope.
    auto *first = new (storage) NotingIndex;
    const quint64 serialFirst = KvRequireHeap::liveSerial(first);
    first->~NotingIndex();
    // Asks by address alone, with no object there. The check has meaning as long as the
    // KvRequireHeap part of a NotingIndex starts at the first byte of the storage.
    QCOMPARE(KvRequireHeap::liveSerial(reinterpret_cast<KvRequireHeap *>(storage)), quint64(0));
    auto *second = new (storage) NotingIndex;
    QVERIFY(KvRequireHeap::liveSerial(second) != 0);
    // This difference is what lets a value made for the first object be told from one made for the
    // second, although both hold the same address.
    QVERIFY(KvRequireHeap::liveSerial(second) != serialFirst);
    second->~NotingIndex();
    QCOMPARE(KvRequireHeap::liveSerial(nullptr), quint64(0));
    // Drops what the two objects in storage noted. Those held by a and b end on return, after this
    // line, so a test that compares calls has to clear it at its own start, as staleValues() does.
    calls.clear();
}

// Objects made and deleted on several threads at once: every serial is handed out once.
void tst_EcmaHost::serialsAcrossThreads()
{
    constexpr int threadCount = 4;
    constexpr int perThread = 2000;
    // Sized before any thread starts, so the outer vector is not reallocated while threads run.
    // Each thread appends to its own element, and no lock is needed.
    std::vector<std::vector<quint64>> seen(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&seen, t] {
            for (int i = 0; i < perThread; ++i) {
                // Lives for one pass of the loop, so registering and removing alternate on all
                // four threads. Storage is free for reuse after each pass, and the serial still
                // has to be new each time.
                const KvRequireHeap object;
                seen[size_t(t)].push_back(KvRequireHeap::liveSerial(&object));
            }
        });
    }
    // The joins come before the first read of seen; they make what the threads wrote visible here.
    for (std::thread &thread : threads)
        thread.join();
    // A set drops duplicates, so one serial handed out twice would leave fewer than the 4 * 2000 =
    // 8000 expected below.
    std::set<quint64> distinct;
    for (const auto &serials : seen)
        distinct.insert(serials.cbegin(), serials.cend());
    // Zero is the answer for "no live object", so no living object may have it.
    QVERIFY(!distinct.count(0));
    QCOMPARE(int(distinct.size()), threadCount * perThread);
}

// Steps in order: a script, or a native step "<delete>" (deletes the index a and b were
// made of) or "<reuse>" (the same, then a later index at the same address, which every
// later script step sees as "later"). u is a value made by native code without a tag.
void tst_EcmaHost::staleValues_data()
{
    // The reports are the messages expected from refused calls, the calls what the native index
    // notes. A refused call shows up in the first list and must be missing from the second.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expectedReports");
    QTest::addColumn<QStringList>("expectedCalls");

    const QStringList none;

    // Both values stand for one index, so two calls through different values are noted twice on
    // it.
    QTest::newRow("live value") << strings({"a.clear()", "b.clear()"}) << none
                                << strings({"clear", "clear"});
    QTest::newRow("untagged live value") << strings({"u.clear()"}) << none << strings({"clear"});
    // The single "deleted" with no "clear" after it shows that the second step was stopped before
    // it reached native code.
    QTest::newRow("destroy, then a call on it")
            << strings({"a.destroy()", "a.clear()"}) << QStringList{notAnIndex("clear")}
            << strings({"deleted"});
    QTest::newRow("destroy, then a call on another value")
            << strings({"a.destroy()", "b.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"})
            << QStringList{notAnIndex("addToIndex")} << strings({"deleted"});
    // The second value was not the one destroyed, yet it must be refused as well: a second
    // "deleted" would mean that the index was ended twice.
    QTest::newRow("destroy through both values")
            << strings({"a.destroy()", "b.destroy()"}) << QStringList{notAnIndex("destroy")}
            << strings({"deleted"});
    QTest::newRow("destroy twice") << strings({"a.destroy()", "a.destroy()"})
                                   << QStringList{notAnIndex("destroy")} << strings({"deleted"});
    // Here no script took part in the deletion, so the host layer has to learn of it from the
    // object's own end.
    QTest::newRow("deleted by native code")
            << strings({"<delete>", "b.queryIntersected(0, 0, 0, 1, 1, 0)"})
            << QStringList{notAnIndex("queryIntersected")} << strings({"deleted"});
    QTest::newRow("untagged value after native delete")
            << strings({"<delete>", "u.create()"}) << QStringList{notAnIndex("create")}
            << strings({"deleted"});
    // The first "deleted" comes from the native step. The two stale calls add nothing, and the
    // last "clear" comes from the later index. Had b.destroy() acted on the address alone, a
    // second "deleted" would stand there and later.clear() would be refused.
    QTest::newRow("later index at the same address")
            << strings({"<reuse>", "a.clear()", "b.destroy()", "later.clear()"})
            << QStringList{notAnIndex("clear"), notAnIndex("destroy")}
            << strings({"deleted", "clear"});
    // The derived object finds the method through a, its prototype, but holds no index itself. The
    // method must not go looking for one along the prototype chain.
    QTest::newRow("a derived object is no receiver")
            << strings({"Object.create(a).clear()"}) << QStringList{notAnIndex("clear")} << none;
    // The last c.clear() raises an error and so ends its script, which is why a.clear() is a step
    // of its own. It shows that destroying the created index left the one it came from alive.
    QTest::newRow("a created index is one of its own")
            << strings({"var c = a.create(); c.clear(); c.destroy(); c.clear()", "a.clear()"})
            << QStringList{notAnIndex("clear")} << strings({"create", "clear", "deleted", "clear"});
}

// Plays the steps of a row against one index known to the script as a, b and u, then compares the
// reports and the native calls. The rest of the bookkeeping is there to free the memory exactly
// once, whichever side ended the index.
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
    // The flag tells this test that the index has ended even when the script's destroy did it, so
    // that index is not touched afterwards.
    KvSpatialIndex *index = new (memory) NotingIndex(&gone);
    bool endedByTest = false;
    KvSpatialIndex *later = nullptr;
    QScriptValue global = engine.globalObject();
    // Two conversions of one pointer give two values. Destroying through one must invalidate the
    // other too.
    global.setProperty(QStringLiteral("a"), engine.toScriptValue(index));
    global.setProperty(QStringLiteral("b"), engine.toScriptValue(index));
    global.setProperty(QStringLiteral("u"), engine.newVariant(QVariant::fromValue(index)));
    // Cleared after the set-up, so that the lists hold the steps of this row and nothing left by
    // earlier tests.
    calls.clear();
    reports.clear();

    for (const QString &step : steps) {
        if (!step.startsWith(QLatin1Char('<'))) {
            engine.evaluate(step);
            // A refused call leaves an exception behind, which many rows expect. It is cleared so
            // that the next step starts afresh; its text is checked through reports.
            engine.clearExceptions();
            continue;
        }
        // Ending an index twice would be undefined behaviour, so a row may hold one native step at
        // most, and none after a script that destroyed the index.
        QVERIFY(!gone);
        // Ends the object but keeps its memory. The destructor is virtual, so that of NotingIndex
        // runs, sets gone and notes "deleted".
        index->~KvSpatialIndex();
        endedByTest = true;
        if (step == QLatin1String("<reuse>")) {
            // Made without a flag: gone goes on describing the first index, and later being set is
            // the sign that this one is still to be ended.
            later = new (memory) NotingIndex;
            global.setProperty(QStringLiteral("later"), engine.toScriptValue(later));
        }
    }
    // Compared before the clean-up below, which ends the remaining index and would add a "deleted"
    // of its own.
    QCOMPARE(reports, expectedReports);
    QCOMPARE(calls, expectedCalls);

    // Four outcomes. With a later index in the memory, that one is ended and the memory freed.
    // With the first index still alive, a plain delete does both. If the native step ended it, the
    // raw memory alone is left to free. If the script destroyed it, nothing is left, and freeing
    // here would be a second time.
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
    // Freed by the script's a.destroy() below, not by this function.
    KvSpatialIndex *index = new NotingIndex;
    const QScriptValue value = engine.toScriptValue(index);
    const QScriptValue alias = engine.toScriptValue(index);
    engine.globalObject().setProperty(QStringLiteral("a"), value);
    // While the index lives, the cast gives back the very pointer that went in; this is the
    // baseline for the null pointers expected after destroy.
    QCOMPARE(qscriptvalue_cast<KvSpatialIndex *>(alias), index);
    // The address is written in lower-case hexadecimal without padding, which is what arg(..., 0,
    // 16) produces.
    QCOMPARE(engine.evaluate(QStringLiteral("a.toString()")).toString(),
             QStringLiteral("KvSpatialIndex(0x%1)").arg(quintptr(index), 0, 16));

    engine.evaluate(QStringLiteral("a.destroy()"));
    QVERIFY(!engine.hasUncaughtException());
    // Host code that casts a stale value gets no pointer either.
    QCOMPARE(qscriptvalue_cast<KvSpatialIndex *>(alias), static_cast<KvSpatialIndex *>(nullptr));
    // The value that destroy was called on must give null like its alias; neither may keep the old
    // address.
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
    // indexesLeft is the number of the class's indexes that a program leaves alive beyond those
    // that lived before it. Where it is 1, the survivor has to be that of idx, because the test
    // destroys idx afterwards and expects none to remain.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("expectedReports");
    QTest::addColumn<QString>("expectedResult");
    QTest::addColumn<int>("indexesLeft");

    const QString selfIsNull = QStringLiteral("self is NULL");
    // Every program starts with idx, which holds id 1 at position 0 in a unit box, and two other
    // values of the same index. hostDestroy keeps the host layer's method in a variable, so that a
    // row can apply it to receivers that would not find it themselves.
    const QString prelude = QStringLiteral(
            "function attempt(f) { try { f(); return 'no error'; } catch (e) { return e.message; } "
            "}"
            "var idx = new KvSpatialIndexPro(); idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);"
            "var alias = idx.getKvSpatialIndex(); var heap = idx.getKvRequireHeap();"
            "var hostDestroy = alias.destroy;");
    // Fills the first column and returns the row, so each use has to stream the other three:
    // reports, result and indexes left. The program text is copied into a QString at once, so the
    // temporary QByteArray that some rows pass need not outlive the statement.
    auto row = [&prelude](const char *name, const char *program) -> QTestData & {
        return QTest::newRow(name) << prelude + QString::fromLatin1(program);
    };

    // Shows that the alias reaches the same index: the entry was added through idx and is found
    // through alias.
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
    // The opposite direction: the host layer ends the index, and the script class has to notice.
    // Two reports come from the one call, and the error caught carries the second.
    row("call on the index after its alias destroyed it",
        "alias.destroy(); attempt(function () { idx.clear(); })")
            << QStringList{notAnIndexPro("clear"), selfIsNull} << selfIsNull << 0;
    row("index destroyed after its alias",
        "alias.destroy(); attempt(function () { idx.destroy(); })")
            << QStringList{notAnIndexPro("KvSpatialIndexPro"), selfIsNull} << selfIsNull << 0;
    // heap stands for the same object but is a KvRequireHeap value. The host's destroy refuses it,
    // and the index of idx stays alive.
    row("a heap value is no receiver", "attempt(function () { hostDestroy.call(heap); })")
            << QStringList{notAnIndex("destroy")} << notAnIndex("destroy") << 1;
    // The later index may get the address of the first. The empty result "{}" proves that entry 5,
    // added through the stale alias, did not end up in it.
    row("a stale alias and a later index",
        "idx.destroy(); var later = new KvSpatialIndexPro();"
        "attempt(function () { alias.addToIndex(5, 0, 0, 0, 0, 1, 1, 0); });"
        "var n = JSON.stringify(later.queryIntersected(0, 0, 0, 1, 1, 0)); later.destroy(); n")
            << QStringList{notAnIndex("addToIndex")} << QStringLiteral("{}") << 0;
    // e is the same script object as d, so it goes stale with it. c is destroyed after idx, which
    // shows that a created index does not depend on the one whose create made it.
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
        "KvSpatialIndexPro.prototype.destroy.call(c); attempt(function () { hostDestroy.call(c); "
        "})")
            << QStringList() << QStringLiteral("no error") << 1;
    // The class prototypes never hold an index, whatever was done to them before.
    const QString cannotHold
            = QStringLiteral("KvSpatialIndexPro(): This object cannot hold a KvSpatialIndexPro.");
    // The object tried here is the prototype that serves the host's index values. If it could hold
    // an index, every value below it might find one there.
    row("the host's prototype constructed",
        "attempt(function () { KvSpatialIndexPro.call(Object.getPrototypeOf(alias)); })")
            << QStringList{cannotHold} << cannotHold << 1;
    // The two accessors, put on the prototype for a moment, lead its destroy to x. Two indexes
    // were alive and one is expected to be left, so x is the one freed. With the accessors gone
    // again, constructing on the prototype must still be refused.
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
            << QStringList{cannotHold, notAnIndexPro("addToIndex"), selfIsNull} << selfIsNull << 0;

    // A setter that a script gives Object.prototype for an id runs neither instead of the
    // id's property nor at all, in the results of the binding and of the host layer.
    const char *setters
            = "var ran = false; ['1', '-3', '7'].forEach(function (n) {"
              "  Object.prototype.__defineSetter__(n, function () { ran = true; }); });"
              "idx.addToIndex(-3, 2, 0, 0, 0, 1, 1, 0); idx.addToIndex(7, 4, 0, 0, 0, 1, 1, 0);";
    // The entry of the prelude and the two added above share one box, so each query below finds
    // all three. The ids come in ascending order, negative first.
    const QString all = QStringLiteral("{\"-3\":[2],\"1\":[0],\"7\":[4]}");
    // Three queries give the same text three times, followed by ran, which must still be false. A
    // result built by plain assignment would run the inherited setter, lose the id and turn ran to
    // true.
    row("ids under inherited setters, the binding's results",
        QByteArray(setters)
                + "JSON.stringify([idx.queryIntersected(0, 0, 0, 1, 1, 0),"
                  "  idx.queryContained(-1, -1, 0, 2, 2, 0),"
                  "  idx.queryNearestNeighbor(3, 0, 0, 0), ran])")
            << QStringList()
            << QLatin1Char('[') + QStringList{all, all, all}.join(QLatin1Char(','))
                    + QStringLiteral(",false]")
            << 1;
    // The same check on the host layer, in four calls so that the forms with a box, with a null
    // visitor and with plain numbers are all covered.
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

// Runs one program in a new engine that has both the host layer and the script class. The result,
// the reports and the number of living indexes are compared separately, because a stale call could
// give the right error and still have freed or leaked something.
void tst_EcmaHost::aliasesOfScriptIndexes()
{
    QFETCH(QString, program);
    QFETCH(QStringList, expectedReports);
    QFETCH(QString, expectedResult);
    QFETCH(int, indexesLeft);

    // Taken before the program runs, since other indexes of the process would count too.
    const int before = liveIndexes();
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    m_plugin->registerScriptExtensions(&engine);
    // Cleared after both registrations, so that just what the program causes is compared.
    reports.clear();
    const QScriptValue result = engine.evaluate(program);
    // The programs catch the errors they expect with attempt(), so an exception that gets this far
    // means that the row itself went wrong.
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(result.toString()));
    QCOMPARE(result.toString(), expectedResult);
    QCOMPARE(reports, expectedReports);
    QCOMPARE(liveIndexes(), before + indexesLeft);
    // What is left is idx's own index.
    if (indexesLeft > 0)
        engine.evaluate(QStringLiteral("idx.destroy()"));
    // Back to the start value: idx owned the survivor, and nothing else was leaked.
    QCOMPARE(liveIndexes(), before);
}

// The host's script layer ------------------------------------------------------

void tst_EcmaHost::mapConversion_data()
{
    // The column type is the typedef declared at the top, because addColumn needs a type known to
    // Qt's meta-type system.
    QTest::addColumn<_KvMapIntSetInt>("map");
    QTest::addColumn<QString>("json");

    QTest::newRow("empty") << _KvMapIntSetInt() << QStringLiteral("{}");
    QTest::newRow("one hit") << _KvMapIntSetInt{{7, {0}}} << QStringLiteral("{\"7\":[0]}");
    // A QSet has no order of its own, so the ascending list has to come from the conversion; 100
    // after 9 shows that it compares numbers, not text.
    QTest::newRow("positions ascend")
            << _KvMapIntSetInt{{1, {9, -3, 4, 0, 100}}} << QStringLiteral("{\"1\":[-3,0,4,9,100]}");
    // Numeric order again: as text, "12" would come before "3".
    QTest::newRow("ids ascend, negative first")
            << _KvMapIntSetInt{{12, {1}}, {-5, {2}}, {3, {3}}}
            << QStringLiteral("{\"-5\":[2],\"3\":[3],\"12\":[1]}");
    // An id with an empty set keeps its property, with an empty array, rather than being left out.
    QTest::newRow("id without positions")
            << _KvMapIntSetInt{{4, {}}} << QStringLiteral("{\"4\":[]}");
    // The ends of the int range, as ids and as positions, must cross without wrapping or losing
    // digits.
    QTest::newRow("extreme ids")
            << _KvMapIntSetInt{{INT_MIN, {INT_MAX}}, {INT_MAX, {INT_MIN}}}
            << QStringLiteral("{\"-2147483648\":[2147483647],\"2147483647\":[-2147483648]}");
}

void tst_EcmaHost::mapConversion()
{
    QFETCH(_KvMapIntSetInt, map);
    QFETCH(QString, json);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    const QScriptValue value = engine.toScriptValue(map);
    // A plain object, not a variant wrapping the map.
    QVERIFY(value.isObject());
    // Without a conversion registered for the map type, Qt Script would wrap it in a variant, and
    // scripts could not read its entries by id.
    QVERIFY(!value.isVariant());
    QCOMPARE(stringify(engine, value), json);
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        QVERIFY(value.property(QString::number(it.key())).isArray());
    // Scripts reach a result's entries by id and by enumeration.
    engine.globalObject().setProperty(QStringLiteral("result"), value);
    // Counts what a for-in loop meets. A number above map.size() would mean that something besides
    // the ids, such as an inherited property, is enumerable.
    QCOMPARE(engine.evaluate(QStringLiteral("var n = 0; for (var id in result) ++n; n")).toInt32(),
             map.size());
}

void tst_EcmaHost::mapFromScript()
{
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    // The parentheses make the braces an object literal; without them the script would be parsed
    // as a block.
    const QScriptValue value
            = engine.evaluate(QStringLiteral("({ '7': [0, 3, 3], '-1': [], 'name': [1] })"));
    const _KvMapIntSetInt map = engine.fromScriptValue<_KvMapIntSetInt>(value);
    // Keys that are no ids are passed over; positions become a set.
    const _KvMapIntSetInt expected{{7, {0, 3}}, {-1, {}}};
    QCOMPARE(map, expected);
}

// box and text matter for valid rows alone; the others stop at the error and carry placeholders.
void tst_EcmaHost::boxConstructor_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<KvBox>("box");
    QTest::addColumn<QString>("text");

    QTest::newRow("new, six numbers")
            << QStringLiteral("new KvBox(1, 2, 3, 4, 5, 6)") << true << KvBox(1, 2, 3, 4, 5, 6)
            << QStringLiteral("KvBox(1, 2, 3, 4, 5, 6)");
    // Without new the constructor still has to give a box. The text uses the script's way of
    // writing numbers, so 1e21 comes back as "1e+21".
    QTest::newRow("called plainly") << QStringLiteral("KvBox(-1.5, 0, 0, 2, 0.25, 1e21)") << true
                                    << KvBox(-1.5, 0, 0, 2, 0.25, 1e21)
                                    << QStringLiteral("KvBox(-1.5, 0, 0, 2, 0.25, 1e+21)");
    // The corners must not be swapped into order. queryContained() is given reversed corners in
    // the rows further down, and a box that sorted them would change the query.
    QTest::newRow("corners kept as given")
            << QStringLiteral("new KvBox(10, 10, 0, -10, -10, 0)") << true
            << KvBox(10, 10, 0, -10, -10, 0) << QStringLiteral("KvBox(10, 10, 0, -10, -10, 0)");
    QTest::newRow("NaN kept") << QStringLiteral("new KvBox(NaN, 0, 0, 1, 1, 1)") << true
                              << KvBox(qQNaN(), 0, 0, 1, 1, 1)
                              << QStringLiteral("KvBox(NaN, 0, 0, 1, 1, 1)");
    QTest::newRow("no arguments") << QStringLiteral("new KvBox()") << true << KvBox()
                                  << QStringLiteral("KvBox(0, 0, 0, 0, 0, 0)");
    QTest::newRow("copy") << QStringLiteral("new KvBox(new KvBox(1, 2, 3, 4, 5, 6))") << true
                          << KvBox(1, 2, 3, 4, 5, 6) << QStringLiteral("KvBox(1, 2, 3, 4, 5, 6)");
    // The accepted forms are none, one box or six numbers. Any other count is an error rather than
    // a box with the rest filled up.
    QTest::newRow("two numbers") << QStringLiteral("new KvBox(1, 2)") << false << KvBox()
                                 << QString();
    QTest::newRow("seven numbers")
            << QStringLiteral("new KvBox(1, 2, 3, 4, 5, 6, 7)") << false << KvBox() << QString();
    // Scripts convert strings and null to numbers freely; this row and the next make sure that the
    // constructor does not.
    QTest::newRow("numeric string")
            << QStringLiteral("new KvBox('1', 2, 3, 4, 5, 6)") << false << KvBox() << QString();
    QTest::newRow("null coordinate")
            << QStringLiteral("new KvBox(1, 2, 3, 4, 5, null)") << false << KvBox() << QString();
    QTest::newRow("plain object") << QStringLiteral("new KvBox({})") << false << KvBox()
                                  << QString();
}

void tst_EcmaHost::boxConstructor()
{
    QFETCH(QString, script);
    QFETCH(bool, valid);
    QFETCH(KvBox, box);
    QFETCH(QString, text);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    const QScriptValue value = engine.evaluate(script);
    // evaluate() returns the error object when a script throws, so its text can be checked here.
    // The error has to name the constructor as well as its type.
    if (!valid) {
        QVERIFY(engine.hasUncaughtException());
        QVERIFY2(value.toString().startsWith(QLatin1String("TypeError: KvBox(): ")),
                 qPrintable(value.toString()));
        return;
    }
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(value.toString()));
    // What a binding's box argument test and cast expect.
    QVERIFY(value.isVariant());
    const KvBox *native = qscriptvalue_cast<KvBox *>(value);
    QVERIFY(native);
    // NaN is unequal to itself, so comparing whole boxes would fail for a correct one. The NaN is
    // checked by itself, and two other coordinates show that the rest was kept.
    if (qIsNaN(box.x1())) {
        QVERIFY(qIsNaN(native->x1()));
        QCOMPARE(native->y1(), box.y1());
        QCOMPARE(native->z2(), box.z2());
    } else {
        QCOMPARE(*native, box);
    }
    QCOMPARE(value.toString(), text);
    // The same pointer on every cast: it points into the value the engine owns.
    QCOMPARE(qscriptvalue_cast<KvBox *>(value), native);
    // A cast to an unrelated type has to give null; this is how an argument of the wrong kind is
    // told from a right one.
    QVERIFY(!qscriptvalue_cast<KvSpatialIndexVisitor *>(value));

    // The accessors read the box that the variant holds.
    engine.globalObject().setProperty(QStringLiteral("b"), value);
    const double coordinates[] = {box.x1(), box.y1(), box.z1(), box.x2(), box.y2(), box.z2()};
    const char *const names[] = {"x1", "y1", "z1", "x2", "y2", "z2"};
    for (int i = 0; i < 6; ++i) {
        const double read
                = engine.evaluate(QStringLiteral("b.%1()").arg(QLatin1String(names[i]))).toNumber();
        // Exact comparison is right here, because the numbers are passed through and not computed.
        // Two NaNs count as equal.
        QVERIFY2(read == coordinates[i] || (qIsNaN(read) && qIsNaN(coordinates[i])), names[i]);
    }
    // Holds for boxes made with and without new, so both must get KvBox.prototype.
    QVERIFY(engine.evaluate(QStringLiteral("b instanceof KvBox")).toBool());
}

void tst_EcmaHost::boxFromNative()
{
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    // Boxes that native code hands over get the same prototype as constructed ones.
    const QScriptValue value = engine.toScriptValue(KvBox(1, 2, 3, 4, 5, 6));
    // The text comes from the prototype's toString, so this also shows that the prototype was
    // attached to a value no script constructed.
    QCOMPARE(value.toString(), QStringLiteral("KvBox(1, 2, 3, 4, 5, 6)"));
    QCOMPARE(*qscriptvalue_cast<KvBox *>(value), KvBox(1, 2, 3, 4, 5, 6));
    // A coordinate asked of something that is no box is an error, not a crash.
    const QScriptValue error = engine.evaluate(QStringLiteral("KvBox.prototype.x1.call({})"));
    QVERIFY(engine.hasUncaughtException());
    QVERIFY(error.toString().contains(QLatin1String("not a KvBox")));
}

void tst_EcmaHost::visitorConstructor_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("visitor");

    QTest::newRow("new") << QStringLiteral("new KvSpatialIndexVisitor()") << true;
    QTest::newRow("called plainly") << QStringLiteral("KvSpatialIndexVisitor()") << true;
    QTest::newRow("with an argument") << QStringLiteral("new KvSpatialIndexVisitor(1)") << false;
}

void tst_EcmaHost::visitorConstructor()
{
    QFETCH(QString, script);
    QFETCH(bool, visitor);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    const QScriptValue value = engine.evaluate(script);
    // The two must differ: an exception is expected exactly when no visitor is.
    QCOMPARE(engine.hasUncaughtException(), !visitor);
    if (!visitor)
        return;
    QVERIFY(value.isVariant());
    KvSpatialIndexVisitor *native = qscriptvalue_cast<KvSpatialIndexVisitor *>(value);
    QVERIFY(native);
    // Calls through the pointer to show that it leads to a usable visitor, not merely that it is
    // not null.
    native->visit(1, 2);
    QVERIFY(!qscriptvalue_cast<KvBox *>(value));
    QCOMPARE(value.toString(), QStringLiteral("KvSpatialIndexVisitor()"));
}

void tst_EcmaHost::indexMethods_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("calls");

    // The leading "Error: " matters beyond the text: indexMethods() takes it as the sign that a
    // row expects an exception, so no successful result may start with it.
    const QString wrong = QStringLiteral("Error: Wrong number/types of arguments for "
                                         "KvSpatialIndex.%1().");

    QTest::newRow("add, eight numbers")
            << QStringLiteral("idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0)")
            << QStringLiteral("undefined")
            << QStringList{QStringLiteral("addToIndex 7 0 0 0 0 10 5 0")};
    // Truncation goes toward zero: 1.9 becomes 1 and -2.9 becomes -2, where rounding down would
    // give -3.
    QTest::newRow("add truncates the key")
            << QStringLiteral("idx.addToIndex(1.9, -2.9, 0, 0, 0, 1, 1, 1)")
            << QStringLiteral("undefined")
            << QStringList{QStringLiteral("addToIndex 1 -2 0 0 0 1 1 1")};
    QTest::newRow("add, box") << QStringLiteral("idx.addToIndex(3, 4, new KvBox(1, 2, 3, 4, 5, 6))")
                              << QStringLiteral("undefined")
                              << QStringList{QStringLiteral("addToIndex 3 4 1 2 3 4 5 6")};
    QTest::newRow("add, three numbers") << QStringLiteral("idx.addToIndex(1, 2, 3)")
                                        << wrong.arg(QStringLiteral("addToIndex")) << QStringList();
    QTest::newRow("add, plain object as box")
            << QStringLiteral("idx.addToIndex(1, 2, {})") << wrong.arg(QStringLiteral("addToIndex"))
            << QStringList();
    // A visitor value is a variant just as a box is, so the argument test has to look at the type
    // inside and not merely for a variant.
    QTest::newRow("add, visitor as box")
            << QStringLiteral("idx.addToIndex(1, 2, new KvSpatialIndexVisitor())")
            << wrong.arg(QStringLiteral("addToIndex")) << QStringList();
    // Calls both forms, numbers and box, in one script. An array turns into text joined by commas,
    // hence "false,true".
    QTest::newRow("remove, native result")
            << QStringLiteral("[idx.removeFromIndex(0, 1, 0, 0, 0, 1, 1, 1), "
                              "idx.removeFromIndex(2, 1, new KvBox(0, 0, 0, 1, 1, 1))]")
            << QStringLiteral("false,true")
            << QStringList{QStringLiteral("removeFromIndex 0 1 0 0 0 1 1 1"),
                           QStringLiteral("removeFromIndex 2 1 0 0 0 1 1 1")};
    QTest::newRow("intersected, numbers")
            << QStringLiteral("JSON.stringify(idx.queryIntersected(1, 2, 3, 4, 5, 6))")
            << QStringLiteral("{\"2\":[0,1]}")
            << QStringList{QStringLiteral("queryIntersected 1 2 3 4 5 6 none")};
    // The result object is truthy, so "&& ''" reduces it to an empty string; this row is about the
    // visitor in the recorded call.
    QTest::newRow("intersected, visitor")
            << QStringLiteral("idx.queryIntersected(1, 2, 3, 4, 5, 6, new KvSpatialIndexVisitor()) "
                              "&& ''")
            << QString() << QStringList{QStringLiteral("queryIntersected 1 2 3 4 5 6 visitor")};
    QTest::newRow("intersected, null visitor")
            << QStringLiteral("idx.queryIntersected(1, 2, 3, 4, 5, 6, null) && ''") << QString()
            << QStringList{QStringLiteral("queryIntersected 1 2 3 4 5 6 none")};
    // Arguments are counted from 0, so the seventh is number 6. The empty list of calls shows that
    // the query was refused before it reached the index.
    QTest::newRow("intersected, box as visitor")
            << QStringLiteral("idx.queryIntersected(1, 2, 3, 4, 5, 6, new KvBox())")
            << QStringLiteral("Error: KvSpatialIndex.queryIntersected(): Argument 6 is not a "
                              "KvSpatialIndexVisitor")
            << QStringList();
    // The reversed corners have to arrive in the order given, 6 5 4 3 2 1.
    QTest::newRow("contained, box and visitor")
            << QStringLiteral("JSON.stringify(idx.queryContained(new KvBox(6, 5, 4, 3, 2, 1), "
                              "new KvSpatialIndexVisitor()))")
            << QStringLiteral("{\"3\":[4]}")
            << QStringList{QStringLiteral("queryContained 6 5 4 3 2 1 visitor")};
    QTest::newRow("contained, five numbers")
            << QStringLiteral("idx.queryContained(1, 2, 3, 4, 5)")
            << wrong.arg(QStringLiteral("queryContained")) << QStringList();
    // The count is unsigned on the native side, so -1 arrives as 2^32 - 1 = 4294967295. The fake
    // index ignores its size.
    QTest::newRow("nearest, count -1")
            << QStringLiteral("JSON.stringify(idx.queryNearestNeighbor(-1, 1, 2, 3))")
            << QStringLiteral("{\"5\":[6,9],\"8\":[0]}")
            << QStringList{QStringLiteral("queryNearestNeighbor 4294967295 1 2 3 none")};
    // Three numbers are a point without a count: the call arrives with count 1 and the point 1 2
    // 3, and the answer is one [id, position] pair instead of a map.
    QTest::newRow("nearest, single pair")
            << QStringLiteral("JSON.stringify(idx.queryNearestNeighbor(1, 2, 3))")
            << QStringLiteral("[5,6]")
            << QStringList{QStringLiteral("queryNearestNeighbor 1 1 2 3 none")};
    QTest::newRow("nearest, string")
            << QStringLiteral("idx.queryNearestNeighbor(1, 2, '3', 4)")
            << wrong.arg(QStringLiteral("queryNearestNeighbor")) << QStringList();
    QTest::newRow("clear") << QStringLiteral("idx.clear()") << QStringLiteral("undefined")
                           << QStringList{QStringLiteral("clear")};
    QTest::newRow("clear, argument") << QStringLiteral("idx.clear(1)")
                                     << wrong.arg(QStringLiteral("clear")) << QStringList();
    // The arguments are a valid set of eight numbers, so the receiver is the one thing that can be
    // refused.
    QTest::newRow("not an index")
            << QStringLiteral("idx.addToIndex.call({}, 1, 2, 0, 0, 0, 1, 1, 1)")
            << QStringLiteral("Error: KvSpatialIndex.addToIndex(): This object is not a "
                              "KvSpatialIndex")
            << QStringList();
    QTest::newRow("identity") << QStringLiteral("idx.getClassName() + ' ' + idx.getBaseClasses()")
                              << QStringLiteral("KvSpatialIndex KvRequireHeap") << QStringList();
}

void tst_EcmaHost::indexMethods()
{
    QFETCH(QString, script);
    QFETCH(QString, result);
    // Hides the list of the same name at the top of the file: here calls are the expected ones,
    // compared with what KvFakeIndex recorded.
    QFETCH(QStringList, calls);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    // Lives on the stack, so no script of these rows may call destroy on it.
    KvFakeIndex index;
    KvFakeIndex::s_calls.clear();
    // The template argument is spelled out so that the pointer converts as a KvSpatialIndex*, the
    // type the host layer handles, and not as a KvFakeIndex*.
    engine.globalObject().setProperty(QStringLiteral("idx"),
                                      engine.toScriptValue<KvSpatialIndex *>(&index));
    const QScriptValue value = engine.evaluate(script);
    QCOMPARE(value.toString(), result);
    // A result that reads like an error must come from a thrown one, and a plain result must leave
    // no exception behind.
    QCOMPARE(engine.hasUncaughtException(), result.startsWith(QLatin1String("Error: ")));
    QCOMPARE(KvFakeIndex::s_calls, calls);
}

// Follows the ownership of indexes made in C++ and in the script, counted by s_live: 1 at the
// start, 2 after create, 0 after both are destroyed.
void tst_EcmaHost::indexCreateAndDestroy()
{
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    // Handed over to the script, whose idx.destroy() deletes it; nothing here does.
    auto *index = new KvFakeIndex;
    QCOMPARE(KvFakeIndex::s_live, 1);
    engine.globalObject().setProperty(QStringLiteral("idx"),
                                      engine.toScriptValue<KvSpatialIndex *>(index));
    QCOMPARE(engine.evaluate(QStringLiteral("idx.toString()")).toString(),
             QStringLiteral("KvSpatialIndex(0x%1)").arg(quintptr(index), 0, 16));

    // An index made by create can be used and freed from the script.
    engine.evaluate(QStringLiteral("var other = idx.create(); other.clear();"));
    QVERIFY(!engine.hasUncaughtException());
    QCOMPARE(KvFakeIndex::s_live, 2);
    engine.evaluate(QStringLiteral("other.destroy(); idx.destroy();"));
    QVERIFY(!engine.hasUncaughtException());
    QCOMPARE(KvFakeIndex::s_live, 0);

    // Destroyed values say so and refuse every operation, destroy included.
    QCOMPARE(engine.evaluate(QStringLiteral("other.toString()")).toString(),
             QStringLiteral("KvSpatialIndex(0x0)"));
    for (const QString &call :
         {QStringLiteral("other.clear()"), QStringLiteral("other.destroy()")}) {
        // Each call is expected to throw, so the exception is cleared at the end of the pass, lest
        // the next check be met by the old one.
        const QScriptValue error = engine.evaluate(call);
        QVERIFY2(engine.hasUncaughtException(), qPrintable(call));
        QVERIFY(error.toString().contains(QLatin1String("This object is not a KvSpatialIndex")));
        engine.clearExceptions();
    }
    // The refused destroy must not have reached a destructor: a second run would have taken the
    // count to -1.
    QCOMPARE(KvFakeIndex::s_live, 0);
}

// Starts the tests with a QCoreApplication, as nothing here needs a GUI. The moc output has to be
// included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_EcmaHost)
#include "tst_ecmahost.moc"
