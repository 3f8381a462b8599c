// kvhost: runs scripts against the plug-ins of a folder, as the host would.

#include "kvcompletion.h"
#include "kvconsole.h"
#include "kvguard.h"
#include "kvhelp.h"
#include "kvmemoryreserve.h"
#include "kvpluginhost.h"
#include "kvscriptrunner.h"
#include "kvvalueformat.h"

#include <kvecmahost.h>
#include <kvplugininfo.h>
#include <kvplugininterface.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPair>
#include <QRegularExpression>
#include <QScriptContext>
#include <QScriptEngine>
#include <QStringList>
#include <QVector>

#include <cstdio>
#include <new>
#include <unistd.h>

namespace {

// The help text below lists these numbers again. Functions that return -1 for "go on" rely on none
// of them being negative.
enum ExitStatus { Success = 0, ScriptError = 1, UsageError = 2 };

// Flushes at once, so that standard output and standard error keep their order when both go to the
// same place. The length is passed along, so a NUL inside the text does not end it.
void write(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Returns the status, so that a caller can report and leave in one statement.
int fail(const QString &message)
{
    write(stderr, QStringLiteral("kvhost: %1\n").arg(message));
    return UsageError;
}

const char *const description
        = R"(Runs scripts against the plug-ins of a folder, as the Korvane host would.

kvhost loads every plug-in library in the plug-in folder through Qt's plug-in
loader, checks that it implements KvPluginInterface and starts it. It then sets
up one script engine with the host's script layer (query results as plain
objects, KvBox(x1, y1, z1, x2, y2, z2), KvSpatialIndexVisitor()), lets every
plug-in register its script extensions and offers print(...) and help() to
scripts. A library in the folder that is no plug-in of this host is reported
and passed over.

The code of -e and -p, then the script files, are run in the order given, in
the same engine; a script may be a pipe (<(...), /dev/fd/N). Without either
(or with the file -) the script is read from standard input; when standard
input is a terminal, kvhost offers a prompt instead that evaluates each
statement and prints its value; an error there is reported and the prompt
goes on. With --interactive the files run first, then the prompt opens. On a
terminal the prompt edits lines, completes names with Tab and keeps a history
in $XDG_STATE_HOME/kvhost/history (else ~/.local/state/kvhost/history); its
input is UTF-8 whatever the locale. Ctrl-C cancels the statement being typed
or run; Ctrl-D, quit(), .exit, or Ctrl-C twice at an empty prompt, leaves.

Exit status:
  0  every script ran to its end (or quit() was called without a status)
  1  a script raised an uncaught error; it is printed to standard error as
     file:line: message, followed by the script's backtrace
  2  usage error, missing script file, a plug-in folder that cannot be read,
     one whose libraries hold no plug-in of this host, or a plug-in that
     does not start)";

// What the command line asks for.
struct Options
{
    // -e and -p, in the order given: the code, and whether its value is printed.
    QVector<QPair<QString, bool>> code;
    // Empty means standard input or the prompt; runSession() decides which.
    QStringList scripts;
    bool describe = false;
    bool interactive = false;
    // Cleaned, but not made absolute: a relative folder depends on the working folder.
    QString pluginFolder;
};

