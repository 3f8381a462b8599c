// The script class's values: meta-types, prototypes of native values, result iterables and
// accessors.

#include "kvscripttest.h"

// Follows values across the border between native code and script in both directions. Scripts run
// in the fixture's engine, and their results are unpacked as variants to check the meta-type, the
// pointer inside and the prototype. Query results are read back through Qt's generic iterables, as
// code without the concrete container type would do. The last test swaps prototypes between
// indexes and a box, to pin down when a value counts as which type.
class tst_ScriptConversions : public QObject, public KvScriptFixture
{
    Q_OBJECT

private slots:
    // These forward to the fixture, whose methods are not slots that Qt Test could find; the
    // qualified names keep each from calling itself.
    void initTestCase() { KvScriptFixture::initTestCase(); }
    void init() { KvScriptFixture::init(); }
    void cleanup() { KvScriptFixture::cleanup(); }

    // conversions between native values and script values
    void nativeValuesGetClassPrototype();
    void metaTypeNames_data();
    void metaTypeNames();
    void resultIterables();
    void nativeAccessors();
    void variantOfAnotherTypeIsNotCast();
};

void tst_ScriptConversions::nativeValuesGetClassPrototype()
{
    // A KvSpatialIndexPro* that the host hands to the engine works like an instance.
    const QScriptValue value = m_engine->toScriptValue(index());
    QVERIFY(value.prototype().strictlyEquals(run(QStringLiteral("KvSpatialIndexPro.prototype"))));
    // The new value wraps the same native pointer as idx, so the entry added through it, id 3 at
    // position 1, must appear in index().
    m_engine->globalObject().setProperty(QStringLiteral("fromHost"), value);
    run(QStringLiteral("fromHost.addToIndex(3, 1, 0, 0, 0, 1, 1, 0)"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    QCOMPARE(contents(index()), QStringLiteral("{3:[1]}"));
}

void tst_ScriptConversions::metaTypeNames_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("typeName");
    // Read only for type names that end in an asterisk; for the query results the false has no
    // effect.
    QTest::addColumn<bool>("nullPointer");

    QTest::newRow("instance") << "idx" << QByteArray("KvSpatialIndexPro*") << false;
    QTest::newRow("class prototype")
            << "KvSpatialIndexPro.prototype" << QByteArray("KvSpatialIndexPro*") << true;
    QTest::newRow("getKvSpatialIndex")
            << "idx.getKvSpatialIndex()" << QByteArray("KvSpatialIndex*") << false;
    QTest::newRow("getKvRequireHeap")
            << "idx.getKvRequireHeap()" << QByteArray("KvRequireHeap*") << false;
    QTest::newRow("query result") << "idx.queryIntersected(0, 0, 0, 1, 1, 0)"
                                  << QByteArray("_KvMapIntSetInt") << false;
    QTest::newRow("counted nearest result")
            << "idx.queryNearestNeighbor(1, 0, 0, 0)" << QByteArray("_KvMapIntSetInt") << false;
}

void tst_ScriptConversions::metaTypeNames()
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
    // The lookup goes both ways, from id to name above and from name to id here, so a second id
    // registered under the same name would be noticed.
    QCOMPARE(QMetaType::type(typeName.constData()), type);

    if (typeName.endsWith('*')) {
        QCOMPARE(QMetaType::sizeOf(type), int(sizeof(void *)));
        QVERIFY(QMetaType::typeFlags(type) & QMetaType::MovableType);
        // constData() points at the variant's storage, which itself holds a pointer, hence the
        // double indirection. The temporary variant lives to the end of this statement, and by
        // then the pointer has been copied out.
        const void *pointer = *static_cast<void *const *>(value.toVariant().constData());
        QCOMPARE(pointer == nullptr, nullPointer);
    }
}

