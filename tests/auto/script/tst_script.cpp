// The script class KvSpatialIndexPro in a real engine, as the plug-in module registers it.
// The module is loaded with Qt's plug-in loader and never linked; native indexes are
// reached only through their virtual operations.

#include "kvscripttypes.h"
#include "kvtesthelpers.h"

#include <kvdebug.h>
#include <kvecmahelper.h>
#include <kvecmahost.h>
#include <kvplugininterface.h>

#include <QPluginLoader>
#include <QRegularExpression>
#include <QScriptContext>
#include <QScriptEngine>
#include <QScriptValue>
#include <QScriptValueIterator>
#include <QtTest>

#include <algorithm>
#include <memory>

using KvTest::reports;

namespace {

// The tests compare whole strings, so this text and the ones below have to match what the binding
// reports character for character. It is the second of the two reports for a wrong receiver and
// also the message of the exception that the script gets.
const QString selfIsNull = QStringLiteral("self is NULL");
// Arguments are counted from zero in this message: in addToIndex(1, 2, null) the box is the third
// argument and is reported as argument 2. It stands for a value that passed the choice of argument
// list and then failed the cast.
const QString boxMessage = QStringLiteral("KvSpatialIndexPro: Argument 2 is not of type KvBox.");
// For the two box queries, where the visitor follows six coordinates and so has the zero-based
// number 6. The type is named twice in the expected text, and the comparison is exact.
const QString visitor6Message = QStringLiteral(
        "KvSpatialIndexPro: Argument 6 is not of type KvSpatialIndexVisitor *KvSpatialIndexVisitor *.");
// For queryNearestNeighbor, where the visitor follows the count and three coordinates and so has
// the zero-based number 4.
const QString visitor4Message = QStringLiteral(
        "KvSpatialIndexPro: Argument 4 is not of type KvSpatialIndexVisitor *KvSpatialIndexVisitor *.");

// Builds the first of the two reports for a wrong receiver. The name is the method called, except
// for destroy, which passes the class name: the text then begins
// "KvSpatialIndexPro.KvSpatialIndexPro():".
QString receiverMessage(const QString &name)
{
    return QStringLiteral("KvSpatialIndexPro.%1(): This object is not a KvSpatialIndexPro").arg(name);
}

// Builds the report for a call whose arguments fit none of the method's lists, by count or by
// kind. A fitting list whose object turns out to hold another type gives boxMessage or a visitor
// message instead.
QString wrongArguments(const QString &method)
{
    return QStringLiteral("Wrong number/types of arguments for KvSpatialIndexPro.%1().").arg(method);
}

// Reads the counter that rises by one with each index made and falls by one with each index
// deleted. Tests compare it with an earlier reading and not with a fixed number, so indexes that
// exist already do not disturb them.
int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

// "{7:[0,3],8:[2]}": ids ascending, positions sorted.
QString mapString(const _KvMapIntSetInt &map)
{
    QStringList parts;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        // A set hands out its values in no fixed order. Without the sort below, the same content
        // could give "{7:[0,3]}" in one run and "{7:[3,0]}" in the next.
        QList<int> positions = it.value().values();
        std::sort(positions.begin(), positions.end());
        QStringList numbers;
        for (int pos : positions)
            numbers.append(QString::number(pos));
        parts.append(QString::number(it.key()) + QLatin1String(":[")
                     + numbers.join(QLatin1Char(',')) + QLatin1Char(']'));
    }
    return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// Every entry of a native index, through its virtual query.
QString contents(KvSpatialIndex *index)
{
    // The bounds reach far beyond the finite coordinates that the tests store, and the stored
    // entries lie at z = 0, so the query box meets each of them. The null visitor leaves the
    // returned map as the result. Going through the virtual function matters because the test does
    // not link the module.
    return mapString(index->queryIntersected(-1e300, -1e300, 0, 1e300, 1e300, 0, nullptr));
}

// A script result in a form a table can state: "undefined", "true", "[1,2]" for an array
// of numbers, the map string for a query result.
QString describe(const QScriptValue &value)
{
    if (value.isUndefined())
        return QStringLiteral("undefined");
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isArray()) {
        QStringList elements;
        const quint32 length = value.property(QStringLiteral("length")).toUInt32();
        for (quint32 i = 0; i < length; ++i) {
            const QScriptValue element = value.property(i);
            // Number elements are required here. An array of the strings '2' and '1' would
            // otherwise also read "[2,1]" and pass for the answer of the nearest query.
            elements.append(element.isNumber() ? element.toString()
                                               : QStringLiteral("not a number"));
        }
        return QLatin1Char('[') + elements.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    // The type id is compared before the value is taken, so a variant of another type falls
    // through to the last line and does not turn up as an empty map "{}".
    if (value.isVariant() && value.toVariant().userType() == qMetaTypeId<_KvMapIntSetInt>())
        return mapString(value.toVariant().value<_KvMapIntSetInt>());
    // The prefix keeps a value of an unexpected kind apart from the forms above: the script string
    // 'true' gives "other: true" and cannot be taken for the boolean.
    return QStringLiteral("other: ") + value.toString();
}

// What a script value is, so that a refused call can be shown to have left it as it was:
// its kind, a variant's type and pointer, and its own property names.
QString fingerprint(const QScriptValue &value)
{
    // An invalid value also ends here and gives "primitive " with nothing after it. destroyHolders
    // relies on this when a row names no kept object.
    if (!value.isObject())
        return QStringLiteral("primitive ") + value.toString();
    QStringList parts{QStringLiteral("object")};
    if (value.isVariant()) {
        const QVariant variant = value.toVariant();
        parts.append(QString::fromLatin1(variant.typeName()));
        // Only for a pointer type do the variant's data consist of a pointer. constData() gives
        // the address of that stored pointer, hence the extra level of indirection when it is read
        // below.
        if (QByteArray(variant.typeName()).endsWith('*')) {
            const void *pointer = *static_cast<void *const *>(variant.constData());
            parts.append(QString::number(quintptr(pointer), 16));
        }
    }
    if (value.isQObject())
        parts.append(QStringLiteral("QObject"));
    if (value.isArray())
        parts.append(QStringLiteral("array"));
    if (value.isFunction())
        parts.append(QStringLiteral("function"));
    // The iterator does not walk up the prototype chain, so what is listed are the object's own
    // properties. Only the names are recorded: a changed value under an old name does not show in
    // the fingerprint.
    QScriptValueIterator it(value);
    while (it.hasNext()) {
        it.next();
        parts.append(it.name());
    }
    return parts.join(QLatin1Char(' '));
}

// What toString gives for a receiver from which no live index can be reached. Since toString
// reports nothing, comparing with this text is a quiet way to ask whether a script value still
// leads to an index. The text is also inserted into script source in reentrantVisitor.
const QString nullText = QStringLiteral("KvSpatialIndexPro(0x0)");

} // namespace

// Each test function, and each row of a table, runs between init and cleanup and so has an engine
// of its own with an instance named idx in it. A slot whose name ends in _data fills the table for
// the slot of the same name without the ending. The tests share the loaded module and the native
// argument objects at the end of the class.
class TestScript : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other tests. If a check in it fails, Qt Test runs none of them, so they
    // can take the module and the recording of reports for granted.
    void initTestCase();
    // Runs before each row and creates the globals that the programs in the tables mention: idx,
    // box, visitor, notBox, qobject, boxChild, visitorChild, emptyVariant and accessorVariant.
    void init();
    // Runs after each row, also after a failed one, and compares the number of live indexes with
    // the reading that init took.
    void cleanup();

    // registration, constructor and identity functions
    void constructorReports_data();
    void constructorReports();
    void constructorMakesInstance();
    void constructorWithoutNewOnObject();
    void instancesAreIndependent();
    void classPrototype();
    void constructorNotEnumerated();
    void prototypeChainsToKvSpatialIndex();
    void nativeValuesGetClassPrototype();
    void metaTypeNames_data();
    void metaTypeNames();
    void resultIterables();
    void toString_data();
    void toString();
    void getBaseClasses();
    void getClassName_data();
    void getClassName();
    void nativeAccessors();

    // receivers
    void wrongReceiver_data();
    void wrongReceiver();
    void receiverThroughPrototype();
    void receiverThroughBaseClasses_data();
    void receiverThroughBaseClasses();

    // destroy
    void destroyDetaches();
    void destroyTwice();
    void methodsGoneAfterDestroy_data();
    void methodsGoneAfterDestroy();

    // data methods
    void reportedCalls_data();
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
    void variantOfAnotherTypeIsNotCast();
    void destroyThroughDerivedObject();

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

private:
    // The result is the program's last value, or the error object if it threw. The call wipes the
    // reports and the exception of the run before, so a test has to look at those first.
    QScriptValue run(const QString &program);
    // Empty when no exception is pending.
    QString error() const;
    // The native index that the global idx holds at the moment of the call, or null once idx holds
    // none.
    KvSpatialIndexPro *index() const;

    // Loaded once and kept for the whole test run, because m_plugin and the functions registered
    // in each engine live in the module's code.
    QPluginLoader m_loader;
    KvPluginInterface *m_plugin = nullptr;
    // Replaced for each row. cleanup drops it before it counts the indexes, and aliases exchanges
    // it for an engine that has the host's script layer.
    std::unique_ptr<QScriptEngine> m_engine;
    // The number of live indexes before the current row made any. cleanup expects exactly this
    // number again, and aliases and staleValueAtReusedAddress count from it too.
    int m_liveAtInit = 0;

    // Scripts get its address, never a copy. Its corners are (0,0,0) and (1,1,0), the same as the
    // numbers 0, 0, 0, 1, 1, 0 in the tables, so an entry added by numbers can be removed by this
    // box and the other way round.
    KvBox m_box{0, 0, 0, 1, 1, 0};
    // The visitor base class itself. The queries in the tables return the same map with it as with
    // null, so one expected text serves both.
    KvSpatialIndexVisitor m_visitor;
    // Wrapped without passing ownership to the engine, which leaves these three objects alone when
    // it is destroyed. This one has no box or visitor on its prototype; the other two are given
    // one in init.
    QObject m_qobject;
    QObject m_boxChild;
    QObject m_visitorChild;
};

// Clearing both records first makes reports and error() speak of this program alone. A check on an
// earlier call therefore has to come before the next run, also before a harmless one such as
// reading idx.toString().
QScriptValue TestScript::run(const QString &program)
{
    m_engine->clearExceptions();
    reports.clear();
    return m_engine->evaluate(program);
}

// Reads the message property, which Error objects have. A thrown string such as 'name' has none
// and would give an empty text here, so scriptExceptions converts the exception itself to a string
// instead.
QString TestScript::error() const
{
    if (!m_engine->hasUncaughtException())
        return QString();
    return m_engine->uncaughtException().property(QStringLiteral("message")).toString();
}

// Looks idx up anew at each call and keeps nothing, so it follows a script that destroys idx or
// constructs it again. Tests that need the old address after such a change have to store it first.
KvSpatialIndexPro *TestScript::index() const
{
    return qscriptvalue_cast<KvSpatialIndexPro *>(
            m_engine->globalObject().property(QStringLiteral("idx")));
}

