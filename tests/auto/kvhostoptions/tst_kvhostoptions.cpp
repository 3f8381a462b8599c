// kvhost as a process: its options, script files, plug-in folders, examples and help.

#include "kvhosttest.h"

// Each data row starts kvhost as a child process with a plug-in folder, arguments and standard
// input, then checks the exit status, standard output and standard error against the row. Rows
// name script files and folders by placeholders such as {0} and {folder}, which the test functions
// replace once the files are written and their paths are known. Standard error is mostly matched
// as line starts in a given order, so a row can leave out lines it does not care about, and some
// rows also forbid other lines. describe() also loads the plug-ins in the test process, to work
// out the text that kvhost must print. Tests that need the plug-in module skip, or leave out a
// row, when the build does not have it.
class tst_KvHostOptions : public QObject, public KvHostFixture
{
    Q_OBJECT

private slots:
    // Qt Test calls the slots of the test class itself and finds them through the meta-object, so
    // the fixture's set-up has to be forwarded from here. The qualified name keeps the call from
    // recursing into this slot.
    void initTestCase() { KvHostFixture::initTestCase(); }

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
};

// kvhost as a process -----------------------------------------------------------

namespace {

// A row of run(): what kvhost is given and what it must answer. What a row
// leaves out is empty, the folder EmptyFolder and the status 0.
class RunCase
{
public:
    // Keeps the pointer, not a copy of the text, so the tag must live until add() has run. The
    // string literals used in run_data() do.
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
    // Goes through the same replacement as the arguments, so {0} in the input becomes the path of
    // the first script. The load() rows depend on this.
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
    // Compared as a whole, not as a start, after run() has taken the prompts out. Placeholders are
    // not replaced here, unlike in the input and the error lines.
    RunCase &out(const QByteArray &out)
    {
        m_out = out;
        return *this;
    }
    // Lines that standard error must hold, in order.
    RunCase &err(const QStringList &err)
    {
        // An empty list has a meaning of its own: with status 0, run() then accepts nothing on
        // standard error but lines that start with "probe: ". With another status, an empty list
        // checks nothing there. Rows on the empty folder that run scripts with success therefore
        // have to list the "no plug-ins" line.
        m_err = err;
        return *this;
    }

