#include "kvscriptrunner.h"

#include <QFile>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

void write(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

QScriptValue print(QScriptContext *context, QScriptEngine *engine)
{
    QStringList parts;
    for (int i = 0; i < context->argumentCount(); ++i)
        parts.append(context->argument(i).toString());
    write(stdout, parts.join(QLatin1Char(' ')) + QLatin1Char('\n'));
    return engine->undefinedValue();
}

const QString standardInputName = QStringLiteral("<stdin>");

} // namespace

KvScriptRunner::KvScriptRunner(QScriptEngine *engine) : m_engine(engine) { }

void KvScriptRunner::installPrint()
{
    // Replaces the engine's own print, which writes to the debug log.
    m_engine->globalObject().setProperty(QStringLiteral("print"), m_engine->newFunction(print),
                                         QScriptValue::SkipInEnumeration);
}

bool KvScriptRunner::runFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fflush(stdout);
        write(stderr, QStringLiteral("kvhost: cannot read %1: %2\n").arg(path, file.errorString()));
        return false;
    }
    return run(QString::fromUtf8(file.readAll()), path);
}

bool KvScriptRunner::runStandardInput()
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return false;
    return run(QString::fromUtf8(in.readAll()), standardInputName);
}

bool KvScriptRunner::run(const QString &program, const QString &fileName, int lineNumber)
{
    m_engine->evaluate(program, fileName, lineNumber);
    if (!m_engine->hasUncaughtException())
        return true;
    reportUncaught(fileName);
    m_engine->clearExceptions();
    return false;
}

void KvScriptRunner::reportUncaught(const QString &fileName)
{
    // Standard output first, so that a script's output stays before its error.
    std::fflush(stdout);
    QString text = QStringLiteral("%1:%2: %3\n")
                           .arg(fileName)
                           .arg(m_engine->uncaughtExceptionLineNumber())
                           .arg(m_engine->uncaughtException().toString());
    const QStringList backtrace = m_engine->uncaughtExceptionBacktrace();
    for (const QString &frame : backtrace)
        text += QStringLiteral("    %1\n").arg(frame);
    write(stderr, text);
    std::fflush(stderr);
}

void KvScriptRunner::interact(QTextStream &in)
{
    const QString prompt = QStringLiteral("kvhost> ");
    const QString continuation = QStringLiteral("...     ");
    QString statement;
    int line = 0;
    int statementLine = 1;
    for (;;) {
        write(stdout, statement.isEmpty() ? prompt : continuation);
        std::fflush(stdout);
        const QString text = in.readLine();
        if (text.isNull())
            break;
        ++line;
        if (statement.isEmpty())
            statementLine = line;
        statement += text + QLatin1Char('\n');
        // An unfinished statement (an open brace, say) waits for more lines.
        if (QScriptEngine::checkSyntax(statement).state() == QScriptSyntaxCheckResult::Intermediate)
            continue;
        const QScriptValue value = m_engine->evaluate(statement, standardInputName, statementLine);
        statement.clear();
        if (m_engine->hasUncaughtException()) {
            reportUncaught(standardInputName);
            m_engine->clearExceptions();
        } else if (!value.isUndefined()) {
            write(stdout, value.toString() + QLatin1Char('\n'));
        }
    }
    // The last prompt gets its line end, so that a shell prompt starts afresh.
    write(stdout, QStringLiteral("\n"));
    // A statement left open at the end is reported as the syntax error it is.
    if (!statement.isEmpty())
        run(statement, standardInputName, statementLine);
    std::fflush(stdout);
}
