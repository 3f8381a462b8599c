// kvhost's prompt as a screen shows it: a small terminal model reads what
// kvhost writes to a pseudo-terminal, so that what the screen shows and where
// its cursor is can be compared with the value the line gives. Resizes and
// Ctrl-Z/fg come as the kernel sends them (TIOCSWINSZ, SIGTSTP, SIGCONT).
// Also the habits of node's and python's users, at the prompt and on the
// command line.

#include "kvkeyreader.h"
#include "kvlineeditor.h"
#include "kvscreenterminal.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <clocale>

#include <signal.h>
#include <termios.h>

namespace {

// What xterm sends for Home, Left and Right. The hex escape ends at the [, which is no hex digit.
const QByteArray homeKey = "\x1b[H";
const QByteArray leftKey = "\x1b[D";
const QByteArray rightKey = "\x1b[C";
// Two code points in three bytes, but one column and one step of the cursor; the single code point
// for the letter would leave marks untested.
const QByteArray eAcute = "e\xcc\x81"; // e and U+0301

QByteArray times(int count, const QByteArray &keys)
{
    QByteArray all;
    for (int i = 0; i < count; ++i)
        all += keys;
    return all;
}

// text in rows of columns (text of characters one column wide), | at cursor.
QString rowsOf(const QString &text, int cursor, int columns)
{
    // Cuts the text every columns characters. With "abcd", a cursor of 4 and 2 columns the rows
    // are "ab", "cd" and an empty one, and the result is "ab\ncd\n|".
    QStringList rows;
    for (int at = 0; at < text.size(); at += columns)
        rows.append(text.mid(at, columns));
    // A text that fills its last row leaves the cursor at the start of the next. Without this row,
    // rows[row] would be out of range for a cursor at the end; an empty text gets its only row
    // here.
    if (text.size() % columns == 0)
        rows.append(QString());
    const int row = cursor / columns;
    // The cursor has to lie between 0 and the text's length. The | makes its row one character
    // longer but stands for no column.
    rows[row].insert(cursor % columns, QLatin1Char('|'));
    return rows.join(QLatin1Char('\n'));
}

} // namespace

// Three ways lead to the prompt's code. The screen tests open kvhost on a pseudo-terminal with
// openPrompt(), send keys, wait for the rows expected, then have the line printed to compare its
// value. The habit and command line tests use run(), which passes input through a pipe and
// collects both streams and the status. The random test drives the line editor inside this
// process, with no kvhost at all. The paths set by initTestCase() are shared by the first two and
// not changed afterwards.
class tst_KvHostScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void displayWidth_data();
    void displayWidth();
    void resize_data();
    void resize();
    void stopAndContinue_data();
    void stopAndContinue();
    void promptHabits_data();
    void promptHabits();
    void commandLine_data();
    void commandLine();
    void randomEditing_data();
    void randomEditing();

private:
    QProcessEnvironment environment() const;
    // False when kvhost does not start or a prompt does not show; the callers then print the
    // terminal's output.
    bool openPrompt(KvJobTerminal &terminal, int columns, const QByteArray &prelude = QByteArray());
    struct Run
    {
        QByteArray out;
        QByteArray err;
        // Stays -1 when kvhost did not start, did not end in time or crashed, so that no such run
        // passes for one with an exit code.
        int status = -1;
    };
    // kvhost with the empty plug-in folder, input on standard input (a pipe).
    Run run(const QStringList &arguments, const QByteArray &input) const;
    // Wraps the line in print( ... ) and enters it; true when printed shows.
    bool printLine(KvJobTerminal &terminal, const QByteArray &printed);

    // Holds the plug-in folder, kvhost's home and state folders and the script of promptHabits();
    // removed with the test object.
    QTemporaryDir m_dir;
    QString m_host;
    QString m_plugins;
};

void tst_KvHostScreen::initTestCase()
{
    // A program starts in the C locale, where the C library's functions for wide characters do not
    // know the characters used here. This is for the code run in this process; the kvhost on a
    // terminal gets its locale from environment().
    std::setlocale(LC_CTYPE, "C.UTF-8");
    QVERIFY(m_dir.isValid());
    // KV_BIN_DIR has to be a string literal given by the build, since it is joined to the next
    // literal.
    m_host = QStringLiteral(KV_BIN_DIR "/kvhost");
    // A failure in initTestCase() keeps QtTest from running the other functions, so a kvhost that
    // was not built is reported once.
    QVERIFY2(QFileInfo(m_host).isExecutable(), qPrintable(m_host));
    m_plugins = m_dir.filePath(QStringLiteral("empty"));
    QVERIFY(QDir().mkpath(m_plugins));
}