    // Ends a chain; without it the row is built and thrown away. The order of the values must be
    // the order of the addColumn() calls in run_data(), since Qt Test matches them by position and
    // checks the type of each.
    void add() const
    {
        QTest::newRow(m_tag) << m_plugins << m_scripts << m_arguments << m_input << m_status
                             << m_out << m_err;
    }

private:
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

void tst_KvHostOptions::run_data()
{
    // The names and types here are repeated by the QFETCH lines of run(), which look a column up
    // by its name at run time. A column renamed in one place only fails when the test runs, not
    // when it compiles.
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QStringList>("scripts");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QStringList>("err");

    // Ends with a blank on purpose: the folder's path follows and is not spelled out. Rows that
    // expect an error often leave this line out, which run() allows because it skips lines that do
    // not match.
    const QString noPlugins = QStringLiteral("kvhost: no plug-ins in ");

    // At the top level a string is printed bare and values are joined by one blank. The print()
    // without arguments still ends a line, which gives the second line end in the expected output.
    RunCase("print")
            .scripts({QStringLiteral("print('a', 1, true, null, [1, 2]); print();")})
            .arguments({QStringLiteral("{0}")})
            .out(QByteArray("a 1 true null [1, 2]\n\n"))
            .err({noPlugins})
            .add();
    // The second file sees n as the first one left it: 1, then 1 + 1 = 2. With an engine for each
    // file, n would not exist there and the row would end in a ReferenceError.
    RunCase("files in order, one engine")
            .scripts({QStringLiteral("var n = 1; print('first');"),
                      QStringLiteral("n += 1; print('second', n);")})
            .arguments({QStringLiteral("{0}"), QStringLiteral("{1}")})
            .out(QByteArray("first\nsecond 2\n"))
            .err({noPlugins})
            .add();
    RunCase("host script layer")
            .scripts({QStringLiteral("print(new KvBox(1, 2, 3, 4, 5, 6), "
                                     "new KvSpatialIndexVisitor());")})
            .arguments({QStringLiteral("{0}")})
            .out(QByteArray("KvBox(1, 2, 3, 4, 5, 6) KvSpatialIndexVisitor()\n"))
            .err({noPlugins})
            .add();
    RunCase("uncaught error")
            .scripts({QStringLiteral("print('before');\nfunction f() {\n    throw new "
                                     "Error('boom');\n}\nf();\nprint('after');\n")})
            .arguments({QStringLiteral("{0}")})
            .status(1)
            .out(QByteArray("before\n"))
            .err({QStringLiteral("{0}:3: Error: boom"), QStringLiteral("f() at {0}:3"),
                  QStringLiteral("<global>() at {0}:5")})
            .add();
    // A thrown value that is no Error object has no message of its own, so it is shown after
    // "Uncaught" in its printed form, here a string in quotes.
    RunCase("error stops later files")
            .scripts({QStringLiteral("print('one');\nthrow 'thrown';"),
                      QStringLiteral("print('never');")})
            .arguments({QStringLiteral("{0}"), QStringLiteral("{1}")})
            .status(1)
            .out(QByteArray("one\n"))
            .err({QStringLiteral("{0}:2: Uncaught 'thrown'")})
            .add();
    RunCase("syntax error")
            .scripts({QStringLiteral("\nvar = 1;")})
            .arguments({QStringLiteral("{0}")})
            .status(1)
            .err({QStringLiteral("{0}:2:5: SyntaxError: Parse error")})
            .add();
    RunCase("error in second file names it")
            .scripts({QStringLiteral("print('ok');"), QStringLiteral("\n\nnoSuchThing();")})
            .arguments({QStringLiteral("{0}"), QStringLiteral("{1}")})
            .status(1)
            .out(QByteArray("ok\n"))
            .err({QStringLiteral("{1}:3: ReferenceError: Can't find variable: noSuchThing")})
            .add();
    RunCase("standard input")
            .input(QByteArray("print(6 * 7);\n"))
            .out(QByteArray("42\n"))
            .err({noPlugins})
            .add();
    RunCase("standard input, error")
            .input(QByteArray("print('x');\n\nmissing();\n"))
            .status(1)
            .out(QByteArray("x\n"))
            .err({QStringLiteral("<stdin>:3: ReferenceError: Can't find variable: missing")})
            .add();
    // The dash takes its place in the order of the files: the script file runs first, and the text
    // from standard input then finds the variable it set.
    RunCase("dash among files")
            .scripts({QStringLiteral("var from = 'file'; print(from);")})
            .arguments({QStringLiteral("{0}"), QStringLiteral("-")})
            .input(QByteArray("print(from, 'then stdin');"))
            .out(QByteArray("file\nfile then stdin\n"))
            .err({noPlugins})
            .add();
    // Expressions are echoed, while the var statement and the function declaration print nothing.
    // f() gives 5 * 2 = 10. The throw is the seventh line of the input, which shows that lines are
    // counted over the whole session. An error at the prompt does not end it, and the status stays
    // 0. The last empty line is written at the end of the input.
    RunCase("interactive")
            .arguments({QStringLiteral("--interactive")})
            .input(QByteArray("1 + 1\nvar a = 5\nfunction f() {\n  return a * 2;\n}\nf()\n"
                              "throw 'oops'\n'goes on'\n"))
            .out(QByteArray("2\n10\n'goes on'\n\n"))
            .err({noPlugins, QStringLiteral("<stdin>:7: Uncaught 'oops'")})
            .add();
    RunCase("interactive, statement left open")
            .arguments({QStringLiteral("-i")})
            .input(QByteArray("if (true) {\nprint('never')\n"))
            .out(QByteArray("\n"))
            .err({noPlugins, QStringLiteral("<stdin>:3: SyntaxError: Parse error")})
            .add();

    // An error stands on its own line, whatever the line after it holds.
    const QString nosuch = QStringLiteral("ReferenceError: Can't find variable: nosuch");
    // The file holds nothing but the name, so its last line is also the line of the error. The
    // frame must give the same line as the message.
    RunCase("error line: lone name in a one-line file")
            .scripts({QStringLiteral("nosuch\n")})
            .arguments({QStringLiteral("{0}")})
            .status(1)
            .err({QStringLiteral("{0}:1: ") + nosuch, QStringLiteral("<global>() at {0}:1")})
            .add();
    RunCase("error line: lone name, no line end")
            .scripts({QStringLiteral("nosuch")})
            .arguments({QStringLiteral("{0}")})
            .status(1)
            .err({QStringLiteral("{0}:1: ") + nosuch})
            .add();
    RunCase("error line: blanks and comments after")
            .scripts({QStringLiteral("var x = 1;\nnosuch // note\n\n/* a\n b */ var y = 2;\n")})
            .arguments({QStringLiteral("{0}")})
            .status(1)
            .err({QStringLiteral("{0}:2: ") + nosuch, QStringLiteral("<global>() at {0}:2")})
            .add();
    RunCase("error line: in a function")
            .scripts({QStringLiteral("function f() {\n    nosuch\n}\n\nf()\n")})
            .arguments({QStringLiteral("{0}")})
            .status(1)
            .err({QStringLiteral("{0}:2: ") + nosuch, QStringLiteral("f() at {0}:2"),
                  QStringLiteral("<global>() at {0}:5")})
            .add();
    RunCase("error line: a function of the file before")
            .scripts({QStringLiteral("function f() {\n    nosuch\n}\n"),
                      QStringLiteral("\n\nf();\n")})
            .arguments({QStringLiteral("{0}"), QStringLiteral("{1}")})
            .status(1)
            .err({QStringLiteral("{0}:2: ") + nosuch, QStringLiteral("f() at {0}:2"),
                  QStringLiteral("<global>() at {1}:3")})
            .add();
    RunCase("error line: standard input")
            .input(QByteArray("print('x');\nnosuch\n\nprint('y');\n"))
            .status(1)
            .out(QByteArray("x\n"))
            .err({QStringLiteral("<stdin>:2: ") + nosuch})
            .add();
    RunCase("error line: prompt")
            .arguments({QStringLiteral("-i")})
            .input(QByteArray("var a = 1\nnosuch\n\nfunction g() {\n  nosuch\n}\ng()\n'on'\n"))
            .out(QByteArray("'on'\n\n"))
            .err({QStringLiteral("<stdin>:2: ") + nosuch, QStringLiteral("<global>() at <stdin>:2"),
                  QStringLiteral("<stdin>:5: ") + nosuch, QStringLiteral("g() at <stdin>:5"),
                  QStringLiteral("<global>() at <stdin>:7")})
            .add();
    RunCase("error line: not misplaced, left as it is")
            .scripts({QStringLiteral("var a = {};\n\na.b.c\n\n")})
            .arguments({QStringLiteral("{0}")})
            .status(1)
            .err({QStringLiteral("{0}:3: TypeError")})
            .add();
    // Were the getter called, its error would be caught and "caught inside" printed. The expected
    // output shows the property's place filled with [Getter] instead.
    RunCase("print, a getter is not called")
            .scripts({QStringLiteral("try {\n  print({ get a() { throw new Error('inside'); } });\n"
                                     "} catch (e) { print('caught', e.message); }")})
            .arguments({QStringLiteral("{0}")})
            .out(QByteArray("{a: [Getter]}\n"))
            .err({noPlugins})
            .add();

    RunCase("thrown: an object")
            .input("throw {message: 'obj'}")
            .status(1)
            .err({QStringLiteral("<stdin>:1: Uncaught {message: 'obj'}")})
            .add();
    RunCase("thrown: an array")
            .input("throw [1, 2]")
            .status(1)
            .err({QStringLiteral("<stdin>:1: Uncaught [1, 2]")})
            .add();
    RunCase("thrown: null")
            .input("throw null")
            .status(1)
            .err({QStringLiteral("<stdin>:1: Uncaught null")})
            .add();
    // The row expects empty standard output, so a getter that ran while the thrown value was being
    // shown would be noticed by its "called".
    RunCase("thrown: an object with a getter, not called")
            .input("throw {get g() { print('called'); return 1 }}")
            .status(1)
            .err({QStringLiteral("<stdin>:1: Uncaught {g: [Getter]}")})
            .add();
    RunCase("-i: the files, then the prompt")
            .scripts({QStringLiteral("var fromFile = 7; print('ran');"),
                      QStringLiteral("fromFile += 1;")})
            .arguments({QStringLiteral("-i"), QStringLiteral("{0}"), QStringLiteral("{1}")})
            .input("fromFile\n")
            .out("ran\n8\n\n")
            .err({noPlugins})
            .add();
    // The error in the first file keeps the second from running but not the prompt from opening.
    // The status remains 1 though the prompt itself went well; an error typed at the prompt, as in
    // the "interactive" row, leaves it 0.
    RunCase("-i: a file that raises, the prompt all the same")
            .scripts({QStringLiteral("print('ran');\nthrow new Error('early');"),
                      QStringLiteral("print('never');")})
            .arguments({QStringLiteral("-i"), QStringLiteral("{0}"), QStringLiteral("{1}")})
            .input("'on'\n")
            .status(1)
            .out("ran\n'on'\n\n")
            .err({QStringLiteral("{0}:2: Error: early")})
            .add();
    RunCase("-i: no - (the prompt reads standard input)")
            .arguments({QStringLiteral("-i"), QStringLiteral("-")})
            .status(2)
            .err({QStringLiteral("kvhost: --interactive takes no -")})
            .add();
    RunCase("load: a file's globals")
            .scripts({QStringLiteral("var loaded = 5;\nfunction twice(x) { return 2 * x; }")})
            .input("load('{0}'); print(twice(loaded));")
            .out("10\n")
            .err({noPlugins})
            .add();
    // The file name in the input is the row's own tag as run() rewrites it: ": " and the blanks
    // each become one hyphen, then "-s0.js" is added. A change to the tag needs the same change
    // here. It also needs kvhost to run in the folder that the scripts are written to.
    RunCase("load: relative to the working folder")
            .scripts({QStringLiteral("print('here');")})
            .input("load('load-relative-to-the-working-folder-s0.js');")
            .out("here\n")
            .err({noPlugins})
            .add();
    // The loaded file declares inner in the global scope, so the function's local variable of that
    // name neither receives nor hides the value. The print() after the call sees 'global'.
    RunCase("load: from a function, still global")
            .scripts({QStringLiteral("var inner = 'global';")})
            .input("(function () { var inner = 'local'; load('{0}'); })(); print(inner);")
            .out("global\n")
            .err({noPlugins})
            .add();
    RunCase("load: an error in the file names the file")
            .scripts({QStringLiteral("\n\nnosuch();")})
            .input("print('x');\nload('{0}');\nprint('never');")
            .status(1)
            .out("x\n")
            .err({QStringLiteral("{0}:3: ReferenceError: Can't find variable: nosuch")})
            .add();
    RunCase("load: caught")
            .scripts({QStringLiteral("throw new Error('inside');")})
            .input("try { load('{0}'); } catch (e) { print('caught', e.message); }")
            .out("caught inside\n")
            .err({noPlugins})
            .add();
    // The reason for the failure follows the last colon and is left open. Since run() trims a line
    // before it compares, the blank at the end of the expected text still demands that some reason
    // is there.
    RunCase("load: a missing file")
            .input("load('nowhere.js')")
            .status(1)
            .err({QStringLiteral("<stdin>:1: Error: load(): cannot read nowhere.js: ")})
            .add();
    // The argument is refused for its type and not converted: empty standard output shows that its
    // toString() was not called.
    RunCase("load: not a path")
            .input("load({toString: function () { print('called'); return 'x.js'; }})")
            .status(1)
            .err({QStringLiteral("<stdin>:1: TypeError: load(path): path must be a string")})
            .add();
    RunCase("quit: the files stop, with the status")
            .scripts({QStringLiteral("print('a'); quit(3); print('b');"),
                      QStringLiteral("print('never');")})
            .arguments({QStringLiteral("{0}"), QStringLiteral("{1}")})
            .status(3)
            .out("a\n")
            .err({noPlugins})
            .add();
    // The output stops after the echo of the first line. The empty line that the end of the input
    // adds in other interactive rows is missing here, because quit() ends the session before the
    // input is used up.
    RunCase("quit: at the prompt")
            .arguments({QStringLiteral("-i")})
            .input("'before'\nquit(4)\n'never'\n")
            .status(4)
            .out("'before'\n")
            .err({noPlugins})
            .add();
    // quit() must get past the script's own try block: "caught" would show that it arrived there
    // as an ordinary exception, and "never" that the calling script went on after load().
    RunCase("quit: in a loaded file, past a catch")
            .scripts({QStringLiteral("quit(5);")})
            .input("try { load('{0}'); } catch (e) { print('caught'); }\nprint('never');")
            .status(5)
            .err({noPlugins})
            .add();
    // An exit status has eight bits on Unix, so 256 would reach the caller as 0 and look like
    // success. It is refused with an error instead.
    RunCase("quit: a status that is no exit status")
            .input("quit(256)")
            .status(1)
            .err({QStringLiteral("<stdin>:1: TypeError: quit([status]): status must be a whole "
                                 "number from 0 to 255")})
            .add();

    // Expects status 0 and no error lines, so run() also checks that the empty plug-in folder is
    // not mentioned. The Qt version is the one this test runs with, so kvhost has to run with the
    // same.
    RunCase("version")
            .arguments({QStringLiteral("--version")})
            .out(QByteArray("kvhost " KV_HOST_VERSION " (Qt ") + qVersion() + ")\n")
            .add();
    // Qt's options do not apply to kvhost, so it does not offer them.
    RunCase("help-all not offered")
            .arguments({QStringLiteral("--help-all")})
            .status(2)
            .err({QStringLiteral("kvhost: Unknown option 'help-all'.")})
            .add();

    RunCase("unknown option")
            .arguments({QStringLiteral("--bogus")})
            .status(2)
            .err({QStringLiteral("kvhost: Unknown option 'bogus'.")})
            .add();
    RunCase("plugins without folder")
            .arguments({QStringLiteral("--plugins")})
            .status(2)
            .err({QStringLiteral("kvhost: Missing value after '--plugins'.")})
            .add();
    // The readable script comes first, yet the expected output is empty: the scripts are checked
    // before the first one runs, so a wrong name late in the list leaves nothing half done.
    RunCase("missing script runs nothing")
            .scripts({QStringLiteral("print('x');")})
            .arguments({QStringLiteral("{0}"), QStringLiteral("missing.js")})
            .status(2)
            .err({QStringLiteral("kvhost: cannot read script missing.js")})
            .add();
    RunCase("describe with scripts")
            .scripts({QStringLiteral("print('x');")})
            .arguments({QStringLiteral("--describe"), QStringLiteral("{0}")})
            .status(2)
            .err({QStringLiteral("kvhost: --describe takes no scripts")})
            .add();
    RunCase("no plug-in folder")
            .in(NoFolder)
            .scripts({QStringLiteral("print('x');")})
            .arguments({QStringLiteral("{0}")})
            .status(2)
            .err({QStringLiteral("kvhost: plug-in folder {folder} does not exist")})
            .add();
    RunCase("plug-in folder is a file")
            .in(FileFolder)
            .scripts({QStringLiteral("print('x');")})
            .arguments({QStringLiteral("{0}")})
            .status(2)
            .err({QStringLiteral("kvhost: plug-in folder {folder} is not a folder")})
            .add();
    // Here the folder offers nothing but a library that does not load, and the status is 2. Beside
    // a plug-in that works, the same kind of message is only a warning, as the rows of
    // pluginFolder_data() show.
    RunCase("broken library")
            .in(BrokenFolder)
            .scripts({QStringLiteral("print('x');")})
            .arguments({QStringLiteral("{0}")})
            .status(2)
            .err({QStringLiteral("kvhost: cannot load plug-in {folder}/libbroken.so: ")})
            .add();
    RunCase("library that is no plug-in")
            .in(LibraryFolder)
            .scripts({QStringLiteral("print('x');")})
            .arguments({QStringLiteral("{0}")})
            .status(2)
            .err({QStringLiteral("kvhost: cannot load plug-in {folder}/libkorvanecore.so: ")})
            .add();
    RunCase("plug-in without the interface")
            .in(ForeignFolder)
            .scripts({QStringLiteral("print('x');")})
            .arguments({QStringLiteral("{0}")})
            .status(2)
            .err({QStringLiteral("kvhost: plug-in {folder}/libkvforeignplugin.so does "
                                 "not implement org.korvane.host.KvPluginInterface/1.0")})
            .add();

    RunCase("probe: map from a plug-in")
            .in(ProbeFolder)
            .scripts({QStringLiteral("print(JSON.stringify(probeMap()));")})
            .arguments({QStringLiteral("{0}")})
            .out(QByteArray("{\"-1\":[],\"3\":[1,2],\"7\":[0]}\n"))
            .add();
    // The first result is 1 + 2 + 3 + 4 + 5 + 6 = 21 and the second six times 1. The second box is
    // made without new, which has to give a KvBox that the plug-in accepts just as well.
    RunCase("probe: box and visitor into a plug-in")
            .in(ProbeFolder)
            .scripts({QStringLiteral("print(probeBox(new KvBox(1, 2, 3, 4, 5, 6)), "
                                     "probeBox(KvBox(1, 1, 1, 1, 1, 1)), "
                                     "probeVisitor(new KvSpatialIndexVisitor()));")})
            .arguments({QStringLiteral("{0}")})
            .out(QByteArray("21 6 true\n"))
            .add();
    RunCase("probe: visitor is no box")
            .in(ProbeFolder)
            .scripts({QStringLiteral("probeBox(new KvSpatialIndexVisitor());")})
            .arguments({QStringLiteral("{0}")})
            .status(1)
            .err({QStringLiteral("{0}:1: Error: probeBox: not a KvBox")})
            .add();
}

// Writes the row's scripts, fills in the placeholders, runs kvhost once and compares status,
// output and error lines in that order. A failed check returns at once, so a wrong status hides
// differences in the output.
void tst_KvHostOptions::run()
{
    QFETCH(Folder, plugins);
    QFETCH(QStringList, scripts);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QStringList, err);

