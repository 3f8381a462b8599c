#include "kvscriptrunner.h"

#include "kvconsole.h"
#include "kvguard.h"
#include "kvstatementscanner.h"
#include "kvvalueformat.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptSyntaxCheckResult>
#include <QScriptValue>
#include <QSocketNotifier>
#include <QStringList>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void write(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

QScriptValue print(QScriptContext *context, QScriptEngine *engine)
{
    return KvGuard::call(context, QStringLiteral("print(): Out of memory."), [&] {
        QStringList parts;
        for (int i = 0; i < context->argumentCount(); ++i) {
            // Ctrl-C at the prompt ends the statement here; it is reported as it ends.
            parts.append(KvValueFormat::format(context->argument(i), &KvInterrupt::pending));
            if (parts.last().isNull()) {
                engine->abortEvaluation();
                return engine->undefinedValue();
            }
        }
        write(stdout, parts.join(QLatin1Char(' ')) + QLatin1Char('\n'));
        return engine->undefinedValue();
    });
}

// The runner of each engine, where no script can reach it (a native function's data is a
// property that scripts can write).
QHash<const QScriptEngine *, KvScriptRunner *> &runners()
{
    static QHash<const QScriptEngine *, KvScriptRunner *> table;
    return table;
}

// The columns of the terminal on standard output; else $COLUMNS, else 80.
int outputColumns()
{
    struct winsize size = {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : 80;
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

// A data property of object or of its prototypes, read without running script code.
QScriptValue chainProperty(const QScriptValue &object, const QString &name)
{
    for (QScriptValue at = object; at.isObject(); at = at.prototype()) {
        const QScriptValue value = plainProperty(at, name);
        if (value.isValid()
            || (at.propertyFlags(name)
                & (QScriptValue::PropertyGetter | QScriptValue::PropertySetter)))
            return value;
    }
    return QScriptValue();
}

// Line number line (from 1) of text.
QString lineOf(const QString &text, int line)
{
    return text.section(QLatin1Char('\n'), line - 1, line - 1);
}

} // namespace

KvScriptRunner::KvScriptRunner(QScriptEngine *engine)
    : m_engine(engine)
{
    runners().insert(engine, this);
}

KvScriptRunner::~KvScriptRunner()
{
    runners().remove(m_engine);
}

void KvScriptRunner::installPrint()
{
    // Replaces the engine's own print, which writes to the debug log.
    m_engine->globalObject().setProperty(QStringLiteral("print"), m_engine->newFunction(print),
                                         QScriptValue::SkipInEnumeration);
}

void KvScriptRunner::installLoadAndQuit()
{
    for (const auto &entry : {std::make_pair("load", &KvScriptRunner::load),
                              std::make_pair("quit", &KvScriptRunner::quit)}) {
        m_engine->globalObject().setProperty(QLatin1String(entry.first),
                                             m_engine->newFunction(entry.second, 1),
                                             QScriptValue::SkipInEnumeration);
    }
}

KvScriptRunner *KvScriptRunner::runnerOf(QScriptEngine *engine)
{
    return runners().value(engine);
}

bool KvScriptRunner::readScript(const QString &path, QString *program, QString *error)
{
    // Not blocking on a FIFO while it is opened; stat and read go to the same file.
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    QFile file;
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *error = QStringLiteral("not a regular file");
        return false;
    }
    if (status.st_size > loadLimit
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (!file.isOpen())
            ::close(fd);
        *error = status.st_size > loadLimit
                ? QStringLiteral("%1 bytes, more than the %2 that load() takes")
                          .arg(KvValueFormat::groupDigits(status.st_size),
                               KvValueFormat::groupDigits(loadLimit))
                : file.errorString();
        return false;
    }
    // The file may have grown since.
    const QByteArray bytes = file.read(loadLimit + 1);
    if (bytes.size() > loadLimit) {
        *error = QStringLiteral("more than the %1 bytes that load() takes")
                         .arg(KvValueFormat::groupDigits(loadLimit));
        return false;
    }
    *program = QString::fromUtf8(bytes);
    return true;
}

