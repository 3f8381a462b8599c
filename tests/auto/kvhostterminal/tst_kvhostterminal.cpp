// kvhost's prompt on a terminal of its own: history, interrupts, ends, keys, input and completion.

#include "kvhosttest.h"

#include "kvhistoryfile.h"

// Drives the kvhost program through KvTerminal objects: a test starts the host with arguments and
// an environment, waits for text on its terminal, sends raw key bytes and checks what comes back.
// Waits and keys alternate, so that a key reaches the host in the state the test is about, such as
// a running statement or an open line. Data slots supply rows for the slot named without _data,
// and most rows differ only in keys and expected text. Sessions normally finish with endInput() or
// finish(), and the history file, the exit status and the terminal modes are looked at after that.
// Files live under the fixture's m_dir, with a home folder per history test.
class tst_KvHostTerminal : public QObject, public KvHostFixture
{
    Q_OBJECT

private slots:
    // Qt Test finds slots through this class's meta-object, so the fixture's own setup needs a
    // slot here to be run. The qualified name calls the base version; without it the slot would
    // call itself without end.
    void initTestCase() { KvHostFixture::initTestCase(); }

    // The prompt on a terminal.
    void promptHistory_data();
    void promptHistory();
    void promptHistoryShared();
    void promptHistoryLimit_data();
    void promptHistoryLimit();
    void promptInterrupt();
    void promptSecondInterruptAtOnce();
    void promptEnds_data();
    void promptEnds();
    void promptKeys_data();
    void promptKeys();
    void promptInput_data();
    void promptInput();
    void promptCompletion_data();
    void promptCompletion();
};

// The prompt on a terminal --------------------------------------------------------

void tst_KvHostTerminal::promptHistory_data()
{
    // An empty value makes the test remove the variable instead of setting it to an empty string.
    QTest::addColumn<QString>("stateHome"); // XDG_STATE_HOME; empty: unset
    QTest::addColumn<QString>("file"); // the history file, under the test's folder

    // With XDG_STATE_HOME set, the file is kvhost/history directly beneath it; the other two rows
    // expect it beneath HOME, which the test points at history-home.
    QTest::newRow("XDG_STATE_HOME") << m_dir.filePath(QStringLiteral("xdg-state"))
                                    << QStringLiteral("xdg-state/kvhost/history");
    QTest::newRow("home") << QString()
                          << QStringLiteral("history-home/.local/state/kvhost/history");
    // A relative XDG_STATE_HOME is to be ignored.
    QTest::newRow("relative XDG_STATE_HOME")
            << QStringLiteral("relative/state")
            << QStringLiteral("history-home/.local/state/kvhost/history");
}

