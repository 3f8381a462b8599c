// Failed allocations in script calls: the n-th allocation that the library makes during a
// call throws std::bad_alloc, for every n the call makes, through the wrappers of the
// script binding and of the host's script layer. Each time the script's own catch gets one
// error ("KvSpatialIndexPro.addToIndex(): Out of memory."), the index holds what it held,
// no index is left behind and the script goes on; without a failure the call gives what
// it gives. Once more for real: under an address-space limit, in a child process.
//
// This executable replaces the global operator new and delete. Only allocations made by
// the library's own code fail (the plug-in module and the host's libraries, told by the
// caller's address): Qt Script's do not, since it cannot carry an exception through itself.
#include "kvcallbuffers.h"
#include "kvfailingallocator.h"
#include "kvtesthelpers.h"

#include <kvdebug.h>
#include <kvecmahost.h>
#include <kvplugininterface.h>
#include <kvspatialindex.h>

#include <QPluginLoader>
#include <QScriptEngine>
#include <QScriptValue>
#include <QtTest>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Under the name the host and the binding declare it with.
Q_DECLARE_METATYPE(KvSpatialIndex *)

using KvTest::reports;

namespace {

// Whether code at this address belongs to the library: the module or a host library.
bool isLibraryCode(void *address)
{
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname)
        return false;
    return std::strstr(info.dli_fname, "korvane") != nullptr;
}

using KvFailingAllocator::Armed;

int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

// An index of 60 entries, deep enough that removing condenses nodes, one of 4 entries in a
// full root leaf, their values of the host's class, a box and a visitor; entry(i) gives the
// arguments that added entry i.
const char *const setUpScript
        = "function entry(i) {"
          "  var x = (i * 37) % 101, y = (i * 53) % 97;"
          "  return [i % 7, i, x, y, 0, x + i % 5, y + i % 3, 0]; }"
          "var idx = new KvSpatialIndexPro();"
          "for (var i = 0; i < 60; ++i) idx.addToIndex.apply(idx, entry(i));"
          "var alias = idx.getKvSpatialIndex();"
          "var box = new KvBox(3, 3, 0, 40, 40, 0);"
          "var entryBox = (function (e) { return new KvBox(e[2], e[3], e[4], e[5], e[6], e[7]); })"
          "  (entry(10));"
          "var visitor = new KvSpatialIndexVisitor();"
          "var small = new KvSpatialIndexPro();"
          "for (var i = 0; i < 4; ++i) small.addToIndex.apply(small, entry(i));"
          "var smallAlias = small.getKvSpatialIndex();";

// Runs call in the script's own try, giving "ok " and the result as JSON, or the message.
QString attempt(QScriptEngine &engine, const QString &call)
{
    return engine
            .evaluate(QStringLiteral("(function () { try { return 'ok ' + JSON.stringify(%1); }"
                                     " catch (e) { return e.message; } })()")
                              .arg(call))
            .toString();
}

// Every entry of both indexes, and the number of indexes alive.
QString state(QScriptEngine &engine)
{
    return engine.evaluate(QStringLiteral("JSON.stringify([idx, small].map(function (index) {"
                                          "  return index.queryIntersected("
                                          "    -1e300, -1e300, 0, 1e300, 1e300, 0); }))"))
                   .toString()
            + QStringLiteral(" live %1").arg(liveIndexes());
}

} // namespace

class tst_ScriptAllocFail : public QObject, public KvTest::ModuleFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyAllocationFails_data();
    void everyAllocationFails();
    void underAddressSpaceLimit();

private:
    void setUpEngine(QScriptEngine &engine);
    QString scriptUnderLimit();

    // An index of the module's class; gone before the module, which the base holds.
    std::unique_ptr<KvTest::CallBufferDrain> m_drain;
};

