// The stand-in host: its script layer in an engine of this process, and kvhost
// run as a process on small scripts.

#include <kvbox.h>
#include <kvecmahost.h>
#include <kvplugininfo.h>
#include <kvplugininterface.h>
#include <kvspatialindex.h>
#include <kvspatialindexvisitor.h>

#include "kvcompletion.h"
#include "kvhistoryfile.h"
#include "kvkeyreader.h"
#include "kvvalueformat.h"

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

// Declared here as a script binding declares them in its own library.
typedef QMap<int, QSet<int>> _KvMapIntSetInt;
// The typedef above is needed for this line: the comma in QMap<int, QSet<int>> would split the
// type into two macro arguments. The name is also the one under which the type is registered.
Q_DECLARE_METATYPE(_KvMapIntSetInt)
Q_DECLARE_METATYPE(KvBox)
Q_DECLARE_METATYPE(KvBox *)
Q_DECLARE_METATYPE(KvSpatialIndexVisitor *)
Q_DECLARE_METATYPE(KvSpatialIndex *)

namespace {

// Records every call that reaches it through the virtual operations.
class KvFakeIndex : public KvSpatialIndex
{
public:
    // Counts the fakes that exist, those made by create() as well, so a test can see when a script
    // has really deleted one.
    KvFakeIndex() { ++s_live; }
    ~KvFakeIndex() override { --s_live; }

    using KvSpatialIndex::addToIndex;
    using KvSpatialIndex::queryContained;
    using KvSpatialIndex::queryIntersected;
    using KvSpatialIndex::queryNearestNeighbor;
    using KvSpatialIndex::removeFromIndex;

    // The new index belongs to the caller. In indexCreateAndDestroy() that is the script, which
    // frees it with destroy().
    KvSpatialIndex *create() override { return new KvFakeIndex; }
    void clear() override { log(QStringLiteral("clear")); }
    void addToIndex(int id, int pos, double x1, double y1, double z1, double x2, double y2,
                    double z2) override
    {
        log(QStringLiteral("addToIndex %1 %2 %3").arg(id).arg(pos).arg(box(x1, y1, z1, x2, y2, z2)));
    }
    bool removeFromIndex(int id, int pos, double x1, double y1, double z1, double x2, double y2,
                         double z2) override
    {
        log(QStringLiteral("removeFromIndex %1 %2 %3")
                    .arg(id)
                    .arg(pos)
                    .arg(box(x1, y1, z1, x2, y2, z2)));
        // Fails for id 0 and succeeds for the others, so a row can see both results pass through
        // to the script unchanged.
        return id != 0;
    }
    QMap<int, QSet<int>> queryIntersected(double x1, double y1, double z1, double x2, double y2,
                                          double z2, KvSpatialIndexVisitor *visitor) override
    {
        log(QStringLiteral("queryIntersected %1 %2")
                    .arg(box(x1, y1, z1, x2, y2, z2), visitorText(visitor)));
        // The positions are listed out of order on purpose: a set has no order, and the script
        // side must show them sorted, as [0,1].
        return { { 2, { 1, 0 } } };
    }
    QMap<int, QSet<int>> queryContained(double x1, double y1, double z1, double x2, double y2,
                                        double z2, KvSpatialIndexVisitor *visitor) override
    {
        log(QStringLiteral("queryContained %1 %2")
                    .arg(box(x1, y1, z1, x2, y2, z2), visitorText(visitor)));
        return { { 3, { 4 } } };
    }
    QMap<int, QSet<int>> queryNearestNeighbor(unsigned int k, double x, double y, double z,
                                              KvSpatialIndexVisitor *visitor) override
    {
        log(QStringLiteral("queryNearestNeighbor %1 %2 %3 %4 %5")
                    .arg(k)
                    .arg(x)
                    .arg(y)
                    .arg(z)
                    .arg(visitorText(visitor)));
        // Two ids, the first with two positions, for the form that returns one pair: it has to
        // pick the lowest id and then the lowest position, which gives [5,6]. The form with a
        // count returns all of it.
        return { { 5, { 9, 6 } }, { 8, { 0 } } };
    }

    static int s_live;
    // Static, so that calls on an index made by create() are recorded in the same list. It
    // outlives the single test, and whoever compares it has to clear it first.
    static QStringList s_calls;

private:
    static void log(const QString &call) { s_calls.append(call); }
    // Puts the six coordinates in argument order, so a swapped pair would show in the recorded
    // text. Whole numbers appear without a fraction: 10.0 becomes "10".
    static QString box(double x1, double y1, double z1, double x2, double y2, double z2)
    {
        return QStringLiteral("%1 %2 %3 %4 %5 %6").arg(x1).arg(y1).arg(z1).arg(x2).arg(y2).arg(z2);
    }
    // The pointer itself differs from run to run, so the record just tells whether one arrived.
    // That is enough to tell null from a visitor passed on.
    static QString visitorText(KvSpatialIndexVisitor *visitor)
    {
        return visitor ? QStringLiteral("visitor") : QStringLiteral("none");
    }
};

int KvFakeIndex::s_live = 0;
QStringList KvFakeIndex::s_calls;

// Uses the engine's own JSON object, with JSON as the this value of the call. The text therefore
// shows the value as a script would see it, property order included.
QString stringify(QScriptEngine &engine, const QScriptValue &value)
{
    QScriptValue json = engine.globalObject().property(QStringLiteral("JSON"));
    return json.property(QStringLiteral("stringify")).call(json, QScriptValueList{ value }).toString();
}

struct KvRun
{
    // Stays -1 when kvhost did not start, crashed or had to be killed after the time limit, so
    // those cases cannot be taken for an exit status.
    int status = -1;
    QByteArray out;
    QByteArray err;
};

// Plug-in folders that the cases name.
enum Folder { EmptyFolder, ProbeFolder, ModuleFolder, DefaultFolder, NoFolder, FileFolder,
              BrokenFolder, LibraryFolder, ForeignFolder };

// Decided when the test is built. Tests that need the module ask here and skip, so a build without
// it can still pass.
bool moduleBuilt()
{
#ifdef KV_HAVE_MODULE
    return true;
#else
    return false;
#endif
}

// Long enough for a sanitizer build on a loaded machine; waits end as soon as
// the awaited text is there.
constexpr int terminalTimeout = 60000;

// kvhost on a pseudo-terminal of its own, driven as a user at a terminal would.
class KvTerminal
{
public:
    // Not copyable, because the object owns a child process and three descriptors that its
    // destructor ends and closes. Two copies would close the same numbers twice.
    KvTerminal() = default;
    KvTerminal(const KvTerminal &) = delete;
    KvTerminal &operator=(const KvTerminal &) = delete;
    // A case that fails half-way returns early and leaves kvhost running. Destroying the terminal
    // ends it, so no process outlives its case.
    ~KvTerminal() { stop(); }

    // Starts program on a new terminal, in folder when one is given.
    bool start(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment, const QString &folder = QString())
    {
        // Everything the child needs is made before fork: it only calls
        // async-signal-safe functions.
        QByteArrayList argumentBytes{ QFile::encodeName(program) };
        for (const QString &argument : arguments)
            argumentBytes.append(argument.toLocal8Bit());
        QByteArrayList environmentBytes;
        for (const QString &entry : environment.toStringList())
            environmentBytes.append(entry.toLocal8Bit());
        // The pointers aim into the byte arrays above. They are taken when the lists are complete,
        // and the lists must stay unchanged until execve has read them.
        QVector<char *> argv;
        for (QByteArray &bytes : argumentBytes)
            argv.append(bytes.data());
        // execve finds the end of the arguments, and of the environment below, by this null
        // pointer.
        argv.append(nullptr);
        QVector<char *> envp;
        for (QByteArray &bytes : environmentBytes)
            envp.append(bytes.data());
        envp.append(nullptr);
        // Encoded here for the same reason as the arguments. When no folder is given it is empty,
        // and the child stays in the folder of the test.
        const QByteArray directory = QFile::encodeName(folder);
        // Wide, so that no line of a case wraps.
        struct winsize size = {};
        size.ws_row = 50;
        size.ws_col = 400;
        // The terminal's side stays open here too, so that its modes can be
        // read after the program ends.
        if (openpty(&m_master, &m_slave, nullptr, nullptr, &size) != 0)
            return false;
        ::tcgetattr(m_slave, &m_startModes);
        // From here both processes go through the code: the child gets 0 and leaves by execve or
        // _exit, while the parent gets the pid and goes on after the block.
        m_pid = fork();
        if (m_pid == 0) {
            // A session of its own is needed before the next call can make the terminal the
            // controlling one. Without that, Ctrl-C typed into the terminal would raise no SIGINT
            // in kvhost, and closing it no SIGHUP.
            setsid();
            ioctl(m_slave, TIOCSCTTY, 0);
            // SIGQUIT ends a case, and leaves no core file behind.
            const struct rlimit noCore = { 0, 0 };
            setrlimit(RLIMIT_CORE, &noCore);
            // All three standard streams are the terminal, so output and errors arrive mixed in
            // m_output, in the order written. The original descriptors are closed afterwards,
            // because the program should hold nothing but its streams.
            dup2(m_slave, STDIN_FILENO);
            dup2(m_slave, STDOUT_FILENO);
            dup2(m_slave, STDERR_FILENO);
            ::close(m_master);
            ::close(m_slave);
            // Distinct statuses for the steps that can go wrong in the child: 126 when the folder
            // cannot be entered, 127 when the program cannot be run. _exit leaves out the parent's
            // exit handlers and buffers.
            if (!directory.isEmpty() && chdir(directory.constData()) != 0)
                _exit(126);
            execve(argv.at(0), argv.data(), envp.data());
            _exit(127);
        }
        // A descriptor for the process, which poll() reports as readable once the process has
        // ended. That lets one poll wait for output and for the end at the same time. It is
        // fetched by number through syscall().
        if (m_pid > 0)
            m_exit = int(syscall(SYS_pidfd_open, m_pid, 0));
        // False when the fork failed or no process descriptor was to be had. In the second case
        // the child is running already, and stop() takes care of it.
        return m_pid > 0 && m_exit >= 0;
    }

    // The modes of the terminal when it was made, and now.
    struct termios startModes() const { return m_startModes; }
    // Read from the terminal's side that this process keeps open, so it works after kvhost has
    // closed its own copies or has ended.
    struct termios modes() const
    {
        struct termios now = {};
        ::tcgetattr(m_slave, &now);
        return now;
    }

    void signal(int number) { ::kill(m_pid, number); }

    // Writes to the master side, which is the keyboard of the terminal. A write may take just a
    // part, so the rest is sent in further rounds.
    void send(const QByteArray &keys)
    {
        qint64 done = 0;
        while (done < keys.size()) {
            const ssize_t count = ::write(m_master, keys.constData() + done, size_t(keys.size() - done));
            // An interrupted write is tried again and adds 0 to the count. On another error
            // sending stops without a report, and the wait for an answer that follows is what
            // fails.
            if (count < 0 && errno != EINTR)
                return;
            done += qMax<ssize_t>(count, 0);
        }
    }

    // Waits until the output after the last text awaited holds text.
    bool waitFor(const QByteArray &text)
    {
        // One deadline for the whole wait. The single reads get what is left of it, so output that
        // trickles in cannot stretch the limit.
        const QDeadlineTimer deadline(terminalTimeout);
        for (;;) {
            const int at = m_output.indexOf(text, m_from);
            if (at >= 0) {
                // The search goes on behind this text next time. Two waits for the prompt
                // therefore need two prompts, and a text seen before does not count again. An
                // empty text matches at once and moves nothing.
                m_from = at + text.size();
                return true;
            }
            // Looked at after the search, so that text which arrived just before the program ended
            // still counts.
            if (m_ended || deadline.hasExpired())
                return false;
            readSome(deadline);
        }
    }

    // A line that the program wrote, after the line of what was typed.
    bool waitForLine(const QByteArray &line) { return waitFor("\r\n" + line + "\r\n"); }

    // Enters line at the prompt; true when it shows shown and the next prompt.
    bool enter(const QByteArray &line, const QByteArray &shown)
    {
        // The Enter key sends a carriage return, not a newline.
        send(line + '\r');
        // Waiting for the prompt as well means that the line editor is ready again when this
        // returns. Keys sent earlier could be lost.
        return waitForLine(shown) && waitFor("kvhost> ");
    }

    // Ends the input with Ctrl-D; true when the program then exits with status 0.
    bool endInput()
    {
        // Ctrl-D. The line must be empty for it to mean the end of input, which holds after
        // enter() has seen a new prompt.
        send("\x04");
        return finish() == 0;
    }

    // Waits for the program to end; its exit status, or -1 (see endSignal()).
    int finish()
    {
        const QDeadlineTimer deadline(terminalTimeout);
        // Keeps reading while it waits. A terminal holds a limited amount of output, and a program
        // blocked on writing would not reach its end.
        while (!m_ended && !deadline.hasExpired())
            readSome(deadline);
        // On a timeout m_pid stays set, and the destructor still kills the program.
        if (!m_ended)
            return -1;
        int status = 0;
        const pid_t pid = m_pid;
        // Cleared before the process is collected: afterwards the system may give the number to
        // another process, which stop() must not kill.
        m_pid = -1;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        m_endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        // -1 covers a timeout, a failed wait and an end by a signal. endSignal() tells the last
        // one apart and is set by this call, so it has to be read after it.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The signal that ended the program, or 0.
    int endSignal() const { return m_endSignal; }

    // What came since the last text awaited.
    QByteArray rest() const { return m_output.mid(m_from); }
    QByteArray output() const { return m_output; }

private:
    void readSome(const QDeadlineTimer &deadline)
    {
        struct pollfd fds[2] = { { m_master, POLLIN, 0 }, { m_exit, POLLIN, 0 } };
        const qint64 wait = qMax<qint64>(deadline.remainingTime(), 0);
        // Waits a second at most per round, then lets the caller look at its deadline. No event, a
        // signal or an error all come back as a plain return, and the caller's loop tries again.
        if (::poll(fds, 2, int(qMin<qint64>(wait, 1000))) <= 0)
            return;
        // Output goes before the end of the process. When both are reported the end is left for a
        // later round, at which the descriptor is still readable, so nothing written last is lost.
        if (fds[0].revents & POLLIN) {
            readAvailable();
            return;
        }
        // The program ended: what it wrote is all in the terminal already.
        if (fds[1].revents) {
            struct pollfd output = { m_master, POLLIN, 0 };
            // Polls with no wait before each read. This process holds the terminal's other side
            // open, so a read on an empty terminal would block instead of reporting the end.
            while (::poll(&output, 1, 0) > 0 && (output.revents & POLLIN) && readAvailable()) { }
            m_ended = true;
        }
    }

    // One read of what is there, appended to the output. False means an error or the end of the
    // data, and stops the loop that drains the terminal.
    bool readAvailable()
    {
        char bytes[4096];
        const ssize_t count = ::read(m_master, bytes, sizeof bytes);
        if (count > 0)
            m_output.append(bytes, int(count));
        return count > 0;
    }

    // Ends the program if it is still there and collects it, so that no dead process is left
    // behind. Running it again does nothing, as all members are back at -1.
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        // A descriptor that was not opened is -1 and is passed over, so this also cleans up after
        // a start() that stopped half-way.
        for (int *fd : { &m_master, &m_slave, &m_exit }) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        m_pid = -1;
    }

    pid_t m_pid = -1;
    int m_master = -1;
    int m_slave = -1;
    int m_exit = -1; // readable once the program has ended
    int m_endSignal = 0;
    struct termios m_startModes = {};
    QByteArray m_output;
    // The offset in m_output just behind the last text found. The output itself is kept whole,
    // because failure messages and some checks need all of it.
    int m_from = 0;
    bool m_ended = false;
};

} // namespace

// Makes the enum usable as a column type of test data. It stands after the unnamed namespace,
// because the macro specialises a template of Qt at global scope.
Q_DECLARE_METATYPE(Folder)

class TestKvHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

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

    // kvhost as a process.
    void run_data();
    void run();
    void pluginLifecycle();
    void describe_data();
    void describe();
    void help();
    void moduleScript_data();
    void moduleScript();
    void examples_data();
    void examples();
    void pluginFolder_data();
    void pluginFolder();
    void helpFunction_data();
    void helpFunction();

    // Values as print and the prompt show them.
    void printValues_data();
    void printValues();
    void promptValues_data();
    void promptValues();
    void longValues_data();
    void longValues();

    // The prompt on a terminal.
    void promptHistory_data();
    void promptHistory();
    void promptHistoryShared();
    void promptHistoryLimit_data();
    void promptHistoryLimit();
    void promptInterrupt();
    void promptEnds_data();
    void promptEnds();
    void promptKeys_data();
    void promptKeys();
    void promptInput_data();
    void promptInput();
    void promptCompletion_data();
    void promptCompletion();

    // The prompt's parts in this process.
    void keyReader_data();
    void keyReader();
    void keyReaderUtf8Model();
    void completion_data();
    void completion();

    // Errors and help as kvhost writes them.
    void syntaxErrors_data();
    void syntaxErrors();
    void helpEntry_data();
    void helpEntry();

private:
    // The rows are shared: print in a script and the prompt have to show a value alike, so both
    // tests draw on one table.
    static void valueRows();
    static void longValueRows();
    // Tells whether to skip but does not do it: QSKIP returns from the function it is written in,
    // so it has to stand in the test itself.
    bool skipWithoutModule(Folder plugins) const;
    QProcessEnvironment terminalEnvironment() const;
    KvRun printByScript(Folder plugins, const QString &prelude, const QString &expression) const;
    void openPrompt(KvTerminal &terminal, Folder plugins, const QString &prelude) const;
    QString folderFor(const QStringList &files);
    QProcessEnvironment historyEnvironment(const QString &home) const;
    QString historyPath(const QString &home) const;
    QString folder(Folder which) const;
    QString write(const QString &name, const QByteArray &content) const;
    KvRun runHost(const QStringList &arguments, const QByteArray &input = QByteArray(),
                  const QProcessEnvironment &environment =
                          QProcessEnvironment::systemEnvironment()) const;

    // All scripts, folders and history files go below it, and it is removed with its content when
    // the test object is destroyed.
    QTemporaryDir m_dir;
    QString m_host;
};