void TestScript::initTestCase()
{
    // The error text comes from the loader, as a module that could not be loaded leaves only a
    // null pointer here.
    m_plugin = KvTest::loadPlugin(m_loader);
    QVERIFY2(m_plugin, qPrintable(m_loader.errorString()));
    // The recording of reports must be in effect, or the report tests would prove nothing.
    const QString fault = KvTest::reportRecordingFault(m_plugin);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

void TestScript::init()
{
    // The count is taken before the engine and idx exist, so that cleanup finds the same number
    // after both are gone.
    m_liveAtInit = liveIndexes();
    // A new engine for each row keeps changes apart. Some rows give box another prototype or put
    // accessors on the class prototype, and in a shared engine these would still be there for the
    // next row.
    m_engine.reset(new QScriptEngine);
    m_plugin->registerScriptExtensions(m_engine.get());

    // Argument values of every kind the methods meet.
    QScriptValue global = m_engine->globalObject();
    // The variant holds a pointer of type KvBox *, which is the type the box argument is cast to.
    // The engine does not own what the pointer refers to.
    const QScriptValue box = m_engine->newVariant(QVariant::fromValue<KvBox *>(&m_box));
    const QScriptValue visitor =
            m_engine->newVariant(QVariant::fromValue<KvSpatialIndexVisitor *>(&m_visitor));
    global.setProperty(QStringLiteral("box"), box);
    global.setProperty(QStringLiteral("visitor"), visitor);
    // A variant passes the choice of argument list whatever it holds, so this number gets as far
    // as the cast and fails there with boxMessage or a visitor message.
    global.setProperty(QStringLiteral("notBox"), m_engine->newVariant(QVariant(42)));
    global.setProperty(QStringLiteral("qobject"), m_engine->newQObject(&m_qobject));
    // Wrapped QObjects pass the argument test but hold no box or visitor themselves.
    QScriptValue boxChild = m_engine->newQObject(&m_boxChild);
    // With the box one step up the prototype chain, this object shows that a box argument is not
    // searched for there. visitorChild below is its counterpart and is accepted, since visitors
    // are searched for.
    boxChild.setPrototype(box);
    global.setProperty(QStringLiteral("boxChild"), boxChild);
    QScriptValue visitorChild = m_engine->newQObject(&m_visitorChild);
    visitorChild.setPrototype(visitor);
    global.setProperty(QStringLiteral("visitorChild"), visitorChild);
    // The engine's empty variant, root prototype of every variant object.
    global.setProperty(QStringLiteral("emptyVariant"), box.prototype());
    // A second variant that is neither box nor visitor. One row of the queries table hangs
    // getBaseClasses and an accessor on it, which leads the search for a visitor to the real one.
    global.setProperty(QStringLiteral("accessorVariant"), m_engine->newVariant(QVariant(9)));

    // This instance is the receiver in most programs of the tables. Scripts may destroy it, which
    // cleanup allows for.
    run(QStringLiteral("var idx = new KvSpatialIndexPro();"));
    QVERIFY(!m_engine->hasUncaughtException());
    QVERIFY(index());
    // Exactly one index for one instance. The checks with live + 1 and live - 1 in the tests below
    // depend on this ratio.
    QCOMPARE(liveIndexes(), m_liveAtInit + 1);
    reports.clear();
}

void TestScript::cleanup()
{
    // After a direct destroy, idx is an object without prototype and has no destroy function, so
    // the call is made only where the function exists. If the native index was deleted by other
    // code, the call merely reports and deletes nothing.
    run(QStringLiteral("if (typeof idx.destroy == 'function') idx.destroy();"));
    // The engine goes before the count is compared. An index that the engine's end deleted in
    // addition would show up as a number below m_liveAtInit.
    m_engine.reset();
    // Every test destroys what it makes: no index leaks and none is deleted twice.
    QCOMPARE(liveIndexes(), m_liveAtInit);
}

// --- registration, constructor and identity functions

void TestScript::constructorReports_data()
{
    // Only the empty argument list constructs. Without new the message about new comes first,
    // whatever the arguments are; with new, one argument is enough for a mismatch, even undefined,
    // and an instance as argument is not copied.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("message");

    const QString withoutNew =
            QStringLiteral("KvSpatialIndexPro(): Did you forget to construct with 'new'?");
    const QString noMatch = QStringLiteral("KvSpatialIndexPro(): no matching constructor found.");

    QTest::newRow("without new") << "KvSpatialIndexPro()" << withoutNew;
    QTest::newRow("without new, with an argument") << "KvSpatialIndexPro(1)" << withoutNew;
    QTest::newRow("without new, through call") << "KvSpatialIndexPro.call(this)" << withoutNew;
    QTest::newRow("one argument") << "new KvSpatialIndexPro(1)" << noMatch;
    QTest::newRow("undefined argument") << "new KvSpatialIndexPro(undefined)" << noMatch;
    QTest::newRow("two arguments") << "new KvSpatialIndexPro(1, 2)" << noMatch;
    QTest::newRow("object argument") << "new KvSpatialIndexPro(idx)" << noMatch;
}

void TestScript::constructorReports()
{
    QFETCH(QString, program);
    QFETCH(QString, message);

    // Read before the program runs, so that an index made first and then abandoned on the error
    // path would show.
    const int live = liveIndexes();
    const QScriptValue result = run(program);
    QVERIFY(result.isError());
    QCOMPARE(error(), message);
    // One report with the very text of the exception: the comparison with a list of one element
    // also fails if the message is reported twice.
    QCOMPARE(reports, QStringList{message});
    // No native index was made.
    QCOMPARE(liveIndexes(), live);
}

void TestScript::constructorMakesInstance()
{
    const int live = liveIndexes();
    const QScriptValue a = run(QStringLiteral("var a = new KvSpatialIndexPro(); a"));
    QVERIFY(!m_engine->hasUncaughtException());
    QVERIFY(reports.isEmpty());
    QCOMPARE(liveIndexes(), live + 1);

    QVERIFY(a.isVariant());
    // The variant has the pointer type of the class itself and not that of a base class. This type
    // is what the engine's default prototype and the casts of receivers go by.
    QCOMPARE(a.toVariant().userType(), qMetaTypeId<KvSpatialIndexPro *>());
    KvSpatialIndexPro *native = qscriptvalue_cast<KvSpatialIndexPro *>(a);
    QVERIFY(native);
    QCOMPARE(contents(native), QStringLiteral("{}"));
    // strictlyEquals asks for the same object, not for an equal one, so functions added to the
    // class prototype later reach this instance too.
    QVERIFY(a.prototype().strictlyEquals(
            run(QStringLiteral("KvSpatialIndexPro.prototype"))));
    QCOMPARE(run(QStringLiteral("a instanceof KvSpatialIndexPro")).toBool(), true);

    // The engine does not delete native indexes, so a test has to destroy what it makes before
    // cleanup counts.
    run(QStringLiteral("a.destroy()"));
    QCOMPARE(liveIndexes(), live);
}

// Only the global object as receiver counts as a call without new.
void TestScript::constructorWithoutNewOnObject()
{
    const int live = liveIndexes();
    // The object comes from new P() and not from a literal, because a plain literal is refused as
    // receiver (see constructorReceivers_data). Its prototype is an ordinary object, so the kept
    // prototype can be told apart from the class prototype.
    const QScriptValue o = run(QStringLiteral(
            "var proto = {}; function P() {} P.prototype = proto;"
            "var o = new P(); KvSpatialIndexPro.call(o); o"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QVERIFY(reports.isEmpty());
    QCOMPARE(liveIndexes(), live + 1);
    QVERIFY(o.isVariant());
    QVERIFY(qscriptvalue_cast<KvSpatialIndexPro *>(o));
    // Turned in place: the object keeps its prototype.
    QCOMPARE(run(QStringLiteral("Object.getPrototypeOf(o) === proto")).toBool(), true);

    // The object kept proto as its prototype and has no destroy of its own. The function is
    // borrowed from the class prototype and finds the index in the receiver itself.
    run(QStringLiteral("KvSpatialIndexPro.prototype.destroy.call(o)"));
    QVERIFY(reports.isEmpty());
    QCOMPARE(liveIndexes(), live);
}

void TestScript::instancesAreIndependent()
{
    const int live = liveIndexes();
    run(QStringLiteral("var a = new KvSpatialIndexPro(); var b = new KvSpatialIndexPro();"
                       "a.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);"));
    QVERIFY(!m_engine->hasUncaughtException());
    QCOMPARE(liveIndexes(), live + 2);
    KvSpatialIndexPro *a = qscriptvalue_cast<KvSpatialIndexPro *>(run(QStringLiteral("a")));
    KvSpatialIndexPro *b = qscriptvalue_cast<KvSpatialIndexPro *>(run(QStringLiteral("b")));
    QVERIFY(a && b && a != b);
    QCOMPARE(contents(a), QStringLiteral("{1:[0]}"));
    QCOMPARE(contents(b), QStringLiteral("{}"));
    // toString contains the address of the native index, so two live instances cannot give the
    // same text.
    QCOMPARE(run(QStringLiteral("a.toString() == b.toString()")).toBool(), false);

    // Only one of the two is destroyed at first. The count falls by one and b can still be read,
    // which shows that a took nothing of b's with it.
    run(QStringLiteral("a.destroy();"));
    QCOMPARE(liveIndexes(), live + 1);
    QCOMPARE(contents(b), QStringLiteral("{}"));
    run(QStringLiteral("b.destroy();"));
    QCOMPARE(liveIndexes(), live);
}

void TestScript::classPrototype()
{
    const QScriptValue constructor = run(QStringLiteral("KvSpatialIndexPro"));
    QVERIFY(constructor.isFunction());
    // The length is a registered value and not the number of arguments accepted:
    // constructorReports has both one and two arguments refused.
    QCOMPARE(run(QStringLiteral("KvSpatialIndexPro.length")).toInt32(), 2);
    QCOMPARE(run(QStringLiteral("KvSpatialIndexPro.prototype.constructor === KvSpatialIndexPro"))
                     .toBool(),
             true);

    // A variant holding a null KvSpatialIndexPro*, and the default prototype of that type.
    const QScriptValue proto = constructor.property(QStringLiteral("prototype"));
    QVERIFY(proto.isVariant());
    QCOMPARE(proto.toVariant().userType(), qMetaTypeId<KvSpatialIndexPro *>());
    QCOMPARE(qscriptvalue_cast<KvSpatialIndexPro *>(proto), nullptr);
    // The engine gives this prototype to any KvSpatialIndexPro * that native code converts to a
    // script value. nativeValuesGetClassPrototype builds on this.
    QVERIFY(m_engine->defaultPrototype(qMetaTypeId<KvSpatialIndexPro *>()).strictlyEquals(proto));

    // Its own properties: the thirteen functions and the link back to the constructor.
    QStringList names;
    // The iterator stays on the class prototype itself, so nothing inherited is listed, and it
    // also visits properties that a for-in loop skips.
    QScriptValueIterator it(proto);
    while (it.hasNext()) {
        it.next();
        names.append(it.name());
        if (it.name() != QLatin1String("constructor"))
            QVERIFY2(it.value().isFunction(), qPrintable(it.name()));
    }
    // Both lists are sorted because the order in which the functions were registered is of no
    // interest. A function added to the class or removed from it makes the comparison fail, and
    // the list here has to follow.
    names.sort();
    QStringList expected{QStringLiteral("toString"), QStringLiteral("destroy"),
                         QStringLiteral("getKvSpatialIndex"), QStringLiteral("getKvRequireHeap"),
                         QStringLiteral("getClassName"), QStringLiteral("getBaseClasses"),
                         QStringLiteral("create"), QStringLiteral("clear"),
                         QStringLiteral("addToIndex"), QStringLiteral("removeFromIndex"),
                         QStringLiteral("queryIntersected"), QStringLiteral("queryContained"),
                         QStringLiteral("queryNearestNeighbor"), QStringLiteral("constructor")};
    expected.sort();
    QCOMPARE(names, expected);

    // The constructor has no functions or properties of its own beyond a function's.
    QScriptValueIterator statics(constructor);
    QStringList staticNames;
    while (statics.hasNext()) {
        statics.next();
        staticNames.append(statics.name());
    }
    // These five names belong to script functions in general. removeAll does nothing for a name
    // that is absent, so it does not matter which of them this engine lists.
    staticNames.removeAll(QStringLiteral("prototype"));
    staticNames.removeAll(QStringLiteral("length"));
    staticNames.removeAll(QStringLiteral("name"));
    staticNames.removeAll(QStringLiteral("arguments"));
    staticNames.removeAll(QStringLiteral("caller"));
    QCOMPARE(staticNames, QStringList());
}

// On the engine's own global object Qt Script keeps no attributes for added properties,
// so the flag shows on an engine with a global object of its own.
void TestScript::constructorNotEnumerated()
{
    QScriptEngine engine;
    // The global object is replaced before the module registers, since registration puts the
    // constructor on the global object that is current at that time.
    engine.setGlobalObject(engine.newObject());
    m_plugin->registerScriptExtensions(&engine);
    QScriptValue global = engine.globalObject();
    QCOMPARE(global.propertyFlags(QStringLiteral("KvSpatialIndexPro")),
             QScriptValue::PropertyFlags(QScriptValue::SkipInEnumeration));
    const QString names = engine.evaluate(QStringLiteral(
            "var names = []; for (var name in this) names.push(name); names.join(',')")).toString();
    QVERIFY2(!names.split(QLatin1Char(',')).contains(QStringLiteral("KvSpatialIndexPro")),
             qPrintable(names));
    // A name that does appear in the loop proves that the enumeration works. Without it, an empty
    // list would also satisfy the check above.
    QVERIFY(names.split(QLatin1Char(',')).contains(QStringLiteral("SpatialIndexClass")));
    QVERIFY(engine.evaluate(QStringLiteral("typeof KvSpatialIndexPro")).toString()
            == QLatin1String("function"));
}

void TestScript::prototypeChainsToKvSpatialIndex()
{
    const int live = liveIndexes();
    {
        QScriptEngine engine;
        // What the host's script class for KvSpatialIndex would have registered.
        QScriptValue base = engine.evaluate(QStringLiteral(
                "({ hostOnly: function() { return 'host'; },"
                "   clear: function() { return 'host clear'; } })"));
        // The default prototype has to be in place before registration, which links the class
        // prototype to it. Registering first would leave the class prototype with the prototype
        // that the second block below checks for.
        engine.setDefaultPrototype(qMetaTypeId<KvSpatialIndex *>(), base);
        m_plugin->registerScriptExtensions(&engine);
        engine.globalObject().setProperty(QStringLiteral("base"), base);

        QCOMPARE(engine.evaluate(QStringLiteral(
                         "Object.getPrototypeOf(KvSpatialIndexPro.prototype) === base"))
                         .toBool(),
                 true);
        // hostOnly is found two steps up, on base. clear exists on both levels, and the undefined
        // result shows that the nearer one ran, as the host's would have returned a string. The
        // instance is destroyed before the local engine ends.
        const QScriptValue answers = engine.evaluate(QStringLiteral(
                "var a = new KvSpatialIndexPro(); var answers = [a.hostOnly(), a.clear()];"
                "a.destroy(); answers"));
        QVERIFY2(!engine.hasUncaughtException(),
                 qPrintable(engine.uncaughtException().toString()));
        // The class prototype's own functions hide the host's.
        QCOMPARE(answers.property(0).toString(), QStringLiteral("host"));
        QVERIFY(answers.property(1).isUndefined());
    }
    {
        // Without a registered one, the class prototype keeps the prototype the engine gave it.
        QScriptEngine engine;
        m_plugin->registerScriptExtensions(&engine);
        QCOMPARE(engine.evaluate(QStringLiteral(
                         "Object.getPrototypeOf(KvSpatialIndexPro.prototype) !== null"))
                         .toBool(),
                 true);
    }
    // Both local engines are gone by now, so the count covers what they made as well.
    QCOMPARE(liveIndexes(), live);
}

void TestScript::nativeValuesGetClassPrototype()
{
    // A KvSpatialIndexPro* that the host hands to the engine works like an instance.
    const QScriptValue value = m_engine->toScriptValue(index());
    QVERIFY(value.prototype().strictlyEquals(run(QStringLiteral("KvSpatialIndexPro.prototype"))));
    m_engine->globalObject().setProperty(QStringLiteral("fromHost"), value);
    run(QStringLiteral("fromHost.addToIndex(3, 1, 0, 0, 0, 1, 1, 0)"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    // Read through idx although the entry went in through fromHost, so both values lead to one
    // native index.
    QCOMPARE(contents(index()), QStringLiteral("{3:[1]}"));
}

void TestScript::metaTypeNames_data()
{
    // nullPointer matters only for names that end in an asterisk. The class prototype is the one
    // row with a null pointer: it has the type of an instance but no index.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("typeName");
    QTest::addColumn<bool>("nullPointer");

    QTest::newRow("instance") << "idx" << QByteArray("KvSpatialIndexPro*") << false;
    QTest::newRow("class prototype")
            << "KvSpatialIndexPro.prototype" << QByteArray("KvSpatialIndexPro*") << true;
    QTest::newRow("getKvSpatialIndex") << "idx.getKvSpatialIndex()" << QByteArray("KvSpatialIndex*")
                                       << false;
    QTest::newRow("getKvRequireHeap") << "idx.getKvRequireHeap()" << QByteArray("KvRequireHeap*")
                                      << false;
    QTest::newRow("query result")
            << "idx.queryIntersected(0, 0, 0, 1, 1, 0)" << QByteArray("_KvMapIntSetInt") << false;
    QTest::newRow("counted nearest result")
            << "idx.queryNearestNeighbor(1, 0, 0, 0)" << QByteArray("_KvMapIntSetInt") << false;
}

void TestScript::metaTypeNames()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, typeName);
    QFETCH(bool, nullPointer);

    const QScriptValue value = run(program);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QVERIFY(value.isVariant());
    const int type = value.toVariant().userType();
    // The module's id is the one registered under the shared name.
    QCOMPARE(QByteArray(QMetaType::typeName(type)), typeName);
    // The way back from name to id has to give the same id. Otherwise the module would have
    // registered a type of its own beside the shared one, and values would not cast across the
    // module's border.
    QCOMPARE(QMetaType::type(typeName.constData()), type);

    if (typeName.endsWith('*')) {
        QCOMPARE(QMetaType::sizeOf(type), int(sizeof(void *)));
        QVERIFY(QMetaType::typeFlags(type) & QMetaType::MovableType);
        // The variant's data are the pointer itself, so constData() is read as the address of a
        // pointer. This works for the three pointer types alike and needs no cast to the
        // particular class.
        const void *pointer = *static_cast<void *const *>(value.toVariant().constData());
        QCOMPARE(pointer == nullptr, nullPointer);
    }
}

void TestScript::resultIterables()
{
    // Id 7 is stored at positions 0 and 3 and id 2 at position 1, with id 2 added last. The
    // expected order "2:1" before "7:0,3" therefore comes from the map and not from the order of
    // adding.
    run(QStringLiteral("idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);"
                       "idx.addToIndex(7, 3, 1, 1, 0, 2, 2, 0);"
                       "idx.addToIndex(2, 1, 4, 4, 0, 6, 6, 0);"));
    const QVariant result =
            run(QStringLiteral("idx.queryIntersected(0, 0, 0, 10, 10, 0)")).toVariant();
    QCOMPARE(result.userType(), qMetaTypeId<_KvMapIntSetInt>());

    // QVariant turns a container into an iterable through a converter registered from the
    // container's type to these Qt implementation types. The outer map needs the associative one
    // and the sets inside it the sequential one.
    const int associative = qMetaTypeId<QtMetaTypePrivate::QAssociativeIterableImpl>();
    const int sequential = qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>();
    QVERIFY(QMetaType::hasRegisteredConverterFunction(result.userType(), associative));
    QVERIFY(QMetaType::hasRegisteredConverterFunction(qMetaTypeId<QSet<int>>(), sequential));

    // Works only because the first converter is registered: code that does not know the map type
    // can read the result through the iterable alone. The variant named result has to live as long
    // as the loop runs.
    const QAssociativeIterable map = result.value<QAssociativeIterable>();
    QStringList read;
    for (auto it = map.begin(); it != map.end(); ++it) {
        QCOMPARE(it.key().userType(), int(QMetaType::Int));
        // The iterable refers to the variant's data, so the variant must outlive it.
        const QVariant set = it.value();
        QCOMPARE(set.userType(), qMetaTypeId<QSet<int>>());
        QList<int> positions;
        const QSequentialIterable iterable = set.value<QSequentialIterable>();
        for (const QVariant &pos : iterable) {
            QCOMPARE(pos.userType(), int(QMetaType::Int));
            positions.append(pos.toInt());
        }
        std::sort(positions.begin(), positions.end());
        QStringList numbers;
        for (int pos : positions)
            numbers.append(QString::number(pos));
        read.append(it.key().toString() + QLatin1Char(':') + numbers.join(QLatin1Char(',')));
    }
    QCOMPARE(read, (QStringList{QStringLiteral("2:1"), QStringLiteral("7:0,3")}));
}

void TestScript::toString_data()
{
    // ofIndex tells whether the text has to carry the address of idx or zero. String(idx) and the
    // concatenation reach the function through the engine's own conversion, not through a written
    // call.
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("ofIndex");

    QTest::newRow("instance") << "idx.toString()" << true;
    QTest::newRow("instance, with arguments") << "idx.toString(16, 'x')" << true;
    QTest::newRow("String()") << "String(idx)" << true;
    QTest::newRow("concatenation") << "'' + idx" << true;
    QTest::newRow("class prototype") << "KvSpatialIndexPro.prototype.toString()" << false;
    QTest::newRow("plain object") << "KvSpatialIndexPro.prototype.toString.call({})" << false;
    QTest::newRow("number") << "KvSpatialIndexPro.prototype.toString.call(5)" << false;
}

void TestScript::toString()
{
    QFETCH(QString, program);
    QFETCH(bool, ofIndex);

    // Read before the program runs. For the rows with another receiver the address is 0, which
    // gives the text "KvSpatialIndexPro(0x0)".
    const quintptr address = ofIndex ? reinterpret_cast<quintptr>(index()) : 0;
    const QString expected = QStringLiteral("KvSpatialIndexPro(0x%1)")
                                     .arg(QString::number(qulonglong(address), 16));
    const QScriptValue value = run(program);
    QVERIFY(value.isString());
    QCOMPARE(value.toString(), expected);
    // toString never reports, whatever the receiver.
    QVERIFY(!m_engine->hasUncaughtException());
    QCOMPARE(reports, QStringList());
    if (ofIndex) {
        // The class name has 17 characters and "(0x" another three, so the digits begin at index
        // 20; chopped(1) drops the closing bracket. "KvSpatialIndexPro(0x5f10)" leaves "5f10". The
        // checks below want lower case and no padding with zeros.
        const QString digits = value.toString().mid(20).chopped(1);
        QCOMPARE(digits, digits.toLower());
        QVERIFY(!digits.startsWith(QLatin1Char('0')));
    }
}

void TestScript::getBaseClasses()
{
    const QScriptValue classes = run(QStringLiteral("idx.getBaseClasses()"));
    QVERIFY(classes.isArray());
    // The order of the two names is part of the contract: a search that follows getBaseClasses
    // passes over the first name and begins with the second, as receiverThroughBaseClasses_data
    // shows.
    QCOMPARE(classes.property(QStringLiteral("length")).toInt32(), 2);
    QCOMPARE(classes.property(0).toString(), QStringLiteral("KvSpatialIndex"));
    QCOMPARE(classes.property(1).toString(), QStringLiteral("KvRequireHeap"));
    QVERIFY(classes.property(0).isString());

    // A new array each time, on any receiver.
    QCOMPARE(run(QStringLiteral("idx.getBaseClasses() === idx.getBaseClasses()")).toBool(), false);
    QCOMPARE(run(QStringLiteral("KvSpatialIndexPro.prototype.getBaseClasses.call({}).join()"))
                     .toString(),
             QStringLiteral("KvSpatialIndex,KvRequireHeap"));
    QCOMPARE(reports, QStringList());
}

void TestScript::getClassName_data()
{
    // The function looks at neither its receiver nor its arguments, so the class prototype and a
    // plain object give the same text as an instance and nothing is reported.
    QTest::addColumn<QString>("program");
    QTest::newRow("instance") << "idx.getClassName()";
    QTest::newRow("with arguments") << "idx.getClassName(1, 2)";
    QTest::newRow("class prototype") << "KvSpatialIndexPro.prototype.getClassName()";
    QTest::newRow("plain object") << "KvSpatialIndexPro.prototype.getClassName.call({})";
}

void TestScript::getClassName()
{
    QFETCH(QString, program);
    const QScriptValue value = run(program);
    QVERIFY(value.isString());
    QCOMPARE(value.toString(), QStringLiteral("KvSpatialIndexPro"));
    QCOMPARE(reports, QStringList());
}

void TestScript::nativeAccessors()
{
    // Stored once, because the expected base addresses in the table below are computed from it.
    KvSpatialIndexPro *self = index();
    // A null pointer reaches the script as null.
    struct Case
    {
        const char *program;
        int type;
        const void *pointer;
    };
    // Each static_cast gives the address of that base within the object. With two base classes
    // these addresses may differ, and the later comparison is of bare pointers, so the conversion
    // has to happen here while the type is still known.
    const Case cases[] = {
        {"idx.getKvSpatialIndex()", qMetaTypeId<KvSpatialIndex *>(),
         static_cast<KvSpatialIndex *>(self)},
        {"idx.getKvRequireHeap()", qMetaTypeId<KvRequireHeap *>(),
         static_cast<KvRequireHeap *>(self)},
        // No receiver check: a receiver that is no instance gives a null pointer.
        {"KvSpatialIndexPro.prototype.getKvSpatialIndex.call(emptyVariant)",
         qMetaTypeId<KvSpatialIndex *>(), nullptr},
        {"KvSpatialIndexPro.prototype.getKvSpatialIndex()", qMetaTypeId<KvSpatialIndex *>(),
         nullptr},
        {"KvSpatialIndexPro.prototype.getKvRequireHeap.call({})", qMetaTypeId<KvRequireHeap *>(),
         nullptr},
    };
    for (const Case &c : cases) {
        const QScriptValue value = run(QString::fromLatin1(c.program));
        QCOMPARE(reports, QStringList());
        // A missing index reaches the script as the value null and not as a variant with a null
        // pointer, so there is no variant whose type could be compared and the loop goes on.
        if (!c.pointer) {
            QVERIFY2(value.isNull(), c.program);
            continue;
        }
        QVERIFY2(value.isVariant(), c.program);
        QCOMPARE(value.toVariant().userType(), c.type);
        QCOMPARE(*static_cast<void *const *>(value.toVariant().constData()), c.pointer);
    }
}

// --- receivers

void TestScript::wrongReceiver_data()
{
    // The name column is what the first report mentions. It equals the method in each row but
    // those for destroy, where it is the class name.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("name");

    // The functions are taken from the class prototype and called on other objects. The arguments
    // in these rows would be accepted on a real instance, so the receiver is the only ground for
    // refusal.
    const QString p = QStringLiteral("KvSpatialIndexPro.prototype.");
    QTest::newRow("create") << p + QLatin1String("create.call({})") << "create";
    QTest::newRow("clear") << p + QLatin1String("clear.call({})") << "clear";
    QTest::newRow("addToIndex") << p + QLatin1String("addToIndex.call({}, 1, 0, 0, 0, 0, 1, 1, 0)")
                                << "addToIndex";
    QTest::newRow("removeFromIndex") << p + QLatin1String("removeFromIndex.call({}, 1, 0, 0, 0, 0, 1, 1, 0)")
                                     << "removeFromIndex";
    QTest::newRow("queryIntersected") << p + QLatin1String("queryIntersected.call({}, 0, 0, 0, 1, 1, 0)")
                                      << "queryIntersected";
    QTest::newRow("queryContained") << p + QLatin1String("queryContained.call({}, 0, 0, 0, 1, 1, 0)")
                                    << "queryContained";
    QTest::newRow("queryNearestNeighbor") << p + QLatin1String("queryNearestNeighbor.call({}, 0, 0, 0)")
                                          << "queryNearestNeighbor";
    // destroy reports under the class name.
    QTest::newRow("destroy") << p + QLatin1String("destroy.call({})") << "KvSpatialIndexPro";
    QTest::newRow("destroy on the class prototype") << p + QLatin1String("destroy()") << "KvSpatialIndexPro";
    QTest::newRow("class prototype") << p + QLatin1String("clear()") << "clear";
    QTest::newRow("number") << p + QLatin1String("clear.call(5)") << "clear";
    QTest::newRow("null receiver") << p + QLatin1String("clear.call(null)") << "clear";
    QTest::newRow("method copied to a plain object")
            << "var o = { clear: KvSpatialIndexPro.prototype.clear }; o.clear()" << "clear";
    QTest::newRow("a variant holding another type") << p + QLatin1String("clear.call(notBox)") << "clear";
    QTest::newRow("a box") << p + QLatin1String("queryContained.call(box, 0, 0, 0, 1, 1, 0)") << "queryContained";
    QTest::newRow("a wrapped QObject") << p + QLatin1String("clear.call(qobject)") << "clear";
    QTest::newRow("the engine's empty variant") << p + QLatin1String("clear.call(emptyVariant)")
                                                << "clear";
    // Only the receiver's own prototype is looked at, not the one above it.
    QTest::newRow("two levels below an instance")
            << "function F() {} F.prototype = idx; function G() {} G.prototype = new F();"
               "var o = new G(); o.clear()"
            << "clear";
}

void TestScript::wrongReceiver()
{
    QFETCH(QString, program);
    QFETCH(QString, name);

    // One entry gives the index something to lose. Had clear or removeFromIndex reached it in
    // spite of the refusal, the content checked at the end would be "{}".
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

void TestScript::receiverThroughPrototype()
{
    // o holds no index itself and takes that of its prototype. addToIndex, toString and
    // queryContained each have to arrive at the index of idx, whose content is then read natively
    // as well.
    const QScriptValue text = run(QStringLiteral(
            "function F() {} F.prototype = idx; var o = new F();"
            "o.addToIndex(4, 2, 0, 0, 0, 1, 1, 0); o.toString()"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    QCOMPARE(text.toString(), run(QStringLiteral("idx.toString()")).toString());
    QCOMPARE(contents(index()), QStringLiteral("{4:[2]}"));
    QCOMPARE(describe(run(QStringLiteral("o.queryContained(0, 0, 0, 1, 1, 0)"))),
             QStringLiteral("{4:[2]}"));
}

void TestScript::receiverThroughBaseClasses_data()
{
    // The search shown here calls getBaseClasses on the receiver, passes over the first name, and
    // for each later name calls the function "get" plus that name. The first result that casts to
    // an index is taken. A name 'Second' thus leads to getSecond().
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
    QTest::newRow("single name")
            << "var o = { getBaseClasses: function() { return ['First']; },"
               "          getFirst: function() { return idx; } };"
            << false;
    // B's accessor exists but returns null, which does not end the search: C is tried next and
    // gives idx. An empty name, in the row after this one, does end it although C could be
    // reached.
    QTest::newRow("third name after a failing second")
            << "var o = { getBaseClasses: function() { return ['A', 'B', 'C']; },"
               "          getB: function() { return null; },"
               "          getC: function() { return idx; } };"
            << true;
    QTest::newRow("an empty name ends the names")
            << "var o = { getBaseClasses: function() { return ['A', '', 'C']; },"
               "          getC: function() { return idx; } };"
            << false;
    QTest::newRow("accessor receives the value as receiver")
            << "var o = { getBaseClasses: function() { return ['A', 'Self']; },"
               "          target: idx, getSelf: function() { return this.target; } };"
            << true;
    QTest::newRow("accessors on the prototype chain")
            << "function F() {}"
               "F.prototype.getBaseClasses = function() { return ['A', 'B']; };"
               "F.prototype.getB = function() { return idx; }; var o = new F();"
            << true;
    // getB returns an object that would be accepted as a receiver by itself, having idx as its
    // prototype. As the result of an accessor it is refused, so the search does not start again
    // from there.
    QTest::newRow("accessor result is only cast, not searched")
            << "function F() {} F.prototype = idx;"
               "var o = { getBaseClasses: function() { return ['A', 'B']; },"
               "          getB: function() { return new F(); } };"
            << false;
    QTest::newRow("getBaseClasses is no function")
            << "var o = { getBaseClasses: 5, getB: function() { return idx; } };" << false;
    QTest::newRow("getBaseClasses gives no array")
            << "var o = { getBaseClasses: function() { return 'AB'; },"
               "          getB: function() { return idx; } };"
            << false;
}

void TestScript::receiverThroughBaseClasses()
{
    QFETCH(QString, setup);
    QFETCH(bool, accepted);

    run(setup);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    // The text of idx is fetched before o is tried. Both run calls clear the reports, so the
    // checks further down see those of addToIndex alone.
    const QString expected = accepted ? run(QStringLiteral("idx.toString()")).toString()
                                      : QStringLiteral("KvSpatialIndexPro(0x0)");
    // toString makes the same search but stays silent when it fails, while addToIndex below turns
    // the same failure into the two reports. Together they show that both kinds of function agree
    // on the receiver.
    QCOMPARE(run(QStringLiteral("KvSpatialIndexPro.prototype.toString.call(o)")).toString(),
             expected);

    run(QStringLiteral("KvSpatialIndexPro.prototype.addToIndex.call(o, 5, 1, 0, 0, 0, 1, 1, 0)"));
    if (accepted) {
        QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
        QCOMPARE(reports, QStringList());
        QCOMPARE(contents(index()), QStringLiteral("{5:[1]}"));
    } else {
        QCOMPARE(reports, (QStringList{receiverMessage(QStringLiteral("addToIndex")), selfIsNull}));
        QCOMPARE(error(), selfIsNull);
        QCOMPARE(contents(index()), QStringLiteral("{}"));
    }
}

// --- destroy

void TestScript::destroyDetaches()
{
    const int live = liveIndexes();
    // The value a refers to the same script object as the global a, so the checks after destroy
    // look at the object itself and not at a copy made before.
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
    QCOMPARE(qscriptvalue_cast<KvSpatialIndexPro *>(a), nullptr);
    QCOMPARE(run(QStringLiteral("Object.getPrototypeOf(a) === null")).toBool(), true);
    // With its prototype gone the object is no longer an instance for the script either. This is
    // also why methods can then be called on it only by way of the class prototype.
    QCOMPARE(run(QStringLiteral("a instanceof KvSpatialIndexPro")).toBool(), false);

    // The class and the other instances are untouched.
    const QScriptValue proto = run(QStringLiteral("KvSpatialIndexPro.prototype"));
    QVERIFY(proto.isVariant());
    QVERIFY(proto.property(QStringLiteral("clear")).isFunction());
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    QVERIFY(!m_engine->hasUncaughtException());
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
}

void TestScript::destroyTwice()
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

void TestScript::methodsGoneAfterDestroy_data()
{
    QTest::addColumn<QString>("name");
    // The same thirteen functions as in classPrototype. A function that was added to the class but
    // not to this list would go untested here.
    for (const char *name : {"toString", "destroy", "getKvSpatialIndex", "getKvRequireHeap",
                             "getClassName", "getBaseClasses", "create", "clear", "addToIndex",
                             "removeFromIndex", "queryIntersected", "queryContained",
                             "queryNearestNeighbor"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestScript::methodsGoneAfterDestroy()
{
    QFETCH(QString, name);
    const QString before = run(QStringLiteral("typeof idx.%1").arg(name)).toString();
    // Checked beforehand so that "undefined" after destroy is a real change and not a misspelt
    // name in the table.
    QCOMPARE(before, QStringLiteral("function"));
    run(QStringLiteral("idx.destroy()"));
    QCOMPARE(run(QStringLiteral("typeof idx.%1").arg(name)).toString(), QStringLiteral("undefined"));
    // Calling it is the engine's own type error, not a report of the class.
    run(QStringLiteral("idx.%1()").arg(name));
    QVERIFY(m_engine->hasUncaughtException());
    QCOMPARE(reports, QStringList());
}

// --- data methods

void TestScript::reportedCalls_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("message");

    // addToIndex has two argument lists: eight numbers, or two numbers and a box. The number of
    // arguments has to match exactly, so seven and nine numbers both fail.
    const QString add = wrongArguments(QStringLiteral("addToIndex"));
    QTest::newRow("add: no arguments") << "idx.addToIndex()" << add;
    QTest::newRow("add: 2 numbers") << "idx.addToIndex(1, 2)" << add;
    QTest::newRow("add: 7 numbers") << "idx.addToIndex(1, 2, 0, 0, 0, 1, 1)" << add;
    QTest::newRow("add: 9 numbers") << "idx.addToIndex(1, 2, 0, 0, 0, 1, 1, 0, 0)" << add;
    // Number places take script numbers and nothing that merely converts to one. The numeric
    // string, the Number object, true and undefined in the next rows are all refused, where a
    // plain script addition would have converted them.
    QTest::newRow("add: numeric string among 8") << "idx.addToIndex(1, 2, 0, 0, '0', 1, 1, 0)" << add;
    QTest::newRow("add: string id") << "idx.addToIndex('1', 2, 0, 0, 0, 1, 1, 0)" << add;
    QTest::newRow("add: Number object") << "idx.addToIndex(new Number(1), 2, 0, 0, 0, 1, 1, 0)"
                                        << add;
    QTest::newRow("add: boolean coordinate") << "idx.addToIndex(1, 2, 0, 0, 0, true, 1, 0)" << add;
    QTest::newRow("add: undefined coordinate") << "idx.addToIndex(1, 2, 0, 0, 0, undefined, 1, 0)"
                                               << add;
    // Undefined, a plain object, a number and a string do not count as a possible box at all, so
    // no list fits. The rows from null onwards fit the list, are cast and then fail with
    // boxMessage. The two messages mark these two stages.
    QTest::newRow("add: undefined box") << "idx.addToIndex(1, 2, undefined)" << add;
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
    QTest::newRow("add: wrapped QObject above a box") << "idx.addToIndex(1, 2, boxChild)"
                                                      << boxMessage;

    // The lists are those of addToIndex, eight numbers or two numbers and a box, and the two
    // stages of refusal are the same.
    const QString remove = wrongArguments(QStringLiteral("removeFromIndex"));
    QTest::newRow("remove: no arguments") << "idx.removeFromIndex()" << remove;
    QTest::newRow("remove: 7 numbers") << "idx.removeFromIndex(1, 0, 0, 0, 0, 1, 1)" << remove;
    QTest::newRow("remove: 9 numbers") << "idx.removeFromIndex(1, 0, 0, 0, 0, 1, 1, 0, 0)"
                                       << remove;
    QTest::newRow("remove: numeric string among 8")
            << "idx.removeFromIndex(1, 0, 0, 0, 0, '1', 1, 0)" << remove;
    QTest::newRow("remove: undefined box") << "idx.removeFromIndex(1, 0, undefined)" << remove;
    QTest::newRow("remove: plain object box") << "idx.removeFromIndex(1, 0, {})" << remove;
    QTest::newRow("remove: string id with box") << "idx.removeFromIndex('1', 0, box)" << remove;
    QTest::newRow("remove: null box") << "idx.removeFromIndex(1, 0, null)" << boxMessage;
    QTest::newRow("remove: variant of another type") << "idx.removeFromIndex(1, 0, notBox)"
                                                     << boxMessage;
    QTest::newRow("remove: wrapped QObject above a box") << "idx.removeFromIndex(1, 0, boxChild)"
                                                         << boxMessage;

    // An argument counts as soon as it is passed. clear(undefined) is therefore refused just as
    // clear(1), although a script function could not tell it from clear() by the value.
    const QString clear = wrongArguments(QStringLiteral("clear"));
    QTest::newRow("clear: one argument") << "idx.clear(1)" << clear;
    QTest::newRow("clear: undefined") << "idx.clear(undefined)" << clear;
    QTest::newRow("clear: null") << "idx.clear(null)" << clear;

    const QString create = wrongArguments(QStringLiteral("create"));
    QTest::newRow("create: one argument") << "idx.create(1)" << create;
    QTest::newRow("create: null") << "idx.create(null)" << create;

    // The two queries take the same arguments and answer mistakes alike, so each row is made once
    // for both and only the method name differs.
    for (const char *method : {"queryIntersected", "queryContained"}) {
        const QString m = QString::fromLatin1(method);
        const QString wrong = wrongArguments(m);
        // Puts the method's name into the row's name and into the call. For queryContained, the
        // row "a box" becomes "queryContained: a box" with the program "idx.queryContained(box)".
        // Row names stay distinct this way, which allows a single row to be run by name.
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
        // Object.create(visitor) makes a plain object, and a plain object does not fit the list
        // even with a visitor above it. A wrapped QObject in the same position does fit and is
        // searched: see the visitorChild rows in queries_data.
        row("object above a visitor as visitor",
            QStringLiteral("0, 0, 0, 1, 1, 0, Object.create(visitor)"), wrong);
        row("undefined visitor", QStringLiteral("0, 0, 0, 1, 1, 0, undefined"), wrong);
        row("number as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, 1"), wrong);
        // Null is accepted as the seventh argument, so it is the eighth alone that makes this call
        // fail.
        row("8 arguments", QStringLiteral("0, 0, 0, 1, 1, 0, null, null"), wrong);
        row("variant of another type as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, notBox"),
            visitor6Message);
        row("box as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, box"), visitor6Message);
        row("wrapped QObject as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, qobject"),
            visitor6Message);
        row("index as visitor", QStringLiteral("0, 0, 0, 1, 1, 0, idx"), visitor6Message);
        row("the engine's empty variant as visitor",
            QStringLiteral("0, 0, 0, 1, 1, 0, emptyVariant"), visitor6Message);
    }

    // queryNearestNeighbor takes three numbers for the single nearest entry, four numbers for a
    // count and a point, or those four and a visitor. Three numbers with a visitor are no list of
    // their own.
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
    QTest::newRow("nearest: 3 numbers and a visitor")
            << "idx.queryNearestNeighbor(0, 0, 0, visitor)" << nearest;
    QTest::newRow("nearest: variant of another type as visitor")
            << "idx.queryNearestNeighbor(1, 0, 0, 0, notBox)" << visitor4Message;
    QTest::newRow("nearest: box as visitor")
            << "idx.queryNearestNeighbor(1, 0, 0, 0, box)" << visitor4Message;
    QTest::newRow("nearest: the engine's empty variant as visitor")
            << "idx.queryNearestNeighbor(1, 0, 0, 0, emptyVariant)" << visitor4Message;
}

void TestScript::reportedCalls()
{
    QFETCH(QString, program);
    QFETCH(QString, message);

    // Something that a call reaching the index would change.
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    // Read after the entry is added and before the program under test, so the comparison at the
    // end covers that program alone.
    const int live = liveIndexes();

    const QScriptValue result = run(program);
    QVERIFY(result.isError());
    QCOMPARE(error(), message);
    QCOMPARE(reports, QStringList{message});
    // The index was not called.
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
    QCOMPARE(liveIndexes(), live);
}

void TestScript::addToIndex_data()
{
    // The stored column is the whole content of the index afterwards, in the form that mapString
    // gives. Where a conversion is tested, it shows the converted numbers.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("stored");

    QTest::newRow("8 numbers") << "idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0)" << "{7:[0]}";
    QTest::newRow("box") << "idx.addToIndex(3, 4, box)" << "{3:[4]}";
    QTest::newRow("null id and position") << "idx.addToIndex(0, 0, box)" << "{0:[0]}";
    QTest::newRow("negative") << "idx.addToIndex(-5, -6, 0, 0, 0, 1, 1, 0)" << "{-5:[-6]}";
    // Integers convert as ECMAScript's ToInt32.
    QTest::newRow("fractions truncate toward zero")
            << "idx.addToIndex(1.9, -2.9, 0, 0, 0, 1, 1, 0)" << "{1:[-2]}";
    // 2.5 becomes 2 and -0.5 becomes 0, so truncation goes toward zero with the box list too and
    // no minus sign is left over.
    QTest::newRow("fractions with a box") << "idx.addToIndex(2.5, -0.5, box)" << "{2:[0]}";
    // Conversion works modulo 2^32 into the signed range. 4294967297 is 2^32 + 1 and gives 1;
    // 2147483648 is 2^31, one above the largest int, and gives -2147483648.
    QTest::newRow("beyond 32 bits wraps") << "idx.addToIndex(4294967297, 2147483648, box)"
                                          << "{1:[-2147483648]}";
    // -4294967297 is -(2^32) - 1 and gives -1. -2147483649 is one below the smallest int and comes
    // round to 2147483647.
    QTest::newRow("large negative wraps") << "idx.addToIndex(-4294967297, -2147483649, box)"
                                          << "{-1:[2147483647]}";
    // Both calls end up with id 0 and position 0, since NaN and both infinities convert to 0. The
    // map shows a set of positions, so the two entries read as a single 0.
    QTest::newRow("NaN and infinities give 0") << "idx.addToIndex(NaN, Infinity, box);"
                                                  "idx.addToIndex(-Infinity, NaN, box)"
                                               << "{0:[0]}";
    QTest::newRow("limits") << "idx.addToIndex(2147483647, -2147483648, box)"
                            << "{2147483647:[-2147483648]}";
    // The map cannot show how often an entry is stored, only that it is. The row "one of two
    // copies" in removeFromIndex_data shows that both were kept.
    QTest::newRow("same key twice") << "idx.addToIndex(1, 1, box); idx.addToIndex(1, 1, box)"
                                    << "{1:[1]}";
    QTest::newRow("infinite coordinates are stored")
            << "idx.addToIndex(1, 1, 0, 0, 0, Infinity, 1, 0)" << "{1:[1]}";
}

void TestScript::addToIndex()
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
void TestScript::nanCoordinatesInOrder_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("warning");

    // The valid coordinates are the numbers 1 to 6 in their own places, so an exchange of any two
    // would change the warning. The patterns for adding are anchored at both ends; those for
    // removing pin down only the word NaN and the six values at the end.
    QTest::newRow("add, z1") << "idx.addToIndex(1, 0, 1, 2, NaN, 4, 5, 6)"
                             << "^trying to add NaN values to spatial index 1 2 nan 4 5 6$";
    QTest::newRow("add, x2") << "idx.addToIndex(1, 0, 1, 2, 3, NaN, 5, 6)"
                             << "^trying to add NaN values to spatial index 1 2 3 nan 5 6$";
    QTest::newRow("add, box") << "idx.addToIndex(1, 0, nanBox)"
                              << "^trying to add NaN values to spatial index 1 2 3 4 5 nan$";
    QTest::newRow("remove, y1") << "idx.removeFromIndex(1, 0, 1, NaN, 3, 4, 5, 6)"
                                << "NaN.* 1 nan 3 4 5 6$";
    QTest::newRow("remove, box") << "idx.removeFromIndex(1, 0, nanBox)" << "NaN.* 1 2 3 4 5 nan$";
}

void TestScript::nanCoordinatesInOrder()
{
    QFETCH(QString, program);
    QFETCH(QString, warning);

    // The script holds just the address of this local box. That is enough, as the box outlives the
    // program run below and no later script of the row uses it.
    KvBox nanBox(1, 2, 3, 4, 5, qQNaN());
    m_engine->globalObject().setProperty(
            QStringLiteral("nanBox"), m_engine->newVariant(QVariant::fromValue<KvBox *>(&nanBox)));
    // This entry has to survive both kinds of call. It is added before the expected warning is
    // announced, so the announcement applies to the program under test.
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));

    // Announced before the call, as Qt Test matches messages while they arrive. A warning that
    // never comes also fails the test, so this line is a check and not only a filter.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    const QScriptValue result = run(program);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    // A refused removal answers false like one that finds nothing. A refused addition has no
    // result to look at, so there only the content tells.
    if (program.contains(QLatin1String("remove")))
        QCOMPARE(describe(result), QStringLiteral("false"));
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
}

void TestScript::removeFromIndex_data()
{
    // setup fills the index, result is the answer of the last removal in program and stored is
    // what remains. The removal has to match id, position and box together.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("stored");

    const QString one = QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);");
    QTest::newRow("stored, 8 numbers") << one << "idx.removeFromIndex(1, 0, 0, 0, 0, 1, 1, 0)"
                                       << "true" << "{}";
    // The corners (1,1) and (0,0) describe the same box as (0,0) and (1,1), and the entry is found
    // and removed either way.
    QTest::newRow("stored, corners reversed")
            << one << "idx.removeFromIndex(1, 0, 1, 1, 0, 0, 0, 0)" << "true" << "{}";
    QTest::newRow("other position") << one << "idx.removeFromIndex(1, 1, 0, 0, 0, 1, 1, 0)"
                                    << "false" << "{1:[0]}";
    QTest::newRow("other id") << one << "idx.removeFromIndex(2, 0, 0, 0, 0, 1, 1, 0)" << "false"
                              << "{1:[0]}";
    QTest::newRow("empty index") << QString() << "idx.removeFromIndex(1, 0, 0, 0, 0, 1, 1, 0)"
                                 << "false" << "{}";
    QTest::newRow("stored, box") << one << "idx.removeFromIndex(1, 0, box)" << "true" << "{}";
    QTest::newRow("not stored, box") << one << "idx.removeFromIndex(1, 5, box)" << "false"
                                     << "{1:[0]}";
    QTest::newRow("fractions truncate toward zero")
            << "idx.addToIndex(1, -2, 0, 0, 0, 1, 1, 0);"
            << "idx.removeFromIndex(1.9, -2.9, 0, 0, 0, 1, 1, 0)" << "true" << "{}";
    QTest::newRow("fractions with a box") << "idx.addToIndex(2, 0, box);"
                                          << "idx.removeFromIndex(2.7, 0.2, box)" << "true" << "{}";
    // 4294967297 wraps to 1 and 4294967295, which is 2^32 - 1, to -1. The call therefore hits the
    // entry that was stored with exactly these small numbers.
    QTest::newRow("beyond 32 bits wraps") << "idx.addToIndex(1, -1, box);"
                                          << "idx.removeFromIndex(4294967297, 4294967295, box)"
                                          << "true" << "{}";
    // The setup adds the same entry twice. One removal takes away one copy and the other still
    // shows, so the index keeps duplicates apart although the map does not.
    QTest::newRow("one of two copies") << one + one << "idx.removeFromIndex(1, 0, box)" << "true"
                                       << "{1:[0]}";
    QTest::newRow("second removal") << one << "idx.removeFromIndex(1, 0, box);"
                                              "idx.removeFromIndex(1, 0, box)"
                                    << "false" << "{}";
}

