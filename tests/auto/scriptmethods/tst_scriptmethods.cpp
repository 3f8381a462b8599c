// The script class's data methods: arguments, reports and results.

#include "kvscripttest.h"

// Runs script snippets against the script class of a spatial index and checks what a call returns,
// what it reports and what the native index holds afterwards. The _data slots list rows of script
// text with the expected text; the matching test slot runs a row through the fixture and compares.
// idx is the script object under test and index() the native object behind it, so effects are read
// without going through the script methods again. Tests of refused calls store an entry first,
// because an empty index could not show that a refused clear or removal had gone through after
// all.
class tst_ScriptMethods : public QObject, public KvScriptFixture
{
    Q_OBJECT

private slots:
    // Qt Test finds initTestCase, init and cleanup by name among the slots, so these forwarders
    // are what makes the fixture's versions run. init and cleanup surround every data row, not
    // just every test function. The class qualifier is required: an unqualified call would find
    // the slot itself and recurse without end.
    void initTestCase() { KvScriptFixture::initTestCase(); }
    void init() { KvScriptFixture::init(); }
    void cleanup() { KvScriptFixture::cleanup(); }

    // data methods
    void reportedCalls_data();
    // Qt Test fills the table by calling the slot of the same name with _data appended, then runs
    // the test once per row. The pairing goes by name alone, so both slots must be renamed
    // together.
    void reportedCalls();
    void addToIndex_data();
    void addToIndex();
    void nanCoordinatesInOrder_data();
    void nanCoordinatesInOrder();
    void removeFromIndex_data();
    void removeFromIndex();
    void clear();
    void create();
    void queries_data();
    void queries();
    void destroyThroughDerivedObject();
};

// --- data methods

