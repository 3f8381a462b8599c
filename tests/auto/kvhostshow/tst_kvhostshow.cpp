// How the prompt shows values: as node's prompt does (strings quoted, wide values an entry
// a line within the terminal's width, functions by name, counts with their number), in
// time bounded by what is shown whatever the value, and never by running a function that
// changes anything.

#include "kvstatementscanner.h"
#include "kvtesthelpers.h"
#include "kvvalueformat.h"

#include <kvecmahost.h>
#include <kvplugininterface.h>

#include <QPluginLoader>
#include <QScriptEngine>
#include <QtTest>

#include <memory>
#include <vector>

// Checks the text KvValueFormat::show() makes of a script value, and KvStatementScanner's decision
// whether the lines typed so far form a whole statement. QtTest calls initTestCase() once to load
// the plugin, then init() and cleanup() around each data row, so rows share the plugin but not an
// engine. The _data() slots supply script text with the expected result, and the slot of the same
// name fetches one row at a time. Script goes through evaluate(), which turns an exception into an
// invalid value. statementEnds() works on plain text and leaves the engine alone.
class tst_KvHostShow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void shown_data();
    void shown();
    void interrupted();
    void statementEnds_data();
    void statementEnds();

private:
    QScriptValue evaluate(const QString &program);

    QPluginLoader m_loader;
    // Set once by initTestCase() and used by every init(). If loading fails, the QVERIFY2 there
    // fails and QtTest runs no test, so init() does not meet a null pointer.
    KvPluginInterface *m_plugin = nullptr;
    // Declared after the loader, so it is destroyed before it, as members go in reverse order.
    std::unique_ptr<QScriptEngine> m_engine;
};

void tst_KvHostShow::initTestCase()
{
    m_plugin = KvTest::loadPlugin(m_loader);
    QVERIFY2(m_plugin, qPrintable(m_loader.errorString()));
}

void tst_KvHostShow::init()
{
    // Each case in an engine of its own: some change what no script can undo.
    m_engine = std::make_unique<QScriptEngine>();
    KvEcmaHost::setUpEngine(m_engine.get());
    m_plugin->registerScriptExtensions(m_engine.get());
    KvValueFormat::install(m_engine.get());
}

void tst_KvHostShow::cleanup()
{
    m_engine.reset();
}

// cleanup() has normally emptied m_engine by now; resetting an empty unique_ptr does nothing.
void tst_KvHostShow::cleanupTestCase()
{
    m_engine.reset();
}

// Runs a program in the current row's engine, so globals it sets stay visible to later calls in
// the same row. A program that throws gives a warning and an invalid value; callers that need a
// result must check isValid().
QScriptValue tst_KvHostShow::evaluate(const QString &program)
{
    const QScriptValue value = m_engine->evaluate(program);
    if (m_engine->hasUncaughtException()) {
        // The text is taken before clearExceptions(), which would leave nothing to read.
        const QString error = m_engine->uncaughtException().toString();
        m_engine->clearExceptions();
        qWarning("%s: %s", qPrintable(program), qPrintable(error));
        return QScriptValue();
    }
    return value;
}