QProcessEnvironment tst_KvHostScreen::environment() const
{
    // Begins with the caller's environment, so that search paths and the like stay, and replaces
    // what would change the result. LC_ALL wins over LANG and the other LC_ variables.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    // Keeps what kvhost stores under these two folders out of the user's own. The folders last as
    // long as m_dir, so one terminal can find what an earlier one left.
    environment.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), m_dir.filePath(QStringLiteral("state")));
    return environment;
}

bool tst_KvHostScreen::openPrompt(KvJobTerminal &terminal, int columns, const QByteArray &prelude)
{
    if (!terminal.start(m_host, {QStringLiteral("--plugins"), m_plugins}, environment(), columns)
        || !terminal.waitFor("kvhost> "))
        return false;
    if (prelude.isEmpty())
        return true;
    // The line end comes first: the editor may draw the prompt again while the line is typed, and
    // the prompt wanted is the one after it.
    terminal.send(prelude + '\r');
    return terminal.waitFor("\r\n") && terminal.waitFor("kvhost> ");
}

tst_KvHostScreen::Run tst_KvHostScreen::run(const QStringList &arguments,
                                            const QByteArray &input) const
{
    QProcess host;
    host.start(m_host, QStringList{QStringLiteral("--plugins"), m_plugins} + arguments);
    Run result;
    // The result still has its status of -1 here and in the return after the time-out.
    if (!host.waitForStarted())
        return result;
    host.write(input);
    // Ends the input. A kvhost that reads to the end of its input would otherwise wait for more
    // until the time-out.
    host.closeWriteChannel();
    // On a time-out the return destroys the QProcess, which kills a child still running.
    if (!host.waitForFinished(KvTest::childTimeout()))
        return result;
    result.out = host.readAllStandardOutput();
    result.err = host.readAllStandardError();
    result.status = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
    return result;
}

bool tst_KvHostScreen::printLine(KvJobTerminal &terminal, const QByteArray &printed)
{
    // Ctrl-A, print( and Ctrl-E, ) wrap the line wherever the cursor stands: 'abc' becomes
    // print('abc'). The value thus comes from the editor's text and not from what the screen
    // shows.
    terminal.send("\x01print(\x05)\r");
    // The line ends on both sides make printed a whole line, so that a longer value holding it
    // does not pass.
    return terminal.waitFor("\r\n" + printed + "\r\n") && terminal.waitFor("kvhost> ");
}

// The screen and the value agree ---------------------------------------------------