void tst_ScriptMethods::reportedCalls_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("message");

    // A call fits addToIndex with eight numbers (id, position, six coordinates) or with two
    // numbers and a box. Strings, booleans, undefined and Number objects are not converted: '1' as
    // id is refused although script arithmetic would accept it.
    const QString add = wrongArguments(QStringLiteral("addToIndex"));
    QTest::newRow("add: no arguments") << "idx.addToIndex()" << add;
    QTest::newRow("add: 2 numbers") << "idx.addToIndex(1, 2)" << add;
    QTest::newRow("add: 7 numbers") << "idx.addToIndex(1, 2, 0, 0, 0, 1, 1)" << add;
    QTest::newRow("add: 9 numbers") << "idx.addToIndex(1, 2, 0, 0, 0, 1, 1, 0, 0)" << add;
    QTest::newRow("add: numeric string among 8")
            << "idx.addToIndex(1, 2, 0, 0, '0', 1, 1, 0)" << add;
    QTest::newRow("add: string id") << "idx.addToIndex('1', 2, 0, 0, 0, 1, 1, 0)" << add;
    QTest::newRow("add: Number object")
            << "idx.addToIndex(new Number(1), 2, 0, 0, 0, 1, 1, 0)" << add;
    QTest::newRow("add: boolean coordinate") << "idx.addToIndex(1, 2, 0, 0, 0, true, 1, 0)" << add;
    QTest::newRow("add: undefined coordinate")
            << "idx.addToIndex(1, 2, 0, 0, 0, undefined, 1, 0)" << add;
    QTest::newRow("add: undefined box") << "idx.addToIndex(1, 2, undefined)" << add;
    // A plain object is of the wrong kind for a box, so the call matches no argument list. The
    // null and variant rows further down do match the box form and fail one step later, when the
    // value yields no box, hence their different message.
    QTest::newRow("add: plain object box") << "idx.addToIndex(1, 2, {})" << add;
    QTest::newRow("add: number box") << "idx.addToIndex(1, 2, 3)" << add;
    QTest::newRow("add: string box") << "idx.addToIndex(1, 2, 'box')" << add;
    QTest::newRow("add: string position with box") << "idx.addToIndex(1, '2', box)" << add;
    QTest::newRow("add: box first") << "idx.addToIndex(box, 1, 2)" << add;
    QTest::newRow("add: box and one more") << "idx.addToIndex(1, 2, box, 0)" << add;
    QTest::newRow("add: null box") << "idx.addToIndex(1, 2, null)" << boxMessage;
    QTest::newRow("add: variant of another type") << "idx.addToIndex(1, 2, notBox)" << boxMessage;
    QTest::newRow("add: visitor as box") << "idx.addToIndex(1, 2, visitor)" << boxMessage;
    QTest::newRow("add: wrapped QObject as box") << "idx.addToIndex(1, 2, qobject)" << boxMessage;
    QTest::newRow("add: index as box") << "idx.addToIndex(1, 2, idx)" << boxMessage;
    QTest::newRow("add: the engine's empty variant as box")
            << "idx.addToIndex(1, 2, emptyVariant)" << boxMessage;
    // A box is only cast, never searched for on the prototype.
    QTest::newRow("add: wrapped QObject above a box")
            << "idx.addToIndex(1, 2, boxChild)" << boxMessage;

    const QString remove = wrongArguments(QStringLiteral("removeFromIndex"));
    QTest::newRow("remove: no arguments") << "idx.removeFromIndex()" << remove;
    QTest::newRow("remove: 7 numbers") << "idx.removeFromIndex(1, 0, 0, 0, 0, 1, 1)" << remove;
    QTest::newRow("remove: 9 numbers")
            << "idx.removeFromIndex(1, 0, 0, 0, 0, 1, 1, 0, 0)" << remove;
    QTest::newRow("remove: numeric string among 8")
            << "idx.removeFromIndex(1, 0, 0, 0, 0, '1', 1, 0)" << remove;
    QTest::newRow("remove: undefined box") << "idx.removeFromIndex(1, 0, undefined)" << remove;
    QTest::newRow("remove: plain object box") << "idx.removeFromIndex(1, 0, {})" << remove;
    QTest::newRow("remove: string id with box") << "idx.removeFromIndex('1', 0, box)" << remove;
    QTest::newRow("remove: null box") << "idx.removeFromIndex(1, 0, null)" << boxMessage;
    QTest::newRow("remove: variant of another type")
            << "idx.removeFromIndex(1, 0, notBox)" << boxMessage;
    QTest::newRow("remove: wrapped QObject above a box")
            << "idx.removeFromIndex(1, 0, boxChild)" << boxMessage;

    // The number of arguments decides: an explicit undefined or null counts as one, so
    // idx.clear(undefined) is refused where idx.clear() is accepted.
    const QString clear = wrongArguments(QStringLiteral("clear"));
    QTest::newRow("clear: one argument") << "idx.clear(1)" << clear;
    QTest::newRow("clear: undefined") << "idx.clear(undefined)" << clear;
    QTest::newRow("clear: null") << "idx.clear(null)" << clear;

    const QString create = wrongArguments(QStringLiteral("create"));
    QTest::newRow("create: one argument") << "idx.create(1)" << create;
    QTest::newRow("create: null") << "idx.create(null)" << create;

    for (const char *method : {"queryIntersected", "queryContained"}) {
        const QString m = QString::fromLatin1(method);
        const QString wrong = wrongArguments(m);
        // Builds a row from the argument text: for queryContained, "box" becomes
        // idx.queryContained(box). The two-string arg() fills %1 and %2 in one pass, so a percent
        // sign inside the arguments would not be substituted again. The string behind qPrintable
        // is a temporary that lasts to the end of the statement; newRow copies the tag before
        // then.
        auto row = [&](const char *what, const QString &arguments, const QString &message) {
            QTest::newRow(qPrintable(m + QLatin1String(": ") + QLatin1String(what)))
                    << QStringLiteral("idx.%1(%2)").arg(m, arguments) << message;
        };
        row("no arguments", QString(), wrong);
        row("5 numbers", QStringLiteral("0, 0, 0, 1, 1"), wrong);
        row("a box", QStringLiteral("box"), wrong);
        row("a box and a visitor", QStringLiteral("box, visitor"), wrong);
        row("numeric string among 6", QStringLiteral("0, 0, 0, '1', 1, 0"), wrong);
        row("plain object as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, {}"), wrong);
        // Object.create(visitor) is a plain object and is refused for its kind, although its
        // prototype is a visitor. The visitorChild rows in queries_data do get their visitor from
        // the prototype.
        row("object above a visitor as visitor",
            QStringLiteral("0, 0, 0, 1, 1, 0, Object.create(visitor)"), wrong);
        // undefined is not the same as leaving the visitor out: it makes a seventh argument and is
        // refused, while null is accepted, as the null visitor rows in queries_data show.
        row("undefined visitor", QStringLiteral("0, 0, 0, 1, 1, 0, undefined"), wrong);
        row("number as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, 1"), wrong);
        row("8 arguments", QStringLiteral("0, 0, 0, 1, 1, 0, null, null"), wrong);
        // From here on the seventh argument has an acceptable kind, so the call gets past the
        // argument check, and the failure to obtain a visitor from the value is what is reported.
        row("variant of another type as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, notBox"),
            visitor6Message);
        row("box as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, box"), visitor6Message);
        row("wrapped QObject as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, qobject"),
            visitor6Message);
        row("index as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, idx"), visitor6Message);
        row("the engine's empty variant as visitor",
            QStringLiteral("0, 0, 0, 1, 1, 0, emptyVariant"), visitor6Message);
    }

    // The number of arguments picks the form: three numbers are a point, four are a count and a
    // point, and a fifth argument is the visitor of the counted form.
    const QString nearest = wrongArguments(QStringLiteral("queryNearestNeighbor"));
    QTest::newRow("nearest: no arguments") << "idx.queryNearestNeighbor()" << nearest;
    QTest::newRow("nearest: 1 number") << "idx.queryNearestNeighbor(1)" << nearest;
    QTest::newRow("nearest: 2 numbers") << "idx.queryNearestNeighbor(1, 2)" << nearest;
    QTest::newRow("nearest: 6 numbers") << "idx.queryNearestNeighbor(1, 2, 3, 4, 5, 6)" << nearest;
    QTest::newRow("nearest: string among 3") << "idx.queryNearestNeighbor(1, '2', 3)" << nearest;
    // Four arguments with one not a number fall back to no other list.
    QTest::newRow("nearest: string among 4") << "idx.queryNearestNeighbor(1, 2, '3', 4)" << nearest;
    QTest::newRow("nearest: string count") << "idx.queryNearestNeighbor('1', 2, 3, 4)" << nearest;
    QTest::newRow("nearest: plain object as visitor")
            << "idx.queryNearestNeighbor(1, 0, 0, 0, {})" << nearest;
    QTest::newRow("nearest: undefined visitor")
            << "idx.queryNearestNeighbor(1, 0, 0, 0, undefined)" << nearest;
    // With four arguments the last must be a number, since the three-number form has no place for
    // a visitor.
    QTest::newRow("nearest: 3 numbers and a visitor")
            << "idx.queryNearestNeighbor(0, 0, 0, visitor)" << nearest;
    QTest::newRow("nearest: variant of another type as visitor")
            << "idx.queryNearestNeighbor(1, 0, 0, 0, notBox)" << visitor4Message;
    QTest::newRow("nearest: box as visitor")
            << "idx.queryNearestNeighbor(1, 0, 0, 0, box)" << visitor4Message;
    QTest::newRow("nearest: the engine's empty variant as visitor")
            << "idx.queryNearestNeighbor(1, 0, 0, 0, emptyVariant)" << visitor4Message;
}