void tst_KvHostShow::shown_data()
{
    QTest::addColumn<QString>("prelude"); // run first
    QTest::addColumn<QString>("expression"); // then shown
    QTest::addColumn<int>("columns"); // 0: one line
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("after"); // an expression shown afterwards, on one line
    QTest::addColumn<QString>("afterShown");

    // Leaves a global idx holding one entry under id 7. The row's expression, its after query and
    // the last step of shown() all reach the index by that name.
    const char *const index = "var idx = new KvSpatialIndexPro(); "
                              "idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);";
    // Run after the value has been shown: {7: [0]} coming back means that printing left the entry
    // in the index.
    const char *const hit = "idx.queryIntersected(0, 0, 0, 1, 1, 0)";
    const struct
    {
        const char *tag;
        const char *prelude;
        const char *expression;
        // The width counts indentation and the trailing comma. [1, 2, 3] is 9 characters, so it
        // stays on one line at 9 and is split at 8. At 14, the inner [1, 2, 3, 4] takes 2 of
        // indent, 12 of text and 1 for the comma, 15 in all, so it is split too.
        int columns;
        // May hold markers: %1 to %4 stand for long texts filled in by the loop below, %5 for an
        // address known only once the value is shown. In the cut string, join() puts 10002 x's
        // between 10003 empty elements and 'yz' makes 10004, so 10000 are shown and 4 counted. In
        // the long array, indexes 41 to 4294967293 are the 4 294 967 253 holes before the last
        // element.
        const char *shown;
        // Empty when the row has nothing to show afterwards.
        const char *after;
        const char *afterShown;
    } rows[] = {
            // Strings at the top are quoted as node quotes them.
            {"a number's text", "", "'42'", 80, "'42'", "", ""},
            {"the empty string", "", "''", 80, "''", "", ""},
            {"a single quote inside", "", "\"it's\"", 80, "\"it's\"", "", ""},
            {"both quotes inside", "", "'a\\'b\"c'", 80, "'a\\'b\"c'", "", ""},
            {"a long string, cut", "", "new Array(10003).join('x') + 'yz'", 0,
             "'%1'... and 4 more characters", "", ""},
            // Wider than the terminal: an entry a line, each laid out the same way.
            {"fits exactly", "", "[1, 2, 3]", 9, "[1, 2, 3]", "", ""},
            {"one column short", "", "[1, 2, 3]", 8, "[\n  1,\n  2,\n  3\n]", "", ""},
            {"nested, inner one fits", "", "({name: 'a', list: [1, 2, 3], more: {b: 1}})", 24,
             "{\n  name: 'a',\n  list: [1, 2, 3],\n  more: {b: 1}\n}", "", ""},
            {"nested, the comma counts", "", "[[1, 2, 3, 4], [5]]", 14,
             "[\n  [\n    1,\n    2,\n    3,\n    4\n  ],\n  [5]\n]", "", ""},
            {"no limit", "", "[[1, 2, 3, 4], [5]]", 0, "[[1, 2, 3, 4], [5]]", "", ""},
            {"a leaf wider than the terminal stays whole", "", "['abcdefghij']", 6,
             "[\n  'abcdefghij'\n]", "", ""},
            // Counts with the right number.
            {"1 more item", "",
             "(function () { var a = []; for (var i = 0; i < 101; ++i) "
             "a.push(0); return a; })()",
             0, "[%2, ... and 1 more item]", "", ""},
            {"1 more property", "",
             "(function () { var o = {}; for (var i = 0; i < 101; ++i) "
             "o['k' + i] = 0; return o; })()",
             0, "{%3, ... and 1 more property}", "", ""},
            {"2 more properties", "",
             "(function () { var o = {}; for (var i = 0; i < 102; ++i) "
             "o['k' + i] = 0; return o; })()",
             0, "{%3, ... and 2 more properties}", "", ""},
            {"1 more id", "",
             "(function () { var o = {}; for (var i = 0; i < 101; ++i) "
             "o[i] = [0]; return o; })()",
             0, "{%4, ... and 1 more id}", "", ""},
            // Functions by the name they were installed under when they have none.
            {"the class", "", "KvSpatialIndexPro", 0, "[Function: KvSpatialIndexPro]", "", ""},
            {"a method", "", "KvSpatialIndexPro.prototype.addToIndex", 0, "[Function: addToIndex]",
             "", ""},
            {"a host class and its method", "", "[KvBox, KvBox.prototype.x1]", 0,
             "[[Function: KvBox], [Function: x1]]", "", ""},
            {"a method of an index made by create()", index, "idx.create().queryContained", 0,
             "[Function: queryContained]", "", ""},
            {"a script function's own name", "", "[function f() {}, function () {}]", 0,
             "[[Function: f], [Function (anonymous)]]", "", ""},
            // Holes counted in ranges, whatever the length.
            {"the longest array, all holes", "",
             "(function () { var a = []; a.length = 4294967295; "
             "return a; })()",
             0, "[<4 294 967 295 empty items>]", "", ""},
            {"far elements of a long array", "",
             "(function () { var a = []; a[4294967294] = 1; a[7] = 2; a[40] = 3; return a; })()", 0,
             "[<7 empty items>, 2, <32 empty items>, 3, <4 294 967 253 empty items>, 1]", "", ""},
            {"holes after many elements", "",
             "(function () { var a = [1, 2]; a.length = 1e9; a.x = 1; return a; })()", 0,
             "[1, 2, <999 999 998 empty items>, x: 1]", "", ""},
            // Own elements only: an index of a prototype is a hole.
            {"a getter on Array.prototype", "",
             "Array.prototype.__defineGetter__('0', function () { throw 1; }); "
             "Array.prototype[1] = 'inherited'; [, 2, , 4]",
             0, "[<1 empty item>, 2, <1 empty item>, 4]",
             "delete Array.prototype[0]; delete Array.prototype[1]; [1]", "[1]"},
            // What a script put between an index and its class runs nothing, native or not.
            {"clear on a prototype in between", index,
             "idx.__proto__ = {toString: KvSpatialIndexPro.prototype.clear, "
             "__proto__: KvSpatialIndexPro.prototype}; [idx]",
             0, "[KvSpatialIndexPro(0x%5)]", hit, "{7: [0]}"},
            {"destroy on a prototype in between", index,
             "idx.__proto__ = {toString: KvSpatialIndexPro.prototype.destroy, "
             "__proto__: KvSpatialIndexPro.prototype}; idx",
             0, "KvSpatialIndexPro(0x%5)", hit, "{7: [0]}"},
            {"clear as the class's toString", index,
             "KvSpatialIndexPro.prototype.toString = KvSpatialIndexPro.prototype.clear; idx", 0,
             "KvSpatialIndexPro(0x%5)", hit, "{7: [0]}"},
            {"clear on a prototype of its own", index,
             "idx.__proto__ = {toString: KvSpatialIndexPro.prototype.clear}; idx", 0,
             "[object Object]",
             "KvSpatialIndexPro.prototype.queryIntersected.call(idx, 0, 0, 0, 1, 1, 0)",
             "{7: [0]}"},
            {"a getter on Object.prototype", "",
             "Object.prototype.__defineGetter__('a', function () { throw 1; }); ({a: 1, b: [2]})",
             0, "{a: 1, b: [2]}", "", ""},
    };
    // The first 100 entries as show() writes them, for rows whose value has 101 or 102: "0, 0",
    // "k0: 0, k1: 0" and "0: [0], 1: [0]", continued to 100 entries. The first entry gets no
    // separator.
    QString hundred;
    QString properties;
    QString ids;
    for (int i = 0; i < 100; ++i) {
        hundred += QLatin1String(i ? ", 0" : "0");
        properties += QStringLiteral("%1k%2: 0").arg(QLatin1String(i ? ", " : "")).arg(i);
        ids += QStringLiteral("%1%2: [0]").arg(QLatin1String(i ? ", " : "")).arg(i);
    }
    // replace() leaves a row without a given marker as it is, where arg() would warn. The inserted
    // texts contain no percent sign, so a later replacement cannot hit an earlier one, and %5
    // passes through untouched to shown().
    for (const auto &row : rows)
        QTest::newRow(row.tag) << QString::fromUtf8(row.prelude)
                               << QString::fromUtf8(row.expression) << row.columns
                               << QString::fromUtf8(row.shown)
                                          .replace(QLatin1String("%1"),
                                                   QString(10000, QLatin1Char('x')))
                                          .replace(QLatin1String("%2"), hundred)
                                          .replace(QLatin1String("%3"), properties)
                                          .replace(QLatin1String("%4"), ids)
                               << QString::fromUtf8(row.after) << QString::fromUtf8(row.afterShown);
}

