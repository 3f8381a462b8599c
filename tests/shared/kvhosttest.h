// kvhost's suites: the host run as a process, on a terminal of its own, and its parts.
#pragma once

#include <kvbox.h>
#include <kvecmahost.h>
#include <kvplugininfo.h>
#include <kvplugininterface.h>
#include <kvspatialindex.h>
#include <kvspatialindexvisitor.h>

#include "kvtesthelpers.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QPluginLoader>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScriptEngine>
#include <QScriptValueIterator>
#include <QTemporaryDir>
#include <QtTest>

#include "kvptyprocess.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// What one run of the host left behind. runHost() returns it with these defaults when the host did
// not start or did not end in time, so empty output there says nothing of what the host wrote.
struct KvRun
{
    // The exit code, or -1 when the host never started, ran out of time or was ended by a signal.
    // Exit codes on this platform are 0 to 255, so -1 cannot be mistaken for one. After a signal,
    // out and err are still filled.
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Plug-in folders that the cases name.
enum Folder {
    EmptyFolder,
    ProbeFolder,
    ModuleFolder,
    // folder() gives the same path for this and for ModuleFolder. The difference is in
    // skipWithoutModule(), which holds back only ModuleFolder, so a case with DefaultFolder also
    // runs in a build without the module.
    DefaultFolder,
    // A path inside m_dir that initTestCase() does not create.
    NoFolder,
    // The path of a regular file, where a folder is expected.
    FileFolder,
    BrokenFolder,
    LibraryFolder,
    ForeignFolder
};

// Settled when the suite is compiled: it tells how the build was configured and does not look for
// the module on disk.
inline bool moduleBuilt()
{
#ifdef KV_HAVE_MODULE
    return true;
#else
    return false;
#endif
}

// kvhost on a pseudo-terminal of its own, driven as a user at a terminal would.
class KvTerminal : public KvPtyProcess
{
public:
    // Starts program on a new terminal, in folder when one is given.
    bool start(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment, const QString &folder = QString())
    {
        // Only the folder differs from the defaults, so the terminal is 400 columns wide and the
        // host runs without a job around it. signal() therefore reaches the host's own process.
        Options options;
        options.folder = folder;
        return KvPtyProcess::start(program, arguments, environment, options);
    }

    // Sends keys once the line editor has the terminal, out of canonical mode: between two
    // prompts the terminal's own line discipline would take a Ctrl-C for a signal and a
    // Ctrl-D for the end of a line, and the program would never read them as keys.
    bool sendToPrompt(const QByteArray &keys)
    {
        // One deadline for the whole wait; the short reads below do not extend it.
        const QDeadlineTimer deadline(terminalTimeout);
        // The modes are read through the terminal's own side, which this process keeps open, so
        // the question can be asked whatever the program is doing.
        while (modes().c_lflag & ICANON) {
            // A program that has ended will not leave canonical mode any more, so without the
            // first test the loop would run until the deadline.
            if (ended() || deadline.hasExpired())
                return false;
            // No event tells that the modes changed, so they are asked again after at most 5 ms.
            // Reading meanwhile keeps the program from blocking on a full terminal, and what is
            // read stays in the output for a later waitFor().
            readSome(QDeadlineTimer(5));
        }
        // True means that the keys were handed to the terminal, not that the program has read
        // them; the callers wait for the output to learn that.
        send(keys);
        return true;
    }

    // A line that the program wrote, after the line of what was typed.
    bool waitForLine(const QByteArray &line) { return waitFor("\r\n" + line + "\r\n"); }

    // Enters line at the prompt; true when it shows shown and the next prompt.
    bool enter(const QByteArray &line, const QByteArray &shown)
    {
        // The order matters, because each wait starts where the last match ended: the prompt
        // counts only after the shown line. For enter("6 * 7", "42") the text sought is
        // "\r\n42\r\n" and then "kvhost> ", so shown has to be complete lines, not a part of one.
        return sendToPrompt(line + '\r') && waitForLine(shown) && waitFor("kvhost> ");
    }

