// The script class KvSpatialIndexPro: registration, constructor and identity functions.

#include "kvscripttest.h"

// Runs small script programs against the constructor, the class prototype and the identity
// functions that the plug-in registers, and compares each answer with the native side: the count
// of live indexes, the pointer held and the reported messages. The fixture base brings the engine,
// the module and helpers such as run() and error(). Tests that make indexes take liveIndexes()
// first and compare again at the end, so each must destroy what its script made. Table-driven
// tests read their rows from the _data slot of the same name. Two tests build their own engines,
// because they must prepare one before the class is registered on it.
class tst_ScriptClass : public QObject, public KvScriptFixture
{
    Q_OBJECT

private slots:
    // Qt Test finds these hooks by name among the slots of the test object, and the second base
    // adds none to its meta-object, so the three are forwarded by hand. The qualified names
    // matter: an unqualified call would pick the forwarder itself and recurse without end.
    void initTestCase() { KvScriptFixture::initTestCase(); }
    void init() { KvScriptFixture::init(); }
    void cleanup() { KvScriptFixture::cleanup(); }

    // registration, constructor and identity functions
    void constructorReports_data();
    void constructorReports();
    void constructorMakesInstance();
    void constructorWithoutNewOnObject();
    void instancesAreIndependent();
    void classPrototype();
    void constructorNotEnumerated();
    void prototypeChainsToKvSpatialIndex();
    void toString_data();
    void toString();
    void getBaseClasses();
    void getClassName_data();
    void getClassName();
};

// --- registration, constructor and identity functions

void tst_ScriptClass::constructorReports_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("message");

    const QString withoutNew
            = QStringLiteral("KvSpatialIndexPro(): Did you forget to construct with 'new'?");
    const QString noMatch = QStringLiteral("KvSpatialIndexPro(): no matching constructor found.");

    QTest::newRow("without new") << "KvSpatialIndexPro()" << withoutNew;
    // The missing new is reported ahead of the wrong argument: this call has both faults and still
    // expects the first message.
    QTest::newRow("without new, with an argument") << "KvSpatialIndexPro(1)" << withoutNew;
    // At program level, this is the global object, so the receiver is the same as in a plain call.
    QTest::newRow("without new, through call") << "KvSpatialIndexPro.call(this)" << withoutNew;
    QTest::newRow("one argument") << "new KvSpatialIndexPro(1)" << noMatch;
    // An undefined that is passed still counts as an argument; only an empty argument list
    // constructs, as constructorMakesInstance() shows.
    QTest::newRow("undefined argument") << "new KvSpatialIndexPro(undefined)" << noMatch;
    QTest::newRow("two arguments") << "new KvSpatialIndexPro(1, 2)" << noMatch;
    QTest::newRow("object argument") << "new KvSpatialIndexPro(idx)" << noMatch;
}

void tst_ScriptClass::constructorReports()
{
    QFETCH(QString, program);
    QFETCH(QString, message);

    const int live = liveIndexes();
    const QScriptValue result = run(program);
    QVERIFY(result.isError());
    QCOMPARE(error(), message);
    // Comparing the whole list also fails when the message is reported twice or together with
    // another.
    QCOMPARE(reports, QStringList{message});
    // No native index was made.
    QCOMPARE(liveIndexes(), live);
}

void tst_ScriptClass::constructorMakesInstance()
{
    const int live = liveIndexes();
    const QScriptValue a = run(QStringLiteral("var a = new KvSpatialIndexPro(); a"));
    QVERIFY(!m_engine->hasUncaughtException());
    QVERIFY(reports.isEmpty());
    QCOMPARE(liveIndexes(), live + 1);

    // The instance is a variant around the native pointer, so its user type must be the id under
    // which this test knows that pointer type; otherwise the cast below could not be relied on to
    // give the index.
    QVERIFY(a.isVariant());
    QCOMPARE(a.toVariant().userType(), qMetaTypeId<KvSpatialIndexPro *>());
    KvSpatialIndexPro *native = qscriptvalue_cast<KvSpatialIndexPro *>(a);
    QVERIFY(native);
    QCOMPARE(contents(native), QStringLiteral("{}"));
    QVERIFY(a.prototype().strictlyEquals(run(QStringLiteral("KvSpatialIndexPro.prototype"))));
    QCOMPARE(run(QStringLiteral("a instanceof KvSpatialIndexPro")).toBool(), true);

    // Destroying explicitly brings the count back at a known moment, so the check does not wait on
    // garbage collection.
    run(QStringLiteral("a.destroy()"));
    QCOMPARE(liveIndexes(), live);
}