// Checks that history outlives the process: one session enters two lines and ends, a second one
// recalls them with the Up key. The second host starts with a fresh script engine, so a variable
// of the first exists there only once its line has been recalled and run.
void tst_KvHostTerminal::promptHistory()
{
    QFETCH(QString, stateHome);
    QFETCH(QString, file);

    const QString home = m_dir.filePath(QStringLiteral("history-home"));
    // Two rows expect the same file under history-home. Left in place, the file of the row before
    // would let the isFile() check pass even if this session had written nothing.
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home));
    QProcessEnvironment environment = terminalEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    if (stateHome.isEmpty())
        environment.remove(QStringLiteral("XDG_STATE_HOME"));
    else
        environment.insert(QStringLiteral("XDG_STATE_HOME"), stateHome);
    const QStringList arguments{QStringLiteral("--plugins"), folder(EmptyFolder)};

    {
        KvTerminal first;
        QVERIFY(first.start(m_host, arguments, environment));
        QVERIFY2(first.waitFor("kvhost> "), first.output().constData());
        // The statement's own result is not checked here, so the next prompt is what shows that
        // the line was dealt with.
        first.send("var remembered = 41\r");
        QVERIFY2(first.waitFor("kvhost> "), first.output().constData());
        // The sum keeps the typed text apart from its result: the source holds (40 + 2), and
        // 'recalled 42' can come only from evaluation. The second session relies on this to tell
        // the recalled line from its output.
        QVERIFY2(first.enter("'recalled ' + (40 + 2)", "'recalled 42'"),
                 first.output().constData());
        // The message takes the last 2000 bytes of the output, where the trouble with leaving
        // would show.
        QVERIFY2(first.endInput(), first.output().right(2000).constData());
    }
    QVERIFY2(QFileInfo(m_dir.filePath(file)).isFile(), qPrintable(file));

    // Up recalls the last line of the session before, up again the one before it.
    KvTerminal second;
    QVERIFY(second.start(m_host, arguments, environment));
    QVERIFY2(second.waitFor("kvhost> "), second.output().constData());
    second.send("\x1b[A");
    QVERIFY2(second.waitFor("'recalled ' + (40 + 2)"), second.output().constData());
    second.send("\r");
    QVERIFY2(second.waitForLine("'recalled 42'"), second.output().constData());
    QVERIFY2(second.waitFor("kvhost> "), second.output().constData());
    // Keys are taken in order: no need to wait for what up draws.
    second.send("\x1b[A\x1b[A\r");
    QVERIFY2(second.waitFor("kvhost> "), second.output().constData());
    // Two Ups reach the var line because the recalled line, run again just before, repeated the
    // newest entry and was not stored twice. Had it been stored, the second Up would give the
    // 'recalled ' line once more and the variable would not exist in this session.
    QVERIFY2(second.enter("remembered", "41"), second.output().constData());
    QVERIFY2(second.endInput(), second.output().right(2000).constData());
}

// Takes one session through the states in which Ctrl-C means something different: a statement
// running, a line typed or left open, and an empty prompt. The empty prompt has to come last,
// since its second Ctrl-C ends the host.
void tst_KvHostTerminal::promptInterrupt()
{
    KvTerminal terminal;
    QVERIFY(terminal.start(m_host, {QStringLiteral("--plugins"), folder(ProbeFolder)},
                           terminalEnvironment()));
    // The banner names the plug-ins loaded with their versions.
    QVERIFY2(terminal.waitFor("\r\n  PROBE 1.0, libkvprobeplugin.so\r\n"),
             terminal.output().constData());
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());

    // A running statement is cancelled, even one that catches every error.
    const struct
    {
        // The loops print a word before they start spinning, so the test can tell that the
        // statement is running before it interrupts. The second one wraps its loop in try and
        // catch inside an endless for: an interrupt raised as an ordinary script error would be
        // swallowed there and the loop would go on.
        const char *statement;
    } loops[] = {
            {"print('looping'); while (true) {}"},
            {"function spin() { for (;;) { try { while (true) {} } catch (e) {} } }; "
             "print('looping'); spin()"},
    };
    for (const auto &loop : loops) {
        terminal.send(QByteArray(loop.statement) + '\r');
        // The word is awaited as a line of its own, because the echo of the typed statement
        // contains it too.
        QVERIFY2(terminal.waitForLine("looping"), terminal.output().constData());
        terminal.send("\x03");
        QVERIFY2(terminal.waitFor("Interrupted\r\n"), terminal.output().constData());
        QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
        // A plain sum after each interrupt shows that the engine still evaluates and that the
        // abort did not stick to the next statement.
        QVERIFY2(terminal.enter("6 * 7", "42"), terminal.output().constData());
    }

    // A line being typed, and a statement left open, are dropped: what follows
    // stands alone.
    const struct
    {
        const char *typed;
        const char *drawn; // what shows that it was read
    } dropped[] = {
            {"3 +", "3 +"},
            {"[5,\r", "..."},
    };
    for (const auto &typing : dropped) {
        terminal.send(typing.typed);
        QVERIFY2(terminal.waitFor(typing.drawn), terminal.output().constData());
        terminal.send("\x03");
        QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
        // The entered 4 tells whether the old text is gone. Kept, "3 +" would turn it into 3 + 4
        // and show 7, and "[5," would leave the array still open and show no value.
        QVERIFY2(terminal.enter("4", "4"), terminal.output().constData());
    }

    // At an empty prompt the first Ctrl-C asks, the second leaves.
    terminal.send("\x03");
    QVERIFY2(terminal.waitFor("(To leave, press Ctrl-C again or Ctrl-D)\r\n"),
             terminal.output().constData());
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    terminal.send("\x03");
    // Leaving by Ctrl-C is an ordinary exit with status 0, not a death by SIGINT.
    QVERIFY2(terminal.finish() == 0, terminal.output().right(2000).constData());
    // The probe plug-in's two lines must be the very last output, in this order: shut down first,
    // destroyed after. So the exit goes through the plug-in's full teardown, and nothing is
    // printed later. The terminal turns each newline into \r\n.
    QVERIFY2(terminal.output().endsWith("probe: shutDown(true)\r\nprobe: destroyed\r\n"),
             terminal.output().constData());
}