QScriptValue KvScriptRunner::load(QScriptContext *context, QScriptEngine *engine)
{
    return KvGuard::call(context, QStringLiteral("load(): Out of memory."), [&] {
        KvScriptRunner *runner = runnerOf(engine);
        if (!runner)
            return context->throwError(QStringLiteral("load(): kvhost has ended"));
        if (context->argumentCount() != 1 || !context->argument(0).isString())
            return context->throwError(QScriptContext::TypeError,
                                       QStringLiteral("load(path): path must be a string"));
        const QString path = context->argument(0).toString();
        QString program;
        QString error;
        if (!readScript(path, &program, &error))
            return context->throwError(
                    QStringLiteral("load(): cannot read %1: %2").arg(path, error));
        // The file's declarations become globals, as at the prompt.
        context->setActivationObject(engine->globalObject());
        context->setThisObject(engine->globalObject());
        runner->remember(program, path, 1);
        const QScriptValue result = engine->evaluate(program, path, 1);
        // The file may have ended kvhost's session; take the runner again.
        runner = runnerOf(engine);
        if (!runner)
            return result;
        if (engine->hasUncaughtException()) {
            SyntaxError syntax;
            if (runner->syntaxError(program, path, 1, &syntax))
                runner->m_syntaxErrors.insert(result.objectId(), syntax);
            return result;
        }
        // quit() in the file ends the statement that loaded it too.
        if (runner->m_quitting)
            engine->abortEvaluation();
        return engine->undefinedValue();
    });
}