void TestScript::removeFromIndex()
{
    QFETCH(QString, setup);
    QFETCH(QString, program);
    QFETCH(QString, result);
    QFETCH(QString, stored);

    // Some rows have an empty setup, which evaluates to nothing and leaves the index empty.
    run(setup);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    const QScriptValue value = run(program);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    QVERIFY(value.isBool());
    QCOMPARE(describe(value), result);
    QCOMPARE(contents(index()), stored);
}

void TestScript::clear()
{
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0); idx.addToIndex(2, 3, box);"));
    QCOMPARE(contents(index()), QStringLiteral("{1:[0],2:[3]}"));
    // Kept to prove that clear empties the native index in place. An implementation that swapped
    // in a new index would give another pointer, and other script values of the old one would be
    // cut off.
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

void TestScript::create()
{
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    const int live = liveIndexes();

    const QScriptValue fresh = run(QStringLiteral("idx.create()"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    QCOMPARE(liveIndexes(), live + 1);

    QVERIFY(fresh.isVariant());
    // The result has the type of the base class and not that of an instance, so in an engine
    // without a script class for that base it does not have the functions of the class prototype.
    QCOMPARE(fresh.toVariant().userType(), qMetaTypeId<KvSpatialIndex *>());
    KvSpatialIndex *native = qscriptvalue_cast<KvSpatialIndex *>(fresh);
    QVERIFY(native);
    // Both sides are brought to the base type first, so the same kind of address is compared.
    QVERIFY(native != static_cast<KvSpatialIndex *>(index()));
    QCOMPARE(contents(native), QStringLiteral("{}"));
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));

    // A second call makes yet another index.
    KvSpatialIndex *other = qscriptvalue_cast<KvSpatialIndex *>(run(QStringLiteral("idx.create()")));
    QVERIFY(other && other != native);
    QCOMPARE(liveIndexes(), live + 2);

    // Neither the engine nor the binding deletes them: that is left to their owner.
    m_engine->collectGarbage();
    QCOMPARE(liveIndexes(), live + 2);
    // Needed for the balance in cleanup. Deleting through the base pointer relies on its virtual
    // destructor, and no script touches the two values afterwards.
    delete native;
    delete other;
    QCOMPARE(liveIndexes(), live);
}