// Runs one faulty call after storing a single entry, then checks that the call failed in the
// script and left the native index alone.
void tst_ScriptMethods::reportedCalls()
{
    QFETCH(QString, program);
    QFETCH(QString, message);

    // Something that a call reaching the index would change.
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    // Taken after the setup call and before the program, so the later comparison covers just the
    // tested call, such as a create that made an index despite its extra argument.
    const int live = liveIndexes();

    const QScriptValue result = run(program);
    QVERIFY(result.isError());
    QCOMPARE(error(), message);
    // Comparing whole lists also fixes the number of reports: a repeat of the same message would
    // fail here.
    QCOMPARE(reports, QStringList{message});
    // The index was not called.
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
    QCOMPARE(liveIndexes(), live);
}

void tst_ScriptMethods::addToIndex_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("stored");

    // The arguments are id, position, then two corners as x, y, z: here id 7 at position 0 with a
    // box from (0, 0, 0) to (10, 5, 0). The expected text maps ids to their positions.
    QTest::newRow("8 numbers") << "idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0)"
                               << "{7:[0]}";
    QTest::newRow("box") << "idx.addToIndex(3, 4, box)"
                         << "{3:[4]}";
    QTest::newRow("null id and position") << "idx.addToIndex(0, 0, box)"
                                          << "{0:[0]}";
    QTest::newRow("negative") << "idx.addToIndex(-5, -6, 0, 0, 0, 1, 1, 0)"
                              << "{-5:[-6]}";
    // Integers convert as ECMAScript's ToInt32.
    QTest::newRow("fractions truncate toward zero") << "idx.addToIndex(1.9, -2.9, 0, 0, 0, 1, 1, 0)"
                                                    << "{1:[-2]}";
    // -0.5 truncates to zero, so the position is 0 and not the -1 that rounding down would give.
    QTest::newRow("fractions with a box") << "idx.addToIndex(2.5, -0.5, box)"
                                          << "{2:[0]}";
    // Conversion is modulo 2^32 into the signed range: 4294967297 is 2^32 + 1 and gives 1, while
    // 2147483648 is 2^31, one above the maximum, and gives -2147483648.
    QTest::newRow("beyond 32 bits wraps") << "idx.addToIndex(4294967297, 2147483648, box)"
                                          << "{1:[-2147483648]}";
    QTest::newRow("large negative wraps") << "idx.addToIndex(-4294967297, -2147483649, box)"
                                          << "{-1:[2147483647]}";
    QTest::newRow("NaN and infinities give 0") << "idx.addToIndex(NaN, Infinity, box);"
                                                  "idx.addToIndex(-Infinity, NaN, box)"
                                               << "{0:[0]}";
    QTest::newRow("limits") << "idx.addToIndex(2147483647, -2147483648, box)"
                            << "{2147483647:[-2147483648]}";
    // The text shows a position once even if two copies are stored. Both copies do exist: the "one
    // of two copies" row in removeFromIndex_data removes one and still finds the position.
    QTest::newRow("same key twice") << "idx.addToIndex(1, 1, box); idx.addToIndex(1, 1, box)"
                                    << "{1:[1]}";
    QTest::newRow("infinite coordinates are stored")
            << "idx.addToIndex(1, 1, 0, 0, 0, Infinity, 1, 0)"
            << "{1:[1]}";
}

