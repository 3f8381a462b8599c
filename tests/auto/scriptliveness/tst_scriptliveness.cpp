// The script class's liveness: no call reaches a deleted index or one made later at its address.

#include "kvscripttest.h"

// Runs short script programs against the KvSpatialIndexPro binding and checks what is left of the
// native indexes afterwards. Each test starts from the fixture's engine, in which globals such as
// idx, visitor and box are ready for use. The _data functions supply script fragments and expected
// texts, and the test functions of the same name join them into programs. A result is judged by
// the script exception, the texts in reports, the number of live indexes and the contents of the
// indexes that should be untouched. Counts are compared with one taken earlier in the same test or
// with m_liveAtInit, so setup scripts must run before the count.
class tst_ScriptLiveness : public QObject, public KvScriptFixture
{
    Q_OBJECT

private slots:
    // Qt Test calls only slots declared in the test class itself, so the fixture's steps need
    // these forwarders. This one runs once before the first test, while init and cleanup run
    // around each data row.
    void initTestCase() { KvScriptFixture::initTestCase(); }
    void init() { KvScriptFixture::init(); }
    void cleanup() { KvScriptFixture::cleanup(); }

    // liveness: no call reaches a deleted index or one made later at its address
    void reentrantVisitor_data();
    void reentrantVisitor();
    void destroyHolders_data();
    void destroyHolders();
    void constructorReceivers_data();
    void constructorReceivers();
    void classPrototypeOfEarlierRegistration();
    void scriptExceptions_data();
    void scriptExceptions();
    void aliases_data();
    void aliases();
    void staleValueAtReusedAddress();
};

// --- liveness