    // Ends the input with Ctrl-D; true when the program then exits with status 0.
    bool endInput() { return sendToPrompt("\x04") && finish() == 0; }
};

} // namespace

// QTest::addColumn<Folder>() and QFETCH need the type registered. The macro specializes a Qt
// template and has to stand at global scope, which is why the unnamed namespace is closed before
// it and opened again after.
Q_DECLARE_METATYPE(Folder)

namespace {

// What every area of the suite shares: its folders and its helpers.
class KvHostFixture
{
protected:
    void initTestCase();
    // At the prompt a string at the top is quoted.
    static void valueRows(bool atPrompt = false);
    static void longValueRows();
    bool skipWithoutModule(Folder plugins) const;
    QProcessEnvironment terminalEnvironment() const;
    KvRun printByScript(Folder plugins, const QString &prelude, const QString &expression) const;
    void openPrompt(KvTerminal &terminal, Folder plugins, const QString &prelude) const;
    QString folderFor(const QStringList &files);
    QProcessEnvironment historyEnvironment(const QString &home) const;
    QString historyPath(const QString &home) const;
    QString folder(Folder which) const;
    QString write(const QString &name, const QByteArray &content) const;
    // addressLimit: KB of address space for kvhost (ulimit -v), 0 for none.
    KvRun runHost(const QStringList &arguments, const QByteArray &input = QByteArray(),
                  const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                  int addressLimit = 0) const;

    // Holds every file and folder that the cases make and is the working folder of runHost(). It
    // is deleted with its content when the fixture goes, so no path into it may outlive the
    // fixture.
    QTemporaryDir m_dir;
    // Empty until initTestCase() has run; runHost() and openPrompt() need it set.
    QString m_host;
};

// This class is no QObject, so Qt Test does not find this function by itself: the suite's own
// class has to call it before its first case. A failing QVERIFY leaves only this function, and the
// caller carries on.
inline void KvHostFixture::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_host = QStringLiteral(KV_BIN_DIR "/kvhost");
    // Tested once here, so that a host that was not built gives one failure naming its path
    // instead of one failed start in each case.
    QVERIFY2(QFileInfo(m_host).isExecutable(), qPrintable(m_host));

    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("empty")));
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("broken")));
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("library")));
    // A file with a library's name that is no library.
    write(QStringLiteral("broken/libbroken.so"), "not an ELF file\n");
    // A real shared library that is no Qt plug-in.
    QVERIFY(QFile::copy(QStringLiteral(KV_LIB_DIR "/libkorvanecore.so"),
                        m_dir.filePath(QStringLiteral("library/libkorvanecore.so"))));
    // Other files in a plug-in folder are passed over.
    write(QStringLiteral("empty/README.txt"), "notes\n");
}

inline QString KvHostFixture::folder(Folder which) const
{
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when one is added to Folder.
    switch (which) {
    case EmptyFolder:
        return m_dir.filePath(QStringLiteral("empty"));
    case ProbeFolder:
        return QStringLiteral(KV_PROBE_PLUGIN_DIR);
    case ModuleFolder:
    case DefaultFolder:
        return QStringLiteral(KV_PLUGIN_DIR);
    case NoFolder:
        return m_dir.filePath(QStringLiteral("nowhere"));
    case FileFolder:
        return m_dir.filePath(QStringLiteral("empty/README.txt"));
    case BrokenFolder:
        return m_dir.filePath(QStringLiteral("broken"));
    case LibraryFolder:
        return m_dir.filePath(QStringLiteral("library"));
    case ForeignFolder:
        return QStringLiteral(KV_FOREIGN_PLUGIN_DIR);
    }
    // Reached only with a value that is none of the enumerators.
    return QString();
}

inline QString KvHostFixture::write(const QString &name, const QByteArray &content) const
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    // Opening for writing empties a file that is already there, so a second call with the same
    // name replaces the content. The folder in name has to exist, since QFile makes none. A
    // failure aborts the whole executable, so callers need not test the result.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