void tst_KvHostScreen::displayWidth_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<QByteArray>("prelude"); // a line entered first
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QString>("shown"); // the prompt's rows, | at the cursor
    QTest::addColumn<QByteArray>("printed"); // the line's value, printed

    // U+200B in UTF-8: a character of no width that, unlike an accent, is not drawn on a letter.
    const QByteArray zeroWidthSpace = "\xe2\x80\x8b";
    // The keys before it drawn before the keys after it are sent: a Tab with
    // keys after it counts as pasted.
    const QByteArray wait(1, '\0');
    const struct
    {
        const char *tag;
        int columns;
        QByteArray prelude;
        // Control characters stand for keys: \x15 is Ctrl-U, \x1f Ctrl-_, \x7f Backspace, \x12
        // Ctrl-R. Where c or d follows an escape the literal is split in two, since both are hex
        // digits and would be read as part of it.
        QByteArray keys;
        // Worked out by column. With 12 columns the prompt takes 8, the quote one and the first
        // wide character two; one is left, so the second goes to the next row. The tab after 'a
        // starts at column 10, counted from 0, and reaches the stop at 16, hence 6 blanks.
        QByteArray shown;
        // Empty for a line that is entered as it stands instead of being wrapped in print().
        QByteArray printed;
    } rows[] = {
            // Right steps over a letter and its mark at once.
            {"combining marks", 80, "",
             "\"" + times(5, eAcute) + "x\"" + homeKey + times(3, rightKey) + "Q",
             "kvhost> \"" + times(2, eAcute) + "Q|" + times(3, eAcute) + "x\"",
             times(2, eAcute) + "Q" + times(3, eAcute) + "x"},
            {"typing before wide characters", 80, "",
             "\"\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\"" + homeKey + rightKey + "x",
             "kvhost> \"x|\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\"",
             "x\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97"},
            {"Left and Backspace take a whole cluster", 80, "",
             "\"a" + eAcute + "b\"" + leftKey + leftKey + "\x7f", "kvhost> \"a|b\"", "ab"},
            {"a zero-width character goes with the one before", 80, "",
             "\"a" + zeroWidthSpace + "b\"" + homeKey + rightKey + rightKey + "X",
             "kvhost> \"a" + QByteArray(zeroWidthSpace) + "X|b\"", "a" + zeroWidthSpace + "Xb"},
            {"emoji", 80, "",
             "\"\xf0\x9f\x98\x80\xf0\x9f\x98\x80\"" + homeKey + rightKey + rightKey + "x",
             "kvhost> \"\xf0\x9f\x98\x80x|\xf0\x9f\x98\x80\"", "\xf0\x9f\x98\x80x\xf0\x9f\x98\x80"},
            // At the end of a row a wide character that does not fit starts the next.
            {"a wide character at the end of a row", 12, "",
             "\"\xe4\xb8\xad\xe4\xb8\xad\"" + leftKey + leftKey,
             "kvhost> \"\xe4\xb8\xad\n|\xe4\xb8\xad\"", "\xe4\xb8\xad\xe4\xb8\xad"},
            {"a line over rows, edited at its start", 20, "",
             "'" + times(30, "a") + "'" + homeKey + rightKey + "b",
             "kvhost> 'b|aaaaaaaaaa\naaaaaaaaaaaaaaaaaaaa\n'", "b" + times(30, "a")},
            // Pasted: kept, not completed.
            {"a tab", 80, "", "'a\tb'" + leftKey, "kvhost> 'a      b|'", "a\tb"},
            {"Ctrl-_ undoes a kill", 80, "", "'undone'\x15\x1f", "kvhost> 'undone'|", "undone"},
            {"Ctrl-_ undoes typing, then a deletion", 80, "",
             "'ab'\x7f"
             "cd\x1f\x1f",
             "kvhost> 'ab'|", "ab"},
            {"Ctrl-R, then Esc: the search line goes", 80, "'needle' + 1", "\x12needl\x1b",
             "kvhost> '|needle' + 1", "needle1"},
            {"Ctrl-R, then Ctrl-G: the line as it was", 80, "'needle' + 1", "'kept'\x12needl\x07",
             "kvhost> 'kept'|", "kept"},
            {"Tab in help(\"...\") completes the names help knows", 80, "",
             "help(\"KvB" + wait + "\t" + wait + "\")", "kvhost> help(\"KvBox\")|", ""},
    };
    // The rows are kept as UTF-8 bytes, like the keys, and only shown is decoded, because the
    // screen is compared as a QString.
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.columns << row.prelude << row.keys
                               << QString::fromUtf8(row.shown) << row.printed;
}

void tst_KvHostScreen::displayWidth()
{
    QFETCH(int, columns);
    QFETCH(QByteArray, prelude);
    QFETCH(QByteArray, keys);
    QFETCH(QString, shown);
    QFETCH(QByteArray, printed);

    KvJobTerminal terminal;
    QVERIFY2(openPrompt(terminal, columns, prelude), terminal.output().constData());
    // Splits at the NUL that wait holds, so that a Tab goes out by itself after the text before it
    // was taken. Keys without a NUL are one part.
    for (const QByteArray &part : keys.split('\0'))
        terminal.sendTaken(part);
    // waitForScreen() gives back the screen it ended with, so a failure shows both pictures and
    // not just that the wait was in vain.
    QCOMPARE(terminal.waitForScreen(shown), shown);
    // The help line has no value to print: it is run, and the name has to appear in what follows.
    if (printed.isEmpty()) {
        terminal.send("\r");
        QVERIFY2(terminal.waitFor("KvBox"), terminal.output().constData());
        return;
    }
    QVERIFY2(printLine(terminal, printed), terminal.output().constData());
}

// A new width ------------------------------------------------------------------------

void tst_KvHostScreen::resize_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<int>("length"); // of the string typed, 'aaa...'
    QTest::addColumn<QByteArray>("keys"); // after the new width

    // The line is 8 + 147 + 2 = 157 columns: two rows at 120, and four at 50, the last with 7
    // columns.
    QTest::newRow("narrower, a long line, then Home")
            << 120 << 50 << 147 << homeKey + rightKey + "X";
    // The 60 steps to the left are written again in resize(), which works out the cursor from
    // them; change both together.
    QTest::newRow("narrower, the cursor inside")
            << 120 << 50 << 147 << QByteArray(times(60, leftKey) + "X");
    QTest::newRow("wider") << 50 << 120 << 147 << homeKey + rightKey + "X";
    // 8 + 10 + 2 = 20 columns: one row at 40, two at 12, with 12 and 8 columns.
    QTest::newRow("narrow") << 40 << 12 << 10 << homeKey + rightKey + "X";
    // The second width is half of after, so the 130 columns take two rows at 100, three at 60 and
    // five at 30.
    QTest::newRow("narrower twice") << 100 << 60 << 120 << QByteArray();
}