    // Makes the tag fit for a file name: each run of characters other than letters and digits
    // becomes one hyphen, so "load: caught" gives "load-caught-s0.js". Tags that differ in such
    // characters alone would share their files.
    const QString tag = QString::fromLatin1(QTest::currentDataTag())
                                .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")),
                                         QStringLiteral("-"));
    QStringList paths;
    for (int i = 0; i < scripts.size(); ++i)
        paths.append(write(QStringLiteral("%1-s%2.js").arg(tag).arg(i), scripts.at(i).toUtf8()));
    // Takes its text by value, so the row's own strings stay as they are. The paths must be
    // complete before the first call, since {1} is left standing when there is no second script.
    // The scripts' own text is not passed through here.
    auto expand = [&](QString text) {
        for (int i = 0; i < paths.size(); ++i)
            text.replace(QStringLiteral("{%1}").arg(i), paths.at(i));
        return text.replace(QLatin1String("{folder}"), folder(plugins));
    };
    // The plug-in folder is always named first, so that a row does not pick up the plug-ins of the
    // build by accident. The one exception is the row that tests --plugins without its value.
    QStringList args{QStringLiteral("--plugins"), folder(plugins)};
    for (const QString &argument : arguments)
        args.append(expand(argument));
    // An option that wants a value must come last to miss it.
    if (arguments == QStringList{QStringLiteral("--plugins")})
        args = arguments;