// A second Ctrl-C pressed as soon as the first has shown, before the next prompt reads:
// it is kept, and leaves.
void tst_KvHostTerminal::promptSecondInterruptAtOnce()
{
    KvTerminal terminal;
    QVERIFY(terminal.start(m_host, {QStringLiteral("--plugins"), folder(EmptyFolder)},
                           terminalEnvironment()));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    terminal.send("\x03");
    // Waits for the ^C alone, not for the hint or the next prompt, so that the second key falls in
    // the gap between two reads of the prompt.
    QVERIFY2(terminal.waitFor("^C"), terminal.output().constData());
    terminal.send("\x03");
    // If the second Ctrl-C were lost in that gap, the host would sit at its new prompt and not
    // finish.
    QVERIFY2(terminal.finish() == 0, terminal.output().right(2000).constData());
}

// Gives an empty array for a file that can't be opened as well as for an empty one. The callers
// compare with text that is not empty, so a missing history file still fails their tests.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Checks that sessions open at the same time add to one history file without overwriting each
// other's lines, and that a later session sees the lines of both.
void tst_KvHostTerminal::promptHistoryShared()
{
    const QString home = m_dir.filePath(QStringLiteral("history-shared"));
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home));
    const QStringList arguments{QStringLiteral("--plugins"), folder(EmptyFolder)};

    // Two prompts at once, each entering two lines; the first leaves first.
    KvTerminal first;
    KvTerminal second;
    // Both sessions start before a line is entered, so neither can have read the other's lines
    // from the file at its start.
    QVERIFY(first.start(m_host, arguments, historyEnvironment(home)));
    QVERIFY(second.start(m_host, arguments, historyEnvironment(home)));
    QVERIFY2(first.waitFor("kvhost> "), first.output().constData());
    QVERIFY2(second.waitFor("kvhost> "), second.output().constData());
    // The lines are entered in turn, each one waiting for its result, which fixes the order in
    // time across the two processes.
    QVERIFY2(first.enter("'a1'", "'a1'"), first.output().constData());
    QVERIFY2(second.enter("'b1'", "'b1'"), second.output().constData());
    QVERIFY2(first.enter("'a2'", "'a2'"), first.output().constData());
    QVERIFY2(second.enter("'b2'", "'b2'"), second.output().constData());
    QVERIFY2(first.endInput(), first.output().right(2000).constData());
    QVERIFY2(second.endInput(), second.output().right(2000).constData());
    // The file holds the lines in the order they were entered, not grouped by session as a1, a2,
    // b1, b2. A host that wrote out only its own list on leaving would fail here: the second,
    // leaving last, would drop 'a1' and 'a2'.
    QCOMPARE(readFile(historyPath(home)), QByteArray("'a1'\n'b1'\n'a2'\n'b2'\n"));

    // A third recalls the last of them.
    KvTerminal third;
    QVERIFY(third.start(m_host, arguments, historyEnvironment(home)));
    QVERIFY2(third.waitFor("kvhost> "), third.output().constData());
    // From the end of the shared file the first Up gives 'b2' and the second 'a2', a line from the
    // other of the two sessions.
    third.send("\x1b[A\x1b[A\r");
    QVERIFY2(third.waitForLine("'a2'"), third.output().constData());
    QVERIFY2(third.endInput(), third.output().right(2000).constData());
}