void tst_ScriptMethods::addToIndex()
{
    QFETCH(QString, program);
    QFETCH(QString, stored);

    const QScriptValue result = run(program);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    QVERIFY(result.isUndefined());
    QCOMPARE(contents(index()), stored);
}

// The index refuses NaN with a warning that lists the six coordinates in the order they
// reached it, which shows that the wrapper passes each script argument in its place.
void tst_ScriptMethods::nanCoordinatesInOrder_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("warning");

    // The first two arguments are id and position and do not appear in the warning. The
    // coordinates all differ, so two exchanged arguments would change the text and the pattern
    // would not match.
    QTest::newRow("add, z1") << "idx.addToIndex(1, 0, 1, 2, NaN, 4, 5, 6)"
                             << "^trying to add NaN values to spatial index 1 2 nan 4 5 6$";
    QTest::newRow("add, x2") << "idx.addToIndex(1, 0, 1, 2, 3, NaN, 5, 6)"
                             << "^trying to add NaN values to spatial index 1 2 3 nan 5 6$";
    QTest::newRow("add, box") << "idx.addToIndex(1, 0, nanBox)"
                              << "^trying to add NaN values to spatial index 1 2 3 4 5 nan$";
    // This pattern is tied to the end of the message but not to its start, so the wording before
    // the numbers is left open apart from the word NaN. The lower-case nan is the printed
    // coordinate; matching is case-sensitive.
    QTest::newRow("remove, y1") << "idx.removeFromIndex(1, 0, 1, NaN, 3, 4, 5, 6)"
                                << "NaN.* 1 nan 3 4 5 6$";
    QTest::newRow("remove, box") << "idx.removeFromIndex(1, 0, nanBox)"
                                 << "NaN.* 1 2 3 4 5 nan$";
}