void TestKvHost::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // KV_BIN_DIR comes from the build as a string literal and joins with the text after it. The
    // check on the next line gives a clear failure here instead of one in each row.
    m_host = QStringLiteral(KV_BIN_DIR "/kvhost");
    QVERIFY2(QFileInfo(m_host).isExecutable(), qPrintable(m_host));

    // The folders for the plug-in cases. "nowhere" is deliberately not made, since
    // folder(NoFolder) has to name one that does not exist.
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

// Turns a name from the test data into a path. Rows are built before the test runs and carry just
// the enum, and the same value later tells whether the module is needed.
QString TestKvHost::folder(Folder which) const
{
    switch (which) {
    case EmptyFolder:
        return m_dir.filePath(QStringLiteral("empty"));
    case ProbeFolder:
        return QStringLiteral(KV_PROBE_PLUGIN_DIR);
    // Both names lead to the same folder.
    case ModuleFolder:
    case DefaultFolder:
        return QStringLiteral(KV_PLUGIN_DIR);
    case NoFolder:
        return m_dir.filePath(QStringLiteral("nowhere"));
    case FileFolder:
        // An existing path that is not a folder; initTestCase() writes the file.
        return m_dir.filePath(QStringLiteral("empty/README.txt"));
    case BrokenFolder:
        return m_dir.filePath(QStringLiteral("broken"));
    case LibraryFolder:
        return m_dir.filePath(QStringLiteral("library"));
    case ForeignFolder:
        return QStringLiteral(KV_FOREIGN_PLUGIN_DIR);
    }
    // Reached by no value of the enum. It keeps the function from ending without a result.
    return QString();
}

// Writes below the test's folder and returns the full path. An existing file of that name is
// overwritten, so callers build the names from the row's tag when rows need files of their own.
QString TestKvHost::write(const QString &name, const QByteArray &content) const
{
    const QString path = m_dir.filePath(name);
    QFile file(path);
    // A helper that returns a path cannot use QVERIFY, which returns nothing. As no test can go on
    // without its file, the whole run is ended. The file is closed when the function returns,
    // before a reader is started.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

KvRun TestKvHost::runHost(const QStringList &arguments, const QByteArray &input,
                          const QProcessEnvironment &environment) const
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // Where load() finds a relative path.
    process.setWorkingDirectory(m_dir.path());
    process.start(m_host, arguments);
    KvRun run;
    // The default status of -1 goes back, so the caller's comparison fails on it.
    if (!process.waitForStarted())
        return run;
    process.write(input);
    // Closing the input tells kvhost that nothing more will come. Without it a run that reads
    // standard input would wait until the time limit.
    process.closeWriteChannel();
    // Generous: sanitizer builds are slow to start.
    if (!process.waitForFinished(120000)) {
        // Waits once more after the kill, so that the process is gone before the QProcess is
        // destroyed. What it had written is dropped, and the status stays -1.
        process.kill();
        process.waitForFinished();
        return run;
    }
    // The exit code means something just after a normal exit, so a crash is turned into -1.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// The host's script layer ------------------------------------------------------

void TestKvHost::mapConversion_data()
{
    QTest::addColumn<_KvMapIntSetInt>("map");
    QTest::addColumn<QString>("json");

    QTest::newRow("empty") << _KvMapIntSetInt() << QStringLiteral("{}");
    QTest::newRow("one hit") << _KvMapIntSetInt{ { 7, { 0 } } } << QStringLiteral("{\"7\":[0]}");
    // Sets have no order of their own, so the conversion must sort. The order is by number: -3
    // comes first, and 100 stands after 9 where a sort by text would put it before.
    QTest::newRow("positions ascend")
            << _KvMapIntSetInt{ { 1, { 9, -3, 4, 0, 100 } } }
            << QStringLiteral("{\"1\":[-3,0,4,9,100]}");
    // Ids in the order of numbers, though property names are strings: by text, "12" would come
    // before "3".
    QTest::newRow("ids ascend, negative first")
            << _KvMapIntSetInt{ { 12, { 1 } }, { -5, { 2 } }, { 3, { 3 } } }
            << QStringLiteral("{\"-5\":[2],\"3\":[3],\"12\":[1]}");
    QTest::newRow("id without positions") << _KvMapIntSetInt{ { 4, {} } }
                                          << QStringLiteral("{\"4\":[]}");
    // The ends of the int range, as id and as position, show that no value is widened, wrapped or
    // written as unsigned on the way.
    QTest::newRow("extreme ids")
            << _KvMapIntSetInt{ { INT_MIN, { INT_MAX } }, { INT_MAX, { INT_MIN } } }
            << QStringLiteral("{\"-2147483648\":[2147483647],\"2147483647\":[-2147483648]}");
}

void TestKvHost::mapConversion()
{
    QFETCH(_KvMapIntSetInt, map);
    QFETCH(QString, json);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    // setUpEngine() has registered how this type is turned into a script value. Without that the
    // engine would wrap the map in a variant, which the checks after this rule out.
    const QScriptValue value = engine.toScriptValue(map);
    // A plain object, not a variant wrapping the map.
    QVERIFY(value.isObject());
    QVERIFY(!value.isVariant());
    QCOMPARE(stringify(engine, value), json);
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        QVERIFY(value.property(QString::number(it.key())).isArray());
    // Scripts reach a result's entries by id and by enumeration.
    engine.globalObject().setProperty(QStringLiteral("result"), value);
    // Counts by enumeration, so a property that the conversion added for its own use would be
    // noticed as one too many.
    QCOMPARE(engine.evaluate(QStringLiteral("var n = 0; for (var id in result) ++n; n")).toInt32(),
             map.size());
}

void TestKvHost::mapFromScript()
{
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    // The way back, with three things to sort out: a position given twice, an id without
    // positions, and a name that is no number.
    const QScriptValue value =
            engine.evaluate(QStringLiteral("({ '7': [0, 3, 3], '-1': [], 'name': [1] })"));
    const _KvMapIntSetInt map = engine.fromScriptValue<_KvMapIntSetInt>(value);
    // Keys that are no ids are passed over; positions become a set.
    const _KvMapIntSetInt expected{ { 7, { 0, 3 } }, { -1, {} } };
    QCOMPARE(map, expected);
}

void TestKvHost::boxConstructor_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<KvBox>("box");
    QTest::addColumn<QString>("text");

    QTest::newRow("new, six numbers") << QStringLiteral("new KvBox(1, 2, 3, 4, 5, 6)") << true
                                      << KvBox(1, 2, 3, 4, 5, 6)
                                      << QStringLiteral("KvBox(1, 2, 3, 4, 5, 6)");
    QTest::newRow("called plainly") << QStringLiteral("KvBox(-1.5, 0, 0, 2, 0.25, 1e21)") << true
                                    << KvBox(-1.5, 0, 0, 2, 0.25, 1e21)
                                    << QStringLiteral("KvBox(-1.5, 0, 0, 2, 0.25, 1e+21)");
    // Turning the corners round is left to the index. The box keeps them as they were given.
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
    QTest::newRow("two numbers") << QStringLiteral("new KvBox(1, 2)") << false << KvBox()
                                 << QString();
    QTest::newRow("seven numbers") << QStringLiteral("new KvBox(1, 2, 3, 4, 5, 6, 7)") << false
                                   << KvBox() << QString();
    // A string that looks like a number is refused, and so is null in a row below. Script would
    // turn them into 1 and 0 in arithmetic, so a check of the type is needed, not a conversion.
    QTest::newRow("numeric string") << QStringLiteral("new KvBox('1', 2, 3, 4, 5, 6)") << false
                                    << KvBox() << QString();
    QTest::newRow("null coordinate") << QStringLiteral("new KvBox(1, 2, 3, 4, 5, null)") << false
                                     << KvBox() << QString();
    QTest::newRow("plain object") << QStringLiteral("new KvBox({})") << false << KvBox()
                                  << QString();
}

void TestKvHost::boxConstructor()
{
    QFETCH(QString, script);
    QFETCH(bool, valid);
    QFETCH(KvBox, box);
    QFETCH(QString, text);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    const QScriptValue value = engine.evaluate(script);
    if (!valid) {
        QVERIFY(engine.hasUncaughtException());
        // The message follows the script's own form for a type error and names the constructor.
        // What follows it is left open here.
        QVERIFY2(value.toString().startsWith(QLatin1String("TypeError: KvBox(): ")),
                 qPrintable(value.toString()));
        return;
    }
    QVERIFY2(!engine.hasUncaughtException(), qPrintable(value.toString()));
    // What a binding's box argument test and cast expect.
    QVERIFY(value.isVariant());
    // The pointer leads into the box inside the script value. It belongs to the value, so it is
    // not deleted here and is good just as long as the value is.
    const KvBox *native = qscriptvalue_cast<KvBox *>(value);
    QVERIFY(native);
    // A NaN differs from itself, so comparing whole boxes would fail for a box that is right. This
    // branch checks the NaN by itself and samples two other coordinates.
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
    // Asking for another class gives null and not the box's address under a wrong type. Bindings
    // depend on this to tell their overloads apart.
    QVERIFY(!qscriptvalue_cast<KvSpatialIndexVisitor *>(value));

    // The accessors read the box that the variant holds.
    engine.globalObject().setProperty(QStringLiteral("b"), value);
    const double coordinates[] = { box.x1(), box.y1(), box.z1(), box.x2(), box.y2(), box.z2() };
    const char *const names[] = { "x1", "y1", "z1", "x2", "y2", "z2" };
    for (int i = 0; i < 6; ++i) {
        const double read =
                engine.evaluate(QStringLiteral("b.%1()").arg(QLatin1String(names[i]))).toNumber();
        // The second half lets a NaN through where one is expected. The name of the accessor is
        // the failure message.
        QVERIFY2(read == coordinates[i] || (qIsNaN(read) && qIsNaN(coordinates[i])), names[i]);
    }
    // Also holds for the row that calls KvBox without new: the result gets the same prototype
    // either way.
    QVERIFY(engine.evaluate(QStringLiteral("b instanceof KvBox")).toBool());
}

void TestKvHost::boxFromNative()
{
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    // Boxes that native code hands over get the same prototype as constructed ones.
    const QScriptValue value = engine.toScriptValue(KvBox(1, 2, 3, 4, 5, 6));
    QCOMPARE(value.toString(), QStringLiteral("KvBox(1, 2, 3, 4, 5, 6)"));
    // Comparing through the pointer shows that the value holds the whole box and does not just
    // print like it.
    QCOMPARE(*qscriptvalue_cast<KvBox *>(value), KvBox(1, 2, 3, 4, 5, 6));
    // A coordinate asked of something that is no box is an error, not a crash.
    const QScriptValue error = engine.evaluate(QStringLiteral("KvBox.prototype.x1.call({})"));
    QVERIFY(engine.hasUncaughtException());
    QVERIFY(error.toString().contains(QLatin1String("not a KvBox")));
}

void TestKvHost::visitorConstructor_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("visitor");

    QTest::newRow("new") << QStringLiteral("new KvSpatialIndexVisitor()") << true;
    QTest::newRow("called plainly") << QStringLiteral("KvSpatialIndexVisitor()") << true;
    QTest::newRow("with an argument") << QStringLiteral("new KvSpatialIndexVisitor(1)") << false;
}

void TestKvHost::visitorConstructor()
{
    QFETCH(QString, script);
    QFETCH(bool, visitor);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    const QScriptValue value = engine.evaluate(script);
    // The row with an argument is the one that must raise. The constructor takes none, and does
    // not pass over one silently.
    QCOMPARE(engine.hasUncaughtException(), !visitor);
    if (!visitor)
        return;
    QVERIFY(value.isVariant());
    KvSpatialIndexVisitor *native = qscriptvalue_cast<KvSpatialIndexVisitor *>(value);
    QVERIFY(native);
    // Calls the virtual function on the object that the script made. Nothing is expected of it but
    // to return.
    native->visit(1, 2);
    QVERIFY(!qscriptvalue_cast<KvBox *>(value));
    QCOMPARE(value.toString(), QStringLiteral("KvSpatialIndexVisitor()"));
}

void TestKvHost::indexMethods_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QStringList>("calls");

    // The message for a call that fits no form, with %1 for the method. No row that expects it
    // also expects a call, so the check has to come before the index is touched.
    const QString wrong = QStringLiteral("Error: Wrong number/types of arguments for "
                                         "KvSpatialIndex.%1().");

    QTest::newRow("add, eight numbers")
            << QStringLiteral("idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0)")
            << QStringLiteral("undefined") << QStringList{ QStringLiteral("addToIndex 7 0 0 0 0 10 5 0") };
    // Keys are ints, and a fraction is cut off towards zero: 1.9 becomes 1 and -2.9 becomes -2,
    // not -3.
    QTest::newRow("add truncates the key")
            << QStringLiteral("idx.addToIndex(1.9, -2.9, 0, 0, 0, 1, 1, 1)")
            << QStringLiteral("undefined") << QStringList{ QStringLiteral("addToIndex 1 -2 0 0 0 1 1 1") };
    QTest::newRow("add, box") << QStringLiteral("idx.addToIndex(3, 4, new KvBox(1, 2, 3, 4, 5, 6))")
                              << QStringLiteral("undefined")
                              << QStringList{ QStringLiteral("addToIndex 3 4 1 2 3 4 5 6") };
    QTest::newRow("add, three numbers") << QStringLiteral("idx.addToIndex(1, 2, 3)")
                                        << wrong.arg(QStringLiteral("addToIndex")) << QStringList();
    QTest::newRow("add, plain object as box") << QStringLiteral("idx.addToIndex(1, 2, {})")
                                              << wrong.arg(QStringLiteral("addToIndex"))
                                              << QStringList();
    QTest::newRow("add, visitor as box")
            << QStringLiteral("idx.addToIndex(1, 2, new KvSpatialIndexVisitor())")
            << wrong.arg(QStringLiteral("addToIndex")) << QStringList();
    // Both calls stand in one array, whose text joins the results with a comma. Besides the result
    // of each form, this shows that numbers and a box reach the same virtual function.
    QTest::newRow("remove, native result")
            << QStringLiteral("[idx.removeFromIndex(0, 1, 0, 0, 0, 1, 1, 1), "
                              "idx.removeFromIndex(2, 1, new KvBox(0, 0, 0, 1, 1, 1))]")
            << QStringLiteral("false,true")
            << QStringList{ QStringLiteral("removeFromIndex 0 1 0 0 0 1 1 1"),
                            QStringLiteral("removeFromIndex 2 1 0 0 0 1 1 1") };
    QTest::newRow("intersected, numbers")
            << QStringLiteral("JSON.stringify(idx.queryIntersected(1, 2, 3, 4, 5, 6))")
            << QStringLiteral("{\"2\":[0,1]}")
            << QStringList{ QStringLiteral("queryIntersected 1 2 3 4 5 6 none") };
    // The && '' turns the map into an empty text, as an object counts as true. The row is about
    // the visitor in the recorded call and not about the result.
    QTest::newRow("intersected, visitor")
            << QStringLiteral("idx.queryIntersected(1, 2, 3, 4, 5, 6, new KvSpatialIndexVisitor()) "
                              "&& ''")
            << QString() << QStringList{ QStringLiteral("queryIntersected 1 2 3 4 5 6 visitor") };
    QTest::newRow("intersected, null visitor")
            << QStringLiteral("idx.queryIntersected(1, 2, 3, 4, 5, 6, null) && ''") << QString()
            << QStringList{ QStringLiteral("queryIntersected 1 2 3 4 5 6 none") };
    // Seven arguments fit the form with a visitor by their number, so the message names the one at
    // fault instead of rejecting the whole call. Counted from 0, the visitor is argument 6.
    QTest::newRow("intersected, box as visitor")
            << QStringLiteral("idx.queryIntersected(1, 2, 3, 4, 5, 6, new KvBox())")
            << QStringLiteral("Error: KvSpatialIndex.queryIntersected(): Argument 6 is not a "
                              "KvSpatialIndexVisitor")
            << QStringList();
    // The coordinates arrive in the order in which the box holds them, from 6 down to 1. Neither
    // the box nor the binding sorts the corners.
    QTest::newRow("contained, box and visitor")
            << QStringLiteral("JSON.stringify(idx.queryContained(new KvBox(6, 5, 4, 3, 2, 1), "
                              "new KvSpatialIndexVisitor()))")
            << QStringLiteral("{\"3\":[4]}")
            << QStringList{ QStringLiteral("queryContained 6 5 4 3 2 1 visitor") };
    QTest::newRow("contained, five numbers") << QStringLiteral("idx.queryContained(1, 2, 3, 4, 5)")
                                             << wrong.arg(QStringLiteral("queryContained"))
                                             << QStringList();
    // The count is unsigned on the native side, so -1 arrives as 4294967295, which asks for more
    // entries than any test holds. It is passed on and not refused.
    QTest::newRow("nearest, count -1")
            << QStringLiteral("JSON.stringify(idx.queryNearestNeighbor(-1, 1, 2, 3))")
            << QStringLiteral("{\"5\":[6,9],\"8\":[0]}")
            << QStringList{ QStringLiteral("queryNearestNeighbor 4294967295 1 2 3 none") };
    // Three numbers mean a point without a count. The call is made with a count of 1, and one pair
    // is picked from the map that comes back: id 5, the lowest, with 6, its lowest position.
    QTest::newRow("nearest, single pair")
            << QStringLiteral("JSON.stringify(idx.queryNearestNeighbor(1, 2, 3))")
            << QStringLiteral("[5,6]")
            << QStringList{ QStringLiteral("queryNearestNeighbor 1 1 2 3 none") };
    QTest::newRow("nearest, string") << QStringLiteral("idx.queryNearestNeighbor(1, 2, '3', 4)")
                                     << wrong.arg(QStringLiteral("queryNearestNeighbor"))
                                     << QStringList();
    QTest::newRow("clear") << QStringLiteral("idx.clear()") << QStringLiteral("undefined")
                           << QStringList{ QStringLiteral("clear") };
    QTest::newRow("clear, argument") << QStringLiteral("idx.clear(1)")
                                     << wrong.arg(QStringLiteral("clear")) << QStringList();
    // A method borrowed for a plain object finds no index behind it and has to say so, with an
    // error in place of a native call.
    QTest::newRow("not an index")
            << QStringLiteral("idx.addToIndex.call({}, 1, 2, 0, 0, 0, 1, 1, 1)")
            << QStringLiteral("Error: KvSpatialIndex.addToIndex(): This object is not a "
                              "KvSpatialIndex")
            << QStringList();
    QTest::newRow("identity") << QStringLiteral("idx.getClassName() + ' ' + idx.getBaseClasses()")
                              << QStringLiteral("KvSpatialIndex KvRequireHeap") << QStringList();
}

