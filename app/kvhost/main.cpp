// kvhost: runs scripts against the plug-ins of a folder, as the host would.

#include "kvconsole.h"
#include "kvhelp.h"
#include "kvmemoryreserve.h"
#include "kvpluginhost.h"
#include "kvcompletion.h"
#include "kvscriptrunner.h"
#include "kvvalueformat.h"

#include <kvecmahost.h>
#include <kvplugininfo.h>
#include <kvplugininterface.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QScriptEngine>
#include <QStringList>

#include <cstdio>
#include <unistd.h>

namespace {

enum ExitStatus { Success = 0, ScriptError = 1, UsageError = 2 };

void write(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

int fail(const QString &message)
{
    write(stderr, QStringLiteral("kvhost: %1\n").arg(message));
    return UsageError;
}

const char *const description = R"(Runs scripts against the plug-ins of a folder, as the Korvane host would.

kvhost loads every plug-in library in the plug-in folder through Qt's plug-in
loader, checks that it implements KvPluginInterface and starts it. It then sets
up one script engine with the host's script layer (query results as plain
objects, KvBox(x1, y1, z1, x2, y2, z2), KvSpatialIndexVisitor()), lets every
plug-in register its script extensions and offers print(...) and help() to
scripts. A library in the folder that is no plug-in of this host is reported
and passed over.

The script files are run in the order given, in the same engine. Without files
(or with the file -) the script is read from standard input; when standard
input is a terminal, kvhost offers a prompt instead that evaluates each
statement and prints its value; an error there is reported and the prompt
goes on. With --interactive the files run first, then the prompt opens. On a
terminal the prompt edits lines, completes names with Tab and keeps a history
in $XDG_STATE_HOME/kvhost/history (else ~/.local/state/kvhost/history); its
input is UTF-8 whatever the locale. Ctrl-C cancels the statement being typed
or run; Ctrl-D, quit(), or Ctrl-C twice at an empty prompt, leaves.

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
    QStringList scripts;
    bool describe = false;
    bool interactive = false;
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
    const QCommandLineOption helpOption(
            QStringList{ QStringLiteral("h"), QStringLiteral("help") },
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
            QStringList{ QStringLiteral("i"), QStringLiteral("interactive") },
            QStringLiteral("Run the scripts, then offer the prompt, even when standard input "
                           "is not a terminal."));
    parser.addOption(pluginsOption);
    parser.addOption(describeOption);
    parser.addOption(interactiveOption);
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
    options->scripts = parser.positionalArguments();
    options->describe = parser.isSet(describeOption);
    options->interactive = parser.isSet(interactiveOption);
    options->pluginFolder = QDir::cleanPath(parser.isSet(pluginsOption)
                                                    ? parser.value(pluginsOption)
                                                    : defaultFolder);
    return -1;
}

// Every file is checked before any runs, so that a typo runs nothing; -1 when all can be read.
int checkScripts(const Options &options)
{
    if (options.describe && (!options.scripts.isEmpty() || options.interactive))
        return fail(QStringLiteral("--describe takes no scripts and no --interactive"));
    for (const QString &script : options.scripts) {
        if (script == QLatin1String("-")) {
            // The prompt reads standard input itself.
            if (options.interactive)
                return fail(QStringLiteral("--interactive takes no - (the prompt reads standard "
                                           "input)"));
            continue;
        }
        const QFileInfo info(script);
        if (!info.isFile() || !info.isReadable())
            return fail(QStringLiteral("cannot read script %1").arg(script));
    }
    return -1;
}

// Loads the plug-ins of the folder; -1 when there are some, or none and no foreign ones.
int loadPlugins(KvPluginHost *plugins, const QString &folder)
{
    if (!plugins->loadFolder(folder))
        return fail(plugins->errorString());
    if (plugins->count() == 0 && plugins->foreignCount() > 0)
        return fail(QStringLiteral("no plug-in of this host in %1").arg(folder));
    return -1;
}

int describePlugins(const KvPluginHost &plugins)
{
    QString text;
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

// Runs the files in order until one fails or quits.
int runScripts(KvScriptRunner &runner, const QStringList &scripts)
{
    for (const QString &script : scripts) {
        const bool ok = script == QLatin1String("-") ? runner.runStandardInput()
                                                     : runner.runFile(script);
        if (runner.quitting())
            return runner.quitStatus();
        if (!ok)
            return ScriptError;
    }
    return Success;
}

// The prompt, with line editing when both sides are a terminal.
void runPrompt(KvScriptRunner &runner, QScriptEngine *engine, const KvPluginHost &plugins,
               const QString &folder)
{
    KvInterrupt::install();
    if (isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
        write(stdout, KvHelp::banner(plugins, folder));
        KvEditLineReader reader(KvEditLineReader::historyFile(), [engine](const QString &line) {
            return KvCompletion::complete(engine, line);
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
    const QStringList hostNames = KvHelp::globalNames(&engine);
    plugins.registerScriptExtensions(&engine);
    KvHelp::install(&engine, hostNames);
    KvValueFormat::install(&engine);

    const bool prompt
            = options.interactive || (options.scripts.isEmpty() && isatty(STDIN_FILENO));
    int status = Success;
    if (!options.scripts.isEmpty() || !prompt)
        status = runScripts(runner, options.scripts.isEmpty() ? QStringList{ QStringLiteral("-") }
                                                              : options.scripts);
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