// Only the global object as receiver counts as a call without new.
void tst_ScriptClass::constructorWithoutNewOnObject()
{
    const int live = liveIndexes();
    // P gives o a prototype that is neither the class prototype nor the default one of plain
    // objects. If the constructor replaced it, the comparison with proto further down would fail.
    const QScriptValue o = run(QStringLiteral("var proto = {}; function P() {} P.prototype = proto;"
                                              "var o = new P(); KvSpatialIndexPro.call(o); o"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QVERIFY(reports.isEmpty());
    QCOMPARE(liveIndexes(), live + 1);
    QVERIFY(o.isVariant());
    QVERIFY(qscriptvalue_cast<KvSpatialIndexPro *>(o));
    // Turned in place: the object keeps its prototype.
    QCOMPARE(run(QStringLiteral("Object.getPrototypeOf(o) === proto")).toBool(), true);

    // o still inherits from proto alone and so has no destroy() of its own class; the function is
    // borrowed from the class prototype and given o as receiver.
    run(QStringLiteral("KvSpatialIndexPro.prototype.destroy.call(o)"));
    QVERIFY(reports.isEmpty());
    QCOMPARE(liveIndexes(), live);
}

void tst_ScriptClass::instancesAreIndependent()
{
    const int live = liveIndexes();
    // Only a gets an entry, with id 1 and position 0, which contents() shows as {1:[0]}. An index
    // shared by both objects would show the same entry in b.
    run(QStringLiteral("var a = new KvSpatialIndexPro(); var b = new KvSpatialIndexPro();"
                       "a.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);"));
    QVERIFY(!m_engine->hasUncaughtException());
    QCOMPARE(liveIndexes(), live + 2);
    KvSpatialIndexPro *a = qscriptvalue_cast<KvSpatialIndexPro *>(run(QStringLiteral("a")));
    KvSpatialIndexPro *b = qscriptvalue_cast<KvSpatialIndexPro *>(run(QStringLiteral("b")));
    QVERIFY(a && b && a != b);
    QCOMPARE(contents(a), QStringLiteral("{1:[0]}"));
    QCOMPARE(contents(b), QStringLiteral("{}"));
    QCOMPARE(run(QStringLiteral("a.toString() == b.toString()")).toBool(), false);

    // With a gone, b must still answer from its own index, and the count drops by one, not two.
    run(QStringLiteral("a.destroy();"));
    QCOMPARE(liveIndexes(), live + 1);
    QCOMPARE(contents(b), QStringLiteral("{}"));
    run(QStringLiteral("b.destroy();"));
    QCOMPARE(liveIndexes(), live);
}

void tst_ScriptClass::classPrototype()
{
    const QScriptValue constructor = run(QStringLiteral("KvSpatialIndexPro"));
    QVERIFY(constructor.isFunction());
    // The length is merely a declared number: constructorReports() shows calls with one and with
    // two arguments refused.
    QCOMPARE(run(QStringLiteral("KvSpatialIndexPro.length")).toInt32(), 2);
    QCOMPARE(run(QStringLiteral("KvSpatialIndexPro.prototype.constructor === KvSpatialIndexPro"))
                     .toBool(),
             true);

    // A variant holding a null KvSpatialIndexPro*, and the default prototype of that type.
    const QScriptValue proto = constructor.property(QStringLiteral("prototype"));
    QVERIFY(proto.isVariant());
    QCOMPARE(proto.toVariant().userType(), qMetaTypeId<KvSpatialIndexPro *>());
    // A failed cast gives null too. The type check before this line is what makes the null mean an
    // empty pointer of the right type.
    QCOMPARE(qscriptvalue_cast<KvSpatialIndexPro *>(proto), nullptr);
    // The engine gives this prototype to values of the pointer type that native code converts,
    // which is how they get the script functions without the constructor.
    QVERIFY(m_engine->defaultPrototype(qMetaTypeId<KvSpatialIndexPro *>()).strictlyEquals(proto));

    // Its own properties: the thirteen functions and the link back to the constructor.
    QStringList names;
    // The iterator visits own properties only, without following the prototype chain, and does not
    // skip those hidden from enumeration. Functions inherited from a host prototype therefore do
    // not disturb the list.
    QScriptValueIterator it(proto);
    while (it.hasNext()) {
        it.next();
        names.append(it.name());
        if (it.name() != QLatin1String("constructor"))
            QVERIFY2(it.value().isFunction(), qPrintable(it.name()));
    }
    names.sort();
    QStringList expected{QStringLiteral("toString"),
                         QStringLiteral("destroy"),
                         QStringLiteral("getKvSpatialIndex"),
                         QStringLiteral("getKvRequireHeap"),
                         QStringLiteral("getClassName"),
                         QStringLiteral("getBaseClasses"),
                         QStringLiteral("create"),
                         QStringLiteral("clear"),
                         QStringLiteral("addToIndex"),
                         QStringLiteral("removeFromIndex"),
                         QStringLiteral("queryIntersected"),
                         QStringLiteral("queryContained"),
                         QStringLiteral("queryNearestNeighbor"),
                         QStringLiteral("constructor")};
    // Both lists are sorted, so the order of registration is free, but a function added, dropped
    // or renamed must be matched here.
    expected.sort();
    QCOMPARE(names, expected);

    // The constructor has no functions or properties of its own beyond a function's.
    QScriptValueIterator statics(constructor);
    QStringList staticNames;
    while (statics.hasNext()) {
        statics.next();
        staticNames.append(statics.name());
    }
    // removeAll() does nothing for a name that is not there, so the test holds whichever of these
    // built-in properties the engine lists.
    staticNames.removeAll(QStringLiteral("prototype"));
    staticNames.removeAll(QStringLiteral("length"));
    staticNames.removeAll(QStringLiteral("name"));
    staticNames.removeAll(QStringLiteral("arguments"));
    staticNames.removeAll(QStringLiteral("caller"));
    QCOMPARE(staticNames, QStringList());
}

// On the engine's own global object Qt Script keeps no attributes for added properties,
// so the flag shows on an engine with a global object of its own.
void tst_ScriptClass::constructorNotEnumerated()
{
    QScriptEngine engine;
    // This comes before the registration, so that the constructor is added to the new global
    // object and not to the one the engine started with.
    engine.setGlobalObject(engine.newObject());
    m_plugin->registerScriptExtensions(&engine);
    QScriptValue global = engine.globalObject();
    QCOMPARE(global.propertyFlags(QStringLiteral("KvSpatialIndexPro")),
             QScriptValue::PropertyFlags(QScriptValue::SkipInEnumeration));
    const QString names = engine.evaluate(QStringLiteral("var names = []; for (var name in this) "
                                                         "names.push(name); names.join(',')"))
                                  .toString();
    // The names are split and compared whole, so a longer name that merely contains this one would
    // not count as a match.
    QVERIFY2(!names.split(QLatin1Char(',')).contains(QStringLiteral("KvSpatialIndexPro")),
             qPrintable(names));
    // This is the counter-check: the loop does list another name, so the constructor is absent
    // because of its flag and not because nothing was enumerated.
    QVERIFY(names.split(QLatin1Char(',')).contains(QStringLiteral("SpatialIndexClass")));
    QVERIFY(engine.evaluate(QStringLiteral("typeof KvSpatialIndexPro")).toString()
            == QLatin1String("function"));
}

void tst_ScriptClass::prototypeChainsToKvSpatialIndex()
{
    const int live = liveIndexes();
    {
        QScriptEngine engine;
        // What the host's script class for KvSpatialIndex would have registered.
        QScriptValue base = engine.evaluate(
                QStringLiteral("({ hostOnly: function() { return 'host'; },"
                               "   clear: function() { return 'host clear'; } })"));
        // The base has to be known before registerScriptExtensions() runs, since the class
        // prototype is linked to it there.
        engine.setDefaultPrototype(qMetaTypeId<KvSpatialIndex *>(), base);
        m_plugin->registerScriptExtensions(&engine);
        engine.globalObject().setProperty(QStringLiteral("base"), base);

        QCOMPARE(engine
                         .evaluate(QStringLiteral(
                                 "Object.getPrototypeOf(KvSpatialIndexPro.prototype) === base"))
                         .toBool(),
                 true);
        // hostOnly exists only on the base, so a finds it through the chain and gets 'host'. clear
        // exists on both, and the class's own one is found first: it returns undefined, where the
        // base's would give 'host clear'.
        const QScriptValue answers = engine.evaluate(QStringLiteral(
                "var a = new KvSpatialIndexPro(); var answers = [a.hostOnly(), a.clear()];"
                "a.destroy(); answers"));
        QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));
        // The class prototype's own functions hide the host's.
        QCOMPARE(answers.property(0).toString(), QStringLiteral("host"));
        QVERIFY(answers.property(1).isUndefined());
    }
    {
        // Without a registered one, the class prototype keeps the prototype the engine gave it.
        QScriptEngine engine;
        m_plugin->registerScriptExtensions(&engine);
        QCOMPARE(engine
                         .evaluate(QStringLiteral(
                                 "Object.getPrototypeOf(KvSpatialIndexPro.prototype) !== null"))
                         .toBool(),
                 true);
    }
    QCOMPARE(liveIndexes(), live);
}