void TestKvHost::indexMethods()
{
    QFETCH(QString, script);
    QFETCH(QString, result);
    QFETCH(QStringList, calls);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    KvFakeIndex index;
    // The list is static and still holds the calls of the row before.
    KvFakeIndex::s_calls.clear();
    // The index is a local variable, so the engine must hold just the pointer and must not delete
    // it. No row calls destroy() on it.
    engine.globalObject().setProperty(QStringLiteral("idx"),
                                      engine.toScriptValue<KvSpatialIndex *>(&index));
    const QScriptValue value = engine.evaluate(script);
    QCOMPARE(value.toString(), result);
    // Ties the text to the state of the engine: a row that expects an error text must have raised
    // it, and any other must not have.
    QCOMPARE(engine.hasUncaughtException(), result.startsWith(QLatin1String("Error: ")));
    QCOMPARE(KvFakeIndex::s_calls, calls);
}

void TestKvHost::indexCreateAndDestroy()
{
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    // Made with new, because the script is going to delete it. A local variable would be destroyed
    // a second time.
    auto *index = new KvFakeIndex;
    QCOMPARE(KvFakeIndex::s_live, 1);
    engine.globalObject().setProperty(QStringLiteral("idx"),
                                      engine.toScriptValue<KvSpatialIndex *>(index));
    // The address in hexadecimal, the same as in the native pointer: the script value stands for
    // this very object and for no copy.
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
    // Both kinds of call on a dead value: one that would reach the index, and a second destroy(),
    // which would delete it twice.
    for (const QString &call : { QStringLiteral("other.clear()"),
                                 QStringLiteral("other.destroy()") }) {
        const QScriptValue error = engine.evaluate(call);
        QVERIFY2(engine.hasUncaughtException(), qPrintable(call));
        QVERIFY(error.toString().contains(QLatin1String("This object is not a KvSpatialIndex")));
        // The engine keeps an exception until it is cleared. Otherwise the next round would find
        // this one and pass without having raised its own.
        engine.clearExceptions();
    }
    QCOMPARE(KvFakeIndex::s_live, 0);
}

// kvhost as a process -----------------------------------------------------------

namespace {

// A row of run(): what kvhost is given and what it must answer. What a row
// leaves out is empty, the folder EmptyFolder and the status 0.
class RunCase
{
public:
    // The setters return the object, so a row is one chain that names what differs from the
    // defaults. Nothing is stored until add() is called at its end.
    explicit RunCase(const char *tag)
        : m_tag(tag)
    { }

    RunCase &in(Folder plugins)
    {
        m_plugins = plugins;
        return *this;
    }
    // Written to s0.js, s1.js, ...
    RunCase &scripts(const QStringList &scripts)
    {
        m_scripts = scripts;
        return *this;
    }
    // {0}, {1}: the scripts' paths.
    RunCase &arguments(const QStringList &arguments)
    {
        m_arguments = arguments;
        return *this;
    }
    RunCase &input(const QByteArray &input)
    {
        m_input = input;
        return *this;
    }
    RunCase &status(int status)
    {
        m_status = status;
        return *this;
    }
    RunCase &out(const QByteArray &out)
    {
        m_out = out;
        return *this;
    }
    // Lines that standard error must hold, in order.
    RunCase &err(const QStringList &err)
    {
        m_err = err;
        return *this;
    }

    // The order must be that of the columns in run_data(), as Qt Test matches values to columns by
    // place. It is the only spot to change when a column is added.
    void add() const
    {
        QTest::newRow(m_tag) << m_plugins << m_scripts << m_arguments << m_input << m_status
                             << m_out << m_err;
    }

private:
    // Just the pointer is kept. The tags are string literals, which last as long as the program.
    const char *m_tag;
    Folder m_plugins = EmptyFolder;
    QStringList m_scripts;
    QStringList m_arguments;
    QByteArray m_input;
    int m_status = 0;
    QByteArray m_out;
    QStringList m_err;
};

} // namespace

void TestKvHost::run_data()
{
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QStringList>("scripts");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QStringList>("err");

    // EmptyFolder holds no library, which kvhost reports on standard error without failing. Rows
    // in that folder that end with status 0 list this line, because run() reads an empty list as
    // "nothing but the probe's lines".
    const QString noPlugins = QStringLiteral("kvhost: no plug-ins in ");

    RunCase("print")
            .scripts({ QStringLiteral("print('a', 1, true, null, [1, 2]); print();") })
            .arguments({ QStringLiteral("{0}") })
            .out(QByteArray("a 1 true null [1, 2]\n\n"))
            .err({ noPlugins })
            .add();
    // The second file adds to a variable of the first and prints 2, which works just when both run
    // in one engine.
    RunCase("files in order, one engine")
            .scripts({ QStringLiteral("var n = 1; print('first');"),
                      QStringLiteral("n += 1; print('second', n);") })
            .arguments({ QStringLiteral("{0}"), QStringLiteral("{1}") })
            .out(QByteArray("first\nsecond 2\n"))
            .err({ noPlugins })
            .add();
    RunCase("host script layer")
            .scripts({ QStringLiteral("print(new KvBox(1, 2, 3, 4, 5, 6), "
                                     "new KvSpatialIndexVisitor());") })
            .arguments({ QStringLiteral("{0}") })
            .out(QByteArray("KvBox(1, 2, 3, 4, 5, 6) KvSpatialIndexVisitor()\n"))
            .err({ noPlugins })
            .add();
    RunCase("uncaught error")
            .scripts({ QStringLiteral("print('before');\nfunction f() {\n    throw new "
                                     "Error('boom');\n}\nf();\nprint('after');\n") })
            .arguments({ QStringLiteral("{0}") })
            .status(1)
            .out(QByteArray("before\n"))
            .err({ QStringLiteral("{0}:3: Error: boom"), QStringLiteral("f() at {0}:3"),
                  QStringLiteral("<global>() at {0}:5") })
            .add();
    // A thrown value that is no Error has no message of its own, so it is shown as a value after
    // "Uncaught", strings in quotes.
    RunCase("error stops later files")
            .scripts({ QStringLiteral("print('one');\nthrow 'thrown';"),
                      QStringLiteral("print('never');") })
            .arguments({ QStringLiteral("{0}"), QStringLiteral("{1}") })
            .status(1)
            .out(QByteArray("one\n"))
            .err({ QStringLiteral("{0}:2: Uncaught \"thrown\"") })
            .add();
    RunCase("syntax error")
            .scripts({ QStringLiteral("\nvar = 1;") })
            .arguments({ QStringLiteral("{0}") })
            .status(1)
            .err({ QStringLiteral("{0}:2:5: SyntaxError: Parse error") })
            .add();
    RunCase("error in second file names it")
            .scripts({ QStringLiteral("print('ok');"), QStringLiteral("\n\nnoSuchThing();") })
            .arguments({ QStringLiteral("{0}"), QStringLiteral("{1}") })
            .status(1)
            .out(QByteArray("ok\n"))
            .err({ QStringLiteral("{1}:3: ReferenceError: Can't find variable: noSuchThing") })
            .add();
    RunCase("standard input")
            .input(QByteArray("print(6 * 7);\n"))
            .out(QByteArray("42\n"))
            .err({ noPlugins })
            .add();
    RunCase("standard input, error")
            .input(QByteArray("print('x');\n\nmissing();\n"))
            .status(1)
            .out(QByteArray("x\n"))
            .err({ QStringLiteral("<stdin>:3: ReferenceError: Can't find variable: missing") })
            .add();
    // A dash stands for standard input in its place among the files. The variable set by the file
    // before it is there.
    RunCase("dash among files")
            .scripts({ QStringLiteral("var from = 'file'; print(from);") })
            .arguments({ QStringLiteral("{0}"), QStringLiteral("-") })
            .input(QByteArray("print(from, 'then stdin');"))
            .out(QByteArray("file\nfile then stdin\n"))
            .err({ noPlugins })
            .add();
    RunCase("interactive")
            .arguments({ QStringLiteral("--interactive") })
            .input(QByteArray("1 + 1\nvar a = 5\nfunction f() {\n  return a * 2;\n}\nf()\n"
                              "throw 'oops'\n'goes on'\n"))
            .out(QByteArray("2\n10\ngoes on\n\n"))
            .err({ noPlugins, QStringLiteral("<stdin>:7: Uncaught \"oops\"") })
            .add();
    // The input ends inside a block. The open statement is reported and not run in part, and the
    // prompt still ends with status 0.
    RunCase("interactive, statement left open")
            .arguments({ QStringLiteral("-i") })
            .input(QByteArray("if (true) {\nprint('never')\n"))
            .out(QByteArray("\n"))
            .err({ noPlugins, QStringLiteral("<stdin>:3: SyntaxError: Parse error") })
            .add();

    // An error stands on its own line, whatever the line after it holds.
    const QString nosuch = QStringLiteral("ReferenceError: Can't find variable: nosuch");
    RunCase("error line: lone name in a one-line file")
            .scripts({ QStringLiteral("nosuch\n") })
            .arguments({ QStringLiteral("{0}") })
            .status(1)
            .err({ QStringLiteral("{0}:1: ") + nosuch, QStringLiteral("<global>() at {0}:1") })
            .add();
    RunCase("error line: lone name, no line end")
            .scripts({ QStringLiteral("nosuch") })
            .arguments({ QStringLiteral("{0}") })
            .status(1)
            .err({ QStringLiteral("{0}:1: ") + nosuch })
            .add();
    RunCase("error line: blanks and comments after")
            .scripts({ QStringLiteral("var x = 1;\nnosuch // note\n\n/* a\n b */ var y = 2;\n") })
            .arguments({ QStringLiteral("{0}") })
            .status(1)
            .err({ QStringLiteral("{0}:2: ") + nosuch, QStringLiteral("<global>() at {0}:2") })
            .add();
    RunCase("error line: in a function")
            .scripts({ QStringLiteral("function f() {\n    nosuch\n}\n\nf()\n") })
            .arguments({ QStringLiteral("{0}") })
            .status(1)
            .err({ QStringLiteral("{0}:2: ") + nosuch, QStringLiteral("f() at {0}:2"),
                  QStringLiteral("<global>() at {0}:5") })
            .add();
    // The function comes from the first file and is called from the second. Each line of the
    // backtrace has to name the file that its own code is in.
    RunCase("error line: a function of the file before")
            .scripts({ QStringLiteral("function f() {\n    nosuch\n}\n"),
                      QStringLiteral("\n\nf();\n") })
            .arguments({ QStringLiteral("{0}"), QStringLiteral("{1}") })
            .status(1)
            .err({ QStringLiteral("{0}:2: ") + nosuch, QStringLiteral("f() at {0}:2"),
                  QStringLiteral("<global>() at {1}:3") })
            .add();
    RunCase("error line: standard input")
            .input(QByteArray("print('x');\nnosuch\n\nprint('y');\n"))
            .status(1)
            .out(QByteArray("x\n"))
            .err({ QStringLiteral("<stdin>:2: ") + nosuch })
            .add();
    RunCase("error line: prompt")
            .arguments({ QStringLiteral("-i") })
            .input(QByteArray("var a = 1\nnosuch\n\nfunction g() {\n  nosuch\n}\ng()\n'on'\n"))
            .out(QByteArray("on\n\n"))
            .err({ QStringLiteral("<stdin>:2: ") + nosuch, QStringLiteral("<global>() at <stdin>:2"),
                  QStringLiteral("<stdin>:5: ") + nosuch, QStringLiteral("g() at <stdin>:5"),
                  QStringLiteral("<global>() at <stdin>:7") })
            .add();
    RunCase("error line: not misplaced, left as it is")
            .scripts({ QStringLiteral("var a = {};\n\na.b.c\n\n") })
            .arguments({ QStringLiteral("{0}") })
            .status(1)
            .err({ QStringLiteral("{0}:3: TypeError") })
            .add();
    // Showing a value must not run the script's code. If the getter were called, its error would
    // be caught and "caught" printed in place of the marker.
    RunCase("print, a getter is not called")
            .scripts({ QStringLiteral("try {\n  print({ get a() { throw new Error('inside'); } });\n"
                                     "} catch (e) { print('caught', e.message); }") })
            .arguments({ QStringLiteral("{0}") })
            .out(QByteArray("{a: [Getter]}\n"))
            .err({ noPlugins })
            .add();

    RunCase("thrown: an object")
            .input("throw {message: 'obj'}")
            .status(1)
            .err({ QStringLiteral("<stdin>:1: Uncaught {message: \"obj\"}") })
            .add();
    RunCase("thrown: an array")
            .input("throw [1, 2]")
            .status(1)
            .err({ QStringLiteral("<stdin>:1: Uncaught [1, 2]") })
            .add();
    RunCase("thrown: null")
            .input("throw null")
            .status(1)
            .err({ QStringLiteral("<stdin>:1: Uncaught null") })
            .add();
    // The same rule for a value that was thrown: nothing may be printed by the getter while the
    // error is being reported.
    RunCase("thrown: an object with a getter, not called")
            .input("throw {get g() { print('called'); return 1 }}")
            .status(1)
            .err({ QStringLiteral("<stdin>:1: Uncaught {g: [Getter]}") })
            .add();
    // The prompt goes on in the engine that the files have used: fromFile is 7 after the first
    // file and 8 after the second.
    RunCase("-i: the files, then the prompt")
            .scripts({ QStringLiteral("var fromFile = 7; print('ran');"),
                       QStringLiteral("fromFile += 1;") })
            .arguments({ QStringLiteral("-i"), QStringLiteral("{0}"), QStringLiteral("{1}") })
            .input("fromFile\n")
            .out("ran\n8\n\n")
            .err({ noPlugins })
            .add();
    // The files stop at the first error and the second one does not run, but the prompt still
    // comes. The failure is remembered in the status once the prompt has ended.
    RunCase("-i: a file that raises, the prompt all the same")
            .scripts({ QStringLiteral("print('ran');\nthrow new Error('early');"),
                       QStringLiteral("print('never');") })
            .arguments({ QStringLiteral("-i"), QStringLiteral("{0}"), QStringLiteral("{1}") })
            .input("'on'\n")
            .status(1)
            .out("ran\non\n\n")
            .err({ QStringLiteral("{0}:2: Error: early") })
            .add();
    // A dash would compete with the prompt for the same input, so the two are refused together
    // before anything runs.
    RunCase("-i: no - (the prompt reads standard input)")
            .arguments({ QStringLiteral("-i"), QStringLiteral("-") })
            .status(2)
            .err({ QStringLiteral("kvhost: --interactive takes no -") })
            .add();
    RunCase("load: a file's globals")
            .scripts({ QStringLiteral("var loaded = 5;\nfunction twice(x) { return 2 * x; }") })
            .input("load('{0}'); print(twice(loaded));")
            .out("10\n")
            .err({ noPlugins })
            .add();
    // The name in this script is the one that run() makes from the row's tag, with "-s0.js" added.
    // Changing the tag means changing the script.
    RunCase("load: relative to the working folder")
            .scripts({ QStringLiteral("print('here');") })
            .input("load('load-relative-to-the-working-folder-s0.js');")
            .out("here\n")
            .err({ noPlugins })
            .add();
    // The caller has a local variable of the same name. The file's var has to create a global one,
    // and the caller's must stay out of it.
    RunCase("load: from a function, still global")
            .scripts({ QStringLiteral("var inner = 'global';") })
            .input("(function () { var inner = 'local'; load('{0}'); })(); print(inner);")
            .out("global\n")
            .err({ noPlugins })
            .add();
    RunCase("load: an error in the file names the file")
            .scripts({ QStringLiteral("\n\nnosuch();") })
            .input("print('x');\nload('{0}');\nprint('never');")
            .status(1)
            .out("x\n")
            .err({ QStringLiteral("{0}:3: ReferenceError: Can't find variable: nosuch") })
            .add();
    RunCase("load: caught")
            .scripts({ QStringLiteral("throw new Error('inside');") })
            .input("try { load('{0}'); } catch (e) { print('caught', e.message); }")
            .out("caught inside\n")
            .err({ noPlugins })
            .add();
    RunCase("load: a missing file")
            .input("load('nowhere.js')")
            .status(1)
            .err({ QStringLiteral("<stdin>:1: Error: load(): cannot read nowhere.js: ") })
            .add();
    // An object is refused without asking for its text. If toString were called, "called" would
    // stand in the output.
    RunCase("load: not a path")
            .input("load({toString: function () { print('called'); return 'x.js'; }})")
            .status(1)
            .err({ QStringLiteral("<stdin>:1: TypeError: load(path): path must be a string") })
            .add();
    // Nothing after quit() may run, neither the rest of the file nor the next one. The status is
    // the argument of quit().
    RunCase("quit: the files stop, with the status")
            .scripts({ QStringLiteral("print('a'); quit(3); print('b');"),
                       QStringLiteral("print('never');") })
            .arguments({ QStringLiteral("{0}"), QStringLiteral("{1}") })
            .status(3)
            .out("a\n")
            .err({ noPlugins })
            .add();
    RunCase("quit: at the prompt")
            .arguments({ QStringLiteral("-i") })
            .input("'before'\nquit(4)\n'never'\n")
            .status(4)
            .out("before\n")
            .err({ noPlugins })
            .add();
    // quit() must not be something that a script can catch by accident: neither "caught" nor
    // "never" is printed.
    RunCase("quit: in a loaded file, past a catch")
            .scripts({ QStringLiteral("quit(5);") })
            .input("try { load('{0}'); } catch (e) { print('caught'); }\nprint('never');")
            .status(5)
            .err({ noPlugins })
            .add();
    // An exit status has eight bits, and 256 would reach the caller as 0, a success. It is refused
    // as an error in place of being cut.
    RunCase("quit: a status that is no exit status")
            .input("quit(256)")
            .status(1)
            .err({ QStringLiteral("<stdin>:1: TypeError: quit([status]): status must be a whole "
                                  "number from 0 to 255") })
            .add();

    // Answered before any plug-in folder is looked at, so the row expects no line on standard
    // error.
    RunCase("version")
            .arguments({ QStringLiteral("--version") })
            .out(QByteArray("kvhost " KV_HOST_VERSION " (Qt ") + qVersion() + ")\n")
            .add();
    // Qt's options do not apply to kvhost, so it does not offer them.
    RunCase("help-all not offered")
            .arguments({ QStringLiteral("--help-all") })
            .status(2)
            .err({ QStringLiteral("kvhost: Unknown option 'help-all'.") })
            .add();

    RunCase("unknown option")
            .arguments({ QStringLiteral("--bogus") })
            .status(2)
            .err({ QStringLiteral("kvhost: Unknown option 'bogus'.") })
            .add();
    // This row has the option without its value. run() hands over the arguments unchanged for it,
    // since its own --plugins in front would be complete.
    RunCase("plugins without folder")
            .arguments({ QStringLiteral("--plugins") })
            .status(2)
            .err({ QStringLiteral("kvhost: Missing value after '--plugins'.") })
            .add();
    // The first script exists and would print. Nothing is printed, so all the files have to be
    // checked before the first of them runs.
    RunCase("missing script runs nothing")
            .scripts({ QStringLiteral("print('x');") })
            .arguments({ QStringLiteral("{0}"), QStringLiteral("missing.js") })
            .status(2)
            .err({ QStringLiteral("kvhost: cannot read script missing.js") })
            .add();
    RunCase("describe with scripts")
            .scripts({ QStringLiteral("print('x');") })
            .arguments({ QStringLiteral("--describe"), QStringLiteral("{0}") })
            .status(2)
            .err({ QStringLiteral("kvhost: --describe takes no scripts") })
            .add();
    RunCase("no plug-in folder")
            .in(NoFolder)
            .scripts({ QStringLiteral("print('x');") })
            .arguments({ QStringLiteral("{0}") })
            .status(2)
            .err({ QStringLiteral("kvhost: plug-in folder {folder} does not exist") })
            .add();
    RunCase("plug-in folder is a file")
            .in(FileFolder)
            .scripts({ QStringLiteral("print('x');") })
            .arguments({ QStringLiteral("{0}") })
            .status(2)
            .err({ QStringLiteral("kvhost: plug-in folder {folder} is not a folder") })
            .add();
    // The reason after the colon comes from the loader and differs between systems, so the
    // expected line stops before it.
    RunCase("broken library")
            .in(BrokenFolder)
            .scripts({ QStringLiteral("print('x');") })
            .arguments({ QStringLiteral("{0}") })
            .status(2)
            .err({ QStringLiteral("kvhost: cannot load plug-in {folder}/libbroken.so: ") })
            .add();
    RunCase("library that is no plug-in")
            .in(LibraryFolder)
            .scripts({ QStringLiteral("print('x');") })
            .arguments({ QStringLiteral("{0}") })
            .status(2)
            .err({ QStringLiteral("kvhost: cannot load plug-in {folder}/libkorvanecore.so: ") })
            .add();
    // A proper Qt plug-in that answers to another interface. It loads, and is then refused by
    // name.
    RunCase("plug-in without the interface")
            .in(ForeignFolder)
            .scripts({ QStringLiteral("print('x');") })
            .arguments({ QStringLiteral("{0}") })
            .status(2)
            .err({ QStringLiteral("kvhost: plug-in {folder}/libkvforeignplugin.so does "
                                 "not implement org.korvane.host.KvPluginInterface/1.0") })
            .add();

    RunCase("probe: map from a plug-in")
            .in(ProbeFolder)
            .scripts({ QStringLiteral("print(JSON.stringify(probeMap()));") })
            .arguments({ QStringLiteral("{0}") })
            .out(QByteArray("{\"-1\":[],\"3\":[1,2],\"7\":[0]}\n"))
            .add();
    // The probe adds up the coordinates: 1 to 6 gives 21, and six ones give 6. The second box is
    // made without new and has to pass just the same.
    RunCase("probe: box and visitor into a plug-in")
            .in(ProbeFolder)
            .scripts({ QStringLiteral("print(probeBox(new KvBox(1, 2, 3, 4, 5, 6)), "
                                     "probeBox(KvBox(1, 1, 1, 1, 1, 1)), "
                                     "probeVisitor(new KvSpatialIndexVisitor()));") })
            .arguments({ QStringLiteral("{0}") })
            .out(QByteArray("21 6 true\n"))
            .add();
    RunCase("probe: visitor is no box")
            .in(ProbeFolder)
            .scripts({ QStringLiteral("probeBox(new KvSpatialIndexVisitor());") })
            .arguments({ QStringLiteral("{0}") })
            .status(1)
            .err({ QStringLiteral("{0}:1: Error: probeBox: not a KvBox") })
            .add();
}

