// Values, errors and help as kvhost's print and prompt write them.

#include "kvhosttest.h"

// Each test function is fed by the _data function of the same name, and its body fetches the
// columns by name, so a renamed column has to change in both. The value tests put one expression
// through kvhost twice, once printed by a script and once entered at a terminal's prompt. The
// error and help tests give kvhost arguments and standard input instead, then read its output
// streams. Rows that need the plug-in module are skipped where it is not built, and the fixture's
// set-up has to run before the rest.
class tst_KvHostPrinting : public QObject, public KvHostFixture
{
    Q_OBJECT

private slots:
    // QtTest finds its functions through the meta-object of this class, so the fixture's set-up,
    // which comes from the second base, is called from a slot declared here.
    void initTestCase() { KvHostFixture::initTestCase(); }

    // Values as print and the prompt show them.
    void printValues_data();
    // Runs the expression in a script of its own, with no terminal and so no prompt or echo in the
    // output.
    void printValues();
    void promptValues_data();
    void promptValues();
    void longValues_data();
    void longValues();

    // Errors and help as kvhost writes them.
    void syntaxErrors_data();
    void syntaxErrors();
    void helpEntry_data();
    void helpEntry();
};

void tst_KvHostPrinting::printValues_data()
{
    // Has to add the four columns that printValues() fetches: plugins, prelude, expression and
    // shown.
    valueRows();
}

void tst_KvHostPrinting::printValues()
{
    QFETCH(Folder, plugins);
    QFETCH(QString, prelude);
    QFETCH(QString, expression);
    QFETCH(QString, shown);
    // Asked before kvhost is started; QSKIP leaves out only the current row, so rows with other
    // folders still run.
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    const KvRun result = printByScript(plugins, prelude, expression);
    // The status comes first, with standard error as the message, so that a script that failed
    // shows its error and not just a difference in the output.
    QVERIFY2(result.status == 0, result.err.constData());
    // Standard output is compared whole: the value and the one line end that print adds, nothing
    // before or after.
    QCOMPARE(QString::fromUtf8(result.out), shown + QLatin1Char('\n'));
}

void tst_KvHostPrinting::promptValues_data()
{
    valueRows(true);
}