void tst_KvHostScreen::resize()
{
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(int, length);
    QFETCH(QByteArray, keys);

    KvJobTerminal terminal;
    QVERIFY2(openPrompt(terminal, before), terminal.output().constData());
    const QByteArray typed = "'" + QByteArray(length, 'a') + "'";
    terminal.send(typed);
    const QString prompt = QStringLiteral("kvhost> ");
    QString line = prompt + QString::fromLatin1(typed);
    // The line has to be on the screen in full before the width changes, or the resize would fall
    // among the keys still being read.
    QCOMPARE(terminal.waitForScreen(rowsOf(line, line.size(), before)),
             rowsOf(line, line.size(), before));
    // Drops the output so far, so that the prompt waited for below can only be one drawn after the
    // resize.
    terminal.skipOutput();
    terminal.resize(after);
    // Goes by the row's tag, so renaming that row would drop its second resize.
    if (QByteArray(QTest::currentDataTag()) == "narrower twice") {
        // Waits for the first redraw, since two resizes in quick succession could reach kvhost as
        // one.
        QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
        terminal.skipOutput();
        terminal.resize(after / 2);
        // Changes the fetched copy only; the comparisons below then use 30 columns.
        after /= 2;
    }
    // Drawn again: the screen's own re-wrapping could look the same.
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // Drawn again for the new width, the cursor where it was in the line.
    QCOMPARE(terminal.waitForScreen(rowsOf(line, line.size(), after)),
             rowsOf(line, line.size(), after));
    // Keys land where the cursor shows.
    terminal.send(keys);
    // The place the keys lead to, counted in the line with its prompt. Home and Right give 8 + 1 =
    // 9, just after the opening quote; 60 steps back from 157 give 97. With no keys the cursor
    // stays at the end.
    int cursor = line.size();
    if (keys.startsWith(homeKey))
        cursor = prompt.size() + 1;
    else if (keys.startsWith(leftKey))
        cursor = line.size() - 60;
    const bool inserted = keys.endsWith('X');
    // The cursor ends up after the X: inserted at 97, it leaves the cursor at 98.
    if (inserted)
        line.insert(cursor++, QLatin1Char('X'));
    QCOMPARE(terminal.waitForScreen(rowsOf(line, cursor, after)), rowsOf(line, cursor, after));
    // Ctrl-E goes to the end of the line first. The length tells whether the string lost or
    // doubled characters: 147 and the X make 148, and 120 without keys stays 120.
    terminal.send("\x05.length\r");
    QVERIFY2(terminal.waitFor("\r\n" + QByteArray::number(length + (inserted ? 1 : 0)) + "\r\n"),
             terminal.output().constData());
}

// Ctrl-Z, then fg -------------------------------------------------------------------

void tst_KvHostScreen::stopAndContinue_data()
{
    // The line typed has to show the same rows before the stop and after fg, so one picture serves
    // for both.
    QTest::addColumn<QByteArray>("typed"); // before Ctrl-Z
    QTest::addColumn<QString>("shown"); // after fg
    QTest::addColumn<QByteArray>("keys"); // then
    QTest::addColumn<QByteArray>("printed"); // the line's value, printed

    QTest::newRow("a line typed") << QByteArray("'abc'") << QStringLiteral("kvhost> 'abc'|")
                                  << leftKey + "d" << QByteArray("abcd");
    QTest::newRow("an empty line")
            << QByteArray() << QStringLiteral("kvhost> |") << QByteArray("'e'") << QByteArray("e");
    // The two steps to the left pass the closing quote and the second wide character, so the x
    // lands between the two wide ones.
    QTest::newRow("the cursor inside a wide line")
            << "'\xe4\xb8\xad\xe6\x96\x87'" + leftKey + leftKey
            << QString::fromUtf8("kvhost> '\xe4\xb8\xad|\xe6\x96\x87'") << QByteArray("x")
            << QByteArray("\xe4\xb8\xadx\xe6\x96\x87");
}