inline KvRun KvHostFixture::runHost(const QStringList &arguments, const QByteArray &input,
                                    const QProcessEnvironment &environment, int addressLimit) const
{
    // Everything happens within this call: the host is started, fed, awaited and reaped before the
    // result is returned.
    QProcess process;
    process.setProcessEnvironment(environment);
    // Where load() finds a relative path.
    process.setWorkingDirectory(m_dir.path());
    // The limit must be set in the process that becomes the host, so a shell sets it and then
    // replaces itself by exec; the exit status, the pipes and a kill then concern the host itself.
    // The "sh" after the script becomes $0, so "$@" is the host and its arguments, passed on
    // without being split or expanded again. If ulimit fails, the host is not run.
    if (addressLimit > 0)
        process.start(QStringLiteral("/bin/sh"),
                      QStringList{QStringLiteral("-c"),
                                  QStringLiteral("ulimit -v %1 && exec \"$@\"").arg(addressLimit),
                                  QStringLiteral("sh"), m_host}
                              + arguments);
    else
        process.start(m_host, arguments);
    KvRun run;
    if (!process.waitForStarted())
        return run;
    process.write(input);
    // The channel closes only after the input has been written. The host then meets the end of its
    // input; without this, one that reads a script there would wait until the timeout.
    process.closeWriteChannel();
    // A host that hangs is killed and then awaited, so that no child is left running when process
    // is destroyed. Its partial output is dropped.
    if (!process.waitForFinished(KvTest::childTimeout())) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode() has a meaning only after a normal exit, so a crash is turned into -1.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// A folder of the given files: "name=source" copies source, "name=@target"
// links to target.
inline QString KvHostFixture::folderFor(const QStringList &files)
{
    // Each run of other characters becomes one hyphen: "string, as it is" gives "string-as-it-is".
    // Two rows of one function whose tags differ only in punctuation would therefore share a
    // folder. Without a data row the tag is empty.
    const QString tag = QString::fromLatin1(QTest::currentDataTag())
                                .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")),
                                         QStringLiteral("-"));
    // The function's name keeps apart rows that have the same tag in different test functions.
    const QString path
            = m_dir.filePath(QStringLiteral("folder-%1-%2")
                                     .arg(QString::fromLatin1(QTest::currentTestFunction()), tag));
    if (!QDir().mkpath(path))
        qFatal("cannot make %s", qPrintable(path));
    for (const QString &file : files) {
        const QString name = file.section(QLatin1Char('='), 0, 0);
        // Only the first '=' divides, so a source may contain more of them: "a.so=/x/y=z.so" gives
        // the name "a.so" and the source "/x/y=z.so".
        const QString source = file.section(QLatin1Char('='), 1);
        const QString target = path + QLatin1Char('/') + name;
        // A link is made even when its target does not exist, so a case can ask for a dangling
        // one; a relative target counts from the new folder. A copy needs a readable source.
        const bool made = source.startsWith(QLatin1Char('@')) ? QFile::link(source.mid(1), target)
                                                              : QFile::copy(source, target);
        // Neither call replaces a file, so the same name twice in one folder ends the run here.
        if (!made)
            qFatal("cannot make %s", qPrintable(target));
    }
    return path;
}

inline bool KvHostFixture::skipWithoutModule(Folder plugins) const
{
    // Only answers the question. QSKIP leaves just the function it stands in, so the test function
    // has to call it itself.
    return plugins == ModuleFolder && !moduleBuilt();
}

// Values ------------------------------------------------------------------------