// Script code that a visitor's search runs may destroy, clear or replace the receiver; the
// call takes the receiver again before it queries, and a lost one is a wrong receiver.
void tst_ScriptLiveness::reentrantVisitor_data()
{
    // The values streamed into a row are matched to these columns by position and type, so the
    // order here must stay that of the stream operators at the end of the function.
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("sabotage");
    // Either the marker "lost", for a call that must end as one on a wrong receiver, or the
    // described result. "{1:[0]}" is the entry added as addToIndex(1, 0, ...): id 1 with the one
    // sub-id 0.
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("checked");

    const QString lost = QStringLiteral("lost");
    // An argument list to be appended to a query name. Its box reaches from -100 to 100, far
    // beyond the largest test entry (0 to 10), so the query lists all that the index holds.
    const QString all = QStringLiteral("(-100, -100, 0, 100, 100, 0)");
    // The harmless accessor: the name 'V' leads the search to getV, which gives the real visitor.
    // Rows that interfere before the accessor append it, so that nothing but their interference
    // can change the outcome.
    const QString visitorV = QStringLiteral("evil.getV = function () { return visitor; };");
    // One way to interfere, independent of the query method. The receiver is the global that the
    // query is called on. An empty check selects the default query on other, and the checked text
    // is then not read.
    struct Sabotage
    {
        const char *name;
        const char *receiver;
        QString script;
        QString outcome;
        QString check;
        const char *checked;
    };
    // The first row is the control: with nothing interfering, the search finds the visitor and the
    // query finds id 1. Without it, a "lost" in the later rows could come from a search that never
    // works. The later rows interfere at successive points of the search: the list of names, the
    // conversion of a name to a string, and the accessor.
    const Sabotage sabotages[] = {
            {"no sabotage", "idx",
             QStringLiteral("evil.getBaseClasses = function () { return ['x', 'V']; };") + visitorV,
             QStringLiteral("{1:[0]}"), QString(), ""},
            {"destroy in getBaseClasses", "idx",
             QStringLiteral("evil.getBaseClasses = function () {"
                            "  idx.destroy(); return ['x', 'V']; };")
                     + visitorV,
             lost, QString(), ""},
            {"destroy in the toString of a name", "idx",
             QStringLiteral("evil.getBaseClasses = function () { return ['x', {"
                            "  toString: function () { idx.destroy(); return 'V'; } }]; };")
                     + visitorV,
             lost, QString(), ""},
            {"destroy in the accessor", "idx",
             QStringLiteral("evil.getBaseClasses = function () { return ['x', 'V']; };"
                            "evil.getV = function () { idx.destroy(); return visitor; };"),
             lost, QString(), ""},
            // The allocator mostly hands the freed address to the next index.
            {"destroy, then a new index", "idx",
             QStringLiteral("evil.getBaseClasses = function () { return ['x', 'V']; };"
                            "evil.getV = function () {"
                            "  idx.destroy(); fresh = new KvSpatialIndexPro(); return visitor; };"),
             lost, QStringLiteral("fresh.queryIntersected") + all, "{}"},
            {"destroy, then the receiver constructed again", "idx",
             QStringLiteral("evil.getBaseClasses = function () { return ['x', 'V']; };"
                            "evil.getV = function () {"
                            "  idx.destroy(); KvSpatialIndexPro.call(idx);"
                            "  KvSpatialIndexPro.prototype.addToIndex.call("
                            "    idx, 2, 0, 0, 0, 0, 1, 1, 0);"
                            "  return visitor; };"),
             lost,
             QStringLiteral("KvSpatialIndexPro.prototype.queryIntersected.call("
                            "idx, -100, -100, 0, 100, 100, 0)"),
             "{2:[0]}"},
            {"clear in the accessor", "idx",
             QStringLiteral("evil.getBaseClasses = function () { return ['x', 'V']; };"
                            "evil.getV = function () { idx.clear(); return visitor; };"),
             QStringLiteral("{}"), QString(), ""},
            // A derived receiver: the call stays with the index that its check found.
            {"prototype swapped", "o",
             QStringLiteral("evil.getBaseClasses = function () { return ['x', 'V']; };"
                            "evil.getV = function () { o.__proto__ = other; return visitor; };"),
             QStringLiteral("{1:[0]}"), QString(), ""},
            {"prototype swapped, then destroyed", "o",
             QStringLiteral("evil.getBaseClasses = function () { return ['x', 'V']; };"
                            "evil.getV = function () {"
                            "  o.__proto__ = other; idx.destroy(); return visitor; };"),
             lost, QString(), ""},
    };
    // Arguments for which each method finds the entry from 0 to 10: the first box overlaps it, the
    // second, from -1 to 11, encloses it. The visitor is appended as the last argument when the
    // row is built.
    const struct
    {
        const char *method;
        const char *arguments;
    } calls[] = {{"queryIntersected", "0, 0, 0, 5, 5, 0"},
                 {"queryContained", "-1, -1, 0, 11, 11, 0"},
                 {"queryNearestNeighbor", "1, 1, 1, 0"}};
    // Three methods times nine ways to interfere give 27 rows. The first call with the first row,
    // for example, becomes "idx.queryIntersected(0, 0, 0, 5, 5, 0, evil)". All placeholders are
    // filled by one arg call, so inserted text is not itself scanned for placeholders.
    for (const auto &call : calls) {
        for (const Sabotage &sabotage : sabotages) {
            QTest::addRow("%s: %s", call.method, sabotage.name)
                    << QString::fromLatin1(call.method)
                    << QStringLiteral("%1.%2(%3, evil)")
                               .arg(QLatin1String(sabotage.receiver), QLatin1String(call.method),
                                    QLatin1String(call.arguments))
                    << sabotage.script << sabotage.outcome
                    << (sabotage.check.isEmpty() ? QStringLiteral("other.queryIntersected") + all
                                                 : sabotage.check)
                    << (sabotage.check.isEmpty() ? QStringLiteral("{3:[0]}")
                                                 : QString::fromLatin1(sabotage.checked));
        }
    }
}

// Prepares evil, the indexes and the interference, runs the query once, and then looks at an index
// that the query had no business with. The interfering code is only defined by the setup; it runs
// when the query searches evil for a visitor.
void tst_ScriptLiveness::reentrantVisitor()
{
    QFETCH(QString, method);
    QFETCH(QString, call);
    QFETCH(QString, sabotage);
    QFETCH(QString, outcome);
    QFETCH(QString, check);
    QFETCH(QString, checked);

    // A variant holding a plain number is no visitor by itself, so the query has to go through
    // getBaseClasses and the accessors, which is where the row's script gets to run.
    m_engine->globalObject().setProperty(QStringLiteral("evil"), m_engine->newVariant(QVariant(7)));
    // The entries have different ids, so a result shows which index answered: 1 for idx and 3 for
    // other. The object o has idx as its prototype and serves as the derived receiver. The
    // variable fresh stays null unless the row makes another index. The row's own script comes
    // last because it refers to these globals.
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 10, 10, 0);"
                       "var other = new KvSpatialIndexPro();"
                       "other.addToIndex(3, 0, 0, 0, 0, 10, 10, 0);"
                       "function F() {} F.prototype = idx; var o = new F(); var fresh = null;")
        + sabotage);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));

    const QScriptValue result = run(call);
    // A lost receiver gives exactly two reports in this order, the one naming the method and then
    // selfIsNull, which is also the exception the script sees. Comparing the whole list rules out
    // further messages.
    if (outcome == QLatin1String("lost")) {
        QCOMPARE(reports, (QStringList{receiverMessage(method), selfIsNull}));
        QCOMPARE(error(), selfIsNull);
    } else {
        QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
        QCOMPARE(reports, QStringList());
        QCOMPARE(describe(result), outcome);
    }
    // No other index was touched.
    QCOMPARE(describe(run(check)), checked);

    // Frees what the row made. In the row that constructs idx again, idx has no destroy method any
    // more but does yield an index, so the method is borrowed from the class prototype. An idx
    // that still has its destroy method is left alone here.
    run(QStringLiteral("other.destroy(); if (fresh) fresh.destroy();"
                       "if (typeof idx.destroy != 'function'"
                       "    && KvSpatialIndexPro.prototype.toString.call(idx) != '%1')"
                       "  KvSpatialIndexPro.prototype.destroy.call(idx);")
                .arg(nullText));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
}