void tst_ScriptAllocFail::initTestCase()
{
    KvFailingAllocator::countsCaller = isLibraryCode;
    const QString fault = loadModule();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));

    // The replacement is in force and tells the library's allocations from others.
    QScriptEngine engine;
    setUpEngine(engine);
    Armed counting(0);
    std::unique_ptr<int> own(new int(1));
    QCOMPARE(counting.count(), 0LL);
    engine.evaluate(QStringLiteral("idx.create().destroy()"));
    QVERIFY(counting.count() > 0);

    KvSpatialIndex *index = qscriptvalue_cast<KvSpatialIndex *>(
            engine.globalObject().property(QStringLiteral("alias")));
    QVERIFY(index);
    m_drain = std::make_unique<KvTest::CallBufferDrain>(index->create());
}

void tst_ScriptAllocFail::setUpEngine(QScriptEngine &engine)
{
    KvEcmaHost::setUpEngine(&engine);
    m_plugin->registerScriptExtensions(&engine);
    engine.evaluate(QString::fromLatin1(setUpScript));
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
}

void tst_ScriptAllocFail::everyAllocationFails_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("message");

    // %1 is the receiver. Adding allocates only when the spare nodes run short, which they
    // do for the fifth entry of the small index, whose root leaf is full; its clear takes a
    // new root, as it has no spare.
    const struct
    {
        const char *call;
        const char *function;
        bool small;
    } calls[] = {
            {"%1.addToIndex(9, 1, 3, 3, 0, 40, 40, 0)", "addToIndex", true},
            {"%1.addToIndex(9, 1, box)", "addToIndex", true},
            {"%1.removeFromIndex.apply(%1, entry(10))", "removeFromIndex", false},
            {"%1.removeFromIndex(3, 10, entryBox)", "removeFromIndex", false},
            {"%1.clear()", "clear", true},
            {"%1.create().destroy()", "create", false},
            {"%1.queryIntersected(0, 0, 0, 50, 50, 0)", "queryIntersected", false},
            {"%1.queryContained(0, 0, 0, 50, 50, 0, visitor)", "queryContained", false},
            {"%1.queryNearestNeighbor(5, 20, 20, 0)", "queryNearestNeighbor", false},
            {"%1.queryNearestNeighbor(20, 20, 0)", "queryNearestNeighbor", false},
    };
    // The same calls on a value of the host's class, whose messages name its class.
    for (const bool host : {false, true}) {
        for (const auto &c : calls) {
            const char *receiver
                    = c.small ? (host ? "smallAlias" : "small") : (host ? "alias" : "idx");
            const QString call = QString::fromLatin1(c.call).arg(QLatin1String(receiver));
            QTest::newRow(qPrintable(call))
                    << call
                    << QStringLiteral("%1.%2(): Out of memory.")
                               .arg(QLatin1String(host ? "KvSpatialIndex" : "KvSpatialIndexPro"),
                                    QLatin1String(c.function));
        }
    }
    QTest::newRow("new KvSpatialIndexPro()") << "new KvSpatialIndexPro().destroy()"
                                             << "KvSpatialIndexPro(): Out of memory.";
}

void tst_ScriptAllocFail::everyAllocationFails()
{
    QFETCH(QString, call);
    QFETCH(QString, message);

    const int live = liveIndexes();
    // What the call gives and leaves when nothing fails.
    QString expectedResult, expectedState;
    {
        QScriptEngine twin;
        setUpEngine(twin);
        expectedResult = attempt(twin, call);
        QVERIFY2(expectedResult.startsWith(QLatin1String("ok")), qPrintable(expectedResult));
        expectedState = state(twin);
        twin.evaluate(QStringLiteral("idx.destroy(); small.destroy()"));
    }

    QScriptEngine engine;
    setUpEngine(engine);
    const QString before = state(engine);
    long long n = 1;
    for (;; ++n) {
        reports.clear();
        QString outcome;
        long long made = 0;
        m_drain->drain();
        {
            Armed failing(n);
            outcome = attempt(engine, call);
            made = failing.count();
        }
        if (made < n) {
            QCOMPARE(outcome, expectedResult);
            break;
        }
        QCOMPARE(outcome, message);
        QCOMPARE(reports, QStringList{message});
        QCOMPARE(state(engine), before);
    }
    // The call made allocations of its own, or no row here proves anything.
    QVERIFY(n > 1);
    QCOMPARE(state(engine), expectedState);
    engine.evaluate(QStringLiteral("idx.destroy(); small.destroy()"));
    QCOMPARE(liveIndexes(), live);
}