void tst_ScriptConversions::resultIterables()
{
    // Id 7 gets positions 0 and 3, id 2 gets position 1, and the query box touches all three
    // entries. The result should thus group them as 2 with {1} and 7 with {0, 3}.
    run(QStringLiteral("idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);"
                       "idx.addToIndex(7, 3, 1, 1, 0, 2, 2, 0);"
                       "idx.addToIndex(2, 1, 4, 4, 0, 6, 6, 0);"));
    const QVariant result
            = run(QStringLiteral("idx.queryIntersected(0, 0, 0, 10, 10, 0)")).toVariant();
    QCOMPARE(result.userType(), qMetaTypeId<_KvMapIntSetInt>());

    const int associative = qMetaTypeId<QtMetaTypePrivate::QAssociativeIterableImpl>();
    const int sequential = qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>();
    // The iterables work only through these converters. The map and the set inside it are separate
    // types, so each needs its own.
    QVERIFY(QMetaType::hasRegisteredConverterFunction(result.userType(), associative));
    QVERIFY(QMetaType::hasRegisteredConverterFunction(qMetaTypeId<QSet<int>>(), sequential));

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
        // A QSet has no defined order, so the positions are sorted before they are joined.
        std::sort(positions.begin(), positions.end());
        QStringList numbers;
        for (int pos : positions)
            numbers.append(QString::number(pos));
        read.append(it.key().toString() + QLatin1Char(':') + numbers.join(QLatin1Char(',')));
    }
    // The keys are not sorted by the test: 2 comes before 7, although 7 was added first, because
    // the map is walked in key order.
    QCOMPARE(read, (QStringList{QStringLiteral("2:1"), QStringLiteral("7:0,3")}));
}

void tst_ScriptConversions::nativeAccessors()
{
    KvSpatialIndexPro *self = index();
    // A null pointer reaches the script as null.
    struct Case
    {
        const char *program;
        int type;
        const void *pointer;
    };
    // The casts to the base come before the conversion to const void *, because with two base
    // classes a base part can lie at another address than the object. Comparing with plain self
    // could then fail for a correct accessor.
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
            {"KvSpatialIndexPro.prototype.getKvRequireHeap.call({})",
             qMetaTypeId<KvRequireHeap *>(), nullptr},
    };
    for (const Case &c : cases) {
        const QScriptValue value = run(QString::fromLatin1(c.program));
        QCOMPARE(reports, QStringList());
        // A script null carries no variant, so there is no type to compare and the row's type goes
        // unread.
        if (!c.pointer) {
            QVERIFY2(value.isNull(), c.program);
            continue;
        }
        QVERIFY2(value.isVariant(), c.program);
        QCOMPARE(value.toVariant().userType(), c.type);
        QCOMPARE(*static_cast<void *const *>(value.toVariant().constData()), c.pointer);
    }
}

// A variant is cast by its own type alone: an index given a box as prototype is no box,
// and a box given an index as prototype reaches the index only through that prototype.
void tst_ScriptConversions::variantOfAnotherTypeIsNotCast()
{
    run(QStringLiteral("var other = new KvSpatialIndexPro(); other.__proto__ = box;"
                       "idx.addToIndex(1, 2, other)"));
    // Arguments are counted from zero in the message: in addToIndex(1, 2, other) the third one is
    // Argument 2.
    QCOMPARE(error(), QStringLiteral("KvSpatialIndexPro: Argument 2 is not of type KvBox."));
    QCOMPARE(contents(index()), QStringLiteral("{}"));

    run(QStringLiteral("var disguised = new KvSpatialIndexPro(); disguised.__proto__ = idx;"
                       "idx.addToIndex(3, 4, disguised)"));
    QCOMPARE(error(), QStringLiteral("KvSpatialIndexPro: Argument 2 is not of type KvBox."));

    run(QStringLiteral("box.__proto__ = idx;"
                       "KvSpatialIndexPro.prototype.addToIndex.call(box, 5, 6, 0, 0, 0, 1, 1, 0)"));
    // Here the box is the receiver: its own variant is no index, so the lookup goes on to its
    // prototype idx, and the entry lands in that index.
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
    // The whole content is compared, so this also shows that the refused call with id 3 left
    // nothing behind.
    QCOMPARE(contents(index()), QStringLiteral("{5:[6]}"));
    // other reaches the class's destroy() through box, which has had idx as its prototype since
    // the step before; disguised reaches it through idx directly. The check that follows would
    // catch a failed lookup.
    run(QStringLiteral("other.destroy(); disguised.destroy()"));
    QVERIFY2(!m_engine->hasUncaughtException(), qPrintable(error()));
}

QTEST_GUILESS_MAIN(tst_ScriptConversions)
#include "tst_scriptconversions.moc"