QScriptValue KvScriptRunner::quit(QScriptContext *context, QScriptEngine *engine)
{
    return KvGuard::call(context, QStringLiteral("quit(): Out of memory."), [&] {
        KvScriptRunner *runner = runnerOf(engine);
        if (!runner)
            return context->throwError(QStringLiteral("quit(): kvhost has ended"));
        const QScriptValue status = context->argument(0);
        const double number = status.isNumber() ? status.toNumber() : -1;
        // NaN fails the range test too.
        if (context->argumentCount() > 1
            || (!status.isUndefined()
                && (!(number >= 0 && number <= 255) || number != std::floor(number))))
            return context->throwError(QScriptContext::TypeError,
                                       QStringLiteral("quit([status]): status must be a whole "
                                                      "number from 0 to 255"));
        runner->m_quitting = true;
        runner->m_quitStatus = status.isUndefined() ? 0 : int(number);
        engine->abortEvaluation();
        return engine->undefinedValue();
    });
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

bool KvScriptRunner::run(const QString &program, const QString &fileName, int lineNumber,
                         QScriptValue *value)
{
    remember(program, fileName, lineNumber);
    const QScriptValue result = m_engine->evaluate(program, fileName, lineNumber);
    if (value)
        *value = result;
    if (m_quitting) {
        m_engine->clearExceptions();
        return true;
    }
    if (!m_engine->hasUncaughtException())
        return true;
    reportUncaught(fileName, program, lineNumber);
    m_engine->clearExceptions();
    return false;
}

void KvScriptRunner::remember(const QString &program, const QString &fileName, int lineNumber)
{
    m_sources.append({fileName, lineNumber, program});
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

bool KvScriptRunner::syntaxError(const QString &program, const QString &fileName, int lineNumber,
                                 SyntaxError *error) const
{
    // The engine's parser gives the line only; the syntax check (another
    // parser, which does not know every form the engine takes) gives the
    // column, taken when both stop on the same line.
    const QScriptValue exception = m_engine->uncaughtException();
    if (!exception.isError()
        || chainProperty(exception, QStringLiteral("name")).toString()
                != QLatin1String("SyntaxError"))
        return false;
    const QScriptSyntaxCheckResult check = QScriptEngine::checkSyntax(program);
    const int line = check.errorLineNumber();
    if (check.state() != QScriptSyntaxCheckResult::Error || line < 1
        || lineNumber + line - 1 != m_engine->uncaughtExceptionLineNumber())
        return false;
    const QScriptValue message = plainProperty(exception, QStringLiteral("message"));
    *error = {fileName, lineNumber + line - 1, qMax(1, check.errorColumnNumber()),
              message.isString() ? message.toString() : check.errorMessage(),
              lineOf(program, line)};
    return true;
}

void KvScriptRunner::reportSyntaxError(const SyntaxError &error)
{
    std::fflush(stdout);
    // The caret under the column, after the same blanks as the line has (tabs stay tabs).
    QString indent = error.text.left(error.column - 1);
    for (QChar &c : indent) {
        if (c != QLatin1Char('\t'))
            c = QLatin1Char(' ');
    }
    // The forms of later editions, which this engine does not take.
    static const QRegularExpression later(QStringLiteral("\\b(?:let|class)\\s+[\\w$\\[{]|=>|`"));
    const QString hint = later.match(error.text).hasMatch()
            ? QStringLiteral("    (the engine takes ECMAScript 5: var and function, no let, =>, "
                             "class or `template`)\n")
            : QString();
    write(stderr,
          QStringLiteral("%1:%2:%3: SyntaxError: %4\n    %5\n    %6^\n%7")
                  .arg(error.fileName)
                  .arg(error.line)
                  .arg(error.column)
                  .arg(error.message, error.text, indent, hint));
    std::fflush(stderr);
}

void KvScriptRunner::reportUncaught(const QString &fileName, const QString &program, int lineNumber)
{
    // Standard output first, so that a script's output stays before its error.
    std::fflush(stdout);
    // A syntax error of a loaded file, else of the program itself.
    SyntaxError syntax;
    const qint64 id = m_engine->uncaughtException().objectId();
    const bool loaded = m_syntaxErrors.contains(id);
    if (loaded)
        syntax = m_syntaxErrors.value(id);
    m_syntaxErrors.clear();
    if (loaded || syntaxError(program, fileName, lineNumber, &syntax)) {
        reportSyntaxError(syntax);
        return;
    }
    const int reported = m_engine->uncaughtExceptionLineNumber();
    const int line = uncaughtLine();
    // An error in a function of an earlier file stands in that file.
    const QScriptValue errorFile
            = plainProperty(m_engine->uncaughtException(), QStringLiteral("fileName"));
    const bool ownFile = errorFile.isString() && !errorFile.toString().isEmpty();
    QString text = QStringLiteral("%1:%2: %3\n")
                           .arg(ownFile ? errorFile.toString() : fileName)
                           .arg(line)
                           .arg(KvValueFormat::thrown(m_engine->uncaughtException()));
    QStringList backtrace = m_engine->uncaughtExceptionBacktrace();
    // The innermost frame carries the same misplaced line.
    const QString misplaced = QStringLiteral(":%1").arg(reported);
    if (line != reported && !backtrace.isEmpty() && backtrace.first().endsWith(misplaced)) {
        QString &frame = backtrace.first();
        frame.replace(frame.size() - misplaced.size(), misplaced.size(),
                      QStringLiteral(":%1").arg(line));
    }
    for (const QString &frame : qAsConst(backtrace)) {
        // The engine's own frame of a file that load() runs says nothing more.
        if (frame.startsWith(QLatin1String("<native>(")) && frame.endsWith(QLatin1String(" at -1")))
            continue;
        text += QStringLiteral("    %1\n").arg(frame);
    }
    write(stderr, text);
    std::fflush(stderr);
}

void KvScriptRunner::reportInterrupted()
{
    std::fflush(stdout);
    // After the ^C that the terminal may have shown.
    write(stderr,
          QLatin1String(KvInterrupt::echoed() ? "\n" : "") + QStringLiteral("Interrupted\n"));
    std::fflush(stderr);
}

void KvScriptRunner::showResult(const QScriptValue &value)
{
    QString text;
    bool shown = false;
    try {
        // Ctrl-C stops a long print as it stops a statement.
        shown = KvValueFormat::show(value, outputColumns(), &KvInterrupt::pending, &text);
    } catch (const std::bad_alloc &) {
        text.clear();
        std::fflush(stdout);
        write(stderr, QStringLiteral("kvhost: Out of memory to show the result\n"));
        return;
    }
    if (shown) {
        write(stdout, text + QLatin1Char('\n'));
        return;
    }
    KvInterrupt::clear();
    reportInterrupted();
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
    // One that print() took, in native code where the notifier cannot fire.
    if (!aborted && KvInterrupt::pending() && !m_quitting) {
        KvInterrupt::clear();
        m_engine->clearExceptions();
        aborted = true;
    }
    if (m_quitting) {
        m_engine->clearExceptions();
        return;
    }
    if (aborted) {
        m_engine->clearExceptions();
        reportInterrupted();
        return;
    }
    if (!m_engine->hasUncaughtException() && !value.isUndefined())
        showResult(value);
    if (m_engine->hasUncaughtException()) {
        reportUncaught(standardInputName, statement, lineNumber);
        m_engine->clearExceptions();
    }
}

bool KvScriptRunner::promptCommand(const QString &line)
{
    const QString command = line.trimmed();
    if (command == QLatin1String(".exit") || command == QLatin1String("exit")
        || command == QLatin1String("exit()") || command == QLatin1String("quit")) {
        m_quitting = true;
        m_quitStatus = 0;
        return true;
    }
    if (command == QLatin1String(".help") || command == QLatin1String("help")) {
        QScriptValue help = m_engine->globalObject().property(QStringLiteral("help"));
        if (help.isFunction())
            help.call();
        m_engine->clearExceptions();
        std::fflush(stdout);
        return true;
    }
    static const QRegularExpression dotCommand(QStringLiteral("^\\.[A-Za-z]+\\b"));
    if (dotCommand.match(command).hasMatch()) {
        std::fflush(stdout);
        write(stderr,
              QStringLiteral("%1: not a command here; kvhost takes .help and .exit, and "
                             "the functions help(), load(path) and quit()\n")
                      .arg(command.section(QLatin1Char(' '), 0, 0)));
        std::fflush(stderr);
        return true;
    }
    return false;
}

void KvScriptRunner::interact(KvLineReader &reader)
{
    const QString prompt = QStringLiteral("kvhost> ");
    const QString continuation = QStringLiteral("...     ");
    const int interval = m_engine->processEventsInterval();
    m_engine->setProcessEventsInterval(50);
    QString statement;
    KvStatementScanner scanner;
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
            scanner.reset();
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
        if (statement.isEmpty()) {
            statementLine = line;
            if (promptCommand(text)) {
                if (m_quitting)
                    break;
                continue;
            }
        }
        statement += text + QLatin1Char('\n');
        // The syntax checks below read the whole statement: only where the scanner finds
        // nothing left open, so that a pasted statement of n lines costs O(n).
        if (!scanner.mayBeComplete(statement))
            continue;
        // A line that starts with { is an object first, as at node's prompt.
        const bool brace = statement.trimmed().startsWith(QLatin1Char('{'));
        const QString wrapped = QLatin1Char('(') + statement + QStringLiteral(")\n");
        const QScriptSyntaxCheckResult::State wrappedState = brace
                ? QScriptEngine::checkSyntax(wrapped).state()
                : QScriptSyntaxCheckResult::Error;
        if (wrappedState == QScriptSyntaxCheckResult::Valid) {
            evaluateStatement(wrapped, statementLine);
            statement.clear();
            scanner.reset();
            if (m_quitting)
                break;
            continue;
        }
        // An unfinished statement (an open brace, say) waits for more lines,
        // as does a line that ends in a backslash (a string continued).
        static const QRegularExpression continued(QStringLiteral("(?<!\\\\)(?:\\\\\\\\)*\\\\$"));
        if (wrappedState == QScriptSyntaxCheckResult::Intermediate
            || QScriptEngine::checkSyntax(statement).state()
                    == QScriptSyntaxCheckResult::Intermediate
            || continued.match(text).hasMatch())
            continue;
        evaluateStatement(statement, statementLine);
        statement.clear();
        scanner.reset();
        if (m_quitting)
            break;
    }
    // The last prompt gets its line end, so that a shell prompt starts afresh.
    if (!m_quitting)
        write(stdout, QStringLiteral("\n"));
    // A statement left open at the end is reported as the syntax error it is.
    if (!statement.isEmpty())
        run(statement, standardInputName, statementLine);
    std::fflush(stdout);
    m_engine->setProcessEventsInterval(interval);
}
