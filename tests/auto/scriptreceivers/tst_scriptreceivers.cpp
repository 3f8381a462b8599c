// The script class's receivers: what each method accepts as this, and destroy.

#include "kvscripttest.h"

// Checks how the methods of the KvSpatialIndexPro script class get from this to a native index,
// and what is left of an instance after destroy. The tables show that the index may come from the
// value itself, from its immediate prototype or from accessors named by getBaseClasses. A receiver
// that yields none leads to two reports and a script error, except in toString, which prints a
// null address. The destroy tests compare live counts and then examine the remaining object from
// both C++ and script.
class tst_ScriptReceivers : public QObject, public KvScriptFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { KvScriptFixture::initTestCase(); }
    // init must provide a usable idx again for each row: methodsGoneAfterDestroy destroys it in
    // one row and expects its methods to be present at the start of the next.
    void init() { KvScriptFixture::init(); }
    void cleanup() { KvScriptFixture::cleanup(); }

    // receivers
    void wrongReceiver_data();
    void wrongReceiver();
    void receiverThroughPrototype();
    void receiverThroughBaseClasses_data();
    void receiverThroughBaseClasses();
    void forgedSerial_data();
    void forgedSerial();

    // destroy
    void destroyDetaches();
    void destroyTwice();
    void methodsGoneAfterDestroy_data();
    void methodsGoneAfterDestroy();
};

// --- receivers

void tst_ScriptReceivers::wrongReceiver_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");

    // Methods are taken from the class prototype and applied with call(), so this can be a value
    // that has no such method. The arguments are valid for the method called, which leaves the
    // receiver as the one thing to report.
    const QString p = QStringLiteral("KvSpatialIndexPro.prototype.");
    QTest::newRow("create") << p + QLatin1String("create.call({})") << "create";
    QTest::newRow("clear") << p + QLatin1String("clear.call({})") << "clear";
    QTest::newRow("addToIndex") << p + QLatin1String("addToIndex.call({}, 1, 0, 0, 0, 0, 1, 1, 0)")
                                << "addToIndex";
    QTest::newRow("removeFromIndex")
            << p + QLatin1String("removeFromIndex.call({}, 1, 0, 0, 0, 0, 1, 1, 0)")
            << "removeFromIndex";
    QTest::newRow("queryIntersected")
            << p + QLatin1String("queryIntersected.call({}, 0, 0, 0, 1, 1, 0)")
            << "queryIntersected";
    QTest::newRow("queryContained")
            << p + QLatin1String("queryContained.call({}, 0, 0, 0, 1, 1, 0)") << "queryContained";
    QTest::newRow("queryNearestNeighbor")
            << p + QLatin1String("queryNearestNeighbor.call({}, 0, 0, 0)")
            << "queryNearestNeighbor";
    // destroy reports under the class name.
    QTest::newRow("destroy") << p + QLatin1String("destroy.call({})") << "KvSpatialIndexPro";
    // Here this is the class prototype itself: it carries the methods but no index, so it is
    // refused like a foreign object.
    QTest::newRow("destroy on the class prototype")
            << p + QLatin1String("destroy()") << "KvSpatialIndexPro";
    QTest::newRow("class prototype") << p + QLatin1String("clear()") << "clear";
    QTest::newRow("number") << p + QLatin1String("clear.call(5)") << "clear";
    QTest::newRow("null receiver") << p + QLatin1String("clear.call(null)") << "clear";
    QTest::newRow("method copied to a plain object")
            << "var o = { clear: KvSpatialIndexPro.prototype.clear }; o.clear()"
            << "clear";
    QTest::newRow("a variant holding another type")
            << p + QLatin1String("clear.call(notBox)") << "clear";
    QTest::newRow("a box") << p + QLatin1String("queryContained.call(box, 0, 0, 0, 1, 1, 0)")
                           << "queryContained";
    QTest::newRow("a wrapped QObject") << p + QLatin1String("clear.call(qobject)") << "clear";
    QTest::newRow("the engine's empty variant")
            << p + QLatin1String("clear.call(emptyVariant)") << "clear";
    // Only the receiver's own prototype is looked at, not the one above it.
    QTest::newRow("two levels below an instance")
            << "function F() {} F.prototype = idx; function G() {} G.prototype = new F();"
               "var o = new G(); o.clear()"
            << "clear";
}