void tst_KvHostScreen::stopAndContinue()
{
    QFETCH(QByteArray, typed);
    QFETCH(QString, shown);
    QFETCH(QByteArray, keys);
    QFETCH(QByteArray, printed);

    KvJobTerminal terminal;
    QVERIFY2(openPrompt(terminal, 80), terminal.output().constData());
    terminal.send(typed);
    QCOMPARE(terminal.waitForScreen(shown), shown);
    // ICANON off means that the editor, not the kernel, reads key by key; the stop below has to
    // undo this.
    QVERIFY(!(terminal.modes().c_lflag & ICANON));
    terminal.skipOutput();
    terminal.signal(SIGTSTP);
    QVERIFY(terminal.waitStopped(true));
    // Stopped: the shell has the terminal's modes back.
    const struct termios stopped = terminal.modes();
    // The modes the terminal began with. The local flags hold ICANON and ECHO, the input flags the
    // changes made to bytes as they come in, such as CR to LF.
    const struct termios start = terminal.startModes();
    QCOMPARE(stopped.c_lflag, start.c_lflag);
    QCOMPARE(stopped.c_iflag, start.c_iflag);
    // The shell's lines meanwhile.
    terminal.screen().feed("\r\n[1]+  Stopped                 kvhost\r\n$ fg\r\nkvhost\r\n");
    // The shell's lines above went to the screen model alone, so kvhost has to draw its prompt
    // below them without having written them.
    terminal.signal(SIGCONT);
    QVERIFY(terminal.waitStopped(false));
    // The prompt and the line drawn again; the keys edit them.
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // The picture equals the one before the stop, so it proves something only after the new prompt
    // has been seen in the output.
    QCOMPARE(terminal.waitForScreen(shown), shown);
    // Continuing has to set the editor's modes again, since the stop gave them up.
    QVERIFY(!(terminal.modes().c_lflag & ICANON));
    QVERIFY(!(terminal.modes().c_lflag & ECHO));
    terminal.send(keys);
    QVERIFY2(printLine(terminal, printed), terminal.output().constData());
    // Stopped while a statement runs: it goes on after fg.
    terminal.send("for (var i = 0; i < 3e6; ++i) {}; 'done'\r");
    // The line end shows that Enter was taken, so that the stop comes after the editing and not
    // during it.
    QVERIFY(terminal.waitFor("\r\n"));
    terminal.signal(SIGTSTP);
    QVERIFY(terminal.waitStopped(true));
    terminal.signal(SIGCONT);
    QVERIFY2(terminal.waitFor("done"), terminal.output().constData());
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // Ctrl-D on an empty line ends the input: kvhost leaves with status 0 and, as the last check
    // asks, the terminal's own modes.
    terminal.send("\x04");
    QCOMPARE(terminal.finish(), 0);
    QCOMPARE(terminal.modes().c_lflag, start.c_lflag);
}

// Habits of node's and python's users ----------------------------------------------

