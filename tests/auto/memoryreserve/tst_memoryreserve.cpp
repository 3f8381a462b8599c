// Memory running out inside script calls, as the memory table (make test-memory) runs it but
// quick: each of its scripts, in a child process whose address space may grow by a little
// more than what is mapped when the script starts, must have its catch run, destroy its
// indexes and go on to the end. A run that ends the process fails the case.
#include "kvtesthelpers.h"

#include <kvecmahost.h>
#include <kvplugininterface.h>

#include <QFile>
#include <QProcess>
#include <QScriptEngine>
#include <QScriptValue>
#include <QtTest>

#include <sys/resource.h>

#include <cstdio>

namespace {

const char childVariable[] = "KV_MEMORY_CHILD";

// What the child may map beyond what it has mapped when the script starts.
constexpr qint64 headroomBytes = qint64(160) << 20;

qint64 mappedBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmSize:"))
            return line.mid(7).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

QString scriptText(const QString &name)
{
    QFile file(QStringLiteral(KV_SOURCE_DIR "/tests/memory/%1.js").arg(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

using KvTest::sanitized;

// The child's part: the engine set up as a host sets it up, the limit, the script.
int runChild(const QString &name)
{
    QPluginLoader loader;
    KvPluginInterface *plugin = KvTest::loadPlugin(loader);
    if (!plugin)
        return 3;
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    plugin->registerScriptExtensions(&engine);
    QString printed;
    engine.globalObject().setProperty(
            QStringLiteral("print"),
            engine.newFunction([](QScriptContext *context, QScriptEngine *) {
                std::fputs(qPrintable(context->argument(0).toString() + QLatin1Char('\n')), stdout);
                std::fflush(stdout);
                return QScriptValue();
            }));
    engine.evaluate(scriptText(QStringLiteral("prologue")));
    // The queries' index is small, so that the results rather than the index fill memory.
    engine.evaluate(QStringLiteral("entries = 50000;"));
    const QString script = scriptText(name);
    if (engine.hasUncaughtException() || script.isEmpty())
        return 4;

    const rlim_t limit = rlim_t(mappedBytes() + headroomBytes);
    const rlimit bounds{limit, limit};
    if (setrlimit(RLIMIT_AS, &bounds) != 0)
        return 5;
    engine.evaluate(script);
    if (engine.hasUncaughtException()) {
        std::fprintf(stderr, "uncaught: %s\n", qPrintable(engine.uncaughtException().toString()));
        return 6;
    }
    return 0;
}

} // namespace

class tst_MemoryReserve : public QObject
{
    Q_OBJECT

private slots:
    void saved_data();
    void saved();
};

void tst_MemoryReserve::saved_data()
{
    QTest::addColumn<QString>("script");
    for (const char *name :
         {"adding", "intersected", "contained", "nearest", "create", "new", "alias", "tostring"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_MemoryReserve::saved()
{
    QFETCH(QString, script);
    if (qEnvironmentVariableIsSet(childVariable))
        std::exit(runChild(script));
    if (sanitized())
        QSKIP("the sanitizers map more address space than any limit would leave");

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(childVariable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("saved:%1").arg(script)});
    QVERIFY(child.waitForFinished(KvTest::childTimeout()));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const QString err = QString::fromUtf8(child.readAllStandardError());
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, qPrintable(out + err));
    QVERIFY2(child.exitCode() == 0, qPrintable(out + err));
    QVERIFY2(out.contains(QLatin1String("saved after: ")), qPrintable(out + err));
    // Memory did run out, and the script was told.
    QVERIFY2(out.contains(QLatin1String("Out of memory")), qPrintable(out));
}

QTEST_GUILESS_MAIN(tst_MemoryReserve)
#include "tst_memoryreserve.moc"