    const KvRun result = runHost(args, expand(QString::fromUtf8(input)).toUtf8());
    QCOMPARE(result.status, status);
    QString output = QString::fromUtf8(result.out);
    // The prompts of interactive runs are no part of what a case checks.
    output.remove(QStringLiteral("kvhost> ")).remove(QStringLiteral("...     "));
    QCOMPARE(output, QString::fromUtf8(out));

    // The expected lines appear on standard error in this order, each one
    // starting a line; for the probe nothing else but its own reports.
    const QStringList lines = QString::fromUtf8(result.err).split(QLatin1Char('\n'));
    // The position only moves forward. Lines that do not match are skipped, and a matched line is
    // used up by the step at the end of the loop, so two equal expectations need two lines.
    // Trimming lets the indented lines of a backtrace match.
    int at = 0;
    for (const QString &expected : err) {
        const QString wanted = expand(expected);
        while (at < lines.size() && !lines.at(at).trimmed().startsWith(wanted))
            ++at;
        QVERIFY2(at < lines.size(),
                 qPrintable(QStringLiteral("missing \"%1\" in:\n%2")
                                    .arg(wanted, QString::fromUtf8(result.err))));
        ++at;
    }
    // A row that expects success and lists no error lines is held to more: a warning that the loop
    // above would have skipped makes it fail here.
    if (status == 0 && err.isEmpty()) {
        for (const QString &line : lines)
            QVERIFY2(line.isEmpty() || line.startsWith(QLatin1String("probe: ")), qPrintable(line));
    }
}