void tst_KvHostTerminal::promptHistoryLimit_data()
{
    QTest::addColumn<QByteArray>("before"); // the file when the prompt starts
    QTest::addColumn<QByteArray>("entered");
    QTest::addColumn<QByteArray>("shown"); // entered, or the line recalled by Up
    QTest::addColumn<QByteArray>("after");

    // Builds a file of exactly defaultLimit lines, old0 upwards, each ended by a newline. The rows
    // follow the limit if it is changed.
    QByteArray thousand;
    for (int i = 0; i < KvHistoryFile::defaultLimit; ++i)
        thousand += "old" + QByteArray::number(i) + '\n';
    // Taking the text after the first newline drops old0; with 'new' added the file is back at
    // exactly the limit.
    QTest::newRow("full: the oldest goes") << thousand << QByteArray("'new'") << QByteArray("'new'")
                                           << thousand.mid(thousand.indexOf('\n') + 1) + "'new'\n";
    // The file starts two lines over the limit and gains one, so three must go: extra1, extra2 and
    // old0. Dropping one old line for each new one would leave it too long.
    QTest::newRow("over full, as an older kvhost left it: trimmed to the limit")
            << "extra1\nextra2\n" + thousand << QByteArray("'new'") << QByteArray("'new'")
            << thousand.mid(thousand.indexOf('\n') + 1) + "'new'\n";
    QTest::newRow("room: appended") << QByteArray("'one'\n") << QByteArray("'two'")
                                    << QByteArray("'two'") << QByteArray("'one'\n'two'\n");
    // The line is still evaluated and its result shown; only the storing is left out.
    QTest::newRow("a repeat of the last line is not kept")
            << QByteArray("'one'\n") << QByteArray("'one'") << QByteArray("'one'")
            << QByteArray("'one'\n");
    // The file as libedit's write_history left it: read as it was typed, and
    // written as lines from then on.
    QTest::newRow("libedit's file")
            << QByteArray("_HiStOrY_V2_\n'spaced\\040out\\\\'\n") << QByteArray("'new'")
            << QByteArray("'new'") << QByteArray("'spaced out\\'\n'new'\n");
}

// Puts a prepared history file in place, enters one line in a session and compares the file left
// behind byte for byte.
void tst_KvHostTerminal::promptHistoryLimit()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, entered);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, after);

    const QString home = m_dir.filePath(QStringLiteral("history-limit"));
    QDir(home).removeRecursively();
    // The host has not run in this home yet, so the folders above the file must be made here
    // before it can be written.
    QVERIFY(QDir().mkpath(QFileInfo(historyPath(home)).path()));
    QFile file(historyPath(home));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(before) == before.size());
    // QFile buffers what is written. Closing it puts the bytes on disk before the host starts and
    // reads them.
    file.close();

    KvTerminal terminal;
    QVERIFY(terminal.start(m_host, {QStringLiteral("--plugins"), folder(EmptyFolder)},
                           historyEnvironment(home)));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    QVERIFY2(terminal.enter(entered, shown), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
    // Compared after the session has ended, so it does not matter whether the host writes on Enter
    // or on leaving. In the libedit row the header line is gone, \040 has become a space and the
    // doubled backslash a single one.
    QCOMPARE(readFile(historyPath(home)), after);
}

// How a prompt ends ----------------------------------------------------------------