void TestKvHost::run()
{
    QFETCH(Folder, plugins);
    QFETCH(QStringList, scripts);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QStringList, err);

    // The tag becomes part of a file name, with each run of other characters turned into one dash.
    // The script files of the rows stay apart, and a failed run can be matched to its row.
    const QString tag = QString::fromLatin1(QTest::currentDataTag())
                                .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")),
                                         QStringLiteral("-"));
    QStringList paths;
    for (int i = 0; i < scripts.size(); ++i)
        paths.append(write(QStringLiteral("%1-s%2.js").arg(tag).arg(i), scripts.at(i).toUtf8()));
    // Takes the text by value, so the row's own data stays as it was. Used for the arguments, the
    // input and the expected lines alike, because the real paths are known just here.
    auto expand = [&](QString text) {
        for (int i = 0; i < paths.size(); ++i)
            text.replace(QStringLiteral("{%1}").arg(i), paths.at(i));
        return text.replace(QLatin1String("{folder}"), folder(plugins));
    };
    QStringList args{ QStringLiteral("--plugins"), folder(plugins) };
    for (const QString &argument : arguments)
        args.append(expand(argument));
    // An option that wants a value must come last to miss it.
    if (arguments == QStringList{ QStringLiteral("--plugins") })
        args = arguments;

    // The input goes through expand() too, for the scripts that load a file by its path.
    const KvRun result = runHost(args, expand(QString::fromUtf8(input)).toUtf8());
    QCOMPARE(result.status, status);
    QString output = QString::fromUtf8(result.out);
    // The prompts of interactive runs are no part of what a case checks.
    output.remove(QStringLiteral("kvhost> ")).remove(QStringLiteral("...     "));
    QCOMPARE(output, QString::fromUtf8(out));

    // The expected lines appear on standard error in this order, each one
    // starting a line; for the probe nothing else but its own reports.
    const QStringList lines = QString::fromUtf8(result.err).split(QLatin1Char('\n'));
    int at = 0;
    for (const QString &expected : err) {
        const QString wanted = expand(expected);
        // Blanks in front are dropped before the comparison, so indented lines such as those of a
        // backtrace can be given without them. Lines in between that a row does not mention are
        // passed over.
        while (at < lines.size() && !lines.at(at).trimmed().startsWith(wanted))
            ++at;
        QVERIFY2(at < lines.size(),
                 qPrintable(QStringLiteral("missing \"%1\" in:\n%2")
                                    .arg(wanted, QString::fromUtf8(result.err))));
        // Moves past the line just matched, so two equal expectations need two lines.
        ++at;
    }
    // A successful run that expects no messages must be quiet. The probe plug-in reports its own
    // steps, and these are let through.
    if (status == 0 && err.isEmpty()) {
        for (const QString &line : lines)
            QVERIFY2(line.isEmpty() || line.startsWith(QLatin1String("probe: ")),
                     qPrintable(line));
    }
}

void TestKvHost::pluginLifecycle()
{
    const QString script = write(QStringLiteral("lifecycle.js"),
                                 "print(probe(), probeSawKvBox);");
    // The script prints what the probe says and whether it found KvBox when it was given the
    // engine, which shows that the host layer comes first.
    const KvRun result = runHost({ QStringLiteral("--plugins"), folder(ProbeFolder), script });
    QCOMPARE(result.status, 0);
    QCOMPARE(result.out, QByteArray("probe here true\n"));
    // Started, given the engine after the host layer, shut down as removed, and
    // deleted when unloaded.
    QCOMPARE(result.err, QByteArray("probe: startUp\nprobe: registerScriptExtensions\n"
                                    "probe: shutDown(true)\nprobe: destroyed\n"));

    // A plug-in that refuses to start stops kvhost before any script runs.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The probe reads this variable and then refuses to start. It is set for this one run, in a
    // copy of the environment.
    environment.insert(QStringLiteral("KV_PROBE_REFUSE"), QStringLiteral("1"));
    const KvRun refused =
            runHost({ QStringLiteral("--plugins"), folder(ProbeFolder), script }, {}, environment);
    QCOMPARE(refused.status, 2);
    // The script would print, so an empty output shows that it did not run.
    QCOMPARE(refused.out, QByteArray());
    QVERIFY2(refused.err.contains("did not start"), refused.err.constData());
    // Refusing to start does not spare the plug-in its shutdown. It gets the same two last steps
    // as after a good run.
    QVERIFY2(refused.err.endsWith("probe: shutDown(true)\nprobe: destroyed\n"),
             refused.err.constData());
}

void TestKvHost::describe_data()
{
    QTest::addColumn<Folder>("plugins");
    QTest::newRow("probe") << ProbeFolder;
    QTest::newRow("module") << ModuleFolder;
}

void TestKvHost::describe()
{
    QFETCH(Folder, plugins);
    if (plugins == ModuleFolder && !moduleBuilt())
        QSKIP("the plug-in module is not part of this build yet");

    // The record of every plug-in of the folder, read in this process.
    QString expected;
    // Sorted by name, because --describe lists the plug-ins in that order and the texts are
    // compared whole.
    const QFileInfoList files = QDir(folder(plugins)).entryInfoList(QDir::Files, QDir::Name);
    int records = 0;
    QSet<QString> seen; // a versioned library's names hold one plug-in
    for (const QFileInfo &file : files) {
        // A library may have further names that are links to it. The canonical path is the same
        // for all of them, so just the first name in order counts.
        if (!QLibrary::isLibrary(file.fileName()) || seen.contains(file.canonicalFilePath()))
            continue;
        seen.insert(file.canonicalFilePath());
        QPluginLoader loader(file.absoluteFilePath());
        // The cast gives null for a plug-in of another interface. The object belongs to the loader
        // and is not deleted here.
        auto *plugin = qobject_cast<KvPluginInterface *>(loader.instance());
        QVERIFY2(plugin, qPrintable(loader.errorString()));
        const KvPluginInfo info = plugin->describe();
        // An empty line stands between two records, not in front of the first.
        if (records++ > 0)
            expected += QLatin1Char('\n');
        expected += QStringLiteral("File: %1\n").arg(file.absoluteFilePath());
        for (const QString &key : info.keys())
            expected += QStringLiteral("%1: %2\n").arg(key, info.value(key).toString());
        // Nothing of the plug-in may be used after this. The record has been turned into text by
        // then.
        loader.unload();
    }
    // Without this an empty folder would compare an empty text with an empty text.
    QVERIFY(records > 0);
    // The record of the probe is known word for word. Its keys must keep the order in which they
    // were set, so Zeta stands before Alpha, and a value may hold a colon.
    if (plugins == ProbeFolder)
        QCOMPARE(expected, QStringLiteral("File: " KV_PROBE_PLUGIN_DIR "/libkvprobeplugin.so\n"
                                          "Version: 1.0\nID: PROBE\nZeta: last key set first\n"
                                          "Alpha: a: b\n"));
    else
        QVERIFY(expected.contains(QLatin1String("ID: SPATIALINDEXPRO\n")));

    const KvRun result = runHost({ QStringLiteral("--plugins"), folder(plugins),
                                   QStringLiteral("--describe") });
    QCOMPARE(result.status, 0);
    QCOMPARE(QString::fromUtf8(result.out), expected);
}

void TestKvHost::help()
{
    const KvRun result = runHost({ QStringLiteral("--help") });
    QCOMPARE(result.status, 0);
    const QString text = QString::fromUtf8(result.out);
    // Checks that each subject is mentioned, not how. The wording can change as long as these
    // words stay.
    for (const char *needle : { "--plugins <dir>", "--describe", "--interactive", "scripts",
                                "standard input", "file:line: message", "backtrace",
                                "no plug-in of this host", "print(...)", "help()", "--version",
                                "history", "Ctrl-C" })
        QVERIFY2(text.contains(QLatin1String(needle)), needle);
    // The table of exit statuses: each number starts a line after two blanks. Looking for the
    // digit alone would find it in other places.
    QVERIFY(text.contains(QRegularExpression(QStringLiteral("^  0 "), QRegularExpression::MultilineOption)));
    QVERIFY(text.contains(QRegularExpression(QStringLiteral("^  1 "), QRegularExpression::MultilineOption)));
    QVERIFY(text.contains(QRegularExpression(QStringLiteral("^  2 "), QRegularExpression::MultilineOption)));
}

void TestKvHost::moduleScript_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("out");

    QTest::newRow("spatial index class")
            << QStringLiteral("print(SpatialIndexClass, typeof KvSpatialIndexPro);")
            << QByteArray("KvSpatialIndexPro function\n");
    // The whole way through the layers: script, binding, index and back. The index is freed by the
    // script at the end, as nothing else does that.
    QTest::newRow("the road of one request")
            << QStringLiteral("var idx = new KvSpatialIndexPro();\n"
                              "idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);\n"
                              "print(JSON.stringify(idx.queryIntersected(1, 1, 0, 2, 2, 0)));\n"
                              "idx.destroy();")
            << QByteArray("{\"7\":[0]}\n");
    // The point (11, 11) lies in the box of position 0, hence [3,0]. The removal names the other
    // box by its corners in reverse, and position 0 is what stays.
    QTest::newRow("boxes and visitors from the host layer")
            << QStringLiteral("var idx = new KvSpatialIndexPro();\n"
                              "idx.addToIndex(3, 1, new KvBox(0, 0, 0, 4, 4, 0));\n"
                              "idx.addToIndex(3, 0, new KvBox(10, 10, 0, 12, 12, 0));\n"
                              "var v = new KvSpatialIndexVisitor();\n"
                              "print(JSON.stringify(idx.queryContained(-1, -1, 0, 20, 20, 0, v)),\n"
                              "      JSON.stringify(idx.queryNearestNeighbor(11, 11, 0)),\n"
                              "      idx.removeFromIndex(3, 1, new KvBox(4, 4, 0, 0, 0, 0)),\n"
                              "      JSON.stringify(idx.queryIntersected(-1, -1, 0, 20, 20, 0)));\n"
                              "idx.destroy();")
            << QByteArray("{\"3\":[0,1]} [3,0] true {\"3\":[0]}\n");
    // create() hands back an index through the host's general class, so its class name is
    // KvSpatialIndex. Entries added to it must not appear in the one it was made from.
    QTest::newRow("a created index through the host's class")
            << QStringLiteral("var idx = new KvSpatialIndexPro();\n"
                              "var other = idx.create();\n"
                              "other.addToIndex(1, 2, 0, 0, 0, 1, 1, 0);\n"
                              "print(other.getClassName(), JSON.stringify(other.queryIntersected(0, 0, 0, 1, 1, 0)),\n"
                              "      JSON.stringify(idx.queryIntersected(0, 0, 0, 1, 1, 0)));\n"
                              "other.destroy();\n"
                              "idx.destroy();")
            << QByteArray("KvSpatialIndex {\"1\":[2]} {}\n");
}

void TestKvHost::moduleScript()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, out);
    if (!moduleBuilt())
        QSKIP("the plug-in module is not part of this build yet");

    // Without --plugins: the build's plug-in folder beside bin/.
    const KvRun result = runHost({}, script.toUtf8());
    // Checked by hand in place of QCOMPARE, so that the error output of kvhost is shown when the
    // status is wrong.
    QVERIFY2(result.status == 0, result.err.constData());
    QCOMPARE(result.out, out);
    QCOMPARE(result.err, QByteArray());
}