// Runs the probe plug-in twice with the same script, once as usual and once told through the
// environment to refuse its start. Its reports on standard error show which of its functions were
// called and in what order.
void tst_KvHostOptions::pluginLifecycle()
{
    const QString script = write(QStringLiteral("lifecycle.js"), "print(probe(), probeSawKvBox);");
    const KvRun result = runHost({QStringLiteral("--plugins"), folder(ProbeFolder), script});
    QCOMPARE(result.status, 0);
    // The "true" is what the plug-in noted when it was given the engine: KvBox was there already,
    // so the host's script layer goes in before the plug-ins' extensions.
    QCOMPARE(result.out, QByteArray("probe here true\n"));
    // Started, given the engine after the host layer, shut down as removed, and
    // deleted when unloaded.
    QCOMPARE(result.err,
             QByteArray("probe: startUp\nprobe: registerScriptExtensions\n"
                        "probe: shutDown(true)\nprobe: destroyed\n"));

    // A plug-in that refuses to start stops kvhost before any script runs.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Added to a copy of the system environment rather than to an empty one, so the child keeps
    // settings it may need, such as library search paths.
    environment.insert(QStringLiteral("KV_PROBE_REFUSE"), QStringLiteral("1"));
    const KvRun refused
            = runHost({QStringLiteral("--plugins"), folder(ProbeFolder), script}, {}, environment);
    QCOMPARE(refused.status, 2);
    // Empty output shows that the script did not run. The plug-in is still shut down and deleted
    // after its refusal, so its shutDown() has to cope with a start that did not succeed.
    QCOMPARE(refused.out, QByteArray());
    QVERIFY2(refused.err.contains("did not start"), refused.err.constData());
    QVERIFY2(refused.err.endsWith("probe: shutDown(true)\nprobe: destroyed\n"),
             refused.err.constData());
}

void tst_KvHostOptions::describe_data()
{
    QTest::addColumn<Folder>("plugins");
    QTest::newRow("probe") << ProbeFolder;
    QTest::newRow("module") << ModuleFolder;
}