void tst_KvHostScreen::promptHabits_data()
{
    // Standard input is a pipe, so nothing echoes the lines. That is what lets a row demand that a
    // text of its own input, such as "to err", is not in standard output.
    QTest::addColumn<QByteArray>("input"); // lines at the prompt (-i, standard input a pipe)
    QTest::addColumn<QByteArray>("out"); // standard output holds it
    QTest::addColumn<QByteArray>("err"); // standard error holds it
    QTest::addColumn<QByteArray>("notOut"); // standard output does not hold it
    QTest::addColumn<QByteArray>("notErr"); // standard error does not hold it

    // An empty string in a row asks for nothing. In the rows that leave, print('after') is there
    // to show that the lines after were not run; after .load it shows that the prompt went on.
    // Backslashes are doubled for C++: the row with four gives kvhost two, and the string printed
    // holds one.
    const struct
    {
        const char *tag;
        QByteArray input;
        QByteArray out;
        QByteArray err;
        QByteArray notOut;
        QByteArray notErr;
    } rows[] = {
            {"a line that starts with { is an object", "{valueOf: function () { return 41 }} + 1\n",
             "42\n", "", "", "Error"},
            {"over lines too", "{valueOf: function () {\nreturn 41 }} + 1\n", "42\n", "", "",
             "Error"},
            {"a block stays a block", "{ var q = 5; }\nq * 2\n", "10\n", "", "", "Error"},
            {".help", ".help\n", "Functions\n", "", "", "Error"},
            {".exit", ".exit\nprint('after')\n", "", "", "after", ""},
            {"exit", "exit\nprint('after')\n", "", "", "after", ""},
            {"exit()", "exit()\nprint('after')\n", "", "", "after", ""},
            {"quit", "quit\nprint('after')\n", "", "", "after", ""},
            {"another dot command", ".load x.js\nprint('after')\n", "after\n",
             ".load: not a command here; kvhost takes .help and .exit", "", ""},
            {"console.log", "console.log('x', 1, [2])\n", "x 1 ", "", "", "Error"},
            {"console.error", "console.error('to err')\n", "", "to err\n", "to err", ""},
            {"let", "let z = 1\n", "", "ECMAScript 5", "", ""},
            // The engine takes const, as var.
            {"const", "const z = 1\nprint(z)\n", "1\n", "", "", "Error"},
            {"=>", "[1].map(v => v * 2)\n", "", "ECMAScript 5", "", ""},
            {"class", "class A {}\n", "", "ECMAScript 5", "", ""},
            {"template strings", "var s = `x`\n", "", "ECMAScript 5", "", ""},
            {"another syntax error: no such line", "1 +* 2\n", "", "SyntaxError", "", "ECMAScript"},
            {"a string continued with a backslash", "print('abc\\\ndef')\n", "abcdef\n", "", "",
             "Error"},
            {"two backslashes end no line", "print('a\\\\')\n", "a\\\n", "", "", "Error"},
            {"a typo in help(name)", "help('prnt')\n", "", "did you mean print?", "", ""},
            {"no engine frame for a loaded file", "load('{dir}/raising.js')\n", "",
             "raising.js:1: Error: loaded", "", "<native>"},
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.input << row.out << row.err << row.notOut << row.notErr;
}

void tst_KvHostScreen::promptHabits()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(QByteArray, notOut);
    QFETCH(QByteArray, notErr);

    // Written again for each row and closed before kvhost starts, so that its contents are on file
    // when load() reads it.
    QFile raising(m_dir.filePath(QStringLiteral("raising.js")));
    QVERIFY(raising.open(QIODevice::WriteOnly));
    raising.write("throw new Error('loaded');\n");
    raising.close();
    // Works on the fetched copy of the input; rows without {dir} pass unchanged.
    input.replace("{dir}", QFile::encodeName(m_dir.path()));
    const Run host = run({QStringLiteral("-i")}, input);
    const QByteArray &stdOut = host.out;
    const QByteArray &stdErr = host.err;
    // Holds for the rows with errors as well: an error at the prompt does not change the status
    // kvhost leaves with.
    QCOMPARE(host.status, 0);
    QVERIFY2(stdOut.contains(out), stdOut.constData());
    QVERIFY2(stdErr.contains(err), stdErr.constData());
    // An empty QByteArray is contained in every other, so these two need the isEmpty() test, while
    // an empty out or err above passes by itself.
    QVERIFY2(notOut.isEmpty() || !stdOut.contains(notOut), stdOut.constData());
    QVERIFY2(notErr.isEmpty() || !stdErr.contains(notErr), stdErr.constData());
}

void tst_KvHostScreen::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("out"); // standard output, whole
    QTest::addColumn<QByteArray>("err"); // standard error holds it
    QTest::addColumn<int>("status");

    const QString e = QStringLiteral("-e");
    const QString p = QStringLiteral("-p");
    QTest::newRow("-e") << QStringList{e, QStringLiteral("print(6 * 7)")} << QByteArray()
                        << QByteArray("42\n") << QByteArray() << 0;
    QTest::newRow("-p") << QStringList{p, QStringLiteral("6 * 7")} << QByteArray()
                        << QByteArray("42\n") << QByteArray() << 0;
    QTest::newRow("-p, the value of the last statement")
            << QStringList{p, QStringLiteral("var a = 2; a * 3")} << QByteArray()
            << QByteArray("6\n") << QByteArray() << 0;
    // The variable set by the first -e gives 2 * 3 = 6 in the -p and is still 2 in the last -e, so
    // the three share their globals and run in the order given.
    QTest::newRow("-e and -p in order, in one engine")
            << QStringList{e, QStringLiteral("var a = 2"), p, QStringLiteral("a * 3"),
                           e, QStringLiteral("print(a)")}
            << QByteArray() << QByteArray("6\n2\n") << QByteArray() << 0;
    // /dev/fd/0 opens standard input under a file's name, so the input column serves as the
    // script: 5 + 1 = 6.
    QTest::newRow("-e, then a file")
            << QStringList{e, QStringLiteral("var a = 5"), QStringLiteral("/dev/fd/0")}
            << QByteArray("print(a + 1)\n") << QByteArray("6\n") << QByteArray() << 0;
    // The input would print 2 if it were read; only the 1 may come out.
    QTest::newRow("-e does not read standard input")
            << QStringList{e, QStringLiteral("print(1)")} << QByteArray("print(2)\n")
            << QByteArray("1\n") << QByteArray() << 0;
    // An error in the code gives status 1, while a script that cannot be read, as in the last row,
    // gives 2.
    QTest::newRow("-e with an error")
            << QStringList{e, QStringLiteral("throw new Error('x')")} << QByteArray()
            << QByteArray() << QByteArray("<command line>:1: Error: x") << 1;
    // The -p after quit(4) would print 1, so the empty output shows that it was not run.
    QTest::newRow("-e and quit(4)")
            << QStringList{e, QStringLiteral("quit(4)"), p, QStringLiteral("1")} << QByteArray()
            << QByteArray() << QByteArray() << 4;
    QTest::newRow("a script from a pipe, /dev/fd/0")
            << QStringList{QStringLiteral("/dev/fd/0")} << QByteArray("print('piped')\n")
            << QByteArray("piped\n") << QByteArray() << 0;
    QTest::newRow("a folder is no script")
            << QStringList{QStringLiteral("/")} << QByteArray() << QByteArray()
            << QByteArray("cannot read script /") << 2;
}