void TestKvHost::examples_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("lastLine");

    QTest::newRow("basics") << QStringLiteral("basics.js")
                            << QStringLiteral("destroyed; addToIndex is gone: undefined");
    // The demo throws when an answer differs from its brute-force pass.
    QTest::newRow("demo") << QStringLiteral("demo.js") << QStringLiteral("All ");
}

void TestKvHost::examples()
{
    QFETCH(QString, name);
    QFETCH(QString, lastLine);
    if (!moduleBuilt())
        QSKIP("the plug-in module is not part of this build yet");

    const KvRun result = runHost({ QStringLiteral(KV_SOURCE_DIR "/examples/") + name });
    QVERIFY2(result.status == 0, result.err.constData());
    QCOMPARE(result.err, QByteArray());
    const QStringList lines = QString::fromUtf8(result.out).trimmed().split(QLatin1Char('\n'));
    // The last line shows that the script ran to its end. The output before it is free to change.
    QVERIFY2(lines.last().startsWith(lastLine), qPrintable(lines.last()));
}

// A folder of the given files: "name=source" copies source, "name=@target"
// links to target.
QString TestKvHost::folderFor(const QStringList &files)
{
    // The same rule as for the script files: the tag without the characters that do not belong in
    // a path.
    const QString tag = QString::fromLatin1(QTest::currentDataTag())
                                .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")),
                                         QStringLiteral("-"));
    // The name of the test is part of the path as well, so rows of different tests with the same
    // tag do not share a folder.
    const QString path = m_dir.filePath(QStringLiteral("folder-%1-%2")
                                                .arg(QString::fromLatin1(QTest::currentTestFunction()), tag));
    // Building a folder is a precondition of the test and no part of it, so a failure ends the
    // run, as in write().
    if (!QDir().mkpath(path))
        qFatal("cannot make %s", qPrintable(path));
    for (const QString &file : files) {
        const QString name = file.section(QLatin1Char('='), 0, 0);
        // Takes all that follows the first =, so a path may hold the character itself.
        const QString source = file.section(QLatin1Char('='), 1);
        const QString target = path + QLatin1Char('/') + name;
        // The target of a link is written as it is given. A plain file name therefore leads to a
        // neighbour in the same folder, just as with installed libraries.
        const bool made = source.startsWith(QLatin1Char('@'))
                ? QFile::link(source.mid(1), target)
                : QFile::copy(source, target);
        if (!made)
            qFatal("cannot make %s", qPrintable(target));
    }
    return path;
}

// True for the one folder that is empty of use until the module has been built. Rows for other
// folders run in any build.
bool TestKvHost::skipWithoutModule(Folder plugins) const
{
    return plugins == ModuleFolder && !moduleBuilt();
}

void TestKvHost::pluginFolder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("arguments"); // {script}: a file of script
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");        // {folder}: the folder made
    QTest::addColumn<QStringList>("err");       // lines of standard error, in order
    QTest::addColumn<bool>("onlyThese");        // and no other lines

    const QString probe = QStringLiteral(KV_PROBE_PLUGIN_DIR "/libkvprobeplugin.so");
    const QString core = QStringLiteral("libkorvanecore.so=" KV_LIB_DIR "/libkorvanecore.so");
    const QString foreign =
            QStringLiteral("libkvforeignplugin.so=" KV_FOREIGN_PLUGIN_DIR "/libkvforeignplugin.so");
    const QStringList script{ QStringLiteral("{script}") };
    const QString useProbe = QStringLiteral("print(probe());");
    // The steps of a plug-in's life, each once. With onlyThese set, a second start would show as
    // lines too many.
    const QStringList probeRan{ QStringLiteral("probe: startUp"),
                                QStringLiteral("probe: registerScriptExtensions"),
                                QStringLiteral("probe: shutDown(true)"),
                                QStringLiteral("probe: destroyed") };
    const QString coreWarning =
            QStringLiteral("kvhost: cannot load plug-in {folder}/libkorvanecore.so: ");
    const QString foreignWarning = QStringLiteral(
            "kvhost: plug-in {folder}/libkvforeignplugin.so does not implement "
            "org.korvane.host.KvPluginInterface/1.0");
    const QByteArray probeRecord("Version: 1.0\nID: PROBE\nZeta: last key set first\nAlpha: a: b\n");
    // The usual three names of a versioned library: a file and a chain of two links. Loading each
    // name would start the same plug-in three times.
    const QStringList linked{ QStringLiteral("libkvprobeplugin.so.1.0.0=") + probe,
                              QStringLiteral("libkvprobeplugin.so.1=@libkvprobeplugin.so.1.0.0"),
                              QStringLiteral("libkvprobeplugin.so=@libkvprobeplugin.so.1") };

    // A library that cannot be used is a warning when a plug-in is found beside it. In run_data()
    // the same library alone in its folder ends kvhost with status 2.
    QTest::newRow("library that is no plug-in, beside a plug-in")
            << QStringList{ core, QStringLiteral("libkvprobeplugin.so=") + probe } << script
            << useProbe << 0 << QByteArray("probe here\n")
            << QStringList{ coreWarning, QStringLiteral("probe: startUp") } << false;
    QTest::newRow("foreign Qt plug-in, beside a plug-in")
            << QStringList{ foreign, QStringLiteral("libkvprobeplugin.so=") + probe } << script
            << useProbe << 0 << QByteArray("probe here\n")
            << QStringList{ foreignWarning, QStringLiteral("probe: startUp") } << false;
    // Both are reported and then the folder as a whole, since nothing usable is left. The script
    // is not run, so the output is empty.
    QTest::newRow("foreign libraries only")
            << QStringList{ core, foreign } << script << useProbe << 2 << QByteArray()
            << QStringList{ coreWarning, foreignWarning,
                            QStringLiteral("kvhost: no plug-in of this host in {folder}") }
            << true;
    QTest::newRow("versioned library and its links, started once")
            << linked << script << useProbe << 0 << QByteArray("probe here\n") << probeRan << true;
    // The name without a version comes first in order, so the record is shown under it, although
    // it is a link to a link.
    QTest::newRow("describe: a linked library once, under its first name")
            << linked << QStringList{ QStringLiteral("--describe") } << QString() << 0
            << QByteArray("File: {folder}/libkvprobeplugin.so\n") + probeRecord
            << QStringList{ QStringLiteral("probe: startUp") } << false;
    // The records go to standard output and the warnings to standard error, so a program that
    // reads the records sees nothing else.
    QTest::newRow("describe: records of plug-ins only")
            << QStringList{ core, QStringLiteral("libkvprobeplugin.so=") + probe, foreign }
            << QStringList{ QStringLiteral("--describe") } << QString() << 0
            << QByteArray("File: {folder}/libkvprobeplugin.so\n") + probeRecord
            << QStringList{ coreWarning, foreignWarning, QStringLiteral("probe: startUp") } << false;
    // The row is added just when the library exists. folderFor() would end the whole run if it had
    // nothing to copy.
    if (moduleBuilt()) {
        QTest::newRow("the plug-in beside a library that is no plug-in")
                << QStringList{ core,
                                QStringLiteral("libkorvanespatialindexpro.so=" KV_PLUGIN_DIR
                                               "/libkorvanespatialindexpro.so") }
                << script << QStringLiteral("print(SpatialIndexClass, typeof KvSpatialIndexPro);")
                << 0 << QByteArray("KvSpatialIndexPro function\n") << QStringList{ coreWarning }
                << true;
    }
}

void TestKvHost::pluginFolder()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, arguments);
    QFETCH(QString, script);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QStringList, err);
    QFETCH(bool, onlyThese);

    const QString path = folderFor(files);
    // Named after the folder, which is unique to the row. The --describe rows get an empty file
    // that their arguments do not mention.
    const QString scriptFile = write(QStringLiteral("%1.js").arg(QFileInfo(path).fileName()),
                                     script.toUtf8());
    QStringList args{ QStringLiteral("--plugins"), path };
    for (const QString &argument : arguments)
        args.append(QString(argument).replace(QLatin1String("{script}"), scriptFile));
    const KvRun result = runHost(args);
    QVERIFY2(result.status == status, result.err.constData());
    QCOMPARE(QString::fromUtf8(result.out),
             QString::fromUtf8(out).replace(QLatin1String("{folder}"), path));

    QStringList lines = QString::fromUtf8(result.err).split(QLatin1Char('\n'));
    // Text that ends in a newline splits into one empty piece too many. Without this the count at
    // the end would be off.
    lines.removeAll(QString());
    int at = 0;
    for (const QString &expected : err) {
        const QString wanted = QString(expected).replace(QLatin1String("{folder}"), path);
        while (at < lines.size() && !lines.at(at).startsWith(wanted))
            ++at;
        QVERIFY2(at < lines.size(), qPrintable(QStringLiteral("missing \"%1\" in:\n%2")
                                                       .arg(wanted, QString::fromUtf8(result.err))));
        ++at;
    }
    // The loop has found all the expected lines, so an equal number means that there are no
    // others.
    if (onlyThese)
        QVERIFY2(lines.size() == err.size(), result.err.constData());
}

void TestKvHost::helpFunction_data()
{
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QStringList>("has");
    QTest::addColumn<QStringList>("lacks");

    // Common to all rows. The needles hold blanks and line ends on purpose: a short entry has its
    // description on the same line after two blanks, a long one on the next line, indented by six.
    const QStringList host{ QStringLiteral("Argument numbers in error messages count from 0."),
                            QStringLiteral("KvSpatialIndex: "),
                            QStringLiteral("  queryIntersected(box[, visitor])\n      "),
                            QStringLiteral("KvBox: "),
                            QStringLiteral("  new KvBox(x1, y1, z1, x2, y2, z2)  "),
                            QStringLiteral("KvSpatialIndexVisitor: "),
                            QStringLiteral("  print(value, ...)  "),
                            QStringLiteral("  help()  ") };
    // With no plug-in loaded, help() must neither describe the index class nor start the list of
    // further functions.
    QTest::newRow("host layer alone")
            << EmptyFolder << host
            << QStringList{ QStringLiteral("KvSpatialIndexPro"), QStringLiteral("Also from") };
    // Functions that a plug-in adds without a description are listed by name, in alphabetical
    // order.
    QTest::newRow("a plug-in's own functions")
            << ProbeFolder
            << host + QStringList{ QStringLiteral("Also from the plug-ins: probe, probeBox, "
                                                  "probeMap, probeSawKvBox, probeVisitor\n") }
            << QStringList{ QStringLiteral("KvSpatialIndexPro") };
    QTest::newRow("the spatial index")
            << ModuleFolder
            << host + QStringList{ QStringLiteral("KvSpatialIndexPro: "),
                                   QStringLiteral("  new KvSpatialIndexPro()\n      "),
                                   QStringLiteral("  addToIndex(id, pos, x1, y1, z1, x2, y2, z2)\n      "),
                                   QStringLiteral("  removeFromIndex(id, pos, box)\n      "),
                                   QStringLiteral("  queryNearestNeighbor(k, x, y, z[, visitor])\n      "),
                                   QStringLiteral("  queryNearestNeighbor(x, y, z)\n      "),
                                   QStringLiteral("[id, pos]"),
                                   QStringLiteral("  create()\n      "),
                                   QStringLiteral("  getKvRequireHeap()\n      "),
                                   QStringLiteral("SpatialIndexClass is \"KvSpatialIndexPro\"") }
            << QStringList{ QStringLiteral("Also from") };
}

void TestKvHost::helpFunction()
{
    QFETCH(Folder, plugins);
    QFETCH(QStringList, has);
    QFETCH(QStringList, lacks);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    // help() prints by itself and returns nothing. The value is printed after it to show that, and
    // so the output ends in "undefined".
    const KvRun result = runHost({ QStringLiteral("--plugins"), folder(plugins) },
                                 "var shown = help(); print(shown);");
    QVERIFY2(result.status == 0, result.err.constData());
    const QString text = QString::fromUtf8(result.out);
    QVERIFY2(text.endsWith(QLatin1String("\nundefined\n")), qPrintable(text));
    // It fits a terminal of 80 columns.
    for (const QString &line : text.split(QLatin1Char('\n')))
        QVERIFY2(line.size() <= 80, qPrintable(line));
    for (const QString &needle : has)
        QVERIFY2(text.contains(needle), qPrintable(needle));
    for (const QString &needle : lacks)
        QVERIFY2(!text.contains(needle), qPrintable(needle));
}

// Values ------------------------------------------------------------------------

void TestKvHost::valueRows()
{
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QString>("prelude");    // statements on one line
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("shown");

    // Two boxes that overlap from (6, 4) to (8, 5), for the rows that ask an index. One line,
    // because the prompt takes the prelude as a single entry.
    const QString index = QStringLiteral("var idx = new KvSpatialIndexPro(); "
                                         "idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0); "
                                         "idx.addToIndex(9, 1, 6, 4, 0, 8, 6, 0);");
    // Each row gives the statements to run first, an expression and the text it must be shown as.
    // Objects below the fourth level become "...", a value inside itself becomes [Circular], and
    // one that merely occurs twice is written out twice.
    const struct
    {
        const char *tag;
        Folder plugins;
        const char *prelude;
        const char *expression;
        const char *shown;
    } rows[] = {
        { "number", EmptyFolder, "", "6 * 7", "42" },
        { "fraction", EmptyFolder, "", "-1 / 4", "-0.25" },
        { "boolean", EmptyFolder, "", "1 < 2", "true" },
        { "null", EmptyFolder, "", "null", "null" },
        { "string, as it is", EmptyFolder, "", "'plain ' + \"text\"", "plain text" },
        { "array, strings quoted", EmptyFolder, "", "[1, 'two', [3, [4]], null, undefined]",
          "[1, \"two\", [3, [4]], null, undefined]" },
        { "escapes in strings", EmptyFolder, "", R"(["q\"b\\c\n\t\u0001"])",
          R"(["q\"b\\c\n\t\u0001"])" },
        { "plain object", EmptyFolder, "", "({a: 1, 'b c': 'd', nested: {e: [true]}})",
          "{a: 1, \"b c\": \"d\", nested: {e: [true]}}" },
        { "empty containers", EmptyFolder, "", "[[], {}]", "[[], {}]" },
        { "nesting cut", EmptyFolder, "", "[1, [2, [3, [4, [5, [6]]]]], {a: {b: {c: {d: 1}}}}]",
          "[1, [2, [3, [4, [...]]]], {a: {b: {c: {...}}}}]" },
        { "cycle", EmptyFolder, "var o = {name: 'o', list: []}; o.list.push(o); o.self = o;", "o",
          "{name: \"o\", list: [[Circular]], self: [Circular]}" },
        { "shared, not a cycle", EmptyFolder, "var s = [1];", "[s, {t: s}]",
          "[[1], {t: [1]}]" },
        { "function", EmptyFolder, "", "[function named() {}, function () {}]",
          "[[Function: named], [Function (anonymous)]]" },
        { "error", EmptyFolder, "", "[new TypeError('bad')]", "[TypeError: bad]" },
        { "regular expression", EmptyFolder, "", "[/ab+c/g, /x/im]", "[/ab+c/g, /x/im]" },
        { "boxed primitives", EmptyFolder, "",
          "[new Number(5), new String('boxed'), new Boolean(false), new Number(-0)]",
          "[[Number: 5], [String: \"boxed\"], [Boolean: false], [Number: -0]]" },
        { "built-in objects", EmptyFolder, "", "[Math, JSON]", "[Object [Math] {}, Object [JSON] {}]" },
        { "minus zero", EmptyFolder, "", "[-0, 0, -1 / Infinity]", "[-0, 0, -0]" },
        { "minus zero alone", EmptyFolder, "", "-0", "-0" },
        { "date", EmptyFolder, "", "[new Date(Date.UTC(2024, 5, 1, 12, 30, 5, 7)), new Date(NaN)]",
          "[2024-06-01T12:30:05.007Z, Invalid Date]" },
        { "array's own properties after its elements", EmptyFolder,
          "var ar = [1, 2]; ar.extra = 3; ar['with space'] = 4;", "ar",
          "[1, 2, extra: 3, \"with space\": 4]" },
        { "holes", EmptyFolder, "var h = [, , 1]; h[5] = 2; h.length = 7;", "h",
          "[<2 empty items>, 1, <2 empty items>, 2, <1 empty item>]" },
        { "accessors, not called", EmptyFolder,
          "var acc = {get g() { throw new Error('getter') }, set s(v) {}, "
          "get gs() { throw 1 }, set gs(v) {}};", "acc",
          "{g: [Getter], s: [Setter], gs: [Getter/Setter]}" },
        { "an accessor element, not called", EmptyFolder,
          "var ae = [1, 2]; ae.__defineGetter__(1, function () { throw 2 });", "ae", "[1, [Getter]]" },
        { "error in an object", EmptyFolder, "", "({e: new RangeError('far')})",
          "{e: RangeError: far}" },
        { "replaced built-ins are not called", EmptyFolder,
          "Object.prototype.toString = Number.prototype.valueOf = String.prototype.valueOf = "
          "RegExp.prototype.toString = function () { throw new Error('called') };",
          "[new Number(1), new String('s'), /r/, Math]",
          "[[Number: 1], [String: \"s\"], /r/, Object [Math] {}]" },
        { "a box's replaced toString is not called", EmptyFolder,
          "KvBox.prototype.toString = function () { throw new Error('called') };",
          "new KvBox(1, 2, 3, 4, 5, 6)", "KvBox(1, 2, 3, 4, 5, 6)" },
        { "box and visitor", EmptyFolder, "",
          "[new KvBox(1, 2, 3, 4, 5, 6), new KvSpatialIndexVisitor()]",
          "[KvBox(1, 2, 3, 4, 5, 6), KvSpatialIndexVisitor()]" },
        { "result of a plug-in", ProbeFolder, "", "probeMap()", "{-1: [], 3: [1, 2], 7: [0]}" },
        { "index result", ModuleFolder, "", "idx.queryIntersected(0, 0, 0, 10, 10, 0)",
          "{7: [0], 9: [1]}" },
        { "empty result", ModuleFolder, "", "idx.queryContained(100, 100, 0, 200, 200, 0)", "{}" },
        { "k nearest", ModuleFolder, "", "idx.queryNearestNeighbor(1, 9, 7, 0)", "{9: [1]}" },
        { "single nearest, a pair", ModuleFolder, "", "idx.queryNearestNeighbor(1, 1, 0)",
          "[7, 0]" },
        { "results in an array", ModuleFolder, "",
          "[idx.queryNearestNeighbor(1, 1, 0), idx.queryIntersected(7, 5, 0, 7, 5, 0)]",
          "[[7, 0], {7: [0], 9: [1]}]" },
    };
    for (const auto &row : rows) {
        QString prelude = QString::fromUtf8(row.prelude);
        // Rows for the module get the index made first, ahead of a prelude of their own if there
        // is one.
        if (row.plugins == ModuleFolder)
            prelude.prepend(index);
        QTest::newRow(row.tag) << row.plugins << prelude << QString::fromUtf8(row.expression)
                               << QString::fromUtf8(row.shown);
    }
}