// Builds the expected text from the plug-ins' own records and compares it with what kvhost
// --describe prints. The plug-ins are not started here, while kvhost does start them, so a record
// has to be the same before and after startUp().
void tst_KvHostOptions::describe()
{
    QFETCH(Folder, plugins);
    if (plugins == ModuleFolder && !moduleBuilt())
        QSKIP("the plug-in module is not part of this build yet");

    // The record of every plug-in of the folder, read in this process.
    QString expected;
    // Sorted by name because the order of the records is part of the comparison. Links to files
    // are listed as well, which is why the loop has to recognise a library it has already seen.
    const QFileInfoList files = QDir(folder(plugins)).entryInfoList(QDir::Files, QDir::Name);
    int records = 0;
    QSet<QString> seen; // a versioned library's names hold one plug-in
    for (const QFileInfo &file : files) {
        // The canonical path follows links, so libx.so and libx.so.1 that lead to one file count
        // once. In name order the shorter name comes first and is the one printed in the "File:"
        // line.
        if (!QLibrary::isLibrary(file.fileName()) || seen.contains(file.canonicalFilePath()))
            continue;
        seen.insert(file.canonicalFilePath());
        QPluginLoader loader(file.absoluteFilePath());
        auto *plugin = qobject_cast<KvPluginInterface *>(loader.instance());
        QVERIFY2(plugin, qPrintable(loader.errorString()));
        const KvPluginInfo info = plugin->describe();
        // The counter is tested before it is raised, so the empty line goes between records and
        // not before the first.
        if (records++ > 0)
            expected += QLatin1Char('\n');
        expected += QStringLiteral("File: %1\n").arg(file.absoluteFilePath());
        for (const QString &key : info.keys())
            expected += QStringLiteral("%1: %2\n").arg(key, info.value(key).toString());
        // Unloading may delete the plug-in's instance, so the pointer must not be used after this
        // line. The record has been written into the expected text by then.
        loader.unload();
    }
    QVERIFY(records > 0);
    // The probe's record is also compared with fixed text, so a mistake that kvhost and this test
    // share would still show. Zeta before Alpha proves that keys keep the order they were set in,
    // and the value "a: b" that a colon in a value is left alone.
    if (plugins == ProbeFolder)
        QCOMPARE(expected,
                 QStringLiteral("File: " KV_PROBE_PLUGIN_DIR "/libkvprobeplugin.so\n"
                                "Version: 1.0\nID: PROBE\nZeta: last key set first\n"
                                "Alpha: a: b\n"));
    else
        QVERIFY(expected.contains(QLatin1String("ID: SPATIALINDEXPRO\n")));

    const KvRun result
            = runHost({QStringLiteral("--plugins"), folder(plugins), QStringLiteral("--describe")});
    QCOMPARE(result.status, 0);
    QCOMPARE(QString::fromUtf8(result.out), expected);
}

// Checks for key words instead of the whole text, so the wording can change freely. The three
// patterns want the statuses 0, 1 and 2 each at the start of a line, after two blanks.
void tst_KvHostOptions::help()
{
    const KvRun result = runHost({QStringLiteral("--help")});
    QCOMPARE(result.status, 0);
    const QString text = QString::fromUtf8(result.out);
    for (const char *needle :
         {"--plugins <dir>", "--describe", "--interactive", "scripts", "standard input",
          "file:line: message", "backtrace", "no plug-in of this host", "print(...)", "help()",
          "--version", "history", "Ctrl-C"})
        QVERIFY2(text.contains(QLatin1String(needle)), needle);
    QVERIFY(text.contains(
            QRegularExpression(QStringLiteral("^  0 "), QRegularExpression::MultilineOption)));
    QVERIFY(text.contains(
            QRegularExpression(QStringLiteral("^  1 "), QRegularExpression::MultilineOption)));
    QVERIFY(text.contains(
            QRegularExpression(QStringLiteral("^  2 "), QRegularExpression::MultilineOption)));
}

void tst_KvHostOptions::moduleScript_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QByteArray>("out");

    QTest::newRow("spatial index class")
            << QStringLiteral("print(SpatialIndexClass, typeof KvSpatialIndexPro);")
            << QByteArray("KvSpatialIndexPro function\n");
    // The entry has id 7 and position 0 and covers (0, 0) to (10, 5). The query box from (1, 1) to
    // (2, 2) lies within it, so the answer maps the id to the list of its positions: {"7":[0]}.
    QTest::newRow("the road of one request")
            << QStringLiteral("var idx = new KvSpatialIndexPro();\n"
                              "idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);\n"
                              "print(JSON.stringify(idx.queryIntersected(1, 1, 0, 2, 2, 0)));\n"
                              "idx.destroy();")
            << QByteArray("{\"7\":[0]}\n");
    // Both boxes lie within the query from -1 to 20, and the positions come back as 0, 1 though 1
    // was added first. The point (11, 11) is inside the box at position 0, hence [3,0]. The
    // removal gives the corners of the first box in reverse and still finds it, which leaves
    // position 0 alone.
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
    // create() has to return an index of its own: the entry added to the new one must not show in
    // the first, which still answers {}.
    QTest::newRow("a created index through the host's class")
            << QStringLiteral("var idx = new KvSpatialIndexPro();\n"
                              "var other = idx.create();\n"
                              "other.addToIndex(1, 2, 0, 0, 0, 1, 1, 0);\n"
                              "print(other.getClassName(), "
                              "JSON.stringify(other.queryIntersected(0, 0, 0, 1, 1, 0)),\n"
                              "      JSON.stringify(idx.queryIntersected(0, 0, 0, 1, 1, 0)));\n"
                              "other.destroy();\n"
                              "idx.destroy();")
            << QByteArray("KvSpatialIndex {\"1\":[2]} {}\n");
}

// Passes no arguments at all, so the script arrives on standard input and kvhost has to find its
// default plug-in folder. Empty standard error means that the module loaded without a warning.
void tst_KvHostOptions::moduleScript()
{
    QFETCH(QString, script);
    QFETCH(QByteArray, out);
    if (!moduleBuilt())
        QSKIP("the plug-in module is not part of this build yet");

    // Without --plugins: the build's plug-in folder beside bin/.
    const KvRun result = runHost({}, script.toUtf8());
    QVERIFY2(result.status == 0, result.err.constData());
    QCOMPARE(result.out, out);
    QCOMPARE(result.err, QByteArray());
}