// idx holds an entry before the wrong call, so a clear that reached it by mistake would show in
// the final contents. The live count does the same for create and destroy.
void tst_ScriptReceivers::wrongReceiver()
{
    QFETCH(QString, program);
    QFETCH(QString, name);

    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    const int live = liveIndexes();
    const QScriptValue result = run(program);
    QVERIFY(result.isError());
    // Two reports in this order; the second is the one the script receives.
    QCOMPARE(reports, (QStringList{receiverMessage(name), selfIsNull}));
    QCOMPARE(error(), selfIsNull);
    QCOMPARE(liveIndexes(), live);
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
}

void tst_ScriptReceivers::receiverThroughPrototype()
{
    const QScriptValue text
            = run(QStringLiteral("function F() {} F.prototype = idx; var o = new F();"
                                 "o.addToIndex(4, 2, 0, 0, 0, 1, 1, 0); o.toString()"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    // toString includes the index's address, which can differ between runs, so the text is
    // compared with that of idx and not with a literal.
    QCOMPARE(text.toString(), run(QStringLiteral("idx.toString()")).toString());
    QCOMPARE(contents(index()), QStringLiteral("{4:[2]}"));
    QCOMPARE(describe(run(QStringLiteral("o.queryContained(0, 0, 0, 1, 1, 0)"))),
             QStringLiteral("{4:[2]}"));
}

// getBaseClasses returns class names, and for a name X the lookup calls getX on the value. The
// first name is skipped; the others are tried in order until an accessor's result casts to an
// index. The setup defines o, and accepted tells whether o should lead to idx.
void tst_ScriptReceivers::receiverThroughBaseClasses_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("accessor of the second name")
            << "var o = { getBaseClasses: function() { return ['First', 'Second']; },"
               "          getSecond: function() { return idx; } };"
            << true;
    QTest::newRow("only the accessor of the first name")
            << "var o = { getBaseClasses: function() { return ['First', 'Second']; },"
               "          getFirst: function() { return idx; },"
               "          getSecond: function() { return {}; } };"
            << false;
    QTest::newRow("first name's accessor, second missing")
            << "var o = { getBaseClasses: function() { return ['First', 'Second']; },"
               "          getFirst: function() { return idx; } };"
            << false;
    QTest::newRow("single name") << "var o = { getBaseClasses: function() { return ['First']; },"
                                    "          getFirst: function() { return idx; } };"
                                 << false;
    // getB returns null, which does not end the search, so getC is still called and returns idx.
    QTest::newRow("third name after a failing second")
            << "var o = { getBaseClasses: function() { return ['A', 'B', 'C']; },"
               "          getB: function() { return null; },"
               "          getC: function() { return idx; } };"
            << true;
    QTest::newRow("an empty name ends the names")
            << "var o = { getBaseClasses: function() { return ['A', '', 'C']; },"
               "          getC: function() { return idx; } };"
            << false;
    // getSelf finds idx through this.target, which works only if the accessor is called with o as
    // this.
    QTest::newRow("accessor receives the value as receiver")
            << "var o = { getBaseClasses: function() { return ['A', 'Self']; },"
               "          target: idx, getSelf: function() { return this.target; } };"
            << true;
    QTest::newRow("accessors on the prototype chain")
            << "function F() {}"
               "F.prototype.getBaseClasses = function() { return ['A', 'B']; };"
               "F.prototype.getB = function() { return idx; }; var o = new F();"
            << true;
    // new F() would be accepted as a receiver itself, because its prototype is idx; as the result
    // of an accessor it is refused.
    QTest::newRow("accessor result is only cast, not searched")
            << "function F() {} F.prototype = idx;"
               "var o = { getBaseClasses: function() { return ['A', 'B']; },"
               "          getB: function() { return new F(); } };"
            << false;
    QTest::newRow("getBaseClasses is no function")
            << "var o = { getBaseClasses: 5, getB: function() { return idx; } };" << false;
    // The string 'AB' could be indexed like a list of one-letter names, with 'B' second and getB
    // returning idx, so this row shows that a real array is required.
    QTest::newRow("getBaseClasses gives no array")
            << "var o = { getBaseClasses: function() { return 'AB'; },"
               "          getB: function() { return idx; } };"
            << false;
}

void tst_ScriptReceivers::receiverThroughBaseClasses()
{
    QFETCH(QString, setup);
    QFETCH(bool, accepted);

    run(setup);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    const QString expected = accepted ? run(QStringLiteral("idx.toString()")).toString()
                                      : QStringLiteral("KvSpatialIndexPro(0x0)");
    QCOMPARE(run(QStringLiteral("KvSpatialIndexPro.prototype.toString.call(o)")).toString(),
             expected);

    run(QStringLiteral("KvSpatialIndexPro.prototype.addToIndex.call(o, 5, 1, 0, 0, 0, 1, 1, 0)"));
    if (accepted) {
        QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
        QCOMPARE(reports, QStringList());
        QCOMPARE(contents(index()), QStringLiteral("{5:[1]}"));
    } else {
        // reports also covers the toString call above: exactly two entries mean that toString,
        // finding no index, added none of its own.
        QCOMPARE(reports, (QStringList{receiverMessage(QStringLiteral("addToIndex")), selfIsNull}));
        QCOMPARE(error(), selfIsNull);
        QCOMPARE(contents(index()), QStringLiteral("{}"));
    }
}

// --- destroy

// Native code could put any number into an instance's data: only the serial of a live
// index names one; the instance then holds none, and is an instance again with its own.
void tst_ScriptReceivers::forgedSerial_data()
{
    QTest::addColumn<QString>("forged");

    // A lookup that dropped the fraction before comparing would take this for the instance's own
    // serial.
    QTest::newRow("own serial and a half") << "own + 0.5";
    QTest::newRow("just below one") << "0.9999999999999999";
    QTest::newRow("zero") << "0";
    QTest::newRow("negative own serial") << "-own";
    QTest::newRow("NaN") << "NaN";
    QTest::newRow("infinity") << "Infinity";
    QTest::newRow("2^53") << "9007199254740992";
    QTest::newRow("2^64 and own serial") << "18446744073709551616 + own";
    // dead is the serial of an index created and destroyed within the test, so it was valid once
    // and must not name an index again.
    QTest::newRow("a destroyed index's") << "dead";
}

void tst_ScriptReceivers::forgedSerial()
{
    QFETCH(QString, forged);

    // A QScriptValue for an object refers to that object and does not copy it, so setData on
    // instance below changes what the script sees as idx.
    QScriptValue instance = run(QStringLiteral("idx"));
    const QScriptValue own = instance.data();
    QVERIFY(own.isNumber());
    QScriptValue other = run(QStringLiteral("var other = new KvSpatialIndexPro(); other"));
    m_engine->globalObject().setProperty(QStringLiteral("dead"), other.data());
    run(QStringLiteral("other.destroy()"));
    m_engine->globalObject().setProperty(QStringLiteral("own"), own);
    const QScriptValue number = run(forged);
    QVERIFY(number.isNumber());
    // Guards the row itself: a forged number equal to the real serial would make the refusal below
    // impossible. NaN passes, since it compares unequal to every number.
    QVERIFY(number.toNumber() != own.toNumber());

    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    instance.setData(number);
    QVERIFY(run(QStringLiteral("idx.clear()")).isError());
    QCOMPARE(reports, (QStringList{receiverMessage(QStringLiteral("clear")), selfIsNull}));
    QCOMPARE(run(QStringLiteral("idx.toString()")).toString(),
             QStringLiteral("KvSpatialIndexPro(0x0)"));
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));

    // The collected reports and the engine's pending exception would otherwise carry over from the
    // refused calls and fail the checks below.
    reports.clear();
    m_engine->clearExceptions();
    // Putting the number back is enough to make idx work again, so the failed lookups neither
    // deleted the index nor changed the instance for good.
    instance.setData(own);
    run(QStringLiteral("idx.clear()"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    QCOMPARE(contents(index()), QStringLiteral("{}"));
}

void tst_ScriptReceivers::destroyDetaches()
{
    const int live = liveIndexes();
    const QScriptValue a = run(QStringLiteral("var a = new KvSpatialIndexPro(); a"));
    QCOMPARE(liveIndexes(), live + 1);

    // Arguments are ignored.
    const QScriptValue result = run(QStringLiteral("a.destroy(1, 2, 3)"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QVERIFY(result.isUndefined());
    QCOMPARE(reports, QStringList());
    QCOMPARE(liveIndexes(), live);

    // A plain object without prototype, holding no pointer.
    QVERIFY(a.isObject());
    QVERIFY(!a.isVariant());
    QVERIFY(a.prototype().isNull());
    // The variant is gone together with the index, so a cast from a gives null and not the address
    // of the deleted object.
    QCOMPARE(qscriptvalue_cast<KvSpatialIndexPro *>(a), nullptr);
    QCOMPARE(run(QStringLiteral("Object.getPrototypeOf(a) === null")).toBool(), true);
    QCOMPARE(run(QStringLiteral("a instanceof KvSpatialIndexPro")).toBool(), false);

    // The class and the other instances are untouched.
    const QScriptValue proto = run(QStringLiteral("KvSpatialIndexPro.prototype"));
    // The methods sit on a prototype shared by the instances, so destroy has to cut a's own link
    // to it; emptying the prototype would take the methods from idx as well.
    QVERIFY(proto.isVariant());
    QVERIFY(proto.property(QStringLiteral("clear")).isFunction());
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    QVERIFY(!m_engine->hasUncaughtException());
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
}

void tst_ScriptReceivers::destroyTwice()
{
    const int live = liveIndexes();
    run(QStringLiteral("var a = new KvSpatialIndexPro(); a.destroy();"));
    QCOMPARE(liveIndexes(), live);
    // The object no longer holds the index: a second destroy deletes nothing.
    const QScriptValue result = run(QStringLiteral("KvSpatialIndexPro.prototype.destroy.call(a)"));
    QVERIFY(result.isError());
    QCOMPARE(reports,
             (QStringList{receiverMessage(QStringLiteral("KvSpatialIndexPro")), selfIsNull}));
    QCOMPARE(liveIndexes(), live);
}

void tst_ScriptReceivers::methodsGoneAfterDestroy_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name :
         {"toString", "destroy", "getKvSpatialIndex", "getKvRequireHeap", "getClassName",
          "getBaseClasses", "create", "clear", "addToIndex", "removeFromIndex", "queryIntersected",
          "queryContained", "queryNearestNeighbor"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void tst_ScriptReceivers::methodsGoneAfterDestroy()
{
    QFETCH(QString, name);
    // Without this check a misspelt name in the table would pass, since typeof also gives
    // undefined for a property that was never there.
    const QString before = run(QStringLiteral("typeof idx.%1").arg(name)).toString();
    QCOMPARE(before, QStringLiteral("function"));
    run(QStringLiteral("idx.destroy()"));
    QCOMPARE(run(QStringLiteral("typeof idx.%1").arg(name)).toString(),
             QStringLiteral("undefined"));
    // Calling it is the engine's own type error, not a report of the class.
    run(QStringLiteral("idx.%1()").arg(name));
    QVERIFY(m_engine->hasUncaughtException());
    QCOMPARE(reports, QStringList());
}

// This source defines its own main(), so it has to be built as an executable separate from the
// other test file.
QTEST_GUILESS_MAIN(tst_ScriptReceivers)
#include "tst_scriptreceivers.moc"