void TestKvHost::printValues_data()
{
    valueRows();
}

void TestKvHost::printValues()
{
    QFETCH(Folder, plugins);
    QFETCH(QString, prelude);
    QFETCH(QString, expression);
    QFETCH(QString, shown);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    const KvRun result = printByScript(plugins, prelude, expression);
    QVERIFY2(result.status == 0, result.err.constData());
    // The whole output is compared, so anything that the prelude or a getter printed would be
    // noticed.
    QCOMPARE(QString::fromUtf8(result.out), shown + QLatin1Char('\n'));
}

QProcessEnvironment TestKvHost::terminalEnvironment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The cases send the key sequences of an xterm, so the line editor must not take another
    // terminal type from the environment of the test.
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    // Keeps the history file inside the test's folder. The real history of the user who runs the
    // tests is neither read nor changed.
    environment.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    return environment;
}

// Runs prelude, then prints expression, as a script on standard input.
KvRun TestKvHost::printByScript(Folder plugins, const QString &prelude,
                                const QString &expression) const
{
    // The prelude has a line of its own, and the expression is wrapped in print(), as a script
    // shows nothing by itself.
    return runHost({ QStringLiteral("--plugins"), folder(plugins) },
                   (prelude + QStringLiteral("\nprint(%1);\n").arg(expression)).toUtf8());
}

// Starts the prompt on terminal and enters prelude, if any; a failure fails the test.
void TestKvHost::openPrompt(KvTerminal &terminal, Folder plugins, const QString &prelude) const
{
    // QVERIFY returns from this helper alone and not from the test. Callers therefore ask
    // currentTestFailed() afterwards and leave.
    QVERIFY(terminal.start(m_host, { QStringLiteral("--plugins"), folder(plugins) },
                           terminalEnvironment()));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    if (!prelude.isEmpty()) {
        terminal.send(prelude.toUtf8() + '\r');
        // The first prompt has been used up by the wait above, so this one is the prompt after the
        // prelude.
        QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    }
}

void TestKvHost::promptValues_data()
{
    valueRows();
}

void TestKvHost::promptValues()
{
    QFETCH(Folder, plugins);
    QFETCH(QString, prelude);
    QFETCH(QString, expression);
    QFETCH(QString, shown);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    KvTerminal terminal;
    openPrompt(terminal, plugins, prelude);
    if (QTest::currentTestFailed())
        return;
    // The shown text must fill a whole line of the terminal. The typed expression can therefore
    // not be taken for the answer, even when both hold the same words.
    QVERIFY2(terminal.enter(expression.toUtf8(), shown.toUtf8()), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

void TestKvHost::longValueRows()
{
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QString>("prelude");
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("tail");

    // The first 100 entries are written and the rest counted: 100512 less 100 leaves 100 412, with
    // a blank between the thousands. The last ones shown are 98, with 98 % 3 = 2, and 99, with 0.
    QTest::newRow("result of 100 512 ids")
            << EmptyFolder
            << QStringLiteral("var r = {}; for (var i = 0; i < 100512; ++i) r[i] = [i % 3];")
            << QStringLiteral("r") << QStringLiteral("{0: [0], 1: [1], 2: [2], 3: [0], ")
            << QStringLiteral(", 98: [2], 99: [0], ... and 100 412 more ids}");
    QTest::newRow("array of 250")
            << EmptyFolder << QStringLiteral("var a = []; for (var i = 0; i < 250; ++i) a.push(i);")
            << QStringLiteral("a") << QStringLiteral("[0, 1, 2, ")
            << QStringLiteral(", 98, 99, ... and 150 more items]");
    // The same limit of 100 for named properties: 1120 less 100 leaves 1 020. The words after the
    // number follow the kind of value, which is ids, items or properties.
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
    // The result of a real index has to be cut in the same manner as a map built in script.
    QTest::newRow("index result of 1 000 ids")
            << ModuleFolder
            << QStringLiteral("var idx = new KvSpatialIndexPro(); for (var i = 0; i < 1000; ++i) "
                              "idx.addToIndex(i, 0, i, 0, 0, i + 1, 1, 0);")
            << QStringLiteral("idx.queryIntersected(-1, -1, 0, 2000, 2, 0)")
            << QStringLiteral("{0: [0], 1: [0], ")
            << QStringLiteral(", 99: [0], ... and 900 more ids}");
}

void TestKvHost::longValues_data()
{
    longValueRows();
}

void TestKvHost::longValues()
{
    QFETCH(Folder, plugins);
    QFETCH(QString, prelude);
    QFETCH(QString, expression);
    QFETCH(QString, head);
    QFETCH(QString, tail);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    // Printed by a script ...
    const KvRun result = printByScript(plugins, prelude, expression);
    QVERIFY2(result.status == 0, result.err.constData());
    const QString text = QString::fromUtf8(result.out);
    QVERIFY2(text.startsWith(head), qPrintable(text.left(200)));
    QVERIFY2(text.endsWith(tail + QLatin1Char('\n')), qPrintable(text.right(200)));
    // The value is long but stays on one line, so the only line end is the one that print adds.
    QCOMPARE(text.count(QLatin1Char('\n')), 1);

    // ... and at the prompt, the same line.
    KvTerminal terminal;
    openPrompt(terminal, plugins, prelude);
    if (QTest::currentTestFailed())
        return;
    // Keys typed before the prompt is back may be lost, Ctrl-D among them.
    QVERIFY2(terminal.enter(expression.toUtf8(), text.trimmed().toUtf8()),
             terminal.output().right(300).constData());
    // The tail of the output is enough for the message here, since the value itself is thousands
    // of characters long.
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

// The prompt on a terminal --------------------------------------------------------

void TestKvHost::promptHistory_data()
{
    QTest::addColumn<QString>("stateHome"); // XDG_STATE_HOME; empty: unset
    QTest::addColumn<QString>("file");      // the history file, under the test's folder

    QTest::newRow("XDG_STATE_HOME") << m_dir.filePath(QStringLiteral("xdg-state"))
                                    << QStringLiteral("xdg-state/kvhost/history");
    QTest::newRow("home") << QString()
                          << QStringLiteral("history-home/.local/state/kvhost/history");
    // A relative XDG_STATE_HOME is to be ignored.
    QTest::newRow("relative XDG_STATE_HOME")
            << QStringLiteral("relative/state")
            << QStringLiteral("history-home/.local/state/kvhost/history");
}

void TestKvHost::promptHistory()
{
    QFETCH(QString, stateHome);
    QFETCH(QString, file);

    const QString home = m_dir.filePath(QStringLiteral("history-home"));
    // The rows share this folder, and the history of an earlier row would change what Up recalls.
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home));
    QProcessEnvironment environment = terminalEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    // Without the variable kvhost has to fall back to the folder below HOME. Setting it to an
    // empty text would be another case.
    if (stateHome.isEmpty())
        environment.remove(QStringLiteral("XDG_STATE_HOME"));
    else
        environment.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
    const QStringList arguments{ QStringLiteral("--plugins"), folder(EmptyFolder) };

    {
        KvTerminal first;
        // The first prompt lives in a block of its own. It has ended and written its history
        // before the second one starts.
        QVERIFY(first.start(m_host, arguments, environment));
        QVERIFY2(first.waitFor("kvhost> "), first.output().constData());
        first.send("var remembered = 41\r");
        QVERIFY2(first.waitFor("kvhost> "), first.output().constData());
        QVERIFY2(first.enter("'recalled ' + (40 + 2)", "recalled 42"), first.output().constData());
        QVERIFY2(first.endInput(), first.output().right(2000).constData());
    }
    QVERIFY2(QFileInfo(m_dir.filePath(file)).isFile(), qPrintable(file));

    // Up recalls the last line of the session before, up again the one before it.
    KvTerminal second;
    QVERIFY(second.start(m_host, arguments, environment));
    QVERIFY2(second.waitFor("kvhost> "), second.output().constData());
    // The sequence that a terminal sends for the Up key. The recalled line is drawn at the prompt,
    // which is how it can be awaited.
    second.send("\x1b[A");
    QVERIFY2(second.waitFor("'recalled ' + (40 + 2)"), second.output().constData());
    second.send("\r");
    QVERIFY2(second.waitForLine("recalled 42"), second.output().constData());
    QVERIFY2(second.waitFor("kvhost> "), second.output().constData());
    // Keys are taken in order: no need to wait for what up draws.
    second.send("\x1b[A\x1b[A\r");
    // The line recalled and entered again equals the last one and is not stored twice. Two steps
    // up therefore reach the declaration, and entering it sets the variable in this session.
    QVERIFY2(second.waitFor("kvhost> "), second.output().constData());
    // The variable exists just when the declaration was recalled and run, so this proves what the
    // keys above did.
    QVERIFY2(second.enter("remembered", "41"), second.output().constData());
    QVERIFY2(second.endInput(), second.output().right(2000).constData());
}

void TestKvHost::promptInterrupt()
{
    KvTerminal terminal;
    QVERIFY(terminal.start(m_host, { QStringLiteral("--plugins"), folder(ProbeFolder) },
                           terminalEnvironment()));
    // The banner names the plug-ins loaded with their versions.
    QVERIFY2(terminal.waitFor("\r\n  PROBE 1.0, libkvprobeplugin.so\r\n"),
             terminal.output().constData());
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());

    // A running statement is cancelled, even one that catches every error.
    const struct
    {
        // The first loop is a plain endless one. The second catches whatever is thrown into it and
        // starts over, so an interrupt that were a normal exception would not end it.
        const char *statement;
    } loops[] = {
            {"print('looping'); while (true) {}"},
            {"function spin() { for (;;) { try { while (true) {} } catch (e) {} } }; "
             "print('looping'); spin()"},
    };
    for (const auto &loop : loops) {
        terminal.send(QByteArray(loop.statement) + '\r');
        // Waits for the word on a line of its own. It also stands in the typed statement, and
        // Ctrl-C sent on that echo would come before the loop is running.
        QVERIFY2(terminal.waitForLine("looping"), terminal.output().constData());
        terminal.send("\x03");
        QVERIFY2(terminal.waitFor("Interrupted\r\n"), terminal.output().constData());
        QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
        // After an interrupt the engine has to be usable again. The answer also shows that the
        // cancelled state does not stick to the next statement.
        QVERIFY2(terminal.enter("6 * 7", "42"), terminal.output().constData());
    }

    // A line being typed, and a statement left open, are dropped: what follows
    // stands alone.
    const struct
    {
        // The first entry is left without Enter, the second is entered but incomplete. The text
        // awaited shows in each case that the prompt has read the keys before Ctrl-C follows.
        const char *typed;
        const char *drawn; // what shows that it was read
    } dropped[] = {
        { "3 +", "3 +" },
        { "[5,\r", "..." },
    };
    for (const auto &typing : dropped) {
        terminal.send(typing.typed);
        QVERIFY2(terminal.waitFor(typing.drawn), terminal.output().constData());
        terminal.send("\x03");
        QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
        // If "3 +" had been kept, the answer would be 7, and with the open bracket kept there
        // would be no answer at all.
        QVERIFY2(terminal.enter("4", "4"), terminal.output().constData());
    }

    // At an empty prompt the first Ctrl-C asks, the second leaves.
    terminal.send("\x03");
    QVERIFY2(terminal.waitFor("(To leave, press Ctrl-C again or Ctrl-D)\r\n"),
             terminal.output().constData());
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // The prompt has returned in between. A second Ctrl-C counts as a repeat because nothing was
    // typed since the first.
    terminal.send("\x03");
    QVERIFY2(terminal.finish() == 0, terminal.output().right(2000).constData());
    // Leaving by Ctrl-C is a normal end: the plug-ins are shut down and deleted as after the end
    // of input. Lines end in \r\n because they come through the terminal.
    QVERIFY2(terminal.output().endsWith("probe: shutDown(true)\r\nprobe: destroyed\r\n"),
             terminal.output().constData());
}

// For tests that look at the history file: it then lies at a known place below the given home.
QProcessEnvironment TestKvHost::historyEnvironment(const QString &home) const
{
    QProcessEnvironment environment = terminalEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.remove(QStringLiteral("XDG_STATE_HOME"));
    return environment;
}

QString TestKvHost::historyPath(const QString &home) const
{
    return home + QStringLiteral("/.local/state/kvhost/history");
}

// An unreadable or absent file gives an empty text, the same as an empty one. Callers compare with
// what they expect, so either shows as a difference.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestKvHost::promptHistoryShared()
{
    const QString home = m_dir.filePath(QStringLiteral("history-shared"));
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home));
    const QStringList arguments{ QStringLiteral("--plugins"), folder(EmptyFolder) };

    // Two prompts at once, each entering two lines; the first leaves first.
    KvTerminal first;
    KvTerminal second;
    QVERIFY(first.start(m_host, arguments, historyEnvironment(home)));
    QVERIFY(second.start(m_host, arguments, historyEnvironment(home)));
    QVERIFY2(first.waitFor("kvhost> "), first.output().constData());
    QVERIFY2(second.waitFor("kvhost> "), second.output().constData());
    // The entries alternate between the two prompts. Each enter() waits for the answer, so the
    // order of the four lines is fixed.
    QVERIFY2(first.enter("'a1'", "a1"), first.output().constData());
    QVERIFY2(second.enter("'b1'", "b1"), second.output().constData());
    QVERIFY2(first.enter("'a2'", "a2"), first.output().constData());
    QVERIFY2(second.enter("'b2'", "b2"), second.output().constData());
    QVERIFY2(first.endInput(), first.output().right(2000).constData());
    QVERIFY2(second.endInput(), second.output().right(2000).constData());
    // The lines stand in the order in which they were entered, not one session after the other. A
    // line has to reach the file when it is entered, and the end of one session must not overwrite
    // what the other has written.
    QCOMPARE(readFile(historyPath(home)), QByteArray("'a1'\n'b1'\n'a2'\n'b2'\n"));

    // A third recalls the last of them.
    KvTerminal third;
    QVERIFY(third.start(m_host, arguments, historyEnvironment(home)));
    QVERIFY2(third.waitFor("kvhost> "), third.output().constData());
    // A new prompt starts from the shared file: the first step up is 'b2' and the second 'a2'.
    third.send("\x1b[A\x1b[A\r");
    QVERIFY2(third.waitForLine("a2"), third.output().constData());
    QVERIFY2(third.endInput(), third.output().right(2000).constData());
}

void TestKvHost::promptHistoryLimit_data()
{
    QTest::addColumn<QByteArray>("before"); // the file when the prompt starts
    QTest::addColumn<QByteArray>("entered");
    QTest::addColumn<QByteArray>("shown");  // entered, or the line recalled by Up
    QTest::addColumn<QByteArray>("after");

    // Exactly as many lines as the history keeps, so that one more has to push one out.
    QByteArray thousand;
    for (int i = 0; i < KvHistoryFile::defaultLimit; ++i)
        thousand += "old" + QByteArray::number(i) + '\n';
    // The expected file starts behind the first newline, which drops "old0", and ends in the new
    // line.
    QTest::newRow("full: the oldest goes")
            << thousand << QByteArray("'new'") << QByteArray("new")
            << thousand.mid(thousand.indexOf('\n') + 1) + "'new'\n";
    // Two lines above the limit at the start. With the new one, three have to go: both extra lines
    // and "old0".
    QTest::newRow("over full, as an older kvhost left it: trimmed to the limit")
            << "extra1\nextra2\n" + thousand << QByteArray("'new'") << QByteArray("new")
            << thousand.mid(thousand.indexOf('\n') + 1) + "'new'\n";
    QTest::newRow("room: appended") << QByteArray("'one'\n") << QByteArray("'two'")
                                    << QByteArray("two") << QByteArray("'one'\n'two'\n");
    // The file stays as it was, as a line equal to the one before it adds nothing to recall.
    QTest::newRow("a repeat of the last line is not kept")
            << QByteArray("'one'\n") << QByteArray("'one'") << QByteArray("one")
            << QByteArray("'one'\n");
    // The file as libedit's write_history left it: read as it was typed, and
    // written as lines from then on.
    QTest::newRow("libedit's file")
            << QByteArray("_HiStOrY_V2_\n'spaced\\040out\\\\'\n") << QByteArray("'new'")
            << QByteArray("new") << QByteArray("'spaced out\\'\n'new'\n");
}