inline void KvHostFixture::valueRows(bool atPrompt)
{
    // The columns come before the first row, and their order and types are those of the values
    // streamed into newRow() at the end.
    QTest::addColumn<Folder>("plugins");
    // It has to be a single line because openPrompt() ends it with one carriage return and then
    // awaits one prompt.
    QTest::addColumn<QString>("prelude"); // statements on one line
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("shown");

    // Two overlapping boxes: 7 with [0] spans 0..10 by 0..5, and 9 with [1] spans 6..8 by 4..6.
    // The point (7, 5) touches both. From (9, 7) the squared distance is 1 + 1 = 2 to box 9 and 4
    // to box 7, so 9 is the nearest; (1, 1) lies inside box 7.
    const QString index = QStringLiteral("var idx = new KvSpatialIndexPro(); "
                                         "idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0); "
                                         "idx.addToIndex(9, 1, 6, 4, 0, 8, 6, 0);");
    const struct
    {
        const char *tag;
        Folder plugins;
        const char *prelude;
        const char *expression;
        // The exact text expected. In "holes" the length is 7 with elements at 2 and 5 only, which
        // leaves gaps of 2, 2 and 1. In "nesting cut" four levels are written out and the fifth
        // becomes "...", with arrays and objects counted alike: the outer array is level one, so
        // {d: 1} is level five.
        const char *shown;
    } rows[] = {
            {"number", EmptyFolder, "", "6 * 7", "42"},
            {"fraction", EmptyFolder, "", "-1 / 4", "-0.25"},
            {"boolean", EmptyFolder, "", "1 < 2", "true"},
            {"null", EmptyFolder, "", "null", "null"},
            {"string, as it is", EmptyFolder, "", "'plain ' + \"text\"",
             atPrompt ? "'plain text'" : "plain text"},
            {"array, strings quoted", EmptyFolder, "", "[1, 'two', [3, [4]], null, undefined]",
             "[1, 'two', [3, [4]], null, undefined]"},
            {"escapes in strings", EmptyFolder, "", R"(["q\"b\\c\n\t\u0001"])",
             R"(['q"b\\c\n\t\u0001'])"},
            {"plain object", EmptyFolder, "", "({a: 1, 'b c': 'd', nested: {e: [true]}})",
             "{a: 1, 'b c': 'd', nested: {e: [true]}}"},
            {"empty containers", EmptyFolder, "", "[[], {}]", "[[], {}]"},
            {"nesting cut", EmptyFolder, "", "[1, [2, [3, [4, [5, [6]]]]], {a: {b: {c: {d: 1}}}}]",
             "[1, [2, [3, [4, [...]]]], {a: {b: {c: {...}}}}]"},
            {"cycle", EmptyFolder, "var o = {name: 'o', list: []}; o.list.push(o); o.self = o;",
             "o", "{name: 'o', list: [[Circular]], self: [Circular]}"},
            {"shared, not a cycle", EmptyFolder, "var s = [1];", "[s, {t: s}]", "[[1], {t: [1]}]"},
            {"function", EmptyFolder, "", "[function named() {}, function () {}]",
             "[[Function: named], [Function (anonymous)]]"},
            {"error", EmptyFolder, "", "[new TypeError('bad')]", "[TypeError: bad]"},
            {"regular expression", EmptyFolder, "", "[/ab+c/g, /x/im]", "[/ab+c/g, /x/im]"},
            {"boxed primitives", EmptyFolder, "",
             "[new Number(5), new String('boxed'), new Boolean(false), new Number(-0)]",
             "[[Number: 5], [String: 'boxed'], [Boolean: false], [Number: -0]]"},
            {"built-in objects", EmptyFolder, "", "[Math, JSON]",
             "[Object [Math] {}, Object [JSON] {}]"},
            {"minus zero", EmptyFolder, "", "[-0, 0, -1 / Infinity]", "[-0, 0, -0]"},
            {"minus zero alone", EmptyFolder, "", "-0", "-0"},
            {"date", EmptyFolder, "",
             "[new Date(Date.UTC(2024, 5, 1, 12, 30, 5, 7)), new Date(NaN)]",
             "[2024-06-01T12:30:05.007Z, Invalid Date]"},
            {"array's own properties after its elements", EmptyFolder,
             "var ar = [1, 2]; ar.extra = 3; ar['with space'] = 4;", "ar",
             "[1, 2, extra: 3, 'with space': 4]"},
            {"holes", EmptyFolder, "var h = [, , 1]; h[5] = 2; h.length = 7;", "h",
             "[<2 empty items>, 1, <2 empty items>, 2, <1 empty item>]"},
            {"accessors, not called", EmptyFolder,
             "var acc = {get g() { throw new Error('getter') }, set s(v) {}, "
             "get gs() { throw 1 }, set gs(v) {}};",
             "acc", "{g: [Getter], s: [Setter], gs: [Getter/Setter]}"},
            // The engine keeps the element and never calls a getter set on an index: ae[1] is 2.
            {"an accessor element, not called", EmptyFolder,
             "var ae = [1, 2]; ae.__defineGetter__(1, function () { throw 2 });", "ae", "[1, 2]"},
            {"error in an object", EmptyFolder, "", "({e: new RangeError('far')})",
             "{e: RangeError: far}"},
            {"replaced built-ins are not called", EmptyFolder,
             "Object.prototype.toString = Number.prototype.valueOf = String.prototype.valueOf = "
             "RegExp.prototype.toString = function () { throw new Error('called') };",
             "[new Number(1), new String('s'), /r/, Math]",
             "[[Number: 1], [String: 's'], /r/, Object [Math] {}]"},
            {"a box's replaced toString is not called", EmptyFolder,
             "KvBox.prototype.toString = function () { throw new Error('called') };",
             "new KvBox(1, 2, 3, 4, 5, 6)", "KvBox(1, 2, 3, 4, 5, 6)"},
            {"box and visitor", EmptyFolder, "",
             "[new KvBox(1, 2, 3, 4, 5, 6), new KvSpatialIndexVisitor()]",
             "[KvBox(1, 2, 3, 4, 5, 6), KvSpatialIndexVisitor()]"},
            {"result of a plug-in", ProbeFolder, "", "probeMap()", "{-1: [], 3: [1, 2], 7: [0]}"},
            {"index result", ModuleFolder, "", "idx.queryIntersected(0, 0, 0, 10, 10, 0)",
             "{7: [0], 9: [1]}"},
            {"empty result", ModuleFolder, "", "idx.queryContained(100, 100, 0, 200, 200, 0)",
             "{}"},
            {"k nearest", ModuleFolder, "", "idx.queryNearestNeighbor(1, 9, 7, 0)", "{9: [1]}"},
            {"single nearest, a pair", ModuleFolder, "", "idx.queryNearestNeighbor(1, 1, 0)",
             "[7, 0]"},
            {"results in an array", ModuleFolder, "",
             "[idx.queryNearestNeighbor(1, 1, 0), idx.queryIntersected(7, 5, 0, 7, 5, 0)]",
             "[[7, 0], {7: [0], 9: [1]}]"},
    };
    for (const auto &row : rows) {
        QString prelude = QString::fromUtf8(row.prelude);
        // Only these rows use idx, and its constructor comes from the module, so the other rows
        // must not get this prelude.
        if (row.plugins == ModuleFolder)
            prelude.prepend(index);
        QTest::newRow(row.tag) << row.plugins << prelude << QString::fromUtf8(row.expression)
                               << QString::fromUtf8(row.shown);
    }
}