namespace {

// Compares the four flag words and the control characters one by one. A comparison of the raw
// bytes of the structs would also take in padding and fields that are not meant here, such as line
// speeds.
bool sameModes(const struct termios &a, const struct termios &b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
            && a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// Writes the modes in hex, separated by colons: input, output, control and local flags, then the
// control characters by index. Two such texts can be compared place by place in a failure message.
QByteArray modesText(const struct termios &modes)
{
    QByteArray text = QByteArray::number(uint(modes.c_iflag), 16) + ':'
            + QByteArray::number(uint(modes.c_oflag), 16) + ':'
            + QByteArray::number(uint(modes.c_cflag), 16) + ':'
            + QByteArray::number(uint(modes.c_lflag), 16);
    for (int i = 0; i < NCCS; ++i)
        text += ':' + QByteArray::number(uint(modes.c_cc[i]), 16);
    return text;
}

} // namespace

void tst_KvHostTerminal::promptEnds_data()
{
    QTest::addColumn<QStringList>("arguments"); // {script}: a script that raises
    // The loop takes this list two at a time, so it needs an even length. A key after which there
    // is nothing to await is followed by an empty text; without it, that key would never be sent.
    QTest::addColumn<QByteArrayList>("steps"); // keys, then the text to await, in turn
    QTest::addColumn<int>("signal"); // sent after the steps, if any
    // The exit status, or -1 when a signal ended the host. An error raised by the script under -i
    // still gives 1 after a plain Ctrl-D, while one raised at the prompt does not count and quit()
    // gives 0.
    QTest::addColumn<int>("status");
    // The signal that ended the process, 0 for an ordinary exit.
    QTest::addColumn<int>("endSignal");

    const QStringList none;
    const QStringList script{QStringLiteral("-i"), QStringLiteral("{script}")};
    const QByteArrayList atPrompt;
    // The text awaited ends in \r\n, so the echo counts only once Enter has been taken and the
    // loop is not just a typed line when the signal comes.
    const QByteArrayList running{"while (true) {}\r", "while (true) {}\r\n"};
    const struct
    {
        const char *tag;
        QStringList arguments;
        QByteArrayList steps;
        int signal;
        int status;
        int endSignal;
    } rows[] = {
            {"Ctrl-D", none, {"\x04", ""}, 0, 0, 0},
            {"Ctrl-C twice", none, {"\x03", "(To leave", "\x03", ""}, 0, 0, 0},
            {"quit()", none, {"quit()\r", ""}, 0, 0, 0},
            {"quit(3)", none, {"quit(3)\r", ""}, 0, 3, 0},
            {"end of input in a statement left open",
             none,
             {"if (true) {\r", "...", "\x04", ""},
             0,
             0,
             0},
            {"an uncaught error in -i mode", script, {"\x04", ""}, 0, 1, 0},
            {"an uncaught error at the prompt, then quit()",
             none,
             {"throw new Error('x')\r", "Error: x", "quit()\r", ""},
             0,
             0,
             0},
            {"SIGTERM at the prompt", none, atPrompt, SIGTERM, -1, SIGTERM},
            {"SIGTERM while a statement runs", none, running, SIGTERM, -1, SIGTERM},
            {"SIGHUP at the prompt", none, atPrompt, SIGHUP, -1, SIGHUP},
            {"SIGHUP while a statement runs", none, running, SIGHUP, -1, SIGHUP},
            {"SIGQUIT at the prompt", none, atPrompt, SIGQUIT, -1, SIGQUIT},
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.arguments << row.steps << row.signal << row.status
                               << row.endSignal;
}

void tst_KvHostTerminal::promptEnds()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArrayList, steps);
    QFETCH(int, signal);
    QFETCH(int, status);
    QFETCH(int, endSignal);