void tst_ScriptClass::toString_data()
{
    QTest::addColumn<QString>("program");
    // True where the text must carry the address of the fixture's index, false where the receiver
    // holds none and the address is expected as 0.
    QTest::addColumn<bool>("ofIndex");

    QTest::newRow("instance") << "idx.toString()" << true;
    QTest::newRow("instance, with arguments") << "idx.toString(16, 'x')" << true;
    // In this row and the next the engine turns the object into text itself, with no toString()
    // written in the script.
    QTest::newRow("String()") << "String(idx)" << true;
    QTest::newRow("concatenation") << "'' + idx" << true;
    QTest::newRow("class prototype") << "KvSpatialIndexPro.prototype.toString()" << false;
    QTest::newRow("plain object") << "KvSpatialIndexPro.prototype.toString.call({})" << false;
    QTest::newRow("number") << "KvSpatialIndexPro.prototype.toString.call(5)" << false;
}

void tst_ScriptClass::toString()
{
    QFETCH(QString, program);
    QFETCH(bool, ofIndex);

    const quintptr address = ofIndex ? reinterpret_cast<quintptr>(index()) : 0;
    // The address is in hexadecimal without padding: a pointer of value 0x7f10 gives
    // KvSpatialIndexPro(0x7f10), and a receiver without an index gives KvSpatialIndexPro(0x0).
    const QString expected = QStringLiteral("KvSpatialIndexPro(0x%1)")
                                     .arg(QString::number(qulonglong(address), 16));
    const QScriptValue value = run(program);
    QVERIFY(value.isString());
    QCOMPARE(value.toString(), expected);
    // toString never reports, whatever the receiver.
    QVERIFY(!m_engine->hasUncaughtException());
    QCOMPARE(reports, QStringList());
    if (ofIndex) {
        // Cuts out the digits: the class name takes 17 characters and "(0x" three more, hence 20,
        // and chopped(1) drops the closing parenthesis. A change of the class name must change
        // this number.
        const QString digits = value.toString().mid(20).chopped(1);
        QCOMPARE(digits, digits.toLower());
        // This holds for a real address only; the null form is the single digit 0, which is why
        // the block is limited to ofIndex.
        QVERIFY(!digits.startsWith(QLatin1Char('0')));
    }
}