// destroy deletes the index once and leaves no value that yields it: the receiver, the
// object that held the pointer, nor any other. It changes no object besides those two and
// writes nothing to the log; a receiver that holds an index of its own (kept) keeps it,
// and the class prototype stays what it is.
void tst_ScriptLiveness::destroyHolders_data()
{
    // The setup leaves the receiver in r. The holder names the global whose value carries the
    // pointer to be deleted, and kept names a global with an index of its own that must survive,
    // or is empty.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("kept");

    // Gives r an accessor route to another value: the name 'B' leads to getB, which returns the
    // global put in place of %1. The object r then holds no pointer itself but still leads destroy
    // to one.
    const QString accessor = QStringLiteral("r.getBaseClasses = function () { return ['A', 'B']; };"
                                            "r.getB = function () { return %1; };");
    QTest::newRow("the instance itself") << "var r = a;"
                                         << "a"
                                         << "";
    QTest::newRow("an object below it") << "function F() {} F.prototype = a; var r = new F();"
                                        << "a"
                                        << "";
    const QString madeByNew = QStringLiteral("function G() {} var r = new G();");
    QTest::newRow("an accessor of an object made by new")
            << madeByNew + accessor.arg(QLatin1String("a")) << "a"
            << "";
    QTest::newRow("an accessor of a plain object")
            << QStringLiteral("var r = {};") + accessor.arg(QLatin1String("a")) << "a"
            << "";
    QTest::newRow("an accessor of an object below a box")
            << QStringLiteral("function H() {} H.prototype = box; var r = new H();")
                    + accessor.arg(QLatin1String("a"))
            << "a"
            << "";
    QTest::newRow("an accessor returning a value made by host code")
            << madeByNew + accessor.arg(QLatin1String("fromHost")) << "fromHost"
            << "";
    QTest::newRow("a box below it") << "box.__proto__ = a; var r = box;"
                                    << "a"
                                    << "";
    // create() gives the only value of its index: destroy must not take it away.
    QTest::newRow("a value of create() below it") << "var r = idx.create(); r.__proto__ = a;"
                                                  << "a"
                                                  << "r";
    QTest::newRow("an accessor of a value of create()")
            << QStringLiteral("var r = idx.create();") + accessor.arg(QLatin1String("a")) << "a"
            << "r";
    QTest::newRow("an accessor of the class prototype")
            << "var r = KvSpatialIndexPro.prototype;"
               "r.getBaseClasses = function () { return ['', 'X']; };"
               "r.getX = function () { return a; };"
            << "a"
            << "";
}