void tst_KvHostShow::shown()
{
    QFETCH(QString, prelude);
    QFETCH(QString, expression);
    QFETCH(int, columns);
    QFETCH(QString, shown);
    QFETCH(QString, after);
    QFETCH(QString, afterShown);

    // The result is dropped: a prelude is run only for what it changes in the engine.
    evaluate(prelude);
    const QScriptValue value = evaluate(expression);
    QVERIFY(value.isValid());
    QString text;
    QVERIFY(KvValueFormat::show(value, columns, KvValueFormat::Interrupted(), &text));
    // An address is the index's own.
    if (shown.contains(QLatin1String("0x%5"))) {
        // The address differs from run to run, so it is copied from the actual text into the
        // expected one. What is still checked is that lower-case hexadecimal digits follow 0x and
        // that everything around them matches.
        const QRegularExpressionMatch address
                = QRegularExpression(QStringLiteral("0x([0-9a-f]+)")).match(text);
        QVERIFY2(address.hasMatch(), qPrintable(text));
        shown.replace(QLatin1String("%5"), address.captured(1));
    }
    QCOMPARE(text, shown);
    // A line may exceed the width only if it has no comma, that is, if it could not be split
    // further. 'abcdefghij' with its indent is 14 characters at a width of 6 and passes. A new row
    // whose wide leaf contains or is followed by a comma would fail here.
    if (columns > 0) {
        for (const QString &line : text.split(QLatin1Char('\n')))
            QVERIFY2(line.size() <= columns || !line.contains(QLatin1Char(',')), qPrintable(line));
    }
    if (!after.isEmpty()) {
        QVERIFY(KvValueFormat::show(evaluate(after), 0, KvValueFormat::Interrupted(), &text));
        QCOMPARE(text, afterShown);
    }
    // evaluate() clears what its own programs throw, so an exception still pending here was left
    // by show().
    QVERIFY(!m_engine->hasUncaughtException());
    // destroy is called through the class's prototype because some rows replace idx.__proto__, and
    // one leaves idx without the class's methods. typeof lets rows that never declared idx pass
    // without a ReferenceError.
    evaluate(QStringLiteral("if (typeof idx == 'object') "
                            "KvSpatialIndexPro.prototype.destroy.call(idx);"));
}