void TestScript::queries_data()
{
    // The programs run on three entries that queries() stores: (7, 0) with x 0..10 and y 0..5, (7,
    // 3) with x and y 1..2, and (2, 1), which lies apart from both.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("result");

    QTest::newRow("intersected, 6 numbers") << "idx.queryIntersected(1, 1, 0, 2, 2, 0)" << "{7:[0,3]}";
    QTest::newRow("intersected, corners reversed")
            << "idx.queryIntersected(2, 2, 0, 1, 1, 0)" << "{7:[0,3]}";
    // The entry (2, 1) spans x 20..30 and y 20..25.
    QTest::newRow("intersected, x range then y range")
            << "idx.queryIntersected(28, 21, 0, 29, 22, 0)" << "{2:[1]}";
    // With the axes swapped, the y range 28..29 lies above the entry's upper limit of 25 and
    // nothing is found. A wrapper that mixed up x and y would give the opposite answers in this
    // row and the one before.
    QTest::newRow("intersected, x and y exchanged")
            << "idx.queryIntersected(21, 28, 0, 22, 29, 0)" << "{}";
    QTest::newRow("intersected, nothing") << "idx.queryIntersected(50, 50, 0, 60, 60, 0)" << "{}";
    QTest::newRow("intersected, null visitor")
            << "idx.queryIntersected(1, 1, 0, 2, 2, 0, null)" << "{7:[0,3]}";
    QTest::newRow("intersected, visitor")
            << "idx.queryIntersected(1, 1, 0, 2, 2, 0, visitor)" << "{7:[0,3]}";
    // visitorChild is a wrapped QObject with the visitor as its prototype. Unlike a box, a visitor
    // argument is searched for there, so the call works.
    QTest::newRow("intersected, visitor on the prototype")
            << "idx.queryIntersected(1, 1, 0, 2, 2, 0, visitorChild)" << "{7:[0,3]}";
    // The argument is a variant holding a number. The search passes over 'A', calls
    // getKvSpatialIndexVisitor and takes the visitor it returns, the same path that a receiver can
    // take.
    QTest::newRow("intersected, visitor through a base-class accessor")
            << "accessorVariant.getBaseClasses = function() { return ['A', 'KvSpatialIndexVisitor']; };"
               "accessorVariant.getKvSpatialIndexVisitor = function() { return visitor; };"
               "idx.queryIntersected(1, 1, 0, 2, 2, 0, accessorVariant)"
            << "{7:[0,3]}";
    // The query box 0..2 encloses (7, 3) fully but cuts through (7, 0), which reaches to 10. An
    // intersecting query of that box would return both.
    QTest::newRow("contained, 6 numbers") << "idx.queryContained(0, 0, 0, 2, 2, 0)" << "{7:[3]}";
    QTest::newRow("contained, all") << "idx.queryContained(0, 0, 0, 30, 25, 0)"
                                    << "{2:[1],7:[0,3]}";
    QTest::newRow("contained, null visitor")
            << "idx.queryContained(0, 0, 0, 2, 2, 0, null)" << "{7:[3]}";
    QTest::newRow("contained, visitor") << "idx.queryContained(0, 0, 0, 2, 2, 0, visitor)"
                                        << "{7:[3]}";
    QTest::newRow("contained, visitor on the prototype")
            << "idx.queryContained(0, 0, 0, 2, 2, 0, visitorChild)" << "{7:[3]}";
    // Three numbers: the single nearest entry as [id, pos].
    QTest::newRow("nearest, 3 numbers") << "idx.queryNearestNeighbor(19, 19, 0)" << "[2,1]";
    // From (-3, 0) the entry (7, 0) is 3 away and (7, 3), whose nearest corner is (1, 1), about
    // 4.1. The answer is an array here and not a map.
    QTest::newRow("nearest, 3 numbers, other point")
            << "idx.queryNearestNeighbor(-3, 0, 0)" << "[7,0]";
    // Four numbers: the counted query's map of the k nearest entries. From (19, 19) they
    // are (2, 1), then (7, 0), then (7, 3).
    QTest::newRow("nearest, count 1") << "idx.queryNearestNeighbor(1, 19, 19, 0)" << "{2:[1]}";
    QTest::newRow("nearest, count 2") << "idx.queryNearestNeighbor(2, 19, 19, 0)"
                                      << "{2:[1],7:[0]}";
    QTest::newRow("nearest, null visitor") << "idx.queryNearestNeighbor(2, 19, 19, 0, null)"
                                           << "{2:[1],7:[0]}";
    QTest::newRow("nearest, visitor") << "idx.queryNearestNeighbor(2, 19, 19, 0, visitor)"
                                      << "{2:[1],7:[0]}";
    QTest::newRow("nearest, visitor on the prototype")
            << "idx.queryNearestNeighbor(2, 19, 19, 0, visitorChild)" << "{2:[1],7:[0]}";
    // Counts convert as ECMAScript's ToUint32: -1 is 4294967295, NaN and infinities are
    // 0, fractions truncate and numbers beyond 32 bits wrap.
    QTest::newRow("nearest, count -1") << "idx.queryNearestNeighbor(-1, 19, 19, 0)"
                                       << "{2:[1],7:[0,3]}";
    QTest::newRow("nearest, count NaN") << "idx.queryNearestNeighbor(NaN, 19, 19, 0)" << "{}";
    QTest::newRow("nearest, count Infinity") << "idx.queryNearestNeighbor(Infinity, 19, 19, 0)"
                                             << "{}";
    QTest::newRow("nearest, count 0") << "idx.queryNearestNeighbor(0, 19, 19, 0)" << "{}";
    QTest::newRow("nearest, count 2.9") << "idx.queryNearestNeighbor(2.9, 19, 19, 0)"
                                        << "{2:[1],7:[0]}";
    // 4294967297 is one more than 2^32 and leaves 1, so the single nearest entry comes back.
    QTest::newRow("nearest, count 2^32 + 1") << "idx.queryNearestNeighbor(4294967297, 19, 19, 0)"
                                             << "{2:[1]}";
    // Adding 2^32 = 4294967296 to -4294967294 gives 2, hence the same answer as for a count of 2.
    QTest::newRow("nearest, count -4294967294")
            << "idx.queryNearestNeighbor(-4294967294, 19, 19, 0)" << "{2:[1],7:[0]}";
    QTest::newRow("nearest on an empty index")
            << "idx.clear(); idx.queryNearestNeighbor(3, 0, 0, 0)" << "{}";
}