void tst_ScriptMethods::nanCoordinatesInOrder()
{
    QFETCH(QString, program);
    QFETCH(QString, warning);

    // The variant holds just the address of this local, so nanBox must stay alive while the
    // program runs.
    KvBox nanBox(1, 2, 3, 4, 5, qQNaN());
    m_engine->globalObject().setProperty(
            QStringLiteral("nanBox"), m_engine->newVariant(QVariant::fromValue<KvBox *>(&nanBox)));
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));

    // The expectation must be registered before the call that warns. If no matching warning
    // arrives, Qt Test fails the test, so this line is the actual check of the argument order.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    const QScriptValue result = run(program);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    // A refused removal raises no script error; it returns false, as for an entry that is not
    // there.
    if (program.contains(QLatin1String("remove")))
        QCOMPARE(describe(result), QStringLiteral("false"));
    // The removal rows name the stored id and position but other coordinates, so a removal that
    // went by id and position alone would empty the index here.
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
}

void tst_ScriptMethods::removeFromIndex_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("stored");

    const QString one = QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);");
    QTest::newRow("stored, 8 numbers") << one << "idx.removeFromIndex(1, 0, 0, 0, 0, 1, 1, 0)"
                                       << "true"
                                       << "{}";
    // The corners arrive as (1, 1, 0) and (0, 0, 0), the reverse of how the entry was added, and
    // still match it, so corner order is not part of an entry's identity.
    QTest::newRow("stored, corners reversed")
            << one << "idx.removeFromIndex(1, 0, 1, 1, 0, 0, 0, 0)"
            << "true"
            << "{}";
    QTest::newRow("other position") << one << "idx.removeFromIndex(1, 1, 0, 0, 0, 1, 1, 0)"
                                    << "false"
                                    << "{1:[0]}";
    QTest::newRow("other id") << one << "idx.removeFromIndex(2, 0, 0, 0, 0, 1, 1, 0)"
                              << "false"
                              << "{1:[0]}";
    QTest::newRow("empty index") << QString() << "idx.removeFromIndex(1, 0, 0, 0, 0, 1, 1, 0)"
                                 << "false"
                                 << "{}";
    QTest::newRow("stored, box") << one << "idx.removeFromIndex(1, 0, box)"
                                 << "true"
                                 << "{}";
    QTest::newRow("not stored, box") << one << "idx.removeFromIndex(1, 5, box)"
                                     << "false"
                                     << "{1:[0]}";
    // Removal must convert numbers as addition does, or a script could not remove what it had
    // added: 1.9 gives 1 and -2.9 gives -2, the stored key.
    QTest::newRow("fractions truncate toward zero")
            << "idx.addToIndex(1, -2, 0, 0, 0, 1, 1, 0);"
            << "idx.removeFromIndex(1.9, -2.9, 0, 0, 0, 1, 1, 0)"
            << "true"
            << "{}";
    QTest::newRow("fractions with a box") << "idx.addToIndex(2, 0, box);"
                                          << "idx.removeFromIndex(2.7, 0.2, box)"
                                          << "true"
                                          << "{}";
    QTest::newRow("beyond 32 bits wraps") << "idx.addToIndex(1, -1, box);"
                                          << "idx.removeFromIndex(4294967297, 4294967295, box)"
                                          << "true"
                                          << "{}";
    QTest::newRow("one of two copies") << one + one << "idx.removeFromIndex(1, 0, box)"
                                       << "true"
                                       << "{1:[0]}";
    // Two statements run and the script's value is that of the last one, so false is the answer to
    // the second removal.
    QTest::newRow("second removal") << one
                                    << "idx.removeFromIndex(1, 0, box);"
                                       "idx.removeFromIndex(1, 0, box)"
                                    << "false"
                                    << "{}";
}