// Compares the state before and after a destroy called on r. Everything to be compared is recorded
// between the setup and the call, since the setup itself may add accessors to the class prototype
// or make a further index.
void tst_ScriptLiveness::destroyHolders()
{
    QFETCH(QString, setup);
    QFETCH(QString, holder);
    QFETCH(QString, kept);

    QScriptValue global = m_engine->globalObject();
    run(QStringLiteral("var a = new KvSpatialIndexPro();"));
    // Makes a second script value for the index that a holds. Destroying through one of the two
    // values leaves the other with a pointer to a deleted index, and the later loop demands that
    // neither yields it.
    global.setProperty(QStringLiteral("fromHost"),
                       m_engine->toScriptValue(qscriptvalue_cast<KvSpatialIndexPro *>(
                               global.property(QStringLiteral("a")))));
    run(setup);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    // Counted after the setup, because the rows that use create() add an index of their own.
    // Exactly one index, that of a, may be missing after the call.
    const int live = liveIndexes();
    const QScriptValue proto = m_engine->defaultPrototype(qMetaTypeId<KvSpatialIndexPro *>());
    const QString protoBefore = fingerprint(proto);
    const QScriptValue protoProto = proto.prototype();
    const QScriptValue keeper = kept.isEmpty() ? QScriptValue() : global.property(kept);
    const QString keeperBefore = fingerprint(keeper);
    // Without a kept global the keeper is an invalid value and the cast gives null. The check
    // below then makes sure that a row which names a keeper really starts with an index in it.
    KvSpatialIndex *const keptIndex = qscriptvalue_cast<KvSpatialIndex *>(keeper);
    QVERIFY(kept.isEmpty() || keptIndex);
    // The script owns it; freed here, where the script cannot reach it after a failure.
    const auto freeKept = qScopeGuard([keptIndex] { delete keptIndex; });

    QScriptValue result;
    // The method is taken from the class prototype because r need not inherit it: in the row with
    // a plain object, for example, r has only the accessors.
    const QStringList logged = KvTest::loggedDuring(
            [&] { result = run(QStringLiteral("KvSpatialIndexPro.prototype.destroy.call(r)")); });
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QVERIFY(result.isUndefined());
    QCOMPARE(reports, QStringList());
    QCOMPARE(logged, QStringList());
    QCOMPARE(liveIndexes(), live - 1);
    QCOMPARE(fingerprint(proto), protoBefore);
    QVERIFY(proto.prototype().strictlyEquals(protoProto));
    if (keptIndex) {
        QCOMPARE(fingerprint(keeper), keeperBefore);
        QCOMPARE(qscriptvalue_cast<KvSpatialIndex *>(keeper), keptIndex);
        QCOMPARE(contents(keptIndex), QStringLiteral("{}"));
    }

    // No value yields the index any more.
    for (const char *name : {"r", "a", "fromHost"}) {
        QCOMPARE(run(QStringLiteral("KvSpatialIndexPro.prototype.toString.call(%1)")
                             .arg(QLatin1String(name)))
                         .toString(),
                 nullText);
    }
    // The holder, unless it is the receiver itself, holds a null index.
    const QScriptValue held = global.property(holder);
    // When r is the holder the check is skipped, since the receiver itself is not required to stay
    // a variant. Otherwise the object must keep its type and contain a null pointer. The pointer
    // is read straight from the variant's storage, so a stale address cannot pass for null through
    // a conversion.
    if (!held.strictlyEquals(global.property(QStringLiteral("r")))) {
        QVERIFY(held.isVariant());
        QCOMPARE(held.toVariant().userType(), qMetaTypeId<KvSpatialIndexPro *>());
        QCOMPARE(*static_cast<void *const *>(held.toVariant().constData()), nullptr);
    }
    run(QStringLiteral("KvSpatialIndexPro.prototype.clear.call(%1)").arg(holder));
    QCOMPARE(reports, (QStringList{receiverMessage(QStringLiteral("clear")), selfIsNull}));

    // A second destroy deletes nothing.
    run(QStringLiteral("KvSpatialIndexPro.prototype.destroy.call(r)"));
    // The receiver message of destroy carries the class name instead of the method name, unlike
    // that of clear above.
    QCOMPARE(reports,
             (QStringList{receiverMessage(QStringLiteral("KvSpatialIndexPro")), selfIsNull}));
    QCOMPARE(liveIndexes(), live - 1);

    // No other object changed: no hidden data became visible anywhere, the box is a box.
    QCOMPARE(run(QStringLiteral("'__qt_data__' in {} || '__qt_data__' in r")).toBool(), false);
    QVERIFY(!global.property(QStringLiteral("box")).data().isValid());
    QCOMPARE(qscriptvalue_cast<KvBox *>(global.property(QStringLiteral("box"))), &m_box);
    QCOMPARE(contents(index()), QStringLiteral("{}"));
}

