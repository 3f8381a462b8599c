// kvhost's own functions (print, load, quit, help) against hostile scripts: data that a
// script can write is never trusted, what load() reads is a regular file of a stated size
// at most, a failed allocation is the script's error, and a value is printed in a moment
// however it is made. kvhost runs as a process; none of it may end kvhost by a signal.

#include "kvhosttest.h"
#include "kvtesthelpers.h"

#include <sys/stat.h>

class tst_KvHostNatives : public QObject, public KvHostFixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void natives_data();
    void natives();
    void outOfMemory_data();
    void outOfMemory();
    void longStatement();

private:
    // kvhost with the plug-in module on input; under an address-space limit (KB) if any.
    KvRun run(const QByteArray &input, const QStringList &arguments = {}, int limit = 0) const
    {
        return runHost(QStringList{QStringLiteral("--plugins"), folder(ModuleFolder)} + arguments,
                       input, QProcessEnvironment::systemEnvironment(), limit);
    }
};

void tst_KvHostNatives::initTestCase()
{
    KvHostFixture::initTestCase();
    if (!moduleBuilt())
        QSKIP("the plug-in module is not part of this build yet");
    write(QStringLiteral("small.js"), "var loaded = 'yes';\n");
    // Sparse: its size, not its blocks.
    QFile big(m_dir.filePath(QStringLiteral("big.js")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QVERIFY(big.resize((64 << 20) + 1));
    big.close();
    QVERIFY(::mkfifo(QFile::encodeName(m_dir.filePath(QStringLiteral("fifo"))).constData(), 0600)
            == 0);
    QVERIFY(QDir(m_dir.path()).mkdir(QStringLiteral("folder")));
}

void tst_KvHostNatives::natives_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out"); // all of standard output; * anything
    QTest::addColumn<QByteArray>("err"); // in standard error

    const QByteArray index = "var idx = new KvSpatialIndexPro(); "
                             "idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);\n";
    const QByteArray hit = "print(idx.queryIntersected(0, 0, 0, 1, 1, 0));\n";
    const struct
    {
        const char *tag;
        QByteArray script;
        int status;
        QByteArray out;
        QByteArray err;
    } rows[] = {
            // Qt Script keeps a native function's data in a property that scripts can write.
            {"load's data set to null", "load.__qt_data__ = null; load('small.js'); print(loaded);",
             0, "yes\n", ""},
            {"load's data removed", "delete load.__qt_data__; load('small.js'); print(loaded);", 0,
             "yes\n", ""},
            {"quit's data set to null", "quit.__qt_data__ = null; quit(3); print('never');", 3, "",
             ""},
            {"quit's data made another object",
             "quit.__qt_data__ = {}; quit.__qt_data__ = new KvBox(); quit(4);", 4, "", ""},
            {"help's list from a script",
             "help.__qt_data__ = ['FOREIGN']; var h = help; help = function () {}; "
             "help.__qt_data__ = ['FOREIGN']; h();",
             0, "*", ""},
            {"a global that help reads, replaced by a getter",
             "this.__defineGetter__('KvBox', function () { print('getter ran'); return 1; }); "
             "this.__defineGetter__('SpatialIndexClass', function () { print('ran'); }); "
             "help('KvBox.x1');",
             1, "", "help(): no entry for KvBox.x1"},
            {"quit's status NaN", "quit(NaN);", 1, "",
             "TypeError: quit([status]): status must be a whole number from 0 to 255"},
            // load() reads a regular file of at most 64 MiB, and no device.
            {"load of a device", "load('/dev/zero');", 1, "",
             "Error: load(): cannot read /dev/zero: not a regular file"},
            {"load of a FIFO, without waiting for a writer", "load('fifo');", 1, "",
             "Error: load(): cannot read fifo: not a regular file"},
            {"load of a folder", "load('folder');", 1, "",
             "Error: load(): cannot read folder: not a regular file"},
            {"load of a file over the limit", "load('big.js');", 1, "",
             "Error: load(): cannot read big.js: 67 108 865 bytes, more than the 67 108 864 that "
             "load() takes"},
            {"load of a file that is not there, caught",
             "try { load('nowhere.js'); } catch (e) { print(e.message); }", 0,
             "load(): cannot read nowhere.js: No such file or directory\n", ""},
            // Printing calls no function that a script put on a prototype.
            {"print of an index below a prototype with clear",
             index
                     + "idx.__proto__ = {toString: KvSpatialIndexPro.prototype.clear, "
                       "__proto__: KvSpatialIndexPro.prototype}; print([idx].length); print(idx);"
                       "idx.__proto__ = KvSpatialIndexPro.prototype;"
                     + hit,
             0, "1\nKvSpatialIndexPro(0x", ""},
            {"print of an index below a prototype with destroy",
             index
                     + "idx.__proto__ = {toString: KvSpatialIndexPro.prototype.destroy, "
                       "__proto__: KvSpatialIndexPro.prototype}; print({i: idx}.i === idx);"
                       "print(idx); idx.__proto__ = KvSpatialIndexPro.prototype;"
                     + hit,
             0, "true\nKvSpatialIndexPro(0x", ""},
            {"print of the longest array", "var a = []; a.length = 4294967295; print(a);", 0,
             "[<4 294 967 295 empty items>]\n", ""},
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.script << row.status << row.out << row.err;
}

void tst_KvHostNatives::natives()
{
    QFETCH(QByteArray, script);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    const KvRun result = run(script);
    QVERIFY2(result.status == status, result.err.constData());
    if (out.endsWith("(0x")) {
        // The index's own text, and it still answers.
        QVERIFY2(result.out.startsWith(out), result.out.constData());
        QVERIFY2(result.out.endsWith(")\n{7: [0]}\n"), result.out.constData());
    } else if (out != "*") {
        QCOMPARE(result.out, out);
    }
    QVERIFY2(result.err.contains(err), result.err.constData());
    QVERIFY2(!result.out.contains("FOREIGN") && !result.out.contains("ran"),
             result.out.constData());
}

void tst_KvHostNatives::outOfMemory_data()
{
    QTest::addColumn<int>("limit"); // KB of address space
    QTest::addColumn<QByteArray>("script");

    // kvhost maps about 2.1 GB; each run leaves print() short of memory for a copy of a
    // string of 64 million characters, or of its text, or of its bytes.
    const QByteArray print = "var s = 'x'; for (var i = 0; i < 26; ++i) s += s;\n"
                             "try { print(s); } catch (e) { print('caught', e.message); }\n"
                             "print('after');\n";
    for (int limit : {2400000, 2500000, 2600000})
        QTest::addRow("print at %d KB", limit) << limit << print;
    const QByteArray help
            = "var s = 'x'; for (var i = 0; i < 26; ++i) s += s;\n"
              "try { help(s); } catch (e) {\n"
              "    print('caught', e.message.length < 100 ? e.message : 'a long one');\n"
              "}\n"
              "print('after');\n";
    QTest::addRow("help at %d KB", 2400000) << 2400000 << help;
}

void tst_KvHostNatives::outOfMemory()
{
    QFETCH(int, limit);
    QFETCH(QByteArray, script);
    if (KvTest::sanitized())
        QSKIP("a sanitizer maps more address space than the limit");

    const KvRun result = run(script, {}, limit);
    QVERIFY2(result.status == 0, result.err.constData());
    QVERIFY2(result.out.endsWith("after\n"), result.out.right(200).constData());
    // Either the whole string or the script's error; nothing in between.
    QVERIFY2(result.out.startsWith("caught ") || result.out.size() > (64 << 20),
             result.out.left(200).constData());
    if (result.out.startsWith("caught "))
        QVERIFY2(result.out.contains("(): Out of memory.") || result.out.contains("a long one"),
                 result.out.left(200).constData());
}

void tst_KvHostNatives::longStatement()
{
    // A statement of 20 000 lines at the prompt: one syntax check at its end, not one a
    // line (which took seconds at 10 000 lines).
    QByteArray script = "var big = {\n";
    for (int i = 0; i < 20000; ++i)
        script += "  k" + QByteArray::number(i) + ": " + QByteArray::number(i) + ",\n";
    script += "};\nObject.keys(big).length\n";
    const KvRun result = run(script, {QStringLiteral("-i")});
    QVERIFY2(result.status == 0, result.err.constData());
    QVERIFY2(result.out.endsWith("kvhost> 20000\nkvhost> \n"), result.out.right(100).constData());
}

QTEST_GUILESS_MAIN(tst_KvHostNatives)
#include "tst_kvhostnatives.moc"
