#pragma once

#include <QString>

class QScriptEngine;
class QTextStream;

// Runs scripts in one engine and reports their uncaught errors the way a
// compiler reports its errors: file:line: message, then the backtrace.
class KvScriptRunner
{
public:
    explicit KvScriptRunner(QScriptEngine *engine);

    // Offers print(...) to scripts; it writes its arguments to standard output.
    void installPrint();

    // Each returns false after reporting an uncaught error.
    bool runFile(const QString &path);
    bool runStandardInput();
    bool run(const QString &program, const QString &fileName, int lineNumber = 1);

    // Reads statements from in until its end, evaluates each as soon as it is
    // complete and prints its value; errors are reported and reading goes on.
    void interact(QTextStream &in);

private:
    void reportUncaught(const QString &fileName);

    QScriptEngine *m_engine;
};