// The constructor turns only a receiver into an instance that loses nothing by it; any
// other is refused and unchanged, and no index is left behind.
void tst_ScriptLiveness::constructorReceivers_data()
{
    QTest::addColumn<QString>("receiver");
    // An empty message means that the constructor must accept the receiver; any other text is the
    // exact error it must raise.
    QTest::addColumn<QString>("message");

    const QString cannot
            = QStringLiteral("KvSpatialIndexPro(): This object cannot hold a KvSpatialIndexPro.");
    const QString holds
            = QStringLiteral("KvSpatialIndexPro(): This object already holds a KvSpatialIndexPro.");
    QTest::newRow("a plain object") << "({})" << cannot;
    QTest::newRow("Math") << "Math" << cannot;
    QTest::newRow("an array") << "[1, 2]" << cannot;
    QTest::newRow("a function") << "(function () {})" << cannot;
    QTest::newRow("a date") << "new Date(0)" << cannot;
    QTest::newRow("a regular expression") << "/x/" << cannot;
    QTest::newRow("an error") << "new Error('e')" << cannot;
    QTest::newRow("a number") << "5" << cannot;
    QTest::newRow("a string") << "'text'" << cannot;
    QTest::newRow("a String object") << "new String('text')" << cannot;
    QTest::newRow("Object.prototype") << "Object.prototype" << cannot;
    // This object has the same prototype as the one made by new F() further down, yet that one is
    // accepted. What decides is the kind of object, not its prototype chain.
    QTest::newRow("an object made by Object.create") << "Object.create(idx)" << cannot;
    QTest::newRow("a plain object with a __qt_data__ property") << "({ __qt_data__: 1 })" << cannot;
    // The getter records in ran that it was called. The test later demands that ran is still
    // false, so the constructor has to decide about a receiver without triggering this property.
    QTest::newRow("a plain object with a __qt_data__ getter")
            << "(function () { var o = {};"
               "  o.__defineGetter__('__qt_data__', function () { ran = true; return 1; });"
               "  return o; })()"
            << cannot;
    QTest::newRow("a box") << "box" << cannot;
    QTest::newRow("a variant of another type") << "notBox" << cannot;
    QTest::newRow("the engine's empty variant") << "emptyVariant" << cannot;
    QTest::newRow("a wrapped QObject") << "qobject" << cannot;
    QTest::newRow("the class prototype") << "KvSpatialIndexPro.prototype" << cannot;
    // destroy on it found another instance's index through its accessors, which a script
    // then takes away again: it is what it was, and still no receiver.
    QTest::newRow("the class prototype after destroy through its accessors")
            << "(function () { var P = KvSpatialIndexPro.prototype;"
               "  var x = new KvSpatialIndexPro();"
               "  P.getBaseClasses = function () { return ['', 'X']; };"
               "  P.getX = function () { return x; }; P.destroy.call(P);"
               "  delete P.getBaseClasses; delete P.getX; return P; })()"
            << cannot;
    QTest::newRow("a live instance") << "idx" << holds;
    // Inheriting from a live instance is not the same as holding an index: the object gets one of
    // its own, and that of idx must stay as it is.
    QTest::newRow("an object below a live instance")
            << "(function () { function F() {} F.prototype = idx; return new F(); })()"
            << QString();
    QTest::newRow("an object made by new") << "new (function F() {})()" << QString();
    QTest::newRow("a destroyed instance")
            << "(function () { var d = new KvSpatialIndexPro(); d.destroy(); return d; })()"
            << QString();
}

