#include "kvscriptrunner.h"

#include "kvconsole.h"
#include "kvvalueformat.h"

#include <QFile>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QSocketNotifier>
#include <QStringList>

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
    for (int i = 0; i < context->argumentCount(); ++i) {
        parts.append(KvValueFormat::format(context->argument(i)));
        // A getter or toString that raised: the script gets its exception.
        if (engine->hasUncaughtException())
            return engine->uncaughtException();
    }
    write(stdout, parts.join(QLatin1Char(' ')) + QLatin1Char('\n'));
    return engine->undefinedValue();
}

const QString standardInputName = QStringLiteral("<stdin>");

// The index after the blanks and comments that start at from.
int skipBlanks(const QString &text, int from)
{
    int at = from;
    while (at < text.size()) {
        if (text.at(at).isSpace()) {
            ++at;
        } else if (text.midRef(at, 2) == QLatin1String("//")) {
            const int end = text.indexOf(QLatin1Char('\n'), at);
            at = end < 0 ? text.size() : end;
        } else if (text.midRef(at, 2) == QLatin1String("/*")) {
            const int end = text.indexOf(QLatin1String("*/"), at + 2);
            at = end < 0 ? text.size() : end + 2;
        } else {
            break;
        }
    }
    return at;
}

// An own data property of error, read without running script code.
QScriptValue plainProperty(const QScriptValue &error, const QString &name)
{
    if (error.propertyFlags(name) & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter))
        return QScriptValue();
    return error.property(name, QScriptValue::ResolveLocal);
}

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
    remember(program, fileName, lineNumber);
    m_engine->evaluate(program, fileName, lineNumber);
    if (!m_engine->hasUncaughtException())
        return true;
    reportUncaught(fileName);
    m_engine->clearExceptions();
    return false;
}

void KvScriptRunner::remember(const QString &program, const QString &fileName, int lineNumber)
{
    m_sources.append({ fileName, lineNumber, program });
}

int KvScriptRunner::uncaughtLine() const
{
    // The engine places an expression statement that ends at a line end (a
    // lone identifier, say) on the line of the token after it; the error's
    // offsets into its source say where it stands.
    const int line = m_engine->uncaughtExceptionLineNumber();
    const QScriptValue error = m_engine->uncaughtException();
    if (!error.isError())
        return line;
    const QScriptValue caretValue = plainProperty(error, QStringLiteral("expressionCaretOffset"));
    const QScriptValue fileValue = plainProperty(error, QStringLiteral("fileName"));
    if (!caretValue.isNumber() || !fileValue.isString())
        return line;
    const int caret = caretValue.toInt32();
    const QString fileName = fileValue.toString();
    // Latest first: the prompt's statements share one name and follow each other.
    for (int i = m_sources.size() - 1; i >= 0; --i) {
        const Source &source = m_sources.at(i);
        if (source.fileName != fileName || line < source.firstLine
            || line > source.firstLine + source.text.count(QLatin1Char('\n')))
            continue;
        if (caret < 0 || caret > source.text.size())
            return line;
        const int caretLine
                = source.firstLine + source.text.leftRef(caret).count(QLatin1Char('\n'));
        const int next = skipBlanks(source.text, caret);
        const int nextLine = source.firstLine + source.text.leftRef(next).count(QLatin1Char('\n'));
        return caretLine < line && nextLine == line ? caretLine : line;
    }
    return line;
}