void tst_ScriptMethods::removeFromIndex()
{
    QFETCH(QString, setup);
    QFETCH(QString, program);
    QFETCH(QString, result);
    QFETCH(QString, stored);

    run(setup);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    const QScriptValue value = run(program);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    QVERIFY(value.isBool());
    QCOMPARE(describe(value), result);
    QCOMPARE(contents(index()), stored);
}

void tst_ScriptMethods::clear()
{
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0); idx.addToIndex(2, 3, box);"));
    QCOMPARE(contents(index()), QStringLiteral("{1:[0],2:[3]}"));
    // The pointer and the live count are kept to tell emptying the index from putting a new one in
    // its place.
    KvSpatialIndexPro *before = index();
    const int live = liveIndexes();

    const QScriptValue result = run(QStringLiteral("idx.clear()"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QVERIFY(result.isUndefined());
    QCOMPARE(reports, QStringList());
    QCOMPARE(contents(index()), QStringLiteral("{}"));
    // The same object, still usable.
    QCOMPARE(index(), before);
    QCOMPARE(liveIndexes(), live);
    run(QStringLiteral("idx.addToIndex(4, 4, box)"));
    QCOMPARE(contents(index()), QStringLiteral("{4:[4]}"));
}

void tst_ScriptMethods::create()
{
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    const int live = liveIndexes();

    const QScriptValue fresh = run(QStringLiteral("idx.create()"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    QCOMPARE(liveIndexes(), live + 1);

    QVERIFY(fresh.isVariant());
    // The variant's type is the pointer to KvSpatialIndex and not the one to KvSpatialIndexPro
    // that index() returns, so code that checks userType must ask for the former.
    QCOMPARE(fresh.toVariant().userType(), qMetaTypeId<KvSpatialIndex *>());
    KvSpatialIndex *native = qscriptvalue_cast<KvSpatialIndex *>(fresh);
    QVERIFY(native);
    QVERIFY(native != static_cast<KvSpatialIndex *>(index()));
    QCOMPARE(contents(native), QStringLiteral("{}"));
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));

    // A second call makes yet another index.
    KvSpatialIndex *other
            = qscriptvalue_cast<KvSpatialIndex *>(run(QStringLiteral("idx.create()")));
    // native is still alive at this point, so the second index cannot have been given its address,
    // and a different pointer proves a new object.
    QVERIFY(other && other != native);
    QCOMPARE(liveIndexes(), live + 2);

    // Neither the engine nor the binding deletes them: that is left to their owner.
    m_engine->collectGarbage();
    QCOMPARE(liveIndexes(), live + 2);
    // The test is the owner here: without these deletes both indexes would outlive it and stay in
    // the live count.
    delete native;
    delete other;
    QCOMPARE(liveIndexes(), live);
}

// The rows rely on three entries that queries() stores: (7, 0) from (0, 0) to (10, 5), (7, 3) from
// (1, 1) to (2, 2) and (2, 1) from (20, 20) to (30, 25), with z at 0. Changing a box there means
// working out these results again.
void tst_ScriptMethods::queries_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("result");

    QTest::newRow("intersected, 6 numbers") << "idx.queryIntersected(1, 1, 0, 2, 2, 0)"
                                            << "{7:[0,3]}";
    QTest::newRow("intersected, corners reversed") << "idx.queryIntersected(2, 2, 0, 1, 1, 0)"
                                                   << "{7:[0,3]}";
    // The entry (2, 1) spans x 20..30 and y 20..25.
    QTest::newRow("intersected, x range then y range")
            << "idx.queryIntersected(28, 21, 0, 29, 22, 0)"
            << "{2:[1]}";
    // Here y runs from 28 to 29, above the entry's upper limit of 25. If the wrapper swapped x and
    // y, the row above would get this empty result.
    QTest::newRow("intersected, x and y exchanged") << "idx.queryIntersected(21, 28, 0, 22, 29, 0)"
                                                    << "{}";
    QTest::newRow("intersected, nothing") << "idx.queryIntersected(50, 50, 0, 60, 60, 0)"
                                          << "{}";
    QTest::newRow("intersected, null visitor") << "idx.queryIntersected(1, 1, 0, 2, 2, 0, null)"
                                               << "{7:[0,3]}";
    QTest::newRow("intersected, visitor") << "idx.queryIntersected(1, 1, 0, 2, 2, 0, visitor)"
                                          << "{7:[0,3]}";
    QTest::newRow("intersected, visitor on the prototype")
            << "idx.queryIntersected(1, 1, 0, 2, 2, 0, visitorChild)"
            << "{7:[0,3]}";
    // The visitor is found through script functions: getBaseClasses lists class names, and for
    // KvSpatialIndexVisitor the function getKvSpatialIndexVisitor supplies the value. The first
    // name, 'A', has no accessor and needs none.
    QTest::newRow("intersected, visitor through a base-class accessor")
            << "accessorVariant.getBaseClasses = function() { return ['A', "
               "'KvSpatialIndexVisitor']; };"
               "accessorVariant.getKvSpatialIndexVisitor = function() { return visitor; };"
               "idx.queryIntersected(1, 1, 0, 2, 2, 0, accessorVariant)"
            << "{7:[0,3]}";
    // (7, 0) overlaps the query but reaches x 10, beyond 2, so it is not contained. (7, 3) ends
    // exactly on the query's corner and still counts as contained.
    QTest::newRow("contained, 6 numbers") << "idx.queryContained(0, 0, 0, 2, 2, 0)"
                                          << "{7:[3]}";
    QTest::newRow("contained, all") << "idx.queryContained(0, 0, 0, 30, 25, 0)"
                                    << "{2:[1],7:[0,3]}";
    QTest::newRow("contained, null visitor") << "idx.queryContained(0, 0, 0, 2, 2, 0, null)"
                                             << "{7:[3]}";
    QTest::newRow("contained, visitor") << "idx.queryContained(0, 0, 0, 2, 2, 0, visitor)"
                                        << "{7:[3]}";
    QTest::newRow("contained, visitor on the prototype")
            << "idx.queryContained(0, 0, 0, 2, 2, 0, visitorChild)"
            << "{7:[3]}";
    // Three numbers: the single nearest entry as [id, pos].
    QTest::newRow("nearest, 3 numbers") << "idx.queryNearestNeighbor(19, 19, 0)"
                                        << "[2,1]";
    QTest::newRow("nearest, 3 numbers, other point") << "idx.queryNearestNeighbor(-3, 0, 0)"
                                                     << "[7,0]";
    // Four numbers: the counted query's map of the k nearest entries. From (19, 19) they
    // are (2, 1), then (7, 0), then (7, 3).
    QTest::newRow("nearest, count 1") << "idx.queryNearestNeighbor(1, 19, 19, 0)"
                                      << "{2:[1]}";
    QTest::newRow("nearest, count 2") << "idx.queryNearestNeighbor(2, 19, 19, 0)"
                                      << "{2:[1],7:[0]}";
    QTest::newRow("nearest, null visitor") << "idx.queryNearestNeighbor(2, 19, 19, 0, null)"
                                           << "{2:[1],7:[0]}";
    QTest::newRow("nearest, visitor") << "idx.queryNearestNeighbor(2, 19, 19, 0, visitor)"
                                      << "{2:[1],7:[0]}";
    QTest::newRow("nearest, visitor on the prototype")
            << "idx.queryNearestNeighbor(2, 19, 19, 0, visitorChild)"
            << "{2:[1],7:[0]}";
    // Counts convert as ECMAScript's ToUint32: -1 is 4294967295, NaN and infinities are
    // 0, fractions truncate and numbers beyond 32 bits wrap.
    QTest::newRow("nearest, count -1") << "idx.queryNearestNeighbor(-1, 19, 19, 0)"
                                       << "{2:[1],7:[0,3]}";
    QTest::newRow("nearest, count NaN") << "idx.queryNearestNeighbor(NaN, 19, 19, 0)"
                                        << "{}";
    QTest::newRow("nearest, count Infinity") << "idx.queryNearestNeighbor(Infinity, 19, 19, 0)"
                                             << "{}";
    QTest::newRow("nearest, count 0") << "idx.queryNearestNeighbor(0, 19, 19, 0)"
                                      << "{}";
    QTest::newRow("nearest, count 2.9") << "idx.queryNearestNeighbor(2.9, 19, 19, 0)"
                                        << "{2:[1],7:[0]}";
    QTest::newRow("nearest, count 2^32 + 1") << "idx.queryNearestNeighbor(4294967297, 19, 19, 0)"
                                             << "{2:[1]}";
    QTest::newRow("nearest, count -4294967294")
            << "idx.queryNearestNeighbor(-4294967294, 19, 19, 0)"
            << "{2:[1],7:[0]}";
    // The clear runs inside the program, after queries() has stored its entries; queries() looks
    // for the word clear to skip its check for an unchanged index.
    QTest::newRow("nearest on an empty index")
            << "idx.clear(); idx.queryNearestNeighbor(3, 0, 0, 0)"
            << "{}";
}