void tst_KvHostShow::interrupted()
{
    // Ctrl-C stops a long print: asked now and then, it ends the walk with no text.
    const QScriptValue value = evaluate(QStringLiteral(
            "var many = {}; for (var i = 0; i < 200000; ++i) many['k' + i] = i; many"));
    // Counts the calls and says stop on the third. The object must be large enough for show() to
    // ask that often; the exact count of 3 also proves that it does not ask again after being told
    // to stop.
    int asked = 0;
    QString text = QStringLiteral("before");
    QVERIFY(!KvValueFormat::show(
            value, 80, [&asked] { return ++asked == 3; }, &text));
    QCOMPARE(asked, 3);
    QCOMPARE(text, QStringLiteral("before"));
    // The same value, never interrupted, prints to the end: 200000 properties less the 100 shown
    // leaves 199 900.
    QVERIFY(KvValueFormat::show(
            value, 0, [] { return false; }, &text));
    QVERIFY2(text.endsWith(QLatin1String(", ... and 199 900 more properties}")),
             qPrintable(text.right(100)));
}

void tst_KvHostShow::statementEnds_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("complete"); // after each line: 'y' complete, 'n' waits

    // The letters in complete match the lines one to one. Brackets inside strings, comments and
    // regular expressions must not count, so the scanner has to tell a slash after ")" (division)
    // from one after return (a regular expression). "var = {" is complete despite its open brace,
    // since no further line could mend the syntax error.
    const struct
    {
        const char *tag;
        // A vector, because rows differ in their number of lines.
        std::vector<const char *> lines;
        const char *complete;
    } rows[] = {
            {"one line", {"1 + 1"}, "y"},
            {"an open brace", {"function f() {", "  return 1;", "}"}, "nny"},
            {"a statement that needs its body", {"if (true)", "  x = 1"}, "ny"},
            {"a brace in a string", {"var s = '{';"}, "y"},
            {"a brace in a comment", {"var t = 1; // {", "/* ( */ t"}, "yy"},
            {"a block comment left open", {"/* (", "still ) */ 2"}, "ny"},
            {"a string continued by a backslash", {"var u = 'a\\", "b'"}, "ny"},
            {"a bracket in a regular expression", {"var r = /[(]/;"}, "y"},
            {"a division, not a regular expression", {"var d = (4) / 2; [d", "]"}, "ny"},
            {"a regular expression after return",
             {"function g() { return /[{]/.test('{')", "}"},
             "ny"},
            {"a syntax error ends it", {"var = {"}, "y"},
            {"an array over lines", {"[1,", "2,", "3]"}, "nny"},
    };
    for (const auto &row : rows) {
        QStringList lines;
        for (const char *line : row.lines)
            lines.append(QString::fromUtf8(line));
        QTest::newRow(row.tag) << lines << QString::fromLatin1(row.complete);
    }
}

void tst_KvHostShow::statementEnds()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, complete);

    // One scanner judges every growing text of the row, so an earlier answer must not affect a
    // later one.
    KvStatementScanner scanner;
    QString statement;
    QString seen;
    for (const QString &line : lines) {
        statement += line + QLatin1Char('\n');
        seen += QLatin1Char(scanner.complete(statement) ? 'y' : 'n');
    }
    QCOMPARE(seen, complete);
}

// Runs the slots under a QCoreApplication, so no display is needed. The moc include has to follow
// because the Q_OBJECT class is defined in this .cpp.
QTEST_GUILESS_MAIN(tst_KvHostShow)
#include "tst_kvhostshow.moc"