void tst_KvHostOptions::examples_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("lastLine");

    QTest::newRow("basics") << QStringLiteral("basics.js")
                            << QStringLiteral("destroyed; addToIndex is gone: undefined");
    // The demo throws when an answer differs from its brute-force pass.
    QTest::newRow("demo") << QStringLiteral("demo.js") << QStringLiteral("All ");
}

void tst_KvHostOptions::examples()
{
    QFETCH(QString, name);
    QFETCH(QString, lastLine);
    if (!moduleBuilt())
        QSKIP("the plug-in module is not part of this build yet");

    const KvRun result = runHost({QStringLiteral(KV_SOURCE_DIR "/examples/") + name});
    QVERIFY2(result.status == 0, result.err.constData());
    QCOMPARE(result.err, QByteArray());
    // Trimming drops the final line end, so the last element is the last line with text. Splitting
    // an empty output still gives one empty element, so last() has something to return and the
    // check fails with a message.
    const QStringList lines = QString::fromUtf8(result.out).trimmed().split(QLatin1Char('\n'));
    QVERIFY2(lines.last().startsWith(lastLine), qPrintable(lines.last()));
}

// An entry of files has the form name=source. A source that starts with @ is the name of another
// entry that this one links to, so a row can lay out a versioned library the way it is installed.
void tst_KvHostOptions::pluginFolder_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("arguments"); // {script}: a file of script
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out"); // {folder}: the folder made
    QTest::addColumn<QStringList>("err"); // lines of standard error, in order
    QTest::addColumn<bool>("onlyThese"); // and no other lines

    const QString probe = QStringLiteral(KV_PROBE_PLUGIN_DIR "/libkvprobeplugin.so");
    const QString core = QStringLiteral("libkorvanecore.so=" KV_LIB_DIR "/libkorvanecore.so");
    const QString foreign = QStringLiteral("libkvforeignplugin.so=" KV_FOREIGN_PLUGIN_DIR
                                           "/libkvforeignplugin.so");
    const QStringList script{QStringLiteral("{script}")};
    const QString useProbe = QStringLiteral("print(probe());");
    // The whole life of one plug-in in one run. With onlyThese set, a second start of the same
    // library would add lines and fail the row.
    const QStringList probeRan{
            QStringLiteral("probe: startUp"), QStringLiteral("probe: registerScriptExtensions"),
            QStringLiteral("probe: shutDown(true)"), QStringLiteral("probe: destroyed")};
    const QString coreWarning
            = QStringLiteral("kvhost: cannot load plug-in {folder}/libkorvanecore.so: ");
    const QString foreignWarning
            = QStringLiteral("kvhost: plug-in {folder}/libkvforeignplugin.so does not implement "
                             "org.korvane.host.KvPluginInterface/1.0");
    const QByteArray probeRecord(
            "Version: 1.0\nID: PROBE\nZeta: last key set first\nAlpha: a: b\n");
    // A chain of two links: .so leads to .so.1, and that to the file .so.1.0.0. The three names
    // are one plug-in and must be loaded as one.
    const QStringList linked{QStringLiteral("libkvprobeplugin.so.1.0.0=") + probe,
                             QStringLiteral("libkvprobeplugin.so.1=@libkvprobeplugin.so.1.0.0"),
                             QStringLiteral("libkvprobeplugin.so=@libkvprobeplugin.so.1")};

    // A library that cannot be used costs a warning, not the run, as long as a plug-in of the host
    // is found: status 0 and the probe answers. The warning comes before the start because
    // libkorvanecore.so sorts before libkvprobeplugin.so.
    QTest::newRow("library that is no plug-in, beside a plug-in")
            << QStringList{core, QStringLiteral("libkvprobeplugin.so=") + probe} << script
            << useProbe << 0 << QByteArray("probe here\n")
            << QStringList{coreWarning, QStringLiteral("probe: startUp")} << false;
    QTest::newRow("foreign Qt plug-in, beside a plug-in")
            << QStringList{foreign, QStringLiteral("libkvprobeplugin.so=") + probe} << script
            << useProbe << 0 << QByteArray("probe here\n")
            << QStringList{foreignWarning, QStringLiteral("probe: startUp")} << false;
    // With nothing usable in the folder, each library gets its warning, then one closing line says
    // that no plug-in was found, and the status is 2 before the script can run.
    QTest::newRow("foreign libraries only")
            << QStringList{core, foreign} << script << useProbe << 2 << QByteArray()
            << QStringList{coreWarning, foreignWarning,
                           QStringLiteral("kvhost: no plug-in of this host in {folder}")}
            << true;
    QTest::newRow("versioned library and its links, started once")
            << linked << script << useProbe << 0 << QByteArray("probe here\n") << probeRan << true;
    // Of the three names, libkvprobeplugin.so sorts first and appears in the record, not the
    // versioned file it leads to.
    QTest::newRow("describe: a linked library once, under its first name")
            << linked << QStringList{QStringLiteral("--describe")} << QString() << 0
            << QByteArray("File: {folder}/libkvprobeplugin.so\n") + probeRecord
            << QStringList{QStringLiteral("probe: startUp")} << false;
    QTest::newRow("describe: records of plug-ins only")
            << QStringList{core, QStringLiteral("libkvprobeplugin.so=") + probe, foreign}
            << QStringList{QStringLiteral("--describe")} << QString() << 0
            << QByteArray("File: {folder}/libkvprobeplugin.so\n") + probeRecord
            << QStringList{coreWarning, foreignWarning, QStringLiteral("probe: startUp")} << false;
    // Decided while the rows are made: without the module the row does not exist, so the other
    // rows run and none has to skip.
    if (moduleBuilt()) {
        QTest::newRow("the plug-in beside a library that is no plug-in")
                << QStringList{core,
                               QStringLiteral("libkorvanespatialindexpro.so=" KV_PLUGIN_DIR
                                              "/libkorvanespatialindexpro.so")}
                << script << QStringLiteral("print(SpatialIndexClass, typeof KvSpatialIndexPro);")
                << 0 << QByteArray("KvSpatialIndexPro function\n") << QStringList{coreWarning}
                << true;
    }
}