void tst_ScriptClass::getBaseClasses()
{
    const QScriptValue classes = run(QStringLiteral("idx.getBaseClasses()"));
    QVERIFY(classes.isArray());
    QCOMPARE(classes.property(QStringLiteral("length")).toInt32(), 2);
    QCOMPARE(classes.property(0).toString(), QStringLiteral("KvSpatialIndex"));
    QCOMPARE(classes.property(1).toString(), QStringLiteral("KvRequireHeap"));
    // The comparisons above convert to text first and would accept any value that reads the same;
    // this one requires a real string.
    QVERIFY(classes.property(0).isString());

    // A new array each time, on any receiver.
    QCOMPARE(run(QStringLiteral("idx.getBaseClasses() === idx.getBaseClasses()")).toBool(), false);
    QCOMPARE(run(QStringLiteral("KvSpatialIndexPro.prototype.getBaseClasses.call({}).join()"))
                     .toString(),
             QStringLiteral("KvSpatialIndex,KvRequireHeap"));
    QCOMPARE(reports, QStringList());
}

void tst_ScriptClass::getClassName_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("instance") << "idx.getClassName()";
    QTest::newRow("with arguments") << "idx.getClassName(1, 2)";
    // This receiver and the next hold no index and still expect the same name: the answer does not
    // depend on the receiver, unlike that of toString().
    QTest::newRow("class prototype") << "KvSpatialIndexPro.prototype.getClassName()";
    QTest::newRow("plain object") << "KvSpatialIndexPro.prototype.getClassName.call({})";
}

void tst_ScriptClass::getClassName()
{
    QFETCH(QString, program);
    const QScriptValue value = run(program);
    QVERIFY(value.isString());
    QCOMPARE(value.toString(), QStringLiteral("KvSpatialIndexPro"));
    QCOMPARE(reports, QStringList());
}

QTEST_GUILESS_MAIN(tst_ScriptClass)
#include "tst_scriptclass.moc"