// In the child: the index of setUpScript grown natively to a million entries, then the limit
// set a little above what the process has mapped, so that the hit list of a query over
// every entry cannot grow to its end (40 MB) in what is mapped but free. The outcomes of
// the script, joined by '|'.
QString tst_ScriptAllocFail::scriptUnderLimit()
{
    QScriptEngine engine;
    setUpEngine(engine);
    KvSpatialIndex *index = qscriptvalue_cast<KvSpatialIndex *>(
            engine.globalObject().property(QStringLiteral("alias")));
    if (!index)
        return QStringLiteral("no index");
    for (int i = 0; i < 1000000; ++i)
        index->addToIndex(1000 + i, 0, i % 1000, i / 1000, 0, i % 1000 + 1, i / 1000 + 1, 0);
    engine.collectGarbage();
    const std::size_t freeInHeap = mallinfo2().fordblks;
    if (freeInHeap > (16 << 20))
        return QStringLiteral("%1 bytes free in the heap").arg(freeInHeap);

    long pages = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    if (pages == 0)
        return QStringLiteral("no size");
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    const struct rlimit before = limit;
    limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (1 << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return QStringLiteral("no limit");
    // The script's catch runs each time, and the script goes on.
    const QString underLimit
            = engine
                      .evaluate(QStringLiteral(
                              "function attempt(f) {"
                              "  try { f(); return 'no error'; } catch (e) { return e.message; } }"
                              "[attempt(function () { idx.queryIntersected(-1, -1, 0, 1e4, 1e4, "
                              "0); }),"
                              " attempt(function () { alias.queryContained(-1, -1, 0, 1e4, 1e4, "
                              "0); })]"
                              ".join('|')"))
                      .toString();
    setrlimit(RLIMIT_AS, &before);
    // The index answers as before.
    const QString after = engine.evaluate(QStringLiteral("JSON.stringify(idx.queryIntersected("
                                                         "199.25, 199.25, 0, 199.5, 199.5, 0))"))
                                  .toString();
    return underLimit + QLatin1Char('|') + after;
}

void tst_ScriptAllocFail::underAddressSpaceLimit()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("AddressSanitizer maps more address space than any limit would leave");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    QSKIP("AddressSanitizer maps more address space than any limit would leave");
#endif
#endif
    int channel[2];
    QCOMPARE(pipe(channel), 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(channel[0]);
        const QByteArray outcome = scriptUnderLimit().toUtf8();
        const ssize_t written = ::write(channel[1], outcome.constData(), size_t(outcome.size()));
        _exit(written == outcome.size() ? 0 : 1);
    }
    ::close(channel[1]);
    QByteArray outcome;
    char buffer[512];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        outcome.append(buffer, int(got));
    ::close(channel[0]);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // Without the wrappers' catch the child ends in std::terminate, by SIGABRT.
    QVERIFY2(WIFEXITED(status),
             qPrintable(QStringLiteral("the child ended by signal %1")
                                .arg(WIFSIGNALED(status) ? WTERMSIG(status) : 0)));
    QCOMPARE(WEXITSTATUS(status), 0);
    // Entry 199 199 of the grid, id 1000 + 199 199, at (199, 199) to (200, 200).
    QCOMPARE(QString::fromUtf8(outcome),
             QStringLiteral("KvSpatialIndexPro.queryIntersected(): Out of memory.|"
                            "KvSpatialIndex.queryContained(): Out of memory.|"
                            "{\"200199\":[0]}"));
}

QTEST_GUILESS_MAIN(tst_ScriptAllocFail)
#include "tst_scriptallocfail.moc"