inline QProcessEnvironment KvHostFixture::terminalEnvironment() const
{
    // TERM is fixed so that the line editor behaves alike on every machine. HOME and
    // XDG_STATE_HOME point into m_dir, which keeps the host away from the files of the user who
    // runs the suite.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    environment.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    return environment;
}

// Runs prelude, then prints expression, as a script on standard input.
inline KvRun KvHostFixture::printByScript(Folder plugins, const QString &prelude,
                                          const QString &expression) const
{
    // arg() applies to the print line alone, so a "%1" within prelude would stay as it is. The
    // line break before print ends the prelude even when its last statement has no semicolon.
    return runHost({QStringLiteral("--plugins"), folder(plugins)},
                   (prelude + QStringLiteral("\nprint(%1);\n").arg(expression)).toUtf8());
}

// Starts the prompt on terminal and enters prelude, if any; a failure fails the test.
inline void KvHostFixture::openPrompt(KvTerminal &terminal, Folder plugins,
                                      const QString &prelude) const
{
    // A failing check returns from this function only, so the caller should test
    // QTest::currentTestFailed() before it uses the terminal.
    QVERIFY(terminal.start(m_host, {QStringLiteral("--plugins"), folder(plugins)},
                           terminalEnvironment()));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // An empty prelude must send nothing: a lone carriage return would bring up another prompt,
    // and later waits would match that one.
    if (!prelude.isEmpty()) {
        terminal.send(prelude.toUtf8() + '\r');
        // The search starts after the first prompt, so that one cannot satisfy this wait.
        QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    }
}

