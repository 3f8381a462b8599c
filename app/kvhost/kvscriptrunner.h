#pragma once

#include <QHash>
#include <QString>
#include <QVector>

class KvLineReader;
class QScriptContext;
class QScriptEngine;
class QScriptSyntaxCheckResult;
class QScriptValue;

// Runs scripts in one engine and reports their uncaught errors the way a
// compiler reports its errors: file:line: message, then the backtrace.
class KvScriptRunner
{
public:
    explicit KvScriptRunner(QScriptEngine *engine);
    ~KvScriptRunner();
    KvScriptRunner(const KvScriptRunner &) = delete;
    KvScriptRunner &operator=(const KvScriptRunner &) = delete;

    // The largest file that load() reads, in bytes.
    static constexpr qint64 loadLimit = 64 << 20;

    // Offers print(...) to scripts; it writes its arguments to standard output,
    // strings as they are and other values as the prompt shows them.
    void installPrint();
    // Offers load(path), which runs a regular file of at most loadLimit bytes
    // (relative to the working folder) in the global scope and raises what it
    // raises, and quit([status]), which ends kvhost with status (0 by default)
    // after the statement. Both find the runner by their engine, not by data
    // that a script could replace.
    void installLoadAndQuit();

    // Whether quit() was called, and its status.
    bool quitting() const { return m_quitting; }
    int quitStatus() const { return m_quitStatus; }

    // Each returns false after reporting an uncaught error.
    bool runFile(const QString &path);
    bool runStandardInput();
    // value, if given, gets the program's value.
    bool run(const QString &program, const QString &fileName, int lineNumber = 1,
             QScriptValue *value = nullptr);

    // Reads statements from reader until its end, evaluates each as soon as it
    // is complete and prints its value; errors are reported and reading goes on.
    // Ctrl-C (see KvInterrupt) cancels the statement being typed or run; a
    // second one at an empty prompt ends the loop.
    void interact(KvLineReader &reader);

private:
    struct Source
    {
        QString fileName;
        int firstLine;
        QString text;
    };
    // Where a program failed to parse, and the line there.
    struct SyntaxError
    {
        QString fileName;
        int line = 0;
        int column = 0;
        QString message;
        QString text;
    };

    static QScriptValue load(QScriptContext *context, QScriptEngine *engine);
    static QScriptValue quit(QScriptContext *context, QScriptEngine *engine);
    static KvScriptRunner *runnerOf(QScriptEngine *engine);
    // The text of a regular file of at most loadLimit bytes, else why not.
    static bool readScript(const QString &path, QString *program, QString *error);

    void remember(const QString &program, const QString &fileName, int lineNumber);
    // Whether the uncaught error is program's own syntax error, and where.
    bool syntaxError(const QString &program, const QString &fileName, int lineNumber,
                     SyntaxError *error) const;
    void reportSyntaxError(const SyntaxError &error);
    void reportUncaught(const QString &fileName, const QString &program, int lineNumber);
    int uncaughtLine() const;
    void evaluateStatement(const QString &statement, int lineNumber);
    // A statement's value as the prompt shows it, laid out for the terminal.
    void showResult(const QScriptValue &value);
    void reportInterrupted();
    // A line of the habits of node's and python's prompts (.help, exit); whether it was one.
    bool promptCommand(const QString &line);

    QScriptEngine *m_engine;
    // What was evaluated, to place errors by their offsets.
    QVector<Source> m_sources;
    // The syntax errors that load() raised, by the id of the error object.
    QHash<qint64, SyntaxError> m_syntaxErrors;
    bool m_quitting = false;
    int m_quitStatus = 0;
};