void TestKvHost::promptHistoryLimit()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, entered);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, after);

    const QString home = m_dir.filePath(QStringLiteral("history-limit"));
    QDir(home).removeRecursively();
    // Makes the folder of the history, not the file. kvhost finds them as an earlier run would
    // have left them.
    QVERIFY(QDir().mkpath(QFileInfo(historyPath(home)).path()));
    QFile file(historyPath(home));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(before) == before.size());
    // Closed before kvhost starts, as the content may still be in the buffer until then.
    file.close();

    KvTerminal terminal;
    QVERIFY(terminal.start(m_host, { QStringLiteral("--plugins"), folder(EmptyFolder) },
                           historyEnvironment(home)));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    QVERIFY2(terminal.enter(entered, shown), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
    QCOMPARE(readFile(historyPath(home)), after);
}

// How a prompt ends ----------------------------------------------------------------

namespace {

// Compares the four groups of flags and the control characters. The speeds are left out, as
// nothing here sets them.
bool sameModes(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
            && a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// All compared values in hexadecimal, split by colons, so two such texts side by side show which
// field has changed.
QByteArray modesText(const struct termios &modes)
{
    QByteArray text = QByteArray::number(uint(modes.c_iflag), 16) + ':'
            + QByteArray::number(uint(modes.c_oflag), 16) + ':'
            + QByteArray::number(uint(modes.c_cflag), 16) + ':'
            + QByteArray::number(uint(modes.c_lflag), 16);
    for (int i = 0; i < NCCS; ++i)
        text += ':' + QByteArray::number(uint(modes.c_cc[i]), 16);
    return text;
}

} // namespace

void TestKvHost::promptEnds_data()
{
    QTest::addColumn<QStringList>("arguments"); // {script}: a script that raises
    QTest::addColumn<QByteArrayList>("steps");  // keys, then the text to await, in turn
    QTest::addColumn<int>("signal");            // sent after the steps, if any
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("endSignal");

    const QStringList none;
    const QStringList script{ QStringLiteral("-i"), QStringLiteral("{script}") };
    // The waits for the first prompt and for the raw mode are in the test itself, so these rows
    // need no steps.
    const QByteArrayList atPrompt;
    // The text awaited is the typed line with its line end, which appears when Enter has been
    // taken. The signal is then sent to a prompt that has left the line editor.
    const QByteArrayList running{ "while (true) {}\r", "while (true) {}\r\n" };
    // A program ended by a signal has the status -1 here, and endSignal names the signal. An empty
    // text to await matches at once, for steps after which kvhost ends.
    const struct
    {
        const char *tag;
        QStringList arguments;
        QByteArrayList steps;
        int signal;
        int status;
        int endSignal;
    } rows[] = {
        { "Ctrl-D", none, { "\x04", "" }, 0, 0, 0 },
        { "Ctrl-C twice", none, { "\x03", "(To leave", "\x03", "" }, 0, 0, 0 },
        { "quit()", none, { "quit()\r", "" }, 0, 0, 0 },
        { "quit(3)", none, { "quit(3)\r", "" }, 0, 3, 0 },
        { "end of input in a statement left open", none,
          { "if (true) {\r", "...", "\x04", "" }, 0, 0, 0 },
        { "an uncaught error in -i mode", script, { "\x04", "" }, 0, 1, 0 },
        { "an uncaught error at the prompt, then quit()", none,
          { "throw new Error('x')\r", "Error: x", "quit()\r", "" }, 0, 0, 0 },
        { "SIGTERM at the prompt", none, atPrompt, SIGTERM, -1, SIGTERM },
        { "SIGTERM while a statement runs", none, running, SIGTERM, -1, SIGTERM },
        { "SIGHUP at the prompt", none, atPrompt, SIGHUP, -1, SIGHUP },
        { "SIGHUP while a statement runs", none, running, SIGHUP, -1, SIGHUP },
        { "SIGQUIT at the prompt", none, atPrompt, SIGQUIT, -1, SIGQUIT },
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.arguments << row.steps << row.signal << row.status
                               << row.endSignal;
}

void TestKvHost::promptEnds()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, steps);
    QFETCH(int, signal);
    QFETCH(int, status);
    QFETCH(int, endSignal);

    // Written for each row, though just one uses it. The file is the same each time.
    const QString raising = write(QStringLiteral("ends-raising.js"), "throw new Error('early');\n");
    QStringList args{ QStringLiteral("--plugins"), folder(EmptyFolder) };
    for (const QString &argument : arguments)
        args.append(QString(argument).replace(QLatin1String("{script}"), raising));
    KvTerminal terminal;
    QVERIFY(terminal.start(m_host, args, terminalEnvironment()));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // At the prompt the line editor has the terminal in a mode of its own.
    QVERIFY2(!(terminal.modes().c_lflag & ICANON), modesText(terminal.modes()).constData());
    // Takes the steps in pairs. With no steps, or with a last one that lacks its text, the loop
    // does not run for it.
    for (int i = 0; i + 1 < steps.size(); i += 2) {
        terminal.send(steps.at(i));
        QVERIFY2(terminal.waitFor(steps.at(i + 1)), terminal.output().constData());
    }
    if (signal != 0)
        terminal.signal(signal);
    // Has to come before endSignal(), which finish() sets.
    QCOMPARE(terminal.finish(), status);
    QCOMPARE(terminal.endSignal(), endSignal);
    // The point of the test: whatever way the prompt ends, by a signal too, the terminal must be
    // as it was found. A shell would otherwise be left without echo or line editing.
    QVERIFY2(sameModes(terminal.modes(), terminal.startModes()),
             modesText(terminal.startModes()) + " became " + modesText(terminal.modes()));
}

// Keys, input and completion -------------------------------------------------------