// Calls the constructor as a plain function on r. The count, the prototype and the fingerprint of
// r are taken just before, so a refusal can be shown to have changed nothing.
void tst_ScriptLiveness::constructorReceivers()
{
    QFETCH(QString, receiver);
    QFETCH(QString, message);

    // The entry with id 1 marks idx, so that anything written to the wrong index shows up in the
    // comparison at the end. The variable ran is set before the receiver expression, whose getter
    // may refer to it.
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0); var ran = false; var r = ")
        + receiver);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    const QScriptValue r = m_engine->globalObject().property(QStringLiteral("r"));
    const QString before = fingerprint(r);
    const QScriptValue prototype = r.prototype();
    const int live = liveIndexes();

    const QScriptValue result = run(QStringLiteral("KvSpatialIndexPro.call(r)"));
    // On success the constructor returns the receiver itself, keeps its prototype and adds exactly
    // one index. Methods are therefore called through the class prototype, as the receiver may not
    // inherit them.
    if (message.isEmpty()) {
        QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
        QCOMPARE(reports, QStringList());
        QCOMPARE(liveIndexes(), live + 1);
        QVERIFY(result.strictlyEquals(r));
        QCOMPARE(r.toVariant().userType(), qMetaTypeId<KvSpatialIndexPro *>());
        QVERIFY(r.prototype().strictlyEquals(prototype));
        run(QStringLiteral(
                "KvSpatialIndexPro.prototype.addToIndex.call(r, 2, 0, 0, 0, 0, 1, 1, 0)"));
        QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
        const QScriptValue found = run(QStringLiteral(
                "KvSpatialIndexPro.prototype.queryIntersected.call(r, 0, 0, 0, 1, 1, 0)"));
        // For the object below idx this tells the two indexes apart: idx has id 1 in the same box,
        // so a query that went there would give 1. Only id 2 shows that r uses its own index.
        QCOMPARE(describe(found), QStringLiteral("{2:[0]}"));
        run(QStringLiteral("KvSpatialIndexPro.prototype.destroy.call(r)"));
        QCOMPARE(liveIndexes(), live);
    } else {
        // The constructor returns an error value, and the message is reported once. An unchanged
        // live count shows that no index was made and then forgotten on the way to the refusal.
        QVERIFY(result.isError());
        QCOMPARE(error(), message);
        QCOMPARE(reports, QStringList{message});
        QCOMPARE(liveIndexes(), live);
        QCOMPARE(fingerprint(r), before);
        QVERIFY(r.prototype().strictlyEquals(prototype));
    }
    QCOMPARE(run(QStringLiteral("ran || '__qt_data__' in {}")).toBool(), false);
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
}

// A second registration makes a new class prototype; the first, which earlier instances
// still have, is a class prototype all the same and never holds an index.
void tst_ScriptLiveness::classPrototypeOfEarlierRegistration()
{
    m_plugin->registerScriptExtensions(m_engine.get());
    run(QStringLiteral("var first = Object.getPrototypeOf(idx);"));
    QVERIFY(!m_engine->globalObject()
                     .property(QStringLiteral("first"))
                     .strictlyEquals(run(QStringLiteral("KvSpatialIndexPro.prototype"))));
    const int live = liveIndexes();
    run(QStringLiteral("KvSpatialIndexPro.call(first)"));
    QCOMPARE(error(),
             QStringLiteral("KvSpatialIndexPro(): This object cannot hold a KvSpatialIndexPro."));
    QCOMPARE(liveIndexes(), live);
    QCOMPARE(run(QStringLiteral("first.toString()")).toString(), nullText);
}

// An exception raised by a script function that a search calls stops the call there: the
// script gets that exception, the call reports nothing of its own and calls no index.
void tst_ScriptLiveness::scriptExceptions_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("thrown");

    // Places where the search runs script code, in the order it meets them: fetching
    // getBaseClasses, calling it, reading a name, converting it, fetching the accessor and calling
    // it. One case throws a bare string, so its text has no "Error: " in front.
    const struct
    {
        const char *name;
        const char *setup;
        const char *thrown;
    } throwers[] = {
            {"getBaseClasses", "o.getBaseClasses = function () { throw new Error('bases'); };",
             "Error: bases"},
            {"a getter of getBaseClasses",
             "o.__defineGetter__('getBaseClasses', function () { throw new Error('getter'); });",
             "Error: getter"},
            {"a getter of a name",
             "var names = { 2: 'C' };"
             "names.__defineGetter__('1', function () { throw new Error('element'); });"
             "o.getBaseClasses = function () { return names; };",
             "Error: element"},
            {"the toString of a name",
             "o.getBaseClasses = function () {"
             "  return ['A', { toString: function () { throw 'name'; } }, 'C']; };",
             "name"},
            {"a getter of an accessor",
             "o.getBaseClasses = function () { return ['A', 'B', 'C']; };"
             "o.__defineGetter__('getB', function () { throw new Error('lookup'); });",
             "Error: lookup"},
            {"an accessor",
             "o.getBaseClasses = function () { return ['A', 'B', 'C']; };"
             "o.getB = function () { throw new Error('accessor'); };",
             "Error: accessor"},
    };
    // A receiver is any object; a visitor argument must be a variant to be searched.
    // Without the stop, each search would go on to the name C and find what it looks for.
    const struct
    {
        const char *call;
        const char *object;
        const char *found;
    } calls[] = {
            {"KvSpatialIndexPro.prototype.clear.call(o)", "{}", "idx"},
            {"KvSpatialIndexPro.prototype.toString.call(o)", "{}", "idx"},
            {"KvSpatialIndexPro.prototype.destroy.call(o)", "new (function F() {})()", "idx"},
            {"idx.queryIntersected(0, 0, 0, 1, 1, 0, o)", "variant", "visitor"},
            {"idx.queryNearestNeighbor(1, 0, 0, 0, o)", "variant", "visitor"},
    };
    // Five calls times six throwers give 30 rows. The accessor getC is always defined, so the
    // search would succeed one name later. A search that swallowed the exception would then clear
    // or destroy idx, or finish the query, and the test would notice.
    for (const auto &call : calls) {
        for (const auto &thrower : throwers) {
            QTest::addRow("%s: %s", call.call, thrower.name)
                    << QStringLiteral("var o = %1; %2 o.getC = function () { return %3; };")
                               .arg(QLatin1String(call.object), QLatin1String(thrower.setup),
                                    QLatin1String(call.found))
                    << QString::fromLatin1(call.call) << QString::fromLatin1(thrower.thrown);
        }
    }
}