void tst_KvHostPrinting::promptValues()
{
    QFETCH(Folder, plugins);
    QFETCH(QString, prelude);
    QFETCH(QString, expression);
    QFETCH(QString, shown);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    KvTerminal terminal;
    // A check that fails inside openPrompt() returns only from that call, which is why the test
    // asks currentTestFailed() before it goes on.
    openPrompt(terminal, plugins, prelude);
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(terminal.enter(expression.toUtf8(), shown.toUtf8()), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

void tst_KvHostPrinting::longValues_data()
{
    longValueRows();
}

void tst_KvHostPrinting::longValues()
{
    QFETCH(Folder, plugins);
    QFETCH(QString, prelude);
    QFETCH(QString, expression);
    QFETCH(QString, head);
    QFETCH(QString, tail);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    // Printed by a script ...
    const KvRun result = printByScript(plugins, prelude, expression);
    // The head and tail pin both ends of a value too long to write out in a row. One line end in
    // all, and that at the end of the text, means that print kept the whole value on one line.
    QVERIFY2(result.status == 0, result.err.constData());
    const QString text = QString::fromUtf8(result.out);
    QVERIFY2(text.startsWith(head), qPrintable(text.left(200)));
    QVERIFY2(text.endsWith(tail + QLatin1Char('\n')), qPrintable(text.right(200)));
    QCOMPARE(text.count(QLatin1Char('\n')), 1);

    // ... and at the prompt the same entries, laid out an entry a line within the
    // terminal's width.
    KvTerminal terminal;
    openPrompt(terminal, plugins, prelude);
    if (QTest::currentTestFailed())
        return;
    terminal.send(expression.toUtf8() + '\r');
    // The echoed line is waited for first, since the prompt wanted next is the one after the
    // value, not the one the line was typed at.
    QVERIFY2(terminal.waitFor(expression.toUtf8() + "\r\n"), terminal.output().constData());
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().right(300).constData());
    QString shown = QString::fromUtf8(terminal.output());
    shown = shown.mid(shown.lastIndexOf(expression + QLatin1String("\r\n")) + expression.size()
                      + 2);
    // Up to the line end before the next prompt (which the editor draws after its own codes).
    shown.truncate(shown.lastIndexOf(QLatin1String("kvhost> ")));
    // Cuts the value's last line end and whatever the editor wrote between it and the prompt,
    // which would otherwise count as a line of the value.
    shown.truncate(shown.lastIndexOf(QLatin1String("\r\n")));
    const QStringList lines = shown.split(QLatin1String("\r\n"));
    // More than one line is required, or a value left unbroken would pass the comparison below.
    QVERIFY2(lines.size() > 1, qPrintable(shown.left(300)));
    for (const QString &line : lines)
        QVERIFY2(line.size() <= 400, qPrintable(line));
    // Takes out all white space, inside strings too, so that only the layout may differ: "[1, 2]"
    // and "[1,\n 2]" both become "[1,2]". The value comes in as a copy because remove() changes it
    // in place.
    const auto entries
            = [](QString value) { return value.remove(QRegularExpression(QStringLiteral("\\s"))); };
    QCOMPARE(entries(shown), entries(text));
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

// Errors and help --------------------------------------------------------------------

void tst_KvHostPrinting::syntaxErrors_data()
{
    // The mark {file} becomes the script's path in arguments, input and err; out is compared as it
    // stands.
    QTest::addColumn<QByteArray>("file"); // written to a script file, {file}
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err"); // all of standard error

    const QStringList file{QStringLiteral("{file}")};
    const QStringList prompt{QStringLiteral("-i")};
    // Columns count from 1: in "var = 2;" the = is the fifth character, so the caret follows the
    // indent of 4 and 4 more blanks. A tab counts as one column and is repeated in the caret's
    // line: column 11 below gives the indent, two tabs and 8 blanks.
    QTest::newRow("a file") << QByteArray("var a = 1;\nvar = 2;\n") << file << QByteArray()
                            << QByteArray()
                            << QByteArray("{file}:2:5: SyntaxError: Parse error\n"
                                          "    var = 2;\n"
                                          "        ^\n");
    // The caret stands under the column, tabs and all.
    QTest::newRow("a line indented by tabs")
            << QByteArray("if (true) {\n\t\tx = (1 +;\n}\n") << file << QByteArray() << QByteArray()
            << QByteArray("{file}:2:11: SyntaxError: Parse error\n"
                          "    \t\tx = (1 +;\n"
                          "    \t\t        ^\n");
    QTest::newRow("the prompt, on the statement's line")
            << QByteArray() << prompt << QByteArray("var a = 1\nvar b = a +* 2\n'on'\n")
            << QByteArray("'on'\n\n")
            << QByteArray("<stdin>:2:12: SyntaxError: Parse error\n"
                          "    var b = a +* 2\n"
                          "               ^\n");
    QTest::newRow("a file that load() runs")
            << QByteArray("\n\nvar = 3;\n") << prompt << QByteArray("load('{file}')\n'on'\n")
            << QByteArray("'on'\n\n")
            << QByteArray("{file}:3:5: SyntaxError: Parse error\n"
                          "    var = 3;\n"
                          "        ^\n");
    // An error the script catches leaves standard error empty, and its name and line can be read
    // from the object.
    QTest::newRow("caught from load()")
            << QByteArray("var = 3;\n") << prompt
            << QByteArray("try { load('{file}') } catch (e) { print(e.name, e.lineNumber) }\n")
            << QByteArray("SyntaxError 1\n\n") << QByteArray();
    // Forms that the engine takes though the syntax check would not.
    QTest::newRow("a getter in a literal is no error")
            << QByteArray("print(JSON.stringify({get a() { return 1 }}));\n") << file
            << QByteArray() << QByteArray("{\"a\":1}\n") << QByteArray();
}

void tst_KvHostPrinting::syntaxErrors()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);

    // Makes a file name of the tag, each run of other characters one hyphen: "a file that load()
    // runs" gives syntax-a-file-that-load-runs.js. No quote gets into the name, which stands
    // inside load('...').
    const QString tag = QString::fromLatin1(QTest::currentDataTag())
                                .replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")),
                                         QStringLiteral("-"));
    const QString path = write(QStringLiteral("syntax-%1.js").arg(tag), file);
    QStringList args{QStringLiteral("--plugins"), folder(ProbeFolder)};
    for (const QString &argument : arguments)
        args.append(QString(argument).replace(QLatin1String("{file}"), path));
    const KvRun result
            = runHost(args, QByteArray(input).replace("{file}", QFile::encodeName(path)));
    // Both prompts, the first and the one for continued lines, are taken out, so the rows hold
    // only what the statements write.
    QCOMPARE(QString::fromUtf8(result.out)
                     .remove(QStringLiteral("kvhost> "))
                     .remove(QStringLiteral("...     ")),
             QString::fromUtf8(out));
    // The probe's own lines aside.
    QStringList lines = QString::fromUtf8(result.err).split(QLatin1Char('\n'));
    // remove_if moves the kept lines to the front and erase cuts the rest. The empty string that
    // split() leaves after the last line end stays, so that join() gives that line end back.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &line) {
                                   return line.startsWith(QLatin1String("probe: "));
                               }),
                lines.end());
    QCOMPARE(lines.join(QLatin1Char('\n')),
             QString::fromUtf8(QByteArray(err).replace("{file}", QFile::encodeName(path))));
}