// Reads the command line into options; an exit status when kvhost is done
// (--help, --version, a usage error), else -1.
int parseArguments(Options *options)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(description));
    // Not Qt's help option: its --help-all would offer Qt's options, which a
    // program without a GUI does not take.
    const QCommandLineOption helpOption(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Displays help on commandline options."));
    parser.addOption(helpOption);
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QString defaultFolder = QDir::cleanPath(QCoreApplication::applicationDirPath()
                                                  + QStringLiteral("/../plugins"));
    const QCommandLineOption pluginsOption(
            QStringLiteral("plugins"),
            QStringLiteral("Load the plug-ins of <dir> (default: plugins/ beside the "
                           "folder of kvhost, here %1).")
                    .arg(defaultFolder),
            QStringLiteral("dir"));
    const QCommandLineOption describeOption(
            QStringLiteral("describe"),
            QStringLiteral("Print each plug-in's description record, one \"key: value\" a "
                           "line in the record's order after a line \"File: <library>\", "
                           "records apart by an empty line, and exit."));
    const QCommandLineOption interactiveOption(
            QStringList{QStringLiteral("i"), QStringLiteral("interactive")},
            QStringLiteral("Run the scripts, then offer the prompt, even when standard input "
                           "is not a terminal."));
    const QCommandLineOption evalOption(
            QStringList{QStringLiteral("e"), QStringLiteral("eval")},
            QStringLiteral("Run <code> before the scripts (as node -e does); may be given more "
                           "than once. Standard input is then read only if - is given."),
            QStringLiteral("code"));
    const QCommandLineOption printOption(
            QStringList{QStringLiteral("p"), QStringLiteral("print")},
            QStringLiteral("Run <code> as -e does and print its value."), QStringLiteral("code"));
    parser.addOption(pluginsOption);
    parser.addOption(describeOption);
    parser.addOption(interactiveOption);
    parser.addOption(evalOption);
    parser.addOption(printOption);
    parser.addPositionalArgument(QStringLiteral("scripts"),
                                 QStringLiteral("Script files to run in order; - reads standard "
                                                "input."),
                                 QStringLiteral("[scripts...]"));

    if (!parser.parse(QCoreApplication::arguments()))
        return fail(parser.errorText() + QStringLiteral("\nTry 'kvhost --help'."));
    if (parser.isSet(helpOption)) {
        write(stdout, parser.helpText());
        return Success;
    }
    if (parser.isSet(versionOption)) {
        write(stdout, KvHelp::version() + QLatin1Char('\n'));
        return Success;
    }
    // In the order of the command line, -e and -p mixed.
    const QStringList names = parser.optionNames();
    const QStringList evals = parser.values(evalOption);
    const QStringList prints = parser.values(printOption);
    int nextEval = 0;
    int nextPrint = 0;
    for (const QString &name : names) {
        if (evalOption.names().contains(name) && nextEval < evals.size())
            options->code.append({evals.at(nextEval++), false});
        else if (printOption.names().contains(name) && nextPrint < prints.size())
            options->code.append({prints.at(nextPrint++), true});
    }
    options->scripts = parser.positionalArguments();
    options->describe = parser.isSet(describeOption);
    options->interactive = parser.isSet(interactiveOption);
    options->pluginFolder = QDir::cleanPath(
            parser.isSet(pluginsOption) ? parser.value(pluginsOption) : defaultFolder);
    return -1;
}

// Every file is checked before any runs, so that a typo runs nothing; -1 when all can be read.
int checkScripts(const Options &options)
{
    if (options.describe
        && (!options.scripts.isEmpty() || options.interactive || !options.code.isEmpty()))
        return fail(
                QStringLiteral("--describe takes no scripts, no -e or -p and no --interactive"));
    for (const QString &script : options.scripts) {
        if (script == QLatin1String("-")) {
            // The prompt reads standard input itself.
            if (options.interactive)
                return fail(QStringLiteral("--interactive takes no - (the prompt reads standard "
                                           "input)"));
            continue;
        }
        // A pipe (kvhost <(...), /dev/fd/N) is read as a file is.
        const QFileInfo info(script);
        if (!info.exists() || info.isDir()
            || ::access(QFile::encodeName(script).constData(), R_OK) != 0)
            return fail(QStringLiteral("cannot read script %1").arg(script));
    }
    return -1;
}

// Loads the plug-ins of the folder; -1 when there are some, or none and no foreign ones.
int loadPlugins(KvPluginHost *plugins, const QString &folder)
{
    if (!plugins->loadFolder(folder))
        return fail(plugins->errorString());
    // An empty folder passes; main() notes it on standard error and the scripts run without
    // plug-ins.
    if (plugins->count() == 0 && plugins->foreignCount() > 0)
        return fail(QStringLiteral("no plug-in of this host in %1").arg(folder));
    return -1;
}

int describePlugins(const KvPluginHost &plugins)
{
    QString text;
    // The empty line goes before each record but the first, so none trails at the end. Without
    // plug-ins the text is empty and the status still 0.
    for (int i = 0; i < plugins.count(); ++i) {
        if (i > 0)
            text += QLatin1Char('\n');
        text += QStringLiteral("File: %1\n").arg(plugins.fileName(i));
        const KvPluginInfo info = plugins.plugin(i)->describe();
        const QStringList keys = info.keys();
        for (const QString &key : keys)
            text += QStringLiteral("%1: %2\n").arg(key, info.value(key).toString());
    }
    write(stdout, text);
    return Success;
}

// Runs the code of -e and -p, then the files, in order until one fails or quits.
int runScripts(KvScriptRunner &runner, const QVector<QPair<QString, bool>> &code,
               const QStringList &scripts)
{
    for (const auto &entry : code) {
        QScriptValue value;
        const bool ok = runner.run(entry.first, QStringLiteral("<command line>"), 1, &value);
        if (runner.quitting())
            return runner.quitStatus();
        if (!ok)
            return ScriptError;
        if (entry.second)
            write(stdout, KvValueFormat::format(value) + QLatin1Char('\n'));
    }
    for (const QString &script : scripts) {
        const bool ok
                = script == QLatin1String("-") ? runner.runStandardInput() : runner.runFile(script);
        if (runner.quitting())
            return runner.quitStatus();
        if (!ok)
            return ScriptError;
    }
    return Success;
}