void TestScript::queries()
{
    QFETCH(QString, program);
    QFETCH(QString, result);

    run(QStringLiteral("idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);"
                       "idx.addToIndex(7, 3, 1, 1, 0, 2, 2, 0);"
                       "idx.addToIndex(2, 1, 20, 20, 0, 30, 25, 0);"));
    QVERIFY(!m_engine->hasUncaughtException());
    // Read natively before the query, so the comparison at the end does not depend on the
    // wrapper's own result.
    const QString before = contents(index());

    const QScriptValue value = run(program);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(reports, QStringList());
    QCOMPARE(describe(value), result);
    // Queries leave the index as it was.
    if (!program.contains(QLatin1String("clear")))
        QCOMPARE(contents(index()), before);
}

// A variant is cast by its own type alone: an index given a box as prototype is no box,
// and a box given an index as prototype reaches the index only through that prototype.
void TestScript::variantOfAnotherTypeIsNotCast()
{
    // The instance other holds an index of its own and has the box above it. Neither fact makes it
    // a box: its own type is wrong, and the prototype of a box argument is not looked at.
    run(QStringLiteral("var other = new KvSpatialIndexPro(); other.__proto__ = box;"
                       "idx.addToIndex(1, 2, other)"));
    QCOMPARE(error(), QStringLiteral("KvSpatialIndexPro: Argument 2 is not of type KvBox."));
    QCOMPARE(contents(index()), QStringLiteral("{}"));

    run(QStringLiteral("var disguised = new KvSpatialIndexPro(); disguised.__proto__ = idx;"
                       "idx.addToIndex(3, 4, disguised)"));
    QCOMPARE(error(), QStringLiteral("KvSpatialIndexPro: Argument 2 is not of type KvBox."));

    // Here the box is the receiver. It holds a KvBox * and is not taken for an index, but idx is
    // now its prototype, so the call lands in idx with id 5 and position 6.
    run(QStringLiteral("box.__proto__ = idx;"
                       "KvSpatialIndexPro.prototype.addToIndex.call(box, 5, 6, 0, 0, 0, 1, 1, 0)"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(contents(index()), QStringLiteral("{5:[6]}"));
    // This has to come after box received idx as prototype. other finds destroy only along other,
    // box, idx and the class prototype; before that step the chain had no such function. Each call
    // still deletes the receiver's own index, since that is looked at first.
    run(QStringLiteral("other.destroy(); disguised.destroy()"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
}

// The index is deleted once; the instance it came from no longer reaches it. The object
// literal it was called on has no variant to lose, and nothing is written to the log.
void TestScript::destroyThroughDerivedObject()
{
    const int before = KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
    run(QStringLiteral("var a = new KvSpatialIndexPro();"));
    // Captures what is logged while the function runs. The call is made on an object literal's kin
    // whose prototype a holds the index, so destroy has to clear the pointer in a and not in its
    // receiver.
    const QStringList logged = KvTest::loggedDuring(
            [this] { run(QStringLiteral("Object.create(a).destroy()")); });
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(logged, QStringList());
    QCOMPARE(KvDebug::counter(QStringLiteral("KvSpatialIndexPro")), before);
    // a itself was not the receiver and keeps its prototype, so addToIndex still exists on it. It
    // holds a null index now, and the call ends as one on a wrong receiver and not as an engine
    // error about a missing function.
    run(QStringLiteral("a.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)"));
    QCOMPARE(error(), QStringLiteral("self is NULL"));
}

// --- liveness

// Script code that a visitor's search runs may destroy, clear or replace the receiver; the
// call takes the receiver again before it queries, and a lost one is a wrong receiver.
void TestScript::reentrantVisitor_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("sabotage");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QString>("check");
    QTest::addColumn<QString>("checked");

    // A marker in the outcome column, not a script result: the test expects the two reports and
    // the exception instead of a map.
    const QString lost = QStringLiteral("lost");
    const QString all = QStringLiteral("(-100, -100, 0, 100, 100, 0)");
    const QString visitorV = QStringLiteral("evil.getV = function () { return visitor; };");
    // One way for script code to disturb a query while its visitor is being searched for. script
    // installs it on evil, outcome is the query's expected result, and check with checked is a
    // second query on another index that has to be untouched. An empty check stands for the usual
    // one on other.
    struct Sabotage
    {
        const char *name;
        const char *receiver;
        QString script;
        QString outcome;
        QString check;
        const char *checked;
    };
    // The names are ['x', 'V'] because the search passes over the first and calls getV for the
    // second. The scripts strike at different moments: while the names are fetched, while a name
    // is converted to a string, and inside the accessor.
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
    // Undisturbed, each of these finds the entry (1, 0) with x and y 0..10: the first box overlaps
    // it, the second encloses it with a margin of 1, and the third asks for the one nearest to (1,
    // 1). So "{1:[0]}" is the right answer for all three.
    const struct
    {
        const char *method;
        const char *arguments;
    } calls[] = {{"queryIntersected", "0, 0, 0, 5, 5, 0"},
                 {"queryContained", "-1, -1, 0, 11, 11, 0"},
                 {"queryNearestNeighbor", "1, 1, 1, 0"}};
    for (const auto &call : calls) {
        for (const Sabotage &sabotage : sabotages) {
            // Each method is combined with each disturbance. The last two columns fall back to a
            // query of other, which has to answer "{3:[0]}", unless the row brings a check of its
            // own.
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

void TestScript::reentrantVisitor()
{
    QFETCH(QString, method);
    QFETCH(QString, call);
    QFETCH(QString, sabotage);
    QFETCH(QString, outcome);
    QFETCH(QString, check);
    QFETCH(QString, checked);

    // A variant, because only then is the argument searched for a visitor. A plain object would be
    // refused before any of its functions ran.
    m_engine->globalObject().setProperty(QStringLiteral("evil"), m_engine->newVariant(QVariant(7)));
    // other is the bystander that has to keep its entry (3, 0), o is a receiver that reaches the
    // index only through its prototype, and fresh stays null unless the disturbance makes a new
    // index.
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 10, 10, 0);"
                       "var other = new KvSpatialIndexPro();"
                       "other.addToIndex(3, 0, 0, 0, 0, 10, 10, 0);"
                       "function F() {} F.prototype = idx; var o = new F(); var fresh = null;")
        + sabotage);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));

    const QScriptValue result = run(call);
    // A lost receiver is reported only after the search has run its script code, but with the same
    // two reports as one that was wrong from the start.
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

    // In one row idx was destroyed and constructed again. It has an index then but no prototype,
    // so cleanup would not find destroy on it and the count would be off by one. The toString test
    // leaves out an idx that was destroyed for good.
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
void TestScript::destroyHolders_data()
{
    // setup leaves the receiver of destroy in r. holder names the global whose value held the
    // pointer to the index of a, and kept names an object that owns another index and has to keep
    // it; it is empty in most rows.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("kept");

    // %1 is replaced by the expression the accessor returns. The search on r passes over 'A' and
    // calls getB.
    const QString accessor = QStringLiteral(
            "r.getBaseClasses = function () { return ['A', 'B']; };"
            "r.getB = function () { return %1; };");
    QTest::newRow("the instance itself") << "var r = a;" << "a" << "";
    QTest::newRow("an object below it")
            << "function F() {} F.prototype = a; var r = new F();" << "a" << "";
    const QString madeByNew = QStringLiteral("function G() {} var r = new G();");
    QTest::newRow("an accessor of an object made by new")
            << madeByNew + accessor.arg(QLatin1String("a")) << "a" << "";
    QTest::newRow("an accessor of a plain object")
            << QStringLiteral("var r = {};") + accessor.arg(QLatin1String("a")) << "a" << "";
    QTest::newRow("an accessor of an object below a box")
            << QStringLiteral("function H() {} H.prototype = box; var r = new H();")
                    + accessor.arg(QLatin1String("a"))
            << "a" << "";
    // fromHost is a second value with the same pointer as a. destroy empties the value that the
    // search found, and a, which it never saw, must not yield the index either.
    QTest::newRow("an accessor returning a value made by host code")
            << madeByNew + accessor.arg(QLatin1String("fromHost")) << "fromHost" << "";
    QTest::newRow("a box below it") << "box.__proto__ = a; var r = box;" << "a" << "";
    // create() gives the only value of its index: destroy must not take it away.
    QTest::newRow("a value of create() below it")
            << "var r = idx.create(); r.__proto__ = a;" << "a" << "r";
    QTest::newRow("an accessor of a value of create()")
            << QStringLiteral("var r = idx.create();") + accessor.arg(QLatin1String("a")) << "a"
            << "r";
    // The first name is passed over, so its being empty does not end the list, and getX is called.
    // The class prototype holds no index of its own, and it must remain a variant of the same type
    // afterwards.
    QTest::newRow("an accessor of the class prototype")
            << "var r = KvSpatialIndexPro.prototype;"
               "r.getBaseClasses = function () { return ['', 'X']; };"
               "r.getX = function () { return a; };"
            << "a" << "";
}

void TestScript::destroyHolders()
{
    QFETCH(QString, setup);
    QFETCH(QString, holder);
    QFETCH(QString, kept);

    QScriptValue global = m_engine->globalObject();
    run(QStringLiteral("var a = new KvSpatialIndexPro();"));
    // Made before setup runs, because one setup refers to it, and made from the native pointer, as
    // host code would do it.
    global.setProperty(QStringLiteral("fromHost"),
                       m_engine->toScriptValue(qscriptvalue_cast<KvSpatialIndexPro *>(
                               global.property(QStringLiteral("a")))));
    run(setup);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    // Read after the setup, which may have called create(). The expected fall by one is then due
    // to the index of a alone.
    const int live = liveIndexes();
    const QScriptValue proto = m_engine->defaultPrototype(qMetaTypeId<KvSpatialIndexPro *>());
    // Taken after the setup too, since one row adds accessors to the class prototype. The
    // comparison later asks whether destroy changed it, not whether the setup did.
    const QString protoBefore = fingerprint(proto);
    const QScriptValue protoProto = proto.prototype();
    // Without a kept object this is an invalid value. Its fingerprint is harmless and the cast
    // below gives null, which switches off the checks that concern it.
    const QScriptValue keeper = kept.isEmpty() ? QScriptValue() : global.property(kept);
    const QString keeperBefore = fingerprint(keeper);
    // The pointer is stored before destroy runs, so that the kept value can be compared with it
    // afterwards and the index can be freed even if destroy wrongly emptied that value.
    KvSpatialIndex *const keptIndex = qscriptvalue_cast<KvSpatialIndex *>(keeper);
    QVERIFY(kept.isEmpty() || keptIndex);
    // The script owns it; freed here, where the script cannot reach it after a failure.
    const auto freeKept = qScopeGuard([keptIndex] { delete keptIndex; });

    QScriptValue result;
    const QStringList logged = KvTest::loggedDuring([&] {
        result = run(QStringLiteral("KvSpatialIndexPro.prototype.destroy.call(r)"));
    });
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QVERIFY(result.isUndefined());
    QCOMPARE(reports, QStringList());
    QCOMPARE(logged, QStringList());
    QCOMPARE(liveIndexes(), live - 1);
    QCOMPARE(fingerprint(proto), protoBefore);
    QVERIFY(proto.prototype().strictlyEquals(protoProto));
    if (keptIndex) {
        // The kept object is compared in kind, type, pointer and property names, then its index is
        // read. Reading it shows that the index was not merely remembered but is still alive.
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
    // A receiver that held the index itself has been turned into an object without variant. A
    // holder that was found by the search stays a variant of the class's type, but with a null
    // pointer in it.
    if (!held.strictlyEquals(global.property(QStringLiteral("r")))) {
        QVERIFY(held.isVariant());
        QCOMPARE(held.toVariant().userType(), qMetaTypeId<KvSpatialIndexPro *>());
        QCOMPARE(*static_cast<void *const *>(held.toVariant().constData()), nullptr);
    }
    // Called through the class prototype, so that it works for a holder with or without a
    // prototype of its own.
    run(QStringLiteral("KvSpatialIndexPro.prototype.clear.call(%1)").arg(holder));
    QCOMPARE(reports, (QStringList{receiverMessage(QStringLiteral("clear")), selfIsNull}));

    // A second destroy deletes nothing.
    run(QStringLiteral("KvSpatialIndexPro.prototype.destroy.call(r)"));
    QCOMPARE(reports,
             (QStringList{receiverMessage(QStringLiteral("KvSpatialIndexPro")), selfIsNull}));
    QCOMPARE(liveIndexes(), live - 1);

    // No other object changed: no hidden data became visible anywhere, the box is a box.
    QCOMPARE(run(QStringLiteral("'__qt_data__' in {} || '__qt_data__' in r")).toBool(), false);
    // data() is the place where Qt Script lets native code attach a value to an object. The box
    // was on the path of the search in some rows and must not have been given one.
    QVERIFY(!global.property(QStringLiteral("box")).data().isValid());
    QCOMPARE(qscriptvalue_cast<KvBox *>(global.property(QStringLiteral("box"))), &m_box);
    QCOMPARE(contents(index()), QStringLiteral("{}"));
}

// The constructor turns only a receiver into an instance that loses nothing by it; any
// other is refused and unchanged, and no index is left behind.
void TestScript::constructorReceivers_data()
{
    // receiver is a script expression. An empty message means that the constructor accepts it;
    // otherwise the message is the expected report and exception.
    QTest::addColumn<QString>("receiver");
    QTest::addColumn<QString>("message");

    const QString cannot =
            QStringLiteral("KvSpatialIndexPro(): This object cannot hold a KvSpatialIndexPro.");
    const QString holds =
            QStringLiteral("KvSpatialIndexPro(): This object already holds a KvSpatialIndexPro.");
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
    QTest::newRow("an object made by Object.create") << "Object.create(idx)" << cannot;
    QTest::newRow("a plain object with a __qt_data__ property") << "({ __qt_data__: 1 })" << cannot;
    // The getter would set ran if the constructor read this property. The test asks for ran
    // afterwards, so even looking at the property counts as a failure.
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
    // Refused because accepting it would replace the pointer to a live index, which nobody could
    // then delete.
    QTest::newRow("a live instance") << "idx" << holds;
    // The object holds nothing itself, only its prototype does, so it can take an index of its
    // own. It is accepted because it was made by new; the row with Object.create(idx) is refused.
    QTest::newRow("an object below a live instance")
            << "(function () { function F() {} F.prototype = idx; return new F(); })()"
            << QString();
    QTest::newRow("an object made by new") << "new (function F() {})()" << QString();
    // After destroy the object no longer holds an index and is a possible receiver again. It has
    // no prototype at that point and gets none from the constructor.
    QTest::newRow("a destroyed instance")
            << "(function () { var d = new KvSpatialIndexPro(); d.destroy(); return d; })()"
            << QString();
}

void TestScript::constructorReceivers()
{
    QFETCH(QString, receiver);
    QFETCH(QString, message);

    // The entry in idx guards the instance that some receivers are built on. ran is declared here
    // so that reading it at the end is valid in each row.
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0); var ran = false; var r = ")
        + receiver);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    const QScriptValue r = m_engine->globalObject().property(QStringLiteral("r"));
    // Both readings come before the call. The prototype is kept separately because the fingerprint
    // says nothing about it.
    const QString before = fingerprint(r);
    const QScriptValue prototype = r.prototype();
    const int live = liveIndexes();

    const QScriptValue result = run(QStringLiteral("KvSpatialIndexPro.call(r)"));
    if (message.isEmpty()) {
        QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
        QCOMPARE(reports, QStringList());
        QCOMPARE(liveIndexes(), live + 1);
        // Called without new on an object, the constructor returns the receiver itself and not a
        // new object.
        QVERIFY(result.strictlyEquals(r));
        QCOMPARE(r.toVariant().userType(), qMetaTypeId<KvSpatialIndexPro *>());
        QVERIFY(r.prototype().strictlyEquals(prototype));
        // r keeps its old prototype, which need not have the functions of the class, so they are
        // borrowed. For the object below idx this also shows that its own index is found first:
        // entry (2, 0) goes there and idx keeps only (1, 0).
        run(QStringLiteral(
                "KvSpatialIndexPro.prototype.addToIndex.call(r, 2, 0, 0, 0, 0, 1, 1, 0)"));
        QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
        const QScriptValue found = run(QStringLiteral(
                "KvSpatialIndexPro.prototype.queryIntersected.call(r, 0, 0, 0, 1, 1, 0)"));
        QCOMPARE(describe(found), QStringLiteral("{2:[0]}"));
        run(QStringLiteral("KvSpatialIndexPro.prototype.destroy.call(r)"));
        QCOMPARE(liveIndexes(), live);
    } else {
        QVERIFY(result.isError());
        QCOMPARE(error(), message);
        QCOMPARE(reports, QStringList{message});
        QCOMPARE(liveIndexes(), live);
        QCOMPARE(fingerprint(r), before);
        QVERIFY(r.prototype().strictlyEquals(prototype));
    }
    // One expression covers two side effects: a getter that ran, and a hidden property that became
    // visible on all objects through Object.prototype.
    QCOMPARE(run(QStringLiteral("ran || '__qt_data__' in {}")).toBool(), false);
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
}

// A second registration makes a new class prototype; the first, which earlier instances
// still have, is a class prototype all the same and never holds an index.
void TestScript::classPrototypeOfEarlierRegistration()
{
    // The global KvSpatialIndexPro is a new constructor from here on, while idx, made in init,
    // still has the first prototype.
    m_plugin->registerScriptExtensions(m_engine.get());
    run(QStringLiteral("var first = Object.getPrototypeOf(idx);"));
    QVERIFY(!m_engine->globalObject()
                     .property(QStringLiteral("first"))
                     .strictlyEquals(run(QStringLiteral("KvSpatialIndexPro.prototype"))));
    const int live = liveIndexes();
    // The new constructor meets the old prototype, which is a variant with a null index and would
    // look like an empty holder. The refusal shows that it is recognised as a class prototype
    // although it is no longer the current one.
    run(QStringLiteral("KvSpatialIndexPro.call(first)"));
    QCOMPARE(error(),
             QStringLiteral("KvSpatialIndexPro(): This object cannot hold a KvSpatialIndexPro."));
    QCOMPARE(liveIndexes(), live);
    QCOMPARE(run(QStringLiteral("first.toString()")).toString(), nullText);
}

// An exception raised by a script function that a search calls stops the call there: the
// script gets that exception, the call reports nothing of its own and calls no index.
void TestScript::scriptExceptions_data()
{
    // thrown is the exception converted to a string: "Error: bases" for an Error object, but only
    // "name" where a bare string is thrown.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("thrown");

    // Each setup throws at a different step of the search: fetching getBaseClasses, calling it,
    // reading a name, converting the name, fetching the accessor and calling it.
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
    // Five calls and six throwers give 30 rows. The setup text first creates o, then installs the
    // thrower and adds getC last.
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

void TestScript::scriptExceptions()
{
    QFETCH(QString, setup);
    QFETCH(QString, call);
    QFETCH(QString, thrown);

    // Rows with a visitor argument take this as o, because the visitor's place accepts only
    // certain kinds of object.
    m_engine->globalObject().setProperty(QStringLiteral("variant"),
                                         m_engine->newVariant(QVariant(7)));
    run(QStringLiteral("idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0);") + setup);
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    // Taken after the setup, whose functions have not been called yet; they run for the first time
    // in the call below.
    const int live = liveIndexes();

    run(call);
    QVERIFY(m_engine->hasUncaughtException());
    // The exception is converted as a whole and not read through error(), since one thrower uses a
    // string, which has no message property.
    QCOMPARE(m_engine->uncaughtException().toString(), thrown);
    QCOMPARE(reports, QStringList());
    // Nothing was cleared or deleted.
    QCOMPARE(liveIndexes(), live);
    QCOMPARE(contents(index()), QStringLiteral("{1:[0]}"));
}

// Values of the host's script layer reach the same native index: once the host layer has
// deleted it, every call of the binding on the instance is one on a wrong receiver.
void TestScript::aliases_data()
{
    // An empty result means that the call is expected to fail with the usual two reports.
    // Otherwise result is the value as text and expectedReports is empty.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("expectedReports");
    QTest::addColumn<QString>("result");

    // Gives the two reports for the named method in their order. destroy passes the class name
    // here, too.
    auto refused = [](const char *name) {
        return QStringList{receiverMessage(QString::fromLatin1(name)), selfIsNull};
    };
    QTest::newRow("a method") << "idx.addToIndex(1, 0, 0, 0, 0, 1, 1, 0)" << refused("addToIndex")
                              << QString();
    QTest::newRow("a query with a null visitor")
            << "idx.queryIntersected(0, 0, 0, 1, 1, 0, null)" << refused("queryIntersected")
            << QString();
    QTest::newRow("create") << "idx.create()" << refused("create") << QString();
    QTest::newRow("destroy deletes nothing twice")
            << "idx.destroy()" << refused("KvSpatialIndexPro") << QString();
    QTest::newRow("an object below it") << "function F() {} F.prototype = idx; new F().clear()"
                                        << refused("clear") << QString();
    QTest::newRow("through an accessor")
            << "KvSpatialIndexPro.prototype.clear.call({"
               "  getBaseClasses: function () { return ['A', 'B']; },"
               "  getB: function () { return idx; } })"
            << refused("clear") << QString();
    QTest::newRow("toString") << "idx.toString()" << QStringList() << nullText;
    QTest::newRow("getKvSpatialIndex") << "String(idx.getKvSpatialIndex())" << QStringList()
                                       << "null";
    // It held a deleted index only, so it may hold a new one.
    QTest::newRow("constructed again")
            << "KvSpatialIndexPro.call(idx); idx.addToIndex(2, 0, 0, 0, 0, 1, 1, 0);"
               "JSON.stringify(idx.queryIntersected(0, 0, 0, 1, 1, 0))"
            << QStringList() << "{\"2\":[0]}";
}

void TestScript::aliases()
{
    QFETCH(QString, program);
    QFETCH(QStringList, expectedReports);
    QFETCH(QString, result);

    // An engine with the host's script layer, which gives KvSpatialIndex* values a destroy.
    run(QStringLiteral("idx.destroy()"));
    m_engine.reset(new QScriptEngine);
    // The host layer comes first, so that its prototype for KvSpatialIndex * is there when the
    // module registers and links its class prototype to it.
    KvEcmaHost::setUpEngine(m_engine.get());
    m_plugin->registerScriptExtensions(m_engine.get());
    // The destroy called here is the host's, on the value of the base class. The binding is not
    // told, so idx still holds the old pointer when the program of the row starts.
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
    // The one row that constructs again ends with a live index in idx. idx kept its prototype this
    // time, so cleanup can destroy it in the usual way.
    const bool constructs = program.startsWith(QLatin1String("KvSpatialIndexPro.call"));
    QCOMPARE(liveIndexes(), m_liveAtInit + (constructs ? 1 : 0));
}

// Host code deletes an index that a script still holds, and later indexes are made until
// one lands on the same address: the stale value never acts on it.
void TestScript::staleValueAtReusedAddress()
{
    QScriptValue global = m_engine->globalObject();
    // text keeps the address as a string for the later comparison, and below is an object that
    // reaches the index only through a.
    run(QStringLiteral("var a = new KvSpatialIndexPro(); var text = a.toString();"
                       "function F() {} F.prototype = a; var below = new F(); var reused = null;"));
    // Deleted in native code and not through a script, so a is given no chance to drop its
    // pointer. The cast to the base class makes this the delete that host code could do with the
    // base pointer alone.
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
        // a.destroy() was among the calls. An unchanged count shows that it deleted neither the
        // old index again nor the new one at its address.
        QCOMPARE(liveIndexes(), live);
        // The index at the reused address keeps what it holds.
        const QScriptValue held = run(QStringLiteral(
                "reused ? reused.queryIntersected(-9, -9, 0, 9, 9, 0) : undefined"));
        if (!held.isUndefined())
            QCOMPARE(describe(held), QStringLiteral("{5:[0]}"));
    };
    checkStale();
    // A failed check inside the lambda leaves only the lambda. Without this test the function
    // would go on after a failure.
    if (QTest::currentTestFailed())
        return;

    // Each index is kept in made, so its address stays taken and the allocator has to offer
    // another one next time. The loop ends at the first match or after 1000 tries. The entry (5,
    // 0) in the match is what the stale calls could damage.
    run(QStringLiteral("var made = [];"
                       "for (var i = 0; i < 1000 && !reused; ++i) {"
                       "  var n = new KvSpatialIndexPro(); made.push(n);"
                       "  if (n.toString() == text) reused = n; }"
                       "if (reused) reused.addToIndex(5, 0, 0, 0, 0, 1, 1, 0);"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    const bool reused = !global.property(QStringLiteral("reused")).isNull();
    if (reused)
        checkStale();
    // The match is in made as well, so this frees it along with the others. idx then remains as
    // the only index above m_liveAtInit.
    run(QStringLiteral("made.forEach(function (n) { n.destroy(); })"));
    QCOMPARE(liveIndexes(), m_liveAtInit + 1);
    // The skip comes after the cleaning up and after the first round of checks, so even a skipped
    // run has tested the deleted index and leaves no index behind.
    if (!reused)
        QSKIP("the allocator gave no later index the same address (sanitizer or valgrind)");
}

// The main function without a GUI application: the tests use only scripts and native objects and
// can run where there is no display.
QTEST_GUILESS_MAIN(TestScript)
#include "tst_script.moc"