void KvScriptRunner::reportUncaught(const QString &fileName)
{
    // Standard output first, so that a script's output stays before its error.
    std::fflush(stdout);
    const int reported = m_engine->uncaughtExceptionLineNumber();
    const int line = uncaughtLine();
    // An error in a function of an earlier file stands in that file.
    const QScriptValue errorFile
            = plainProperty(m_engine->uncaughtException(), QStringLiteral("fileName"));
    const bool ownFile = errorFile.isString() && !errorFile.toString().isEmpty();
    QString text = QStringLiteral("%1:%2: %3\n")
                           .arg(ownFile ? errorFile.toString() : fileName)
                           .arg(line)
                           .arg(m_engine->uncaughtException().toString());
    QStringList backtrace = m_engine->uncaughtExceptionBacktrace();
    // The innermost frame carries the same misplaced line.
    const QString misplaced = QStringLiteral(":%1").arg(reported);
    if (line != reported && !backtrace.isEmpty() && backtrace.first().endsWith(misplaced)) {
        QString &frame = backtrace.first();
        frame.replace(frame.size() - misplaced.size(), misplaced.size(),
                      QStringLiteral(":%1").arg(line));
    }
    for (const QString &frame : qAsConst(backtrace))
        text += QStringLiteral("    %1\n").arg(frame);
    write(stderr, text);
    std::fflush(stderr);
}

void KvScriptRunner::evaluateStatement(const QString &statement, int lineNumber)
{
    remember(statement, standardInputName, lineNumber);
    // Ctrl-C reaches the engine when it processes events while it runs; one
    // pressed since the line was read counts too.
    bool aborted = false;
    QSocketNotifier notifier(KvInterrupt::descriptor(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [this, &aborted] {
        KvInterrupt::clear();
        if (m_engine->isEvaluating()) {
            m_engine->abortEvaluation();
            aborted = true;
        }
    });
    const QScriptValue value = m_engine->evaluate(statement, standardInputName, lineNumber);
    notifier.setEnabled(false);
    if (aborted) {
        m_engine->clearExceptions();
        std::fflush(stdout);
        // After the ^C that the terminal may have shown.
        write(stderr,
              QLatin1String(KvInterrupt::echoed() ? "\n" : "") + QStringLiteral("Interrupted\n"));
        std::fflush(stderr);
        return;
    }
    if (!m_engine->hasUncaughtException() && !value.isUndefined()) {
        const QString text = KvValueFormat::format(value);
        if (!m_engine->hasUncaughtException())
            write(stdout, text + QLatin1Char('\n'));
    }
    if (m_engine->hasUncaughtException()) {
        reportUncaught(standardInputName);
        m_engine->clearExceptions();
    }
}

void KvScriptRunner::interact(KvLineReader &reader)
{
    const QString prompt = QStringLiteral("kvhost> ");
    const QString continuation = QStringLiteral("...     ");
    const int interval = m_engine->processEventsInterval();
    m_engine->setProcessEventsInterval(50);
    QString statement;
    int line = 0;
    int statementLine = 1;
    // A Ctrl-C at an empty prompt asks for a second one to leave.
    bool leaving = false;
    for (;;) {
        std::fflush(stdout);
        QString text;
        const KvLineReader::Result result
                = reader.read(statement.isEmpty() ? prompt : continuation, &text);
        if (result == KvLineReader::End)
            break;
        if (result == KvLineReader::Cancelled
            || (result == KvLineReader::Interrupted && !statement.isEmpty())) {
            statement.clear();
            leaving = false;
            continue;
        }
        if (result == KvLineReader::Interrupted) {
            if (leaving)
                break;
            write(stdout, QStringLiteral("(To leave, press Ctrl-C again or Ctrl-D)\n"));
            leaving = true;
            continue;
        }
        leaving = false;
        reader.remember(text);
        ++line;
        if (statement.isEmpty())
            statementLine = line;
        statement += text + QLatin1Char('\n');
        // An unfinished statement (an open brace, say) waits for more lines.
        if (QScriptEngine::checkSyntax(statement).state() == QScriptSyntaxCheckResult::Intermediate)
            continue;
        evaluateStatement(statement, statementLine);
        statement.clear();
    }
    // The last prompt gets its line end, so that a shell prompt starts afresh.
    write(stdout, QStringLiteral("\n"));
    // A statement left open at the end is reported as the syntax error it is.
    if (!statement.isEmpty())
        run(statement, standardInputName, statementLine);
    std::fflush(stdout);
    m_engine->setProcessEventsInterval(interval);
}