// console.log and its kin, for habits from node and browsers: log, info and
// debug print as print() does, warn and error to standard error.
QScriptValue printToStandardError(QScriptContext *context, QScriptEngine *engine)
{
    return KvGuard::call(context, QStringLiteral("console.error(): Out of memory."), [&] {
        QStringList parts;
        for (int i = 0; i < context->argumentCount(); ++i)
            parts.append(KvValueFormat::format(context->argument(i)));
        std::fflush(stdout);
        write(stderr, parts.join(QLatin1Char(' ')) + QLatin1Char('\n'));
        return engine->undefinedValue();
    });
}

void installConsole(QScriptEngine *engine)
{
    QScriptValue console = engine->newObject();
    const QScriptValue print = engine->globalObject().property(QStringLiteral("print"));
    for (const char *name : {"log", "info", "debug"})
        console.setProperty(QLatin1String(name), print);
    const QScriptValue error = engine->newFunction(printToStandardError);
    for (const char *name : {"warn", "error"})
        console.setProperty(QLatin1String(name), error);
    engine->globalObject().setProperty(QStringLiteral("console"), console,
                                       QScriptValue::SkipInEnumeration);
}

// Completion at the prompt; inside help("...") the names help knows.
KvCompletion::Result completeAtPrompt(QScriptEngine *engine, const QString &line)
try {
    static const QRegularExpression helpArgument(
            QStringLiteral("\\bhelp\\(\\s*([\"'])([\\w$.]*)$"));
    const QRegularExpressionMatch match = helpArgument.match(line);
    if (!match.hasMatch())
        return KvCompletion::complete(engine, line);
    KvCompletion::Result result;
    result.start = match.capturedStart(2);
    const QString typed = match.captured(2);
    for (const QString &name : KvHelp::names(engine)) {
        if (name.startsWith(typed))
            result.candidates.append(name);
    }
    return result;
} catch (const std::bad_alloc &) {
    // Nothing to offer when memory runs out; the line stays as typed.
    return KvCompletion::Result();
}

// The prompt, with line editing when both sides are a terminal that draws it.
void runPrompt(KvScriptRunner &runner, QScriptEngine *engine, const KvPluginHost &plugins,
               const QString &folder)
{
    KvInterrupt::install();
    const bool terminal = isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    if (terminal)
        write(stdout, KvHelp::banner(plugins, folder));
    // A terminal that cannot move its cursor (TERM=dumb, an editor's shell) gets lines as they
    // come.
    if (terminal && qEnvironmentVariable("TERM") != QLatin1String("dumb")) {
        KvEditLineReader reader(KvEditLineReader::historyFile(), [engine](const QString &line) {
            return completeAtPrompt(engine, line);
        });
        runner.interact(reader);
    } else {
        KvPlainLineReader reader;
        runner.interact(reader);
    }
    KvInterrupt::uninstall();
}

// One engine with the host's script layer, the plug-ins' extensions and
// kvhost's functions; the scripts, then the prompt if asked for.
int runSession(const Options &options, KvPluginHost &plugins)
{
    // The engine goes before the plug-ins: it holds functions of theirs.
    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    KvScriptRunner runner(&engine);
    runner.installPrint();
    runner.installLoadAndQuit();
    installConsole(&engine);
    const QStringList hostNames = KvHelp::globalNames(&engine);
    plugins.registerScriptExtensions(&engine);
    KvHelp::install(&engine, hostNames);
    KvValueFormat::install(&engine);

    const bool given = !options.scripts.isEmpty() || !options.code.isEmpty();
    const bool prompt = options.interactive || (!given && isatty(STDIN_FILENO));
    int status = Success;
    if (given || !prompt)
        status = runScripts(runner, options.code,
                            given ? options.scripts : QStringList{QStringLiteral("-")});
    // An error in a file leaves the prompt to look at what it left.
    if (prompt && !runner.quitting()) {
        runPrompt(runner, &engine, plugins, options.pluginFolder);
        if (runner.quitting())
            status = runner.quitStatus();
    }
    std::fflush(stdout);
    return status;
}

} // namespace

int main(int argc, char *argv[])
{
    KvMemoryReserve::install();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kvhost"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KV_HOST_VERSION));

    Options options;
    if (const int status = parseArguments(&options); status >= 0)
        return status;
    if (const int status = checkScripts(options); status >= 0)
        return status;
    KvPluginHost plugins;
    if (const int status = loadPlugins(&plugins, options.pluginFolder); status >= 0)
        return status;
    if (options.describe)
        return describePlugins(plugins);
    if (plugins.count() == 0)
        write(stderr, QStringLiteral("kvhost: no plug-ins in %1\n").arg(options.pluginFolder));
    const int status = runSession(options, plugins);
    plugins.unloadAll();
    return status;
}