// The exception must reach the script with its own text and with no report added. The last two
// checks cover what a search that went on would do: destroy would lower the live count, and clear
// would turn "{1:[0]}" into "{}".
void tst_ScriptLiveness::scriptExceptions()
{
    QFETCH(QString, setup);
    QFETCH(QString, call);
    QFETCH(QString, thrown);

    m_engine->globalObject().setProperty(QStringLiteral("variant"),
                                         m_engine->newVariant(QVariant(7)));
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);") + setup);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    const int live = liveIndexes();

    run(call);
    QVERIFY(m_engine->hasUncaughtException());
    QCOMPARE(m_engine->uncaughtException().toString(), thrown);
    QCOMPARE(reports, QStringList());
    // Nothing was cleared or deleted.
    QCOMPARE(liveIndexes(), live);
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
}

// Values of the host's script layer reach the same native index: once the host layer has
// deleted it, every call of the binding on the instance is one on a wrong receiver.
void tst_ScriptLiveness::aliases_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("expectedReports");
    // An empty result means that the program must end in the selfIsNull exception. Otherwise the
    // program must run through, and its value converted to a string is compared.
    QTest::addColumn<QString>("result");

    auto refused = [](const char *name) {
        return QStringList{receiverMessage(QString::fromLatin1(name)), selfIsNull};
    };
    QTest::newRow("a method") << "idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)" << refused("addToIndex")
                              << QString();
    QTest::newRow("a query with a null visitor") << "idx.queryIntersected(0, 0, 0, 1, 1, 0, null)"
                                                 << refused("queryIntersected") << QString();
    QTest::newRow("create") << "idx.create()" << refused("create") << QString();
    QTest::newRow("destroy deletes nothing twice")
            << "idx.destroy()" << refused("KvSpatialIndexPro") << QString();
    QTest::newRow("an object below it") << "function F() {} F.prototype = idx; new F().clear()"
                                        << refused("clear") << QString();
    QTest::newRow("through an accessor") << "KvSpatialIndexPro.prototype.clear.call({"
                                            "  getBaseClasses: function () { return ['A', 'B']; },"
                                            "  getB: function () { return idx; } })"
                                         << refused("clear") << QString();
    QTest::newRow("toString") << "idx.toString()" << QStringList() << nullText;
    QTest::newRow("getKvSpatialIndex")
            << "String(idx.getKvSpatialIndex())" << QStringList() << "null";
    // It held a deleted index only, so it may hold a new one.
    QTest::newRow("constructed again")
            << "KvSpatialIndexPro.call(idx); idx.addToIndex(2, 0, 0, 0, 0, 1, 1, 0);"
               "JSON.stringify(idx.queryIntersected(0, 0, 0, 1, 1, 0))"
            << QStringList() << "{\"2\":[0]}";
}

