// The prompt's parts in this process: the key reader and the completion.

#include "kvhosttest.h"

#include "kvcompletion.h"
#include "kvkeyreader.h"

// Checks how raw bytes turn into key codes and how a partly typed script line turns into
// completion candidates. Table rows feed bytes to a KvKeyReader through keysOf, and a second check
// compares the same reader with a UTF-8 model built here on 20000 generated inputs. The completion
// rows each get a new script engine, set up by KvEcmaHost and filled by a prelude, so no state
// passes from one row to the next. That prelude also plants a getter that records being run, which
// lets the test show that completing has no side effects.
class tst_KvHostKeys : public QObject, public KvHostFixture
{
    Q_OBJECT

private slots:
    // Qt Test finds its functions through the slots of this class, so the fixture's setup needs a
    // slot here to be run. The call must stay qualified: without the base name it would call
    // itself without end.
    void initTestCase() { KvHostFixture::initTestCase(); }

    // The prompt's parts in this process.
    void keyReader_data();
    // Qt Test pairs a test with its table by name, so keyReader and keyReader_data must be renamed
    // together.
    void keyReader();
    void keyReaderUtf8Model();
    void completion_data();
    void completion();
};

// The prompt's parts in this process ------------------------------------------------

namespace {

// The keys a KvKeyReader makes of bytes, with waiting telling whether more follow.
QVector<int> keysOf(const QByteArray &bytes, bool pasted = false)
{
    // Both callbacks share this position: the first moves it on, the second only looks whether
    // bytes remain.
    int at = 0;
    // The uchar cast keeps bytes from 0x80 up positive. Without it 0xff would read as -1, which
    // here means the end of input.
    KvKeyReader reader([&] { return at < bytes.size() ? int(uchar(bytes.at(at++))) : -1; },
                       [&] { return pasted && at < bytes.size(); });
    QVector<int> keys;
    // A negative key ends the loop, so bytes that yield no key at the end of input leave no trace
    // in the result.
    for (int key = reader.next(); key >= 0; key = reader.next())
        keys.append(key);
    return keys;
}

} // namespace

void tst_KvHostKeys::keyReader_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("pasted");
    QTest::addColumn<QVector<int>>("keys");

    const int fffd = KvKeyReader::Replacement;
    const int esc = 0x1b;
    // A malformed sequence gives one U+FFFD for its longest valid start, not one per sequence. E2
    // 82 C3 A9 gives U+FFFD for E2 82, then U+00E9. In C0 AF E0 9F BF no byte can be joined to the
    // next, since E0 needs A0 to BF after it, so there are five.
    const struct
    {
        const char *tag;
        // Built from a C string, so a zero byte in a literal would cut the row short.
        QByteArray bytes;
        // Makes the reader see waiting bytes. In "\tx" the x still waits after the tab, so 0x16
        // goes before it; in "x\t" nothing waits and the tab stays plain.
        bool pasted;
        QVector<int> keys;
    } rows[] = {
            {"ASCII", "ab\r", false, {'a', 'b', '\r'}},
            {"two, three and four bytes",
             "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
             false,
             {0xe9, 0x20ac, 0x1f600}},
            {"the smallest and largest of each length",
             "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"
             "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
             false,
             {0x80, 0x7ff, 0x800, 0xffff, 0x10000, 0x10ffff}},
            {"a lead byte before Enter", "\xe9\r", false, {fffd, '\r'}},
            {"a lead byte before a quote and Enter", "\xe9\"\r", false, {fffd, '"', '\r'}},
            {"a continuation byte alone", "\x80x", false, {fffd, 'x'}},
            {"a sequence cut short by a lead byte", "\xe2\x82\xc3\xa9", false, {fffd, 0xe9}},
            {"overlong", "\xc0\xaf\xe0\x9f\xbf", false, {fffd, fffd, fffd, fffd, fffd}},
            {"surrogate", "\xed\xa0\x80", false, {fffd, fffd, fffd}},
            {"past U+10FFFF", "\xf4\x90\x80\x80\xf5", false, {fffd, fffd, fffd, fffd, fffd}},
            {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", false, {0x10, 0x0e, 0x06, 0x02}},
            {"arrows, application mode", "\x1bOA\x1bOD", false, {0x10, 0x02}},
            {"Home and End",
             "\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1bOH\x1bOF",
             false,
             {1, 5, 1, 5, 1, 5, 1, 5}},
            {"Delete", "\x1b[3~", false, {KvKeyReader::DeleteKey}},
            {"Ctrl-U", "\x15", false, {KvKeyReader::KillToStartKey}},
            {"Ctrl and Alt arrows move by words",
             "\x1b[1;5C\x1b[1;5D\x1b[1;3C",
             false,
             {esc, 'f', esc, 'b', esc, 'f'}},
            {"Shift-Up is Up", "\x1b[1;2A", false, {0x10}},
            {"unknown keys are dropped", "\x1b[15~x\x1b[200~y\x1b[Z", false, {'x', 'y'}},
            {"a sequence broken off", "\x1b[1\r", false, {'\r'}},
            {"a meta key",
             "\x1b"
             "b",
             false,
             {esc, 'b'}},
            {"a typed tab", "\t", false, {'\t'}},
            {"a pasted tab", "\tx", true, {0x16, '\t', 'x'}},
            {"a tab that ends a paste", "x\t", true, {'x', '\t'}},
    };
    for (const auto &row : rows)
        QTest::newRow(row.tag) << row.bytes << row.pasted << row.keys;
}