    const QString raising = write(QStringLiteral("ends-raising.js"), "throw new Error('early');\n");
    QStringList args{QStringLiteral("--plugins"), folder(EmptyFolder)};
    // The row carries a placeholder for the script's path, filled in here. replace() changes the
    // string it is called on, hence the copy of the const argument; arguments without the
    // placeholder pass unchanged.
    for (const QString &argument : arguments)
        args.append(QString(argument).replace(QLatin1String("{script}"), raising));
    KvTerminal terminal;
    QVERIFY(terminal.start(m_host, args, terminalEnvironment()));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // At the prompt the line editor has the terminal in a mode of its own.
    QVERIFY2(!(terminal.modes().c_lflag & ICANON), modesText(terminal.modes()).constData());
    for (int i = 0; i + 1 < steps.size(); i += 2) {
        QVERIFY2(terminal.sendToPrompt(steps.at(i)), terminal.output().constData());
        QVERIFY2(terminal.waitFor(steps.at(i + 1)), terminal.output().constData());
    }
    if (signal != 0)
        terminal.signal(signal);
    QCOMPARE(terminal.finish(), status);
    // In the signal rows the host has to die of the signal itself, not catch it and exit with a
    // status, and the check after this one still wants the terminal restored. So the cleanup must
    // come first and the signal take its effect afterwards.
    QCOMPARE(terminal.endSignal(), endSignal);
    // This says something only because canonical mode was seen to be off at the prompt: the modes
    // had been changed and must have been put back, however the session ended.
    QVERIFY2(sameModes(terminal.modes(), terminal.startModes()),
             modesText(terminal.startModes()) + " became " + modesText(terminal.modes()));
}

// Keys, input and completion -------------------------------------------------------

void tst_KvHostTerminal::promptKeys_data()
{
    QTest::addColumn<QByteArray>("prelude"); // a line entered first
    QTest::addColumn<QByteArray>("keys"); // then these, and Enter
    QTest::addColumn<QByteArray>("shown");

    // Example: after 'b' and Home, typing 'a' + goes in front, and End takes the rest to the back.
    // The line becomes 'a' + 'b' + 'c' and shows 'abc'.
    const QByteArray home = "\x1b[H";
    const QByteArray end = "\x1b[F";
    // Example: two Lefts from the end of 'ac' pass the closing quote and the c, so b lands between
    // a and c. One Right then passes the c, and d goes before the quote: 'abcd'.
    const QByteArray left = "\x1b[D";
    const QByteArray right = "\x1b[C";
    // Example: five Deletes from the start of 'ab' + 'c' take the four characters of 'ab' and the
    // space. What is typed next makes the line 'd'+ 'c', which shows 'dc'.
    const QByteArray del = "\x1b[3~";
    const struct
    {
        const char *tag;
        // The Ctrl-R rows need a line in the history to find. The search for needl brings back
        // 'needle' + 1, and the key after it must both end the search and move in the found line:
        // with Home, 'z' + goes in front and gives 'zneedle1'.
        QByteArray prelude;
        // The killing keys are checked by what is left. Three Lefts put the cursor between junk
        // and 'u', so Ctrl-U must take junk alone; taking the whole line would leave nothing to
        // show.
        QByteArray keys;
        const char *shown;
    } rows[] = {
            {"Home and End", "", "'b'" + home + "'a' + " + end + " + 'c'", "'abc'"},
            {"Home and End, VT codes", "", "'b'\x1b[1~'a' + \x1b[4~ + 'c'", "'abc'"},
            {"Home and End, application mode", "", "'b'\x1bOH'a' + \x1bOF + 'c'", "'abc'"},
            {"Ctrl-A and Ctrl-E", "", "'b'\x01'a' + \x05 + 'c'", "'abc'"},
            {"Left and Right", "", "'ac'" + left + left + "b" + right + "d", "'abcd'"},
            {"Ctrl-K", "", "'k' + 'zzz'\x01" + right + right + right + "\x0b", "'k'"},
            {"Ctrl-U kills to the start", "", "junk'u'" + left + left + left + "\x15", "'u'"},
            {"Ctrl-W kills a word", "", "'w' junk\x17", "'w'"},
            {"Delete", "", "'ab' + 'c'" + home + del + del + del + del + del + "'d'", "'dc'"},
            {"Ctrl-R, then Right and End", "'needle' + 1", "\x12needl" + right + end + " + 'x'",
             "'needle1x'"},
            {"Ctrl-R, then Left", "'needle' + 1", "\x12needl" + left + "\x05 + 'y'", "'needle1y'"},
            {"Ctrl-R, then Home", "'needle' + 1", "\x12needl" + home + "'z' + ", "'zneedle1'"},
            {"a key the editor has no use for is dropped", "", "'a'\x1b[15~ + 'b'", "'ab'"},
    };
    // The cast matters: Qt Test stores a plain const char * as a QString, which would not match
    // the QByteArray column.
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.prelude << row.keys << QByteArray(row.shown);
}