// Replaces the fixture's engine by one with the host's script layer, has that layer delete the
// native index behind idx, and then runs the row's program on the instance, which was not told.
void tst_ScriptLiveness::aliases()
{
    QFETCH(QString, program);
    QFETCH(QStringList, expectedReports);
    QFETCH(QString, result);

    // An engine with the host's script layer, which gives KvSpatialIndex* values a destroy.
    run(QStringLiteral("idx.destroy()"));
    m_engine.reset(new QScriptEngine);
    KvEcmaHost::setUpEngine(m_engine.get());
    m_plugin->registerScriptExtensions(m_engine.get());
    // The value from getKvSpatialIndex is a second way to the same native index. Its destroy comes
    // from the host layer, so the binding's own destroy does not run and idx keeps its type and
    // its methods.
    run(QStringLiteral("var idx = new KvSpatialIndexPro(); idx.getKvSpatialIndex().destroy();"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(liveIndexes(), m_liveAtInit);

    const QScriptValue value = run(program);
    QCOMPARE(reports, expectedReports);
    if (result.isEmpty()) {
        QCOMPARE(error(), selfIsNull);
    } else {
        QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
        QCOMPARE(value.toString(), result);
    }
    // Only the row that constructs idx again leaves a live index. The test for the start of the
    // text does not match programs that begin with KvSpatialIndexPro.prototype.
    const bool constructs = program.startsWith(QLatin1String("KvSpatialIndexPro.call"));
    QCOMPARE(liveIndexes(), m_liveAtInit + (constructs ? 1 : 0));
}

// Host code deletes an index that a script still holds, and later indexes are made until
// one lands on the same address: the stale value never acts on it.
void tst_ScriptLiveness::staleValueAtReusedAddress()
{
    QScriptValue global = m_engine->globalObject();
    // The text of a is saved while its index is alive. Later indexes are compared with it, as an
    // equal text is how the script recognises that one has the same address.
    run(QStringLiteral("var a = new KvSpatialIndexPro(); var text = a.toString();"
                       "function F() {} F.prototype = a; var below = new F(); var reused = null;"));
    delete static_cast<KvSpatialIndex *>(
            qscriptvalue_cast<KvSpatialIndexPro *>(global.property(QStringLiteral("a"))));

    // Every call on the stale value, or on an object below it, is one on a wrong receiver.
    const auto checkStale = [this] {
        const int live = liveIndexes();
        QCOMPARE(run(QStringLiteral("a.toString()")).toString(), nullText);
        const char *const calls[][2] = {
                {"a.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)", "addToIndex"},
                {"a.clear()", "clear"},
                {"a.queryIntersected(0, 0, 0, 1, 1, 0)", "queryIntersected"},
                {"below.clear()", "clear"},
                {"a.destroy()", "KvSpatialIndexPro"},
        };
        for (const auto &call : calls) {
            run(QString::fromLatin1(call[0]));
            QCOMPARE(reports,
                     (QStringList{receiverMessage(QString::fromLatin1(call[1])), selfIsNull}));
        }
        QCOMPARE(liveIndexes(), live);
        // The index at the reused address keeps what it holds.
        const QScriptValue held = run(
                QStringLiteral("reused ? reused.queryIntersected(-9, -9, 0, 9, 9, 0) : undefined"));
        // In the first pass reused is null and there is nothing to query. In the second, the box
        // from -9 to 9 covers the one entry, so "{5:[0]}" means that it is still there and that id
        // 1 was not added.
        if (!held.isUndefined())
            QCOMPARE(describe(held), QStringLiteral("{5:[0]}"));
    };
    checkStale();
    // A failed QCOMPARE inside the lambda returns only from the lambda, so the test function has
    // to ask for the failure itself before it goes on.
    if (QTest::currentTestFailed())
        return;

    // Keeping all the new indexes alive in made forces the allocator on to further addresses until
    // it returns the old one. The loop ends at the first match or after 1000 indexes. The id 5
    // occurs nowhere else in this test.
    run(QStringLiteral("var made = [];"
                       "for (var i = 0; i < 1000 && !reused; ++i) {"
                       "  var n = new KvSpatialIndexPro(); made.push(n);"
                       "  if (n.toString() == text) reused = n; }"
                       "if (reused) reused.addToIndex(5, 0, 0, 0, 0, 1, 1, 0);"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    const bool reused = !global.property(QStringLiteral("reused")).isNull();
    // A failure in this pass does not return from the test, so the indexes in made are still
    // destroyed below.
    if (reused)
        checkStale();
    run(QStringLiteral("made.forEach(function (n) { n.destroy(); })"));
    // The one index above m_liveAtInit is the fixture's idx. The index of a was deleted by the
    // test, and those in made by the script.
    QCOMPARE(liveIndexes(), m_liveAtInit + 1);
    // The skip comes last, so the first pass and the final count have been checked even without a
    // reused address, and the log does not present the second pass as done.
    if (!reused)
        QSKIP("the allocator gave no later index the same address (sanitizer or valgrind)");
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file included below
// belongs to a class with Q_OBJECT defined in a source file.
QTEST_GUILESS_MAIN(tst_ScriptLiveness)
#include "tst_scriptliveness.moc"