inline void KvHostFixture::longValueRows()
{
    // These values are too long to write out, so a row gives only how the text begins and how it
    // ends. In "cut in all" the last number is 89 because 10 rows, 9 times 100 numbers and 90 more
    // make 1000 entries.
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QString>("prelude");
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("tail");

    // The first 100 ids are shown, 0 to 99, and 100512 - 100 = 100412 are left; the count is
    // grouped by spaces. The last two values follow from 98 % 3 = 2 and 99 % 3 = 0.
    QTest::newRow("result of 100 512 ids")
            << EmptyFolder
            << QStringLiteral("var r = {}; for (var i = 0; i < 100512; ++i) r[i] = [i % 3];")
            << QStringLiteral("r") << QStringLiteral("{0: [0], 1: [1], 2: [2], 3: [0], ")
            << QStringLiteral(", 98: [2], 99: [0], ... and 100 412 more ids}");
    QTest::newRow("array of 250") << EmptyFolder
                                  << QStringLiteral(
                                             "var a = []; for (var i = 0; i < 250; ++i) a.push(i);")
                                  << QStringLiteral("a") << QStringLiteral("[0, 1, 2, ")
                                  << QStringLiteral(", 98, 99, ... and 150 more items]");
    // Properties are cut at 100 as well, in the order they were added: 1120 - 100 = 1020 remain.
    QTest::newRow("object of 1 120 properties")
            << EmptyFolder
            << QStringLiteral("var p = {}; for (var i = 0; i < 1120; ++i) p['k' + i] = i;")
            << QStringLiteral("p") << QStringLiteral("{k0: 0, k1: 1, ")
            << QStringLiteral(", k99: 99, ... and 1 020 more properties}");
    // 1000 entries in all: ten rows and 990 of their numbers.
    QTest::newRow("cut in all")
            << EmptyFolder
            << QStringLiteral("var g = []; for (var i = 0; i < 20; ++i) { g.push([]); "
                              "for (var j = 0; j < 100; ++j) g[i].push(j); }")
            << QStringLiteral("g") << QStringLiteral("[[0, 1, ")
            << QStringLiteral(", 99], [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, "
                              "17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, "
                              "34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, "
                              "51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, "
                              "68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, "
                              "85, 86, 87, 88, 89, ... and 10 more items], ... and 10 more items]");
    // Box i spans i..i+1 by 0..1, and the query from (-1, -1) to (2000, 2) covers them all, so
    // 1000 - 100 = 900 ids remain.
    QTest::newRow("index result of 1 000 ids")
            << ModuleFolder
            << QStringLiteral("var idx = new KvSpatialIndexPro(); for (var i = 0; i < 1000; ++i) "
                              "idx.addToIndex(i, 0, i, 0, 0, i + 1, 1, 0);")
            << QStringLiteral("idx.queryIntersected(-1, -1, 0, 2000, 2, 0)")
            << QStringLiteral("{0: [0], 1: [0], ")
            << QStringLiteral(", 99: [0], ... and 900 more ids}");
}

inline QProcessEnvironment KvHostFixture::historyEnvironment(const QString &home) const
{
    QProcessEnvironment environment = terminalEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    // While this variable is set it takes precedence over HOME, and the history would not be under
    // home, where historyPath() looks.
    environment.remove(QStringLiteral("XDG_STATE_HOME"));
    return environment;
}

inline QString KvHostFixture::historyPath(const QString &home) const
{
    // The default state folder of the XDG convention, so it holds only for a host run with
    // historyEnvironment(); terminalEnvironment() names another state folder.
    return home + QStringLiteral("/.local/state/kvhost/history");
}

} // namespace