void tst_ScriptMethods::queries()
{
    QFETCH(QString, program);
    QFETCH(QString, result);

    run(QStringLiteral("idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);"
                       "idx.addToIndex(7, 3, 1, 1, 0, 2, 2, 0);"
                       "idx.addToIndex(2, 1, 20, 20, 0, 30, 25, 0);"));
    QVERIFY(!m_engine->hasUncaughtException());
    const QString before = contents(index());

    const QScriptValue value = run(program);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    QCOMPARE(describe(value), result);
    // Queries leave the index as it was.
    if (!program.contains(QLatin1String("clear")))
        QCOMPARE(contents(index()), before);
}

// The index is deleted once; the instance it came from no longer reaches it. The object
// literal it was called on has no variant to lose, and nothing is written to the log.
void tst_ScriptMethods::destroyThroughDerivedObject()
{
    // Read before the script creates a, so one creation and one deletion bring the counter back to
    // this value.
    const int before = KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
    run(QStringLiteral("var a = new KvSpatialIndexPro();"));
    // The receiver of destroy is a new plain object whose prototype is a, so the index is reached
    // through a and a has to let go of it as well.
    const QStringList logged
            = KvTest::loggedDuring([this] { run(QStringLiteral("Object.create(a).destroy()")); });
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(logged, QStringList());
    QCOMPARE(KvDebug::counter(QStringLiteral("KvSpatialIndexPro")), before);
    // a keeps its methods, unlike an object destroyed directly, so the call reaches addToIndex and
    // is reported for lack of an index instead of ending in the engine's type error.
    run(QStringLiteral("a.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    QCOMPARE(error(), QStringLiteral("self is NULL"));
}

// Generates main() with a QCoreApplication and no GUI. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ScriptMethods)
#include "tst_scriptmethods.moc"