void tst_KvHostKeys::keyReader()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, pasted);
    QFETCH(QVector<int>, keys);
    QCOMPARE(keysOf(bytes, pasted), keys);
}

void tst_KvHostKeys::keyReaderUtf8Model()
{
    // The model: at each byte the longest well-formed sequence that Qt's own
    // encoder makes of some character; else one U+FFFD for the longest start
    // of one (at least the byte).
    QSet<QByteArray> starts;
    // Maps a full encoding to its character, while starts holds the proper prefixes: for U+20AC,
    // E2 and E2 82 are starts and E2 82 AC is the key here.
    QHash<QByteArray, int> characters;
    for (uint code = 0x80; code <= 0x10ffff; ++code) {
        // Surrogates have no well-formed UTF-8, so leaving them out makes the model reject ED A0
        // 80.
        if (code >= 0xd800 && code <= 0xdfff)
            continue;
        const QByteArray encoded = QString::fromUcs4(&code, 1).toUtf8();
        characters.insert(encoded, int(code));
        for (int length = 1; length < encoded.size(); ++length)
            starts.insert(encoded.left(length));
    }
    auto model = [&](const QByteArray &bytes) {
        QVector<int> keys;
        for (int at = 0; at < bytes.size();) {
            if (uchar(bytes.at(at)) < 0x80) {
                keys.append(uchar(bytes.at(at++)));
                continue;
            }
            // No encoding is a prefix of another, so at most one character can match, whichever
            // end the search begins from.
            int length = 4;
            while (length > 0 && !characters.contains(bytes.mid(at, length)))
                --length;
            if (length > 0) {
                keys.append(characters.value(bytes.mid(at, length)));
                // Near the end mid() returns fewer bytes than asked, so length can still be 4 for
                // a final C3 A9. The position then passes the end, which the loop condition allows
                // for.
                at += length;
                continue;
            }
            // A proper start has at most three bytes. Length is capped by what remains, as the end
            // test below needs the true count.
            length = qMin(3, bytes.size() - at);
            while (length > 1 && !starts.contains(bytes.mid(at, length)))
                --length;
            // A sequence that the input ends in is no key: the line is left.
            if (at + length == bytes.size() && starts.contains(bytes.mid(at, length)))
                break;
            keys.append(KvKeyReader::Replacement);
            at += length;
        }
        return keys;
    };

    // Bytes drawn mostly from the edges of the ranges, from a fixed seed; no
    // escapes, tabs or Ctrl-U, which are keys of their own.
    const uchar edges[] = {'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                           0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff};
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
    QRandomGenerator random(20261225);
    for (int round = 0; round < 20000; ++round) {
        QByteArray bytes;
        // The upper bound is exclusive: one to eight bytes, room for two of the longest sequences.
        const int length = random.bounded(1, 9);
        for (int i = 0; i < length; ++i) {
            // One byte in three is drawn from the full range, the others from the edges.
            uchar byte = random.bounded(3) == 0 ? uchar(random.bounded(256))
                                                : edges[random.bounded(int(sizeof edges))];
            // The model passes bytes below 0x80 through unchanged, whereas the reader makes
            // KillToStartKey of 0x15 and starts a sequence at 0x1b.
            if (byte == 0x1b || byte == '\t' || byte == 0x15)
                byte = 'b';
            bytes += char(byte);
        }
        QVERIFY2(keysOf(bytes) == model(bytes), bytes.toHex(' ').constData());
    }
}

void tst_KvHostKeys::completion_data()
{
    QTest::addColumn<QString>("prelude");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("start");
    QTest::addColumn<QStringList>("has"); // among the candidates
    QTest::addColumn<QStringList>("lacks"); // not among them; "*": no candidates at all

    // The getter sets called when it runs, so a completion of "o.g." that evaluated o.g would be
    // noticed.
    const QString object = QStringLiteral(
            "var x = {abc: 1, abd: 2, nested: {deep: 1}};"
            "function F() { this.own = 1 } F.prototype.inherited = 2; var f = new F();"
            "var called = false; var o = {get g() { called = true; return {h: 1} }};"
            "var s = 'text'; var uniqueGlobal = 1;");
    const std::vector<const char *> all{"*"};
    const struct
    {
        const char *tag;
        const char *line;
        // Index in the line where the completed word begins, with its whole dotted path: 4 in "1 +
        // uniqueG", but 0 in "x.nested.d".
        int start;
        std::vector<const char *> has;
        std::vector<const char *> lacks;
    } rows[] = {
            {"a global", "uniqueG", 0, {"uniqueGlobal"}, {}},
            {"a global after other text", "1 + uniqueG", 4, {"uniqueGlobal"}, {}},
            {"a keyword", "typ", 0, {"typeof"}, {}},
            {"a built-in", "Math.fl", 0, {"Math.floor"}, {"Math.abs"}},
            {"a host class", "KvBo", 0, {"KvBox"}, {}},
            {"several", "x.ab", 0, {"x.abc", "x.abd"}, {"x.nested"}},
            {"all of an object", "x.", 0, {"x.abc", "x.abd", "x.nested", "x.hasOwnProperty"}, {}},
            {"nested", "x.nested.d", 0, {"x.nested.deep"}, {}},
            {"own and inherited",
             "f.",
             0,
             {"f.own", "f.inherited", "f.constructor", "f.toString"},
             {}},
            {"a string's methods", "s.toUpper", 0, {"s.toUpperCase"}, {}},
            {"after a call, nothing", "F().x", 3, {}, all},
            {"after an index, nothing", "x['abc'].toF", 8, {}, all},
            {"after a getter, nothing", "o.g.", 0, {}, all},
            {"a missing name, nothing", "nosuch.x", 0, {}, all},
            {"a number, nothing", "1.toF", 0, {}, all},
            {"in a string, nothing", "'Math.fl", 0, {}, all},
            {"in a double-quoted string, nothing", "\"a\\\" Math.fl", 0, {}, all},
            {"in a comment, nothing", "1 // Math.fl", 0, {}, all},
            {"in a block comment, nothing", "1 /* Math.fl", 0, {}, all},
            {"after a string", "'a' + Math.fl", 6, {"Math.floor"}, {}},
            {"after a comment", "/* c */ Math.fl", 8, {"Math.floor"}, {}},
    };
    auto strings = [](const std::vector<const char *> &texts) {
        QStringList list;
        for (const char *text : texts)
            list.append(QString::fromUtf8(text));
        return list;
    };
    // Values must be streamed in the order and with the types of the columns added above.
    for (const auto &row : rows)
        QTest::newRow(row.tag) << object << QString::fromUtf8(row.line) << row.start
                               << strings(row.has) << strings(row.lacks);
}

void tst_KvHostKeys::completion()
{
    QFETCH(QString, prelude);
    QFETCH(QString, line);
    QFETCH(int, start);
    QFETCH(QStringList, has);
    QFETCH(QStringList, lacks);

    QScriptEngine engine;
    KvEcmaHost::setUpEngine(&engine);
    engine.evaluate(prelude);
    // A prelude that failed would leave its names undefined, and rows expecting no candidates
    // could then pass for the wrong reason.
    QVERIFY(!engine.hasUncaughtException());
    const KvCompletion::Result result = KvCompletion::complete(&engine, line);
    // Here start is not compared, so its value in such rows has no effect.
    if (lacks == QStringList{QStringLiteral("*")}) {
        QCOMPARE(result.candidates, QStringList());
    } else {
        QCOMPARE(result.start, start);
        for (const QString &candidate : has)
            QVERIFY2(result.candidates.contains(candidate),
                     qPrintable(result.candidates.join(QLatin1Char(' '))));
        for (const QString &candidate : lacks)
            QVERIFY2(!result.candidates.contains(candidate), qPrintable(candidate));
        // Each a completion of the word, once, in order.
        QStringList sorted = result.candidates;
        // The copy is made unique and sorted, so equality fails on a repeated candidate as well as
        // on one out of order.
        sorted.removeDuplicates();
        sorted.sort();
        QCOMPARE(result.candidates, sorted);
        // For "x.ab" a candidate must begin with "x.ab", not merely with "ab".
        for (const QString &candidate : result.candidates)
            QVERIFY2(candidate.startsWith(line.mid(start)), qPrintable(candidate));
    }
    // Completing ran no getter.
    QCOMPARE(engine.evaluate(QStringLiteral("called")).toBool(), false);
}

// Runs without a GUI application. The moc output is included below because the Q_OBJECT class is
// declared in a source file.
QTEST_GUILESS_MAIN(tst_KvHostKeys)
#include "tst_kvhostkeys.moc"