void tst_KvHostPrinting::helpEntry_data()
{
    // The strings in lacks matter as much as those in has: they show that help gave the one entry
    // and not the whole text.
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QStringList>("has");
    QTest::addColumn<QStringList>("lacks");

    QTest::newRow("a class by name")
            << EmptyFolder << QStringLiteral("'KvBox'")
            << QStringList{QStringLiteral("KvBox: a box of two opposite corners"),
                           QStringLiteral("  new KvBox(box)  "), QStringLiteral("  x1(), y1()")}
            << QStringList{QStringLiteral("KvSpatialIndexVisitor"), QStringLiteral("print(")};
    QTest::newRow("a class by its constructor")
            << EmptyFolder << QStringLiteral("KvBox")
            << QStringList{QStringLiteral("KvBox: a box of two opposite corners")}
            << QStringList{QStringLiteral("KvSpatialIndexVisitor")};
    // The colon and blank belong to the needle: "KvSpatialIndex" alone would also be found in
    // "KvSpatialIndexPro".
    QTest::newRow("a method in every class that has it")
            << ModuleFolder << QStringLiteral("'queryContained'")
            << QStringList{QStringLiteral("KvSpatialIndexPro: "),
                           QStringLiteral("KvSpatialIndex: "),
                           QStringLiteral("  queryContained(box[, visitor])")}
            << QStringList{QStringLiteral("queryIntersected"), QStringLiteral("KvBox")};
    QTest::newRow("a method of one class")
            << ModuleFolder << QStringLiteral("'KvSpatialIndex.queryContained'")
            << QStringList{QStringLiteral("KvSpatialIndex: "),
                           QStringLiteral("  queryContained(box[, visitor])")}
            << QStringList{QStringLiteral("KvSpatialIndexPro")};
    QTest::newRow("a method by its function")
            << ModuleFolder << QStringLiteral("new KvSpatialIndexPro().addToIndex")
            << QStringList{QStringLiteral("KvSpatialIndexPro: "),
                           QStringLiteral("  addToIndex(id, pos, box)")}
            << QStringList{QStringLiteral("KvSpatialIndex: "), QStringLiteral("removeFromIndex")};
    // The six coordinates share one line of help, so asking for y2 shows them all.
    QTest::newRow("a coordinate of a box")
            << EmptyFolder << QStringLiteral("KvBox.prototype.y2")
            << QStringList{QStringLiteral("  x1(), y1(), z1(), x2(), y2(), z2()  a coordinate")}
            << QStringList{QStringLiteral("toString")};
    QTest::newRow("a function") << EmptyFolder << QStringLiteral("load")
                                << QStringList{QStringLiteral("Functions\n"),
                                               QStringLiteral("  load(path)  ")}
                                << QStringList{QStringLiteral("print("), QStringLiteral("KvBox")};
}

void tst_KvHostPrinting::helpEntry()
{
    QFETCH(Folder, plugins);
    QFETCH(QString, argument);
    QFETCH(QStringList, has);
    QFETCH(QStringList, lacks);
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    // The argument goes in as source text: 'KvBox' in quotes passes a string, KvBox without them
    // the constructor itself.
    const KvRun result = runHost({QStringLiteral("--plugins"), folder(plugins)},
                                 QStringLiteral("help(%1);\n").arg(argument).toUtf8());
    QVERIFY2(result.status == 0, result.err.constData());
    const QString text = QString::fromUtf8(result.out);
    for (const QString &needle : has)
        QVERIFY2(text.contains(needle), qPrintable(needle + QLatin1String(" in:\n") + text));
    for (const QString &needle : lacks)
        QVERIFY2(!text.contains(needle), qPrintable(needle + QLatin1String(" in:\n") + text));
}

QTEST_GUILESS_MAIN(tst_KvHostPrinting)
#include "tst_kvhostprinting.moc"