// Makes the row's folder, runs kvhost on it and compares the results. {folder} can only be
// replaced now, since the path is not known when the rows are written.
void tst_KvHostOptions::pluginFolder()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, arguments);
    QFETCH(QString, script);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QStringList, err);
    QFETCH(bool, onlyThese);

    const QString path = folderFor(files);
    // The script takes its name from the folder made for this row, which ties the two together. It
    // is written even for the --describe rows, whose arguments do not mention it.
    const QString scriptFile
            = write(QStringLiteral("%1.js").arg(QFileInfo(path).fileName()), script.toUtf8());
    QStringList args{QStringLiteral("--plugins"), path};
    for (const QString &argument : arguments)
        args.append(QString(argument).replace(QLatin1String("{script}"), scriptFile));
    const KvRun result = runHost(args);
    QVERIFY2(result.status == status, result.err.constData());
    QCOMPARE(QString::fromUtf8(result.out),
             QString::fromUtf8(out).replace(QLatin1String("{folder}"), path));

    QStringList lines = QString::fromUtf8(result.err).split(QLatin1Char('\n'));
    // Empty lines are dropped before the count below, as the split leaves one after the last line
    // end.
    lines.removeAll(QString());
    int at = 0;
    for (const QString &expected : err) {
        const QString wanted = QString(expected).replace(QLatin1String("{folder}"), path);
        while (at < lines.size() && !lines.at(at).startsWith(wanted))
            ++at;
        QVERIFY2(at < lines.size(),
                 qPrintable(QStringLiteral("missing \"%1\" in:\n%2")
                                    .arg(wanted, QString::fromUtf8(result.err))));
        ++at;
    }
    // Every expected line has used up a different line by now, so equal counts mean that there was
    // no other line on standard error.
    if (onlyThese)
        QVERIFY2(lines.size() == err.size(), result.err.constData());
}

void tst_KvHostOptions::helpFunction_data()
{
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QStringList>("has");
    QTest::addColumn<QStringList>("lacks");

    // The blanks and line ends in these texts test the layout: a short signature has its
    // description on the same line after two blanks, a long one on the next line, six blanks in.
    const QStringList host{QStringLiteral("Argument numbers in error messages count from 0."),
                           QStringLiteral("KvSpatialIndex: "),
                           QStringLiteral("  queryIntersected(box[, visitor])\n      "),
                           QStringLiteral("KvBox: "),
                           QStringLiteral("  new KvBox(x1, y1, z1, x2, y2, z2)  "),
                           QStringLiteral("KvSpatialIndexVisitor: "),
                           QStringLiteral("  print(value, ...)  "),
                           QStringLiteral("  help()  ")};
    QTest::newRow("host layer alone")
            << EmptyFolder << host
            << QStringList{QStringLiteral("KvSpatialIndexPro"), QStringLiteral("Also from")};
    // The line end after the last name closes the list, so a further global function from the
    // probe would break the match. The names are expected in alphabetical order.
    QTest::newRow("a plug-in's own functions") << ProbeFolder
                                               << host
                    + QStringList{QStringLiteral("Also from the plug-ins: probe, probeBox, "
                                                 "probeMap, probeSawKvBox, probeVisitor\n")}
                                               << QStringList{QStringLiteral("KvSpatialIndexPro")};
    QTest::newRow("the spatial index") << ModuleFolder
                                       << host
                    + QStringList{QStringLiteral("KvSpatialIndexPro: "),
                                  QStringLiteral("  new KvSpatialIndexPro()\n      "),
                                  QStringLiteral(
                                          "  addToIndex(id, pos, x1, y1, z1, x2, y2, z2)\n      "),
                                  QStringLiteral("  removeFromIndex(id, pos, box)\n      "),
                                  QStringLiteral(
                                          "  queryNearestNeighbor(k, x, y, z[, visitor])\n      "),
                                  QStringLiteral("  queryNearestNeighbor(x, y, z)\n      "),
                                  QStringLiteral("[id, pos]"),
                                  QStringLiteral("  create()\n      "),
                                  QStringLiteral("  getKvRequireHeap()\n      "),
                                  QStringLiteral("SpatialIndexClass is \"KvSpatialIndexPro\"")}
                                       << QStringList{QStringLiteral("Also from")};
}

// Calls help() without an argument and prints what it returns. The text itself is written by
// help(), so the last line must be the "undefined" of the returned value.
void tst_KvHostOptions::helpFunction()
{
    QFETCH(Folder, plugins);
    QFETCH(QStringList, has);
    QFETCH(QStringList, lacks);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    const KvRun result = runHost({QStringLiteral("--plugins"), folder(plugins)},
                                 "var shown = help(); print(shown);");
    QVERIFY2(result.status == 0, result.err.constData());
    const QString text = QString::fromUtf8(result.out);
    // The line end before "undefined" makes sure that the help text finished its own last line
    // first.
    QVERIFY2(text.endsWith(QLatin1String("\nundefined\n")), qPrintable(text));
    // It fits a terminal of 80 columns.
    for (const QString &line : text.split(QLatin1Char('\n')))
        QVERIFY2(line.size() <= 80, qPrintable(line));
    for (const QString &needle : has)
        QVERIFY2(text.contains(needle), qPrintable(needle));
    for (const QString &needle : lacks)
        QVERIFY2(!text.contains(needle), qPrintable(needle));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_KvHostOptions)
#include "tst_kvhostoptions.moc"
