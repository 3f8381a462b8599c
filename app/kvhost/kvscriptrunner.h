#pragma once

#include <QString>
#include <QVector>

class KvLineReader;
class QScriptEngine;

// Runs scripts in one engine and reports their uncaught errors the way a
// compiler reports its errors: file:line: message, then the backtrace.
class KvScriptRunner
{
public:
    explicit KvScriptRunner(QScriptEngine *engine);

    // Offers print(...) to scripts; it writes its arguments to standard output,
    // strings as they are and other values as the prompt shows them.
    void installPrint();

    // Each returns false after reporting an uncaught error.
    bool runFile(const QString &path);
    bool runStandardInput();
    bool run(const QString &program, const QString &fileName, int lineNumber = 1);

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

    void remember(const QString &program, const QString &fileName, int lineNumber);
    void reportUncaught(const QString &fileName);
    int uncaughtLine() const;
    void evaluateStatement(const QString &statement, int lineNumber);

    QScriptEngine *m_engine;
    // What was evaluated, to place errors by their offsets.
    QVector<Source> m_sources;
};