void TestKvHost::promptKeys_data()
{
    QTest::addColumn<QByteArray>("prelude"); // a line entered first
    QTest::addColumn<QByteArray>("keys");    // then these, and Enter
    QTest::addColumn<QByteArray>("shown");

    // The sequences that an xterm sends in its normal mode. The rows for other modes write theirs
    // out.
    const QByteArray home = "\x1b[H";
    const QByteArray end = "\x1b[F";
    const QByteArray left = "\x1b[D";
    const QByteArray right = "\x1b[C";
    const QByteArray del = "\x1b[3~";
    // The keys edit a line into an expression whose value shows where the cursor was. For Delete,
    // five of them at the start of 'ab' + 'c' leave + 'c', and typing 'd' in front gives "dc". In
    // the search rows the first key after Ctrl-R has to accept the line found and act on it.
    const struct
    {
        const char *tag;
        QByteArray prelude;
        QByteArray keys;
        const char *shown;
    } rows[] = {
        { "Home and End", "", "'b'" + home + "'a' + " + end + " + 'c'", "abc" },
        { "Home and End, VT codes", "", "'b'\x1b[1~'a' + \x1b[4~ + 'c'", "abc" },
        { "Home and End, application mode", "", "'b'\x1bOH'a' + \x1bOF + 'c'", "abc" },
        { "Ctrl-A and Ctrl-E", "", "'b'\x01'a' + \x05 + 'c'", "abc" },
        { "Left and Right", "", "'ac'" + left + left + "b" + right + "d", "abcd" },
        { "Ctrl-K", "", "'k' + 'zzz'\x01" + right + right + right + "\x0b", "k" },
        { "Ctrl-U kills to the start", "", "junk'u'" + left + left + left + "\x15", "u" },
        { "Ctrl-W kills a word", "", "'w' junk\x17", "w" },
        { "Delete", "", "'ab' + 'c'" + home + del + del + del + del + del + "'d'", "dc" },
        { "Ctrl-R, then Right and End", "'needle' + 1", "\x12needl" + right + end + " + 'x'",
          "needle1x" },
        { "Ctrl-R, then Left", "'needle' + 1", "\x12needl" + left + "\x05 + 'y'", "needle1y" },
        { "Ctrl-R, then Home", "'needle' + 1", "\x12needl" + home + "'z' + ", "zneedle1" },
        { "a key the editor has no use for is dropped", "", "'a'\x1b[15~ + 'b'", "ab" },
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.prelude << row.keys << QByteArray(row.shown);
}

void TestKvHost::promptKeys()
{
    QFETCH(QByteArray, prelude);
    QFETCH(QByteArray, keys);
    QFETCH(QByteArray, shown);

    KvTerminal terminal;
    openPrompt(terminal, EmptyFolder, QString::fromUtf8(prelude));
    if (QTest::currentTestFailed())
        return;
    // enter() adds Enter to the keys. They are sent in one go, so the editor must cope with keys
    // that arrive faster than it draws.
    QVERIFY2(terminal.enter(keys, shown), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

void TestKvHost::promptInput_data()
{
    QTest::addColumn<QString>("locale"); // LC_ALL; empty: C.UTF-8
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("shown");

    // U+FFFD, the replacement character, as UTF-8. It stands in for bytes that form no character.
    const QByteArray fffd = "\xef\xbf\xbd";
    // How many replacements come out is part of the check. A start that could have been completed,
    // such as e2 82, gives one for both bytes. In ed a0 80 the second byte can never follow the
    // first, so each of the three bytes is replaced by itself.
    const struct
    {
        const char *tag;
        const char *locale;
        QByteArray typed;
        QByteArray shown;
    } rows[] = {
        { "UTF-8", "", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80" },
        { "a lead byte before a quote", "", "\"caf\xe9\"", "caf" + fffd },
        { "a stray byte", "", "\"\xff\" + 'ab'", fffd + "ab" },
        { "a sequence cut short", "", "\"\xe2\x82x\"", fffd + "x" },
        { "a surrogate", "", "\"\xed\xa0\x80\"", fffd + fffd + fffd },
        { "an overlong form", "", "\"\xc0\xaf\"", fffd + fffd },
        { "past U+10FFFF", "", "\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd },
        { "a lead byte at the end of the line", "", "'a' // \xe2", "a" },
        { "C locale: text as typed", "C", "\"caf\xc3\xa9\"", "caf\xc3\xa9" },
        { "C locale: characters counted as typed", "C", "\"caf\xc3\xa9\".length", "4" },
        { "C locale: a stray byte", "C", "\"\xff\"", fffd },
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << QString::fromLatin1(row.locale) << row.typed << row.shown;
}

void TestKvHost::promptInput()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, shown);

    QProcessEnvironment environment = terminalEnvironment();
    environment.remove(QStringLiteral("LANG"));
    environment.remove(QStringLiteral("LC_CTYPE"));
    // LC_ALL outranks the two variables removed above, so this alone decides the character set,
    // whatever the tests are run under.
    environment.insert(QStringLiteral("LC_ALL"),
                       locale.isEmpty() ? QStringLiteral("C.UTF-8") : locale);
    KvTerminal terminal;
    QVERIFY(terminal.start(m_host, {QStringLiteral("--plugins"), folder(EmptyFolder)},
                           environment));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // Enter is never taken into a broken sequence: the line is evaluated.
    QVERIFY2(terminal.enter(typed, shown), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

void TestKvHost::promptCompletion_data()
{
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QByteArray>("prelude");
    QTest::addColumn<QByteArrayList>("steps"); // keys, then the text to await, in turn
    QTest::addColumn<QByteArray>("shown");     // after Enter

    // Two names with a common start: after "x.a" the first Tab can add just the b, and the second
    // has to list both.
    const QByteArray object = "var x = {abc: 1, abd: 2}";
    // The bell is awaited where a Tab must add nothing, since there is no other sign that it was
    // handled. In the last row \x15 is Ctrl-U, which clears the line before a plain expression is
    // entered.
    const struct
    {
        const char *tag;
        Folder plugins;
        QByteArray prelude;
        QByteArrayList steps;
        const char *shown;
    } rows[] = {
        { "a property", EmptyFolder, "", { "Math.fl\t", "oor", "(2.5)", "" }, "2" },
        { "a global", EmptyFolder, "var uniqueName = 5", { "uniqueN\t", "ame" }, "5" },
        { "a common prefix, then the list", EmptyFolder, object,
          { "x.a\t", "b", "\t", "x.abd", "c", "" }, "1" },
        { "methods of the plug-in's index", ModuleFolder, "var idx = new KvSpatialIndexPro()",
          { "idx.queryI\t", "ntersected", "(0, 0, 0, 1, 1, 0)", "" }, "{}" },
        // The working folder holds empty/: a file name would complete.
        { "no file names", EmptyFolder, "", { "'em\t", "\a", "'", "" }, "em" },
        { "no file names after a name", EmptyFolder, "var em = 'name'", { "em\t", "\a" }, "name" },
        // Drawn as the blanks to the next multiple of 8.
        { "a tab at the start indents", EmptyFolder, "", { "\t", "        ", "6 * 7", "" }, "42" },
        { "pasted tabs are kept", EmptyFolder, "", { "\t'x\ty'.length", "" }, "3" },
        { "a getter is not called", EmptyFolder,
          "var o = {get g() { print('cal' + 'led'); return {h: 1} }}",
          { "o.g.\t", "\a", "\x15'ok'", "" }, "ok" },
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.plugins << row.prelude << row.steps << QByteArray(row.shown);
}

void TestKvHost::promptCompletion()
{
    QFETCH(Folder, plugins);
    QFETCH(QByteArray, prelude);
    QFETCH(QByteArrayList, steps);
    QFETCH(QByteArray, shown);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    KvTerminal terminal;
    // The working folder is given here so that it holds known names. A completion of file names
    // would find the folder "empty" for the letters em.
    QVERIFY(terminal.start(m_host, { QStringLiteral("--plugins"), folder(plugins) },
                           terminalEnvironment(), m_dir.path()));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    if (!prelude.isEmpty()) {
        terminal.send(prelude + '\r');
        QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    }
    // Each step waits for what the one before drew, the bell when nothing
    // else: a Tab with keys after it counts as pasted.
    for (int i = 0; i + 1 < steps.size(); i += 2) {
        terminal.send(steps.at(i));
        QVERIFY2(terminal.waitFor(steps.at(i + 1)), terminal.output().constData());
    }
    // Enter is sent apart from the steps: right behind a Tab it would make that Tab look pasted.
    terminal.send("\r");
    QVERIFY2(terminal.waitForLine(shown), terminal.output().constData());
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // The getter in the last row joins the word from two parts, so the typed line does not contain
    // it. It can appear in the output just if the getter has run.
    QVERIFY2(!terminal.output().contains("called"), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

// The prompt's parts in this process ------------------------------------------------

namespace {

// The keys a KvKeyReader makes of bytes, with waiting telling whether more follow.
QVector<int> keysOf(const QByteArray &bytes, bool pasted = false)
{
    // Shared by the two callbacks: the first hands out a byte and moves on, the second looks at
    // what is left.
    int at = 0;
    // Bytes go out as 0 to 255 and the end as -1. Without the cast to uchar a byte above 0x7f
    // could be negative and pass for the end.
    KvKeyReader reader([&] { return at < bytes.size() ? int(uchar(bytes.at(at++))) : -1; },
                       [&] { return pasted && at < bytes.size(); });
    QVector<int> keys;
    // The reader passes the end on as a negative key, which closes the loop. Bytes that it drops
    // or holds back do not appear in the list.
    for (int key = reader.next(); key >= 0; key = reader.next())
        keys.append(key);
    return keys;
}

} // namespace

void TestKvHost::keyReader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("pasted");
    QTest::addColumn<QVector<int>>("keys");

    const int fffd = KvKeyReader::Replacement;
    const int esc = 0x1b;
    // Keys of the keyboard come out as the control characters of the line editor: Up is Ctrl-P
    // (0x10), Down Ctrl-N, Right Ctrl-F, Left Ctrl-B, Home Ctrl-A and End Ctrl-E. A pasted tab
    // gets Ctrl-V (0x16) in front, which makes the editor insert it.
    const struct
    {
        const char *tag;
        QByteArray bytes;
        bool pasted;
        QVector<int> keys;
    } rows[] = {
            {"ASCII", "ab\r", false, {'a', 'b', '\r'}},
            {"two, three and four bytes",
             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
             false,
             {0xe9, 0x20ac, 0x1f600}},
            {"the smallest and largest of each length",
             "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"
             "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
             false,
             {0x80, 0x7ff, 0x800, 0xffff, 0x10000, 0x10ffff}},
            {"a lead byte before Enter", "\xe9\r", false, {fffd, '\r'}},
            {"a lead byte before a quote and Enter", "\xe9\"\r", false, {fffd, '"', '\r'}},
            {"a continuation byte alone", "\x80x", false, {fffd, 'x'}},
            {"a sequence cut short by a lead byte", "\xe2\x82\xc3\xa9", false, {fffd, 0xe9}},
            {"overlong", "\xc0\xaf\xe0\x9f\xbf", false, {fffd, fffd, fffd, fffd, fffd}},
            {"surrogate", "\xed\xa0\x80", false, {fffd, fffd, fffd}},
            {"past U+10FFFF", "\xf4\x90\x80\x80\xf5", false, {fffd, fffd, fffd, fffd, fffd}},
            {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", false, {0x10, 0x0e, 0x06, 0x02}},
            {"arrows, application mode", "\x1bOA\x1bOD", false, {0x10, 0x02}},
            {"Home and End",
             "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1bOF",
             false,
             {1, 5, 1, 5, 1, 5, 1, 5}},
            {"Delete", "\x1b[3~", false, {KvKeyReader::DeleteKey}},
            {"Ctrl-U", "\x15", false, {KvKeyReader::KillToStartKey}},
            {"Ctrl and Alt arrows move by words",
             "\x1b[1;5C\x1b[1;5D\x1b[1;3C",
             false,
             {esc, 'f', esc, 'b', esc, 'f'}},
            {"Shift-Up is Up", "\x1b[1;2A", false, {0x10}},
            {"unknown keys are dropped", "\x1b[15~x\x1b[200~y\x1b[Z", false, {'x', 'y'}},
            {"a sequence broken off", "\x1b[1\r", false, {'\r'}},
            {"a meta key",
             "\x1b"
             "b",
             false,
             {esc, 'b'}},
            {"a typed tab", "\t", false, {'\t'}},
            {"a pasted tab", "\tx", true, {0x16, '\t', 'x'}},
            {"a tab that ends a paste", "x\t", true, {'x', '\t'}},
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.bytes << row.pasted << row.keys;
}

void TestKvHost::keyReader()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, pasted);
    QFETCH(QVector<int>, keys);
    QCOMPARE(keysOf(bytes, pasted), keys);
}

void TestKvHost::keyReaderUtf8Model()
{
    // The model: at each byte the longest well-formed sequence that Qt's own
    // encoder makes of some character; else one U+FFFD for the longest start
    // of one (at least the byte).
    QSet<QByteArray> starts;
    QHash<QByteArray, int> characters;
    // Goes through all characters above ASCII. ASCII bytes are handled apart in the model, as they
    // are characters by themselves.
    for (uint code = 0x80; code <= 0x10ffff; ++code) {
        // Surrogates are halves of UTF-16 pairs and no characters, so they have no valid encoding.
        // Leaving them out is what makes the model reject ed a0 80.
        if (code >= 0xd800 && code <= 0xdfff)
            continue;
        const QByteArray encoded = QString::fromUcs4(&code, 1).toUtf8();
        characters.insert(encoded, int(code));
        // The true beginnings of each encoding, without the whole. For e2 82 ac these are e2 and
        // e2 82.
        for (int length = 1; length < encoded.size(); ++length)
            starts.insert(encoded.left(length));
    }
    // Slow but simple: it looks sequences up in tables and knows nothing of byte ranges, so a slip
    // in the reader's ranges is not repeated here.
    auto model = [&](const QByteArray &bytes) {
        QVector<int> keys;
        for (int at = 0; at < bytes.size();) {
            if (uchar(bytes.at(at)) < 0x80) {
                keys.append(uchar(bytes.at(at++)));
                continue;
            }
            int length = 4;
            // Tries the longest piece first. Near the end mid() returns fewer bytes than asked
            // for, which does no harm. A length of 0 means that no character starts here.
            while (length > 0 && !characters.contains(bytes.mid(at, length)))
                --length;
            if (length > 0) {
                keys.append(characters.value(bytes.mid(at, length)));
                at += length;
                continue;
            }
            // A start has three bytes at most. For e2 82 followed by x this stops at 2, so both
            // bytes become one replacement and x is read as itself. At 1 it stops without a look,
            // since a bad byte must be used up anyway.
            length = qMin(3, bytes.size() - at);
            while (length > 1 && !starts.contains(bytes.mid(at, length)))
                --length;
            // A sequence that the input ends in is no key: the line is left.
            if (at + length == bytes.size() && starts.contains(bytes.mid(at, length)))
                break;
            keys.append(KvKeyReader::Replacement);
            at += length;
        }
        return keys;
    };

    // Bytes drawn mostly from the edges of the ranges, from a fixed seed; no
    // escapes, tabs or Ctrl-U, which are keys of their own.
    const uchar edges[] = { 'a', 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                            0xdf, 0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4,
                            0xf5, 0xff };
    // A fixed seed makes the run the same each time, so a failure can be repeated. The bytes are
    // printed in hexadecimal when one occurs.
    QRandomGenerator random(20261225);
    for (int round = 0; round < 20000; ++round) {
        QByteArray bytes;
        // From 1 to 8 bytes, as the upper bound is not included. That is room for two of the
        // longest sequences.
        const int length = random.bounded(1, 9);
        for (int i = 0; i < length; ++i) {
            // One byte in three is drawn from the whole range. The others come from the edges,
            // where a wrong comparison would show.
            uchar byte = random.bounded(3) == 0 ? uchar(random.bounded(256))
                                                : edges[random.bounded(int(sizeof edges))];
            // Replaced and not skipped, so the length stays as drawn.
            if (byte == 0x1b || byte == '\t' || byte == 0x15)
                byte = 'b';
            bytes += char(byte);
        }
        QVERIFY2(keysOf(bytes) == model(bytes), bytes.toHex(' ').constData());
    }
}

void TestKvHost::completion_data()
{
    QTest::addColumn<QString>("prelude");
    QTest::addColumn<QString>("line");
    // Where the word to complete begins in the line. It is what the candidates are to replace, so
    // "1 + uniqueG" has 4.
    QTest::addColumn<int>("start");
    QTest::addColumn<QStringList>("has");   // among the candidates
    QTest::addColumn<QStringList>("lacks"); // not among them; "*": no candidates at all

    // One line for all rows: plain and nested properties, an object with a prototype, a string,
    // and a getter that leaves a mark when it is run.
    const QString object = QStringLiteral(
            "var x = {abc: 1, abd: 2, nested: {deep: 1}};"
            "function F() { this.own = 1 } F.prototype.inherited = 2; var f = new F();"
            "var called = false; var o = {get g() { called = true; return {h: 1} }};"
            "var s = 'text'; var uniqueGlobal = 1;");
    const std::vector<const char *> all{ "*" };
    // Completion can go just as far as names lead without running anything. After a call, an index
    // or a getter the object is unknown, so no candidates are given, and inside a string or a
    // comment there is no name to complete.
    const struct
    {
        const char *tag;
        const char *line;
        int start;
        std::vector<const char *> has;
        std::vector<const char *> lacks;
    } rows[] = {
        { "a global", "uniqueG", 0, { "uniqueGlobal" }, {} },
        { "a global after other text", "1 + uniqueG", 4, { "uniqueGlobal" }, {} },
        { "a keyword", "typ", 0, { "typeof" }, {} },
        { "a built-in", "Math.fl", 0, { "Math.floor" }, { "Math.abs" } },
        { "a host class", "KvBo", 0, { "KvBox" }, {} },
        { "several", "x.ab", 0, { "x.abc", "x.abd" }, { "x.nested" } },
        { "all of an object", "x.", 0, { "x.abc", "x.abd", "x.nested", "x.hasOwnProperty" }, {} },
        { "nested", "x.nested.d", 0, { "x.nested.deep" }, {} },
        { "own and inherited", "f.", 0, { "f.own", "f.inherited", "f.constructor", "f.toString" },
          {} },
        { "a string's methods", "s.toUpper", 0, { "s.toUpperCase" }, {} },
        { "after a call, nothing", "F().x", 3, {}, all },
        { "after an index, nothing", "x['abc'].toF", 8, {}, all },
        { "after a getter, nothing", "o.g.", 0, {}, all },
        { "a missing name, nothing", "nosuch.x", 0, {}, all },
        { "a number, nothing", "1.toF", 0, {}, all },
        { "in a string, nothing", "'Math.fl", 0, {}, all },
        { "in a double-quoted string, nothing", "\"a\\\" Math.fl", 0, {}, all },
        { "in a comment, nothing", "1 // Math.fl", 0, {}, all },
        { "in a block comment, nothing", "1 /* Math.fl", 0, {}, all },
        { "after a string", "'a' + Math.fl", 6, { "Math.floor" }, {} },
        { "after a comment", "/* c */ Math.fl", 8, { "Math.floor" }, {} },
    };
    // Test data needs Qt's list type, while the table is shorter to write with plain literals.
    auto strings = [](const std::vector<const char *> &texts) {
        QStringList list;
        for (const char *text : texts)
            list.append(QString::fromUtf8(text));
        return list;
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << object << QString::fromUtf8(row.line) << row.start
                               << strings(row.has) << strings(row.lacks);
}

void TestKvHost::completion()
{
    QFETCH(QString, prelude);
    QFETCH(QString, line);
    QFETCH(int, start);
    QFETCH(QStringList, has);
    QFETCH(QStringList, lacks);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    engine.evaluate(prelude);
    QVERIFY(!engine.hasUncaughtException());
    // Works on the text up to the cursor, which is the whole line here.
    const KvCompletion::Result result = KvCompletion::complete(&engine, line);
    // For these rows the start is not checked, as it has no meaning without candidates.
    if (lacks == QStringList{ QStringLiteral("*") }) {
        QCOMPARE(result.candidates, QStringList());
    } else {
        QCOMPARE(result.start, start);
        for (const QString &candidate : has)
            QVERIFY2(result.candidates.contains(candidate),
                     qPrintable(result.candidates.join(QLatin1Char(' '))));
        for (const QString &candidate : lacks)
            QVERIFY2(!result.candidates.contains(candidate), qPrintable(candidate));
        // Each a completion of the word, once, in order.
        QStringList sorted = result.candidates;
        // The copy is freed of repeats and sorted, then compared with the original. It is equal
        // just if the original had neither a repeat nor a wrong order.
        sorted.removeDuplicates();
        sorted.sort();
        QCOMPARE(result.candidates, sorted);
        // The candidates hold the whole word, "Math.floor" and not "floor", and therefore start
        // with what was typed.
        for (const QString &candidate : result.candidates)
            QVERIFY2(candidate.startsWith(line.mid(start)), qPrintable(candidate));
    }
    // Completing ran no getter.
    QCOMPARE(engine.evaluate(QStringLiteral("called")).toBool(), false);
}

// Errors and help --------------------------------------------------------------------

void TestKvHost::syntaxErrors_data()
{
    QTest::addColumn<QByteArray>("file");     // written to a script file, {file}
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");      // all of standard error

    const QStringList file{ QStringLiteral("{file}") };
    const QStringList prompt{ QStringLiteral("-i") };
    // The report has three lines: place and message, the source line indented by four, and a caret
    // below the column. Column 5 is the = where a name should be. In the next row a tab counts as
    // one column and is repeated in front of the caret, so both lines shift alike.
    QTest::newRow("a file") << QByteArray("var a = 1;\nvar = 2;\n") << file << QByteArray()
                            << QByteArray()
                            << QByteArray("{file}:2:5: SyntaxError: Parse error\n"
                                          "    var = 2;\n"
                                          "        ^\n");
    // The caret stands under the column, tabs and all.
    QTest::newRow("a line indented by tabs")
            << QByteArray("if (true) {\n\t\tx = (1 +;\n}\n") << file << QByteArray() << QByteArray()
            << QByteArray("{file}:2:11: SyntaxError: Parse error\n"
                          "    \t\tx = (1 +;\n"
                          "    \t\t        ^\n");
    // The line number counts from the start of the session and the column from the start of the
    // typed line: the * is the twelfth character. The prompt then goes on with 'on'.
    QTest::newRow("the prompt, on the statement's line")
            << QByteArray() << prompt << QByteArray("var a = 1\nvar b = a +* 2\n'on'\n")
            << QByteArray("on\n\n")
            << QByteArray("<stdin>:2:12: SyntaxError: Parse error\n"
                          "    var b = a +* 2\n"
                          "               ^\n");
    // The error is placed in the loaded file and not at the prompt line that called load().
    QTest::newRow("a file that load() runs")
            << QByteArray("\n\nvar = 3;\n") << prompt
            << QByteArray("load('{file}')\n'on'\n") << QByteArray("on\n\n")
            << QByteArray("{file}:3:5: SyntaxError: Parse error\n"
                          "    var = 3;\n"
                          "        ^\n");
    // A caught error is the script's business: it gets the name and the line, and nothing is
    // written to standard error.
    QTest::newRow("caught from load()")
            << QByteArray("var = 3;\n") << prompt
            << QByteArray("try { load('{file}') } catch (e) { print(e.name, e.lineNumber) }\n")
            << QByteArray("SyntaxError 1\n\n") << QByteArray();
    // Forms that the engine takes though the syntax check would not.
    QTest::newRow("a getter in a literal is no error")
            << QByteArray("print(JSON.stringify({get a() { return 1 }}));\n") << file
            << QByteArray() << QByteArray("{\"a\":1}\n") << QByteArray();
}

void TestKvHost::syntaxErrors()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    const QString tag = QString::fromLatin1(QTest::currentDataTag())
                                .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")),
                                         QStringLiteral("-"));
    const QString path = write(QStringLiteral("syntax-%1.js").arg(tag), file);
    // The probe's folder in place of the empty one, whose notice about having no plug-ins would be
    // part of standard error. The probe's own lines can be told by their start.
    QStringList args{ QStringLiteral("--plugins"), folder(ProbeFolder) };
    for (const QString &argument : arguments)
        args.append(QString(argument).replace(QLatin1String("{file}"), path));
    // The path is put in as the bytes of a file name, since the input is bytes as well.
    const KvRun result
            = runHost(args, QByteArray(input).replace("{file}", QFile::encodeName(path)));
    QCOMPARE(QString::fromUtf8(result.out)
                     .remove(QStringLiteral("kvhost> "))
                     .remove(QStringLiteral("...     ")),
             QString::fromUtf8(out));
    // The probe's own lines aside.
    QStringList lines = QString::fromUtf8(result.err).split(QLatin1Char('\n'));
    // remove_if moves the lines to keep to the front in their order, and erase cuts off the rest.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &line) {
                                   return line.startsWith(QLatin1String("probe: "));
                               }),
                lines.end());
    // Compares all that is left, the empty piece behind the last newline too, so an additional
    // line or a lost line end would fail.
    QCOMPARE(lines.join(QLatin1Char('\n')),
             QString::fromUtf8(QByteArray(err).replace("{file}", QFile::encodeName(path))));
}

void TestKvHost::helpEntry_data()
{
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QStringList>("has");
    QTest::addColumn<QStringList>("lacks");

    // help() with a name as text. The entry of the class alone is shown, without those of other
    // classes or the functions.
    QTest::newRow("a class by name")
            << EmptyFolder << QStringLiteral("'KvBox'")
            << QStringList{ QStringLiteral("KvBox: a box of two opposite corners"),
                            QStringLiteral("  new KvBox(box)  "), QStringLiteral("  x1(), y1()") }
            << QStringList{ QStringLiteral("KvSpatialIndexVisitor"), QStringLiteral("print(") };
    // The same entry by the constructor itself, without quotes. A user can pass what he has at
    // hand.
    QTest::newRow("a class by its constructor")
            << EmptyFolder << QStringLiteral("KvBox")
            << QStringList{ QStringLiteral("KvBox: a box of two opposite corners") }
            << QStringList{ QStringLiteral("KvSpatialIndexVisitor") };
    // A bare method name may belong to more than one class, and all of them are shown, each with
    // just that method.
    QTest::newRow("a method in every class that has it")
            << ModuleFolder << QStringLiteral("'queryContained'")
            << QStringList{QStringLiteral("KvSpatialIndexPro: "),
                           QStringLiteral("KvSpatialIndex: "),
                           QStringLiteral("  queryContained(box[, visitor])")}
            << QStringList{QStringLiteral("queryIntersected"), QStringLiteral("KvBox")};
    // The class in front narrows it to one. KvSpatialIndexPro, whose name begins the same way,
    // must not be matched.
    QTest::newRow("a method of one class")
            << ModuleFolder << QStringLiteral("'KvSpatialIndex.queryContained'")
            << QStringList{ QStringLiteral("KvSpatialIndex: "),
                            QStringLiteral("  queryContained(box[, visitor])") }
            << QStringList{ QStringLiteral("KvSpatialIndexPro") };
    // A function value belongs to one class, here the one with the constructor in the script, so
    // the general class is left out. All forms of the method are shown, that with a box too.
    QTest::newRow("a method by its function")
            << ModuleFolder << QStringLiteral("new KvSpatialIndexPro().addToIndex")
            << QStringList{QStringLiteral("KvSpatialIndexPro: "),
                           QStringLiteral("  addToIndex(id, pos, box)")}
            << QStringList{QStringLiteral("KvSpatialIndex: "), QStringLiteral("removeFromIndex")};
    // The six accessors share a single line of help, and any one of them leads to it.
    QTest::newRow("a coordinate of a box")
            << EmptyFolder << QStringLiteral("KvBox.prototype.y2")
            << QStringList{ QStringLiteral("  x1(), y1(), z1(), x2(), y2(), z2()  a coordinate") }
            << QStringList{ QStringLiteral("toString") };
    QTest::newRow("a function")
            << EmptyFolder << QStringLiteral("load")
            << QStringList{ QStringLiteral("Functions\n"), QStringLiteral("  load(path)  ") }
            << QStringList{ QStringLiteral("print("), QStringLiteral("KvBox") };
}

void TestKvHost::helpEntry()
{
    QFETCH(Folder, plugins);
    QFETCH(QString, argument);
    QFETCH(QStringList, has);
    QFETCH(QStringList, lacks);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    // The argument is put into the call as script text. Rows that pass a name bring their own
    // quotes.
    const KvRun result = runHost({ QStringLiteral("--plugins"), folder(plugins) },
                                 QStringLiteral("help(%1);\n").arg(argument).toUtf8());
    QVERIFY2(result.status == 0, result.err.constData());
    const QString text = QString::fromUtf8(result.out);
    // The failure message holds the needle and the whole help text, because the exit status alone
    // says little when the wrong entry was shown.
    for (const QString &needle : has)
        QVERIFY2(text.contains(needle), qPrintable(needle + QLatin1String(" in:\n") + text));
    for (const QString &needle : lacks)
        QVERIFY2(!text.contains(needle), qPrintable(needle + QLatin1String(" in:\n") + text));
}

// Runs the tests under a QCoreApplication, so no display is needed. The include after it is the
// code generated for the class above, which is needed here because a class with Q_OBJECT is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestKvHost)

#include "tst_kvhost.moc"