void tst_KvHostTerminal::promptKeys()
{
    QFETCH(QByteArray, prelude);
    QFETCH(QByteArray, keys);
    QFETCH(QByteArray, shown);

    KvTerminal terminal;
    openPrompt(terminal, EmptyFolder, QString::fromUtf8(prelude));
    // A failed check inside openPrompt() returns only from that helper. Without this test the keys
    // would go to a prompt that never opened.
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(terminal.enter(keys, shown), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

void tst_KvHostTerminal::promptInput_data()
{
    QTest::addColumn<QString>("locale"); // LC_ALL; empty: C.UTF-8
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("shown");

    // U+FFFD in UTF-8, which stands in for broken input. The start of a valid sequence cut short
    // gives one: \xe2\x82 before x. Bytes that can't begin a valid sequence together give one
    // each: three for the surrogate, two for the overlong form, four past U+10FFFF.
    const QByteArray fffd = "\xef\xbf\xbd";
    const struct
    {
        const char *tag;
        // The C locale rows expect UTF-8 to be read all the same: the length of caf\xc3\xa9 is 4,
        // where a reading byte by byte would give 5.
        const char *locale;
        QByteArray typed;
        QByteArray shown;
    } rows[] = {
            {"UTF-8", "", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "'caf\xc3\xa9 \xf0\x9f\x98\x80'"},
            {"a lead byte before a quote", "", "\"caf\xe9\"", "'caf" + fffd + "'"},
            {"a stray byte", "", "\"\xff\" + 'ab'", "'" + fffd + "ab'"},
            {"a sequence cut short", "", "\"\xe2\x82x\"", "'" + fffd + "x'"},
            {"a surrogate", "", "\"\xed\xa0\x80\"", "'" + fffd + fffd + fffd + "'"},
            {"an overlong form", "", "\"\xc0\xaf\"", "'" + fffd + fffd + "'"},
            {"past U+10FFFF", "", "\"\xf4\x90\x80\x80\"", "'" + fffd + fffd + fffd + fffd + "'"},
            {"a lead byte at the end of the line", "", "'a' // \xe2", "'a'"},
            {"C locale: text as typed", "C", "\"caf\xc3\xa9\"", "'caf\xc3\xa9'"},
            {"C locale: characters counted as typed", "C", "\"caf\xc3\xa9\".length", "4"},
            {"C locale: a stray byte", "C", "\"\xff\"", "'" + fffd + "'"},
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << QString::fromLatin1(row.locale) << row.typed << row.shown;
}

void tst_KvHostTerminal::promptInput()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, shown);

    QProcessEnvironment environment = terminalEnvironment();
    // LC_ALL outranks both variables; removing them leaves the row's locale as the only one of the
    // three that the host can see.
    environment.remove(QStringLiteral("LANG"));
    environment.remove(QStringLiteral("LC_CTYPE"));
    environment.insert(QStringLiteral("LC_ALL"),
                       locale.isEmpty() ? QStringLiteral("C.UTF-8") : locale);
    KvTerminal terminal;
    QVERIFY(terminal.start(m_host, {QStringLiteral("--plugins"), folder(EmptyFolder)},
                           environment));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // Enter is never taken into a broken sequence: the line is evaluated.
    QVERIFY2(terminal.enter(typed, shown), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

void tst_KvHostTerminal::promptCompletion_data()
{
    QTest::addColumn<Folder>("plugins");
    QTest::addColumn<QByteArray>("prelude");
    QTest::addColumn<QByteArrayList>("steps"); // keys, then the text to await, in turn
    QTest::addColumn<QByteArray>("shown"); // after Enter

    // The first Tab after x.a can add only b, as abc and abd part after it. The second draws the
    // list, seen by its x.abd, and the typed c completes x.abc, whose value is 1.
    const QByteArray object = "var x = {abc: 1, abd: 2}";
    const struct
    {
        const char *tag;
        Folder plugins;
        QByteArray prelude;
        // A bell, \a, is the sign that Tab found nothing to add. In the row with pasted tabs the
        // first is plain white space before the string and the second a character in it, so x, tab
        // and y give 3.
        QByteArrayList steps;
        const char *shown;
    } rows[] = {
            {"a property", EmptyFolder, "", {"Math.fl\t", "oor", "(2.5)", ""}, "2"},
            {"a global", EmptyFolder, "var uniqueName = 5", {"uniqueN\t", "ame"}, "5"},
            {"a common prefix, then the list",
             EmptyFolder,
             object,
             {"x.a\t", "b", "\t", "x.abd", "c", ""},
             "1"},
            {"methods of the plug-in's index",
             ModuleFolder,
             "var idx = new KvSpatialIndexPro()",
             {"idx.queryI\t", "ntersected", "(0, 0, 0, 1, 1, 0)", ""},
             "{}"},
            // The working folder holds empty/: a file name would complete.
            {"no file names", EmptyFolder, "", {"'em\t", "\a", "'", ""}, "'em'"},
            {"no file names after a name",
             EmptyFolder,
             "var em = 'name'",
             {"em\t", "\a"},
             "'name'"},
            // Drawn as the blanks to the next multiple of 8.
            {"a tab at the start indents", EmptyFolder, "", {"\t", "        ", "6 * 7", ""}, "42"},
            {"pasted tabs are kept", EmptyFolder, "", {"\t'x\ty'.length", ""}, "3"},
            {"a getter is not called",
             EmptyFolder,
             "var o = {get g() { print('cal' + 'led'); return {h: 1} }}",
             {"o.g.\t", "\a", "\x15'ok'", ""},
             "'ok'"},
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.plugins << row.prelude << row.steps << QByteArray(row.shown);
}

void tst_KvHostTerminal::promptCompletion()
{
    QFETCH(Folder, plugins);
    QFETCH(QByteArray, prelude);
    QFETCH(QByteArrayList, steps);
    QFETCH(QByteArray, shown);
    // QSKIP returns from the function it stands in, so the helper can only report and the skip
    // itself has to be here, before a host is started.
    if (skipWithoutModule(plugins))
        QSKIP("the plug-in module is not part of this build yet");

    KvTerminal terminal;
    // The last argument makes the test's folder the working folder. The rows about file names need
    // that: elsewhere there might be no name starting with em, and they would pass without proving
    // anything.
    QVERIFY(terminal.start(m_host, {QStringLiteral("--plugins"), folder(plugins)},
                           terminalEnvironment(), m_dir.path()));
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // Rows without a prelude send nothing here, not even a bare Enter, so their first key meets
    // the prompt as it was first drawn.
    if (!prelude.isEmpty()) {
        terminal.send(prelude + '\r');
        QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    }
    // Each step waits for what the one before drew, the bell when nothing
    // else: a Tab with keys after it counts as pasted.
    for (int i = 0; i + 1 < steps.size(); i += 2) {
        terminal.send(steps.at(i));
        QVERIFY2(terminal.waitFor(steps.at(i + 1)), terminal.output().constData());
    }
    // Enter goes separately, after the last awaited text, so that it can't turn a Tab before it
    // into pasted input.
    terminal.send("\r");
    QVERIFY2(terminal.waitForLine(shown), terminal.output().constData());
    QVERIFY2(terminal.waitFor("kvhost> "), terminal.output().constData());
    // Only the getter in the last row could print this word. Its source spells it 'cal' + 'led',
    // so the echo of the prelude does not contain it and a match would mean that completion ran
    // the getter.
    QVERIFY2(!terminal.output().contains("called"), terminal.output().constData());
    QVERIFY2(terminal.endInput(), terminal.output().right(2000).constData());
}

QTEST_GUILESS_MAIN(tst_KvHostTerminal)
#include "tst_kvhostterminal.moc"