void tst_KvHostScreen::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QFETCH(int, status);

    const Run host = run(arguments, input);
    // Whole standard output, but only a part of standard error: an empty err column does not
    // demand that nothing was written there.
    QCOMPARE(host.out, out);
    QVERIFY2(host.err.contains(err), host.err.constData());
    QCOMPARE(host.status, status);
}

// The editor in this process --------------------------------------------------------

void tst_KvHostScreen::randomEditing_data()
{
    // The prompt takes 8 columns. With 13 the line wraps after 5 more, and with 9 a single column
    // is left, in which no wide character fits.
    QTest::addColumn<int>("columns");
    QTest::newRow("80 columns") << 80;
    QTest::newRow("13 columns") << 13;
    QTest::newRow("9 columns") << 9;
}

// Random edits drawn a change at a time leave the screen as the line drawn
// afresh shows it, with the cursor where the text before it ends.
void tst_KvHostScreen::randomEditing()
{
    QFETCH(int, columns);
    // A seed fixed for each width gives the same edits in each run, so a failure can be repeated.
    QRandomGenerator random(quint32(20270102 + columns));
    // Chosen for their widths: one column, none, two, a tab that depends on where it starts, and a
    // control character shown as two. The emoji is two UTF-16 units, and the mark by itself may
    // land after anything or at the line's start.
    const QStringList pieces{QStringLiteral("a"),
                             QStringLiteral("b"),
                             QStringLiteral(" "),
                             QString::fromUtf8("e\xcc\x81"),
                             QString::fromUtf8("\xe4\xb8\xad"),
                             QString::fromUtf8("\xf0\x9f\x98\x80"),
                             QStringLiteral("\t"),
                             QString::fromUtf8("x\xe2\x80\x8b"),
                             QString::fromUtf8("\xcc\x81"),
                             QStringLiteral("\x01")};
    // Ctrl clears the upper bits of a letter: 'B' is 0x42 and gives 0x02, '_' is 0x5f and gives
    // 0x1f.
    auto control = [](char letter) { return letter & 0x1f; };
    const int keys[]
            = {control('B'), control('F'),           control('A'), control('E'),
               0x7f,         KvKeyReader::DeleteKey, control('K'), KvKeyReader::KillToStartKey,
               control('W'), control('Y'),           control('_'), control('T')};
    const QString prompt = QStringLiteral("kvhost> ");
    // Each code point as a key, quoted: a tab or ^A is text here.
    auto type = [&](KvLineEditor &editor, const QString &text) {
        // By code point and not by QChar, so that an emoji is one key and not two surrogates.
        for (const uint code : text.toUcs4()) {
            editor.key(control('V'));
            editor.key(int(code));
        }
    };
    // Sent after an Esc, as a terminal sends Alt with a key; 0x7f is Backspace. An array of char,
    // so its sizeof is the number of keys.
    const char metaKeys[] = {'b', 'f', 'd', 0x7f};
    for (int round = 0; round < 400; ++round) {
        KvLineEditor editor;
        KvScreen drawn(columns);
        editor.start(prompt, columns);
        drawn.feed(editor.takeOutput());
        QStringList steps;
        for (int step = 0; step < 40; ++step) {
            // One step in ten is a Meta key. A third of the others, three in ten, are control
            // keys, which leaves six in ten to add text, so that the line tends to grow.
            if (random.bounded(10) == 0) {
                const char key = metaKeys[random.bounded(int(sizeof metaKeys))];
                editor.key(0x1b);
                editor.key(key);
                steps.append(QStringLiteral("M-%1").arg(int(key), 0, 16));
            } else if (random.bounded(3) == 0) {
                const int key = keys[random.bounded(int(sizeof keys / sizeof *keys))];
                editor.key(key);
                steps.append(QString::number(key, 16));
            } else {
                const QString piece = pieces.at(random.bounded(pieces.size()));
                type(editor, piece);
                steps.append(QLatin1Char('+') + piece);
            }
            // Output is taken after about half the steps, so that now and then several edits go to
            // the screen at once; the rest follows after the loop.
            if (random.bounded(2) == 0)
                drawn.feed(editor.takeOutput());
        }
        drawn.feed(editor.takeOutput());
        // The steps of the round, for the messages: text after a +, keys in hex.
        const QString context = steps.join(QLatin1Char(' '));
        // Afresh, on a screen of its own.
        KvScreen fresh(columns);
        // The same editor and text, but a screen without traces of earlier drawing: what a partial
        // redraw left behind shows as a difference.
        editor.redrawAll();
        fresh.feed(editor.takeOutput());
        QVERIFY2(drawn.promptRows() == fresh.promptRows(),
                 qPrintable(context + QStringLiteral("\n") + drawn.promptRows()
                            + QStringLiteral("\n---\n") + fresh.promptRows()));
        // Every character of the line is on the screen, in order.
        // (A mark with no letter before it on a dotted circle.)
        const QString circled = QString(QChar(0x25cc)) + QStringLiteral("\\1");
        QString expected = editor.text();
        // Only a mark at the start or right after a tab or ^A gets the circle; a second mark after
        // it has the first one before it and stays as it is.
        expected.replace(
                QRegularExpression(QStringLiteral("(?:^|(?<=[\\t\\x01]))([\\x{301}\\x{200b}])")),
                circled);
        // Added after the replacement, whose ^ has to mean the start of the line's own text.
        expected = prompt + expected;
        // A tab shows as blanks and the rows have blanks of their own, so blanks are left out on
        // both sides. The ^A is spelled out only now because the pattern above looks for \x01.
        expected.remove(QLatin1Char(' ')).remove(QLatin1Char('\t'));
        expected.replace(QLatin1Char('\x01'), QLatin1String("^A"));
        QString shown = fresh.promptRows();
        // Takes out the cursor's mark and the row ends; none of the pieces typed holds a |, so no
        // text is lost.
        shown.remove(QLatin1Char(' ')).remove(QLatin1Char('|')).remove(QLatin1Char('\n'));
        QVERIFY2(shown == expected,
                 qPrintable(context + QStringLiteral("\n") + shown + QStringLiteral("\n") + expected
                            + QStringLiteral("\n") + fresh.all()));
        // The text before the cursor, typed alone, ends where the cursor shows.
        KvLineEditor before;
        KvScreen beforeScreen(columns);
        before.start(prompt, columns);
        // A second editor gets only the text up to the cursor, so the end of its drawing gives the
        // cursor's place independently of the first editor's cursor moves.
        type(before, editor.text().left(editor.cursor()));
        beforeScreen.feed(before.takeOutput());
        // (Before a wide character that went on to the next row, the cursor is there.)
        const QPoint end = beforeScreen.cursor();
        // With 9 columns and an empty line before the cursor, the short text ends at column 8 of
        // row 0. If a wide character follows, it needs two columns and starts row 1, so the full
        // line has its cursor at column 0 there.
        const bool wrapped = end.x() == columns - 1 && fresh.cursor() == QPoint(0, end.y() + 1);
        QVERIFY2(end == fresh.cursor() || wrapped,
                 qPrintable(QStringLiteral("%1\n%2,%3 / %4,%5\n")
                                    .arg(context)
                                    .arg(end.x())
                                    .arg(end.y())
                                    .arg(fresh.cursor().x())
                                    .arg(fresh.cursor().y())
                            + fresh.promptRows() + QStringLiteral("\n---\n")
                            + beforeScreen.promptRows()));
        // Holds only if the cursor is between clusters. In e, mark, b a cursor of 2 goes on to 3
        // and back to 2, but one of 1 goes to 2 and back to 0. The end of the text is let through,
        // since there is no cluster after it to step over.
        QVERIFY(KvLineEditor::previousBoundary(
                        editor.text(), KvLineEditor::nextBoundary(editor.text(), editor.cursor()))
                        == editor.cursor()
                || editor.cursor() == editor.text().size());
    }
}

// A QCoreApplication is enough: the screen is a model in memory, so the test needs no display.
QTEST_GUILESS_MAIN(tst_KvHostScreen)
#include "tst_kvhostscreen.moc"
