// The built plug-in module as the host meets it: found and loaded by Qt's plug-in loader
// from the build's plug-in folder, never linked into this test.

#include "kvtesthelpers.h"

#include <kvplugininfo.h>
#include <kvplugininterface.h>
#include <kvspatialindexpro_version.h>

#include <QJsonObject>
#include <QLibrary>
#include <QMetaType>
#include <QPluginLoader>
#include <QPointer>
#include <QScopeGuard>
#include <QScriptEngine>
#include <QScriptValue>
#include <QUrl>
#include <QtTest>

#include <cstring>

namespace {

const char pluginIid[] = "org.korvane.plugins.spatialindexpro";

// A global object made by the test: on the engine's own global object Qt Script keeps no
// attributes for added properties, so their flags could not be observed there.
void useOwnGlobalObject(QScriptEngine &engine)
{
    engine.setGlobalObject(engine.newObject());
}

QString scriptString(QScriptEngine &engine, const QString &program)
{
    const QScriptValue value = engine.evaluate(program);
    if (engine.hasUncaughtException())
        return QStringLiteral("uncaught: ") + engine.uncaughtException().toString();
    return value.toString();
}

using KvTest::LoadedModule;

} // namespace

class tst_Plugin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void metaData();
    void metaDataBlock();
    void instance();
    void metaObjects();
    void metaCast_data();
    void metaCast();
    void interfaceOperations();
    void describe();
    void registerScriptExtensions_data();
    void registerScriptExtensions();
    void registerScriptExtensionsDefaultGlobal();
    void registerScriptExtensionsTwice();
    void containerConvertersAndUnload();

private:
    QString m_path;
};

void tst_Plugin::initTestCase()
{
    m_path = KvTest::modulePath();
    QVERIFY2(!m_path.isEmpty(), "no korvanespatialindexpro module in " KV_PLUGIN_DIR);
}

void tst_Plugin::metaData()
{
    LoadedModule module(m_path);
    const QJsonObject metaData = module.loader().metaData();
    QVERIFY2(!metaData.isEmpty(), qPrintable(module.loader().errorString()));

    QCOMPARE(metaData.value(QStringLiteral("IID")).toString(), QString::fromLatin1(pluginIid));
    QCOMPARE(metaData.value(QStringLiteral("className")).toString(),
             QStringLiteral("KvSpatialIndexProPlugin"));

    // Qt 5.15's moc records the major and minor version of the Qt it built against; the
    // loader reads them back in Qt's encoding, with the patch level as 0.
    QVERIFY(metaData.value(QStringLiteral("version")).isDouble());
    QCOMPARE(metaData.value(QStringLiteral("version")).toInt(), QT_VERSION & 0xffff00);

    QVERIFY(metaData.value(QStringLiteral("debug")).isBool());
#ifdef QT_NO_DEBUG
    QCOMPARE(metaData.value(QStringLiteral("debug")).toBool(), false);
#else
    QCOMPARE(metaData.value(QStringLiteral("debug")).toBool(), true);
#endif

    // No metadata file: no custom metadata, so the object under "MetaData" is empty.
    QVERIFY(!metaData.contains(QStringLiteral("MetaData"))
            || metaData.value(QStringLiteral("MetaData")).isObject());
    QVERIFY(metaData.value(QStringLiteral("MetaData")).toObject().isEmpty());

    // Reading metadata does not load the module.
    QVERIFY(!module.loader().isLoaded());
}

void tst_Plugin::metaDataBlock()
{
    QLibrary library(m_path);
    QVERIFY2(library.load(), qPrintable(library.errorString()));
    const auto unloadLibraryAtEnd = qScopeGuard([&library] { library.unload(); });
    using QueryMetaData = const char *(*)();
    const auto query = reinterpret_cast<QueryMetaData>(library.resolve("qt_plugin_query_metadata"));
    QVERIFY(query);
    const char *block = query();
    QVERIFY(block);
    // The marker by which Qt's loader finds the block in the file.
    QCOMPARE(QByteArray(block, 11), QByteArray("QTMETADATA "));
    QCOMPARE(query(), block);
    QVERIFY(library.unload());
}

void tst_Plugin::instance()
{
    LoadedModule module(m_path);
    QObject *first = module.instance();
    QVERIFY2(first, qPrintable(module.loader().errorString()));
    QCOMPARE(first->metaObject()->className(), "KvSpatialIndexProPlugin");
    QCOMPARE(first->parent(), nullptr);

    QLibrary library(m_path);
    QVERIFY(library.load());
    const auto unloadLibraryAtEnd = qScopeGuard([&library] { library.unload(); });
    using Instance = QObject *(*)();
    const auto pluginInstance = reinterpret_cast<Instance>(library.resolve("qt_plugin_instance"));
    QVERIFY(pluginInstance);

    // One object for as long as it lives.
    QCOMPARE(pluginInstance(), first);
    QCOMPARE(pluginInstance(), first);
    QCOMPARE(module.instance(), first);

    // Once the host deletes it, the next request makes a new one.
    QPointer<QObject> firstGuard(first);
    delete first;
    QVERIFY(firstGuard.isNull());
    QObject *second = pluginInstance();
    QVERIFY(second);
    QPointer<QObject> secondGuard(second);
    QCOMPARE(second->metaObject()->className(), "KvSpatialIndexProPlugin");
    QCOMPARE(pluginInstance(), second);
    QCOMPARE(module.instance(), second);

    QVERIFY(library.unload() || module.loader().isLoaded());
    // The loader deletes the instance when it unloads the library.
    QVERIFY(module.unload());
    QVERIFY(secondGuard.isNull());
}

void tst_Plugin::metaObjects()
{
    LoadedModule module(m_path);
    QObject *object = module.instance();
    QVERIFY(object);

    const QMetaObject *plugin = object->metaObject();
    QCOMPARE(plugin->className(), "KvSpatialIndexProPlugin");
    const QMetaObject *base = plugin->superClass();
    QVERIFY(base);
    QCOMPARE(base->className(), "KvPluginBase");
    QCOMPARE(base->superClass(), &QObject::staticMetaObject);

    // Neither class adds signals, slots, properties, enumerations or class information.
    for (const QMetaObject *meta : {plugin, base}) {
        QCOMPARE(meta->methodCount(), QObject::staticMetaObject.methodCount());
        QCOMPARE(meta->propertyCount(), QObject::staticMetaObject.propertyCount());
        QCOMPARE(meta->enumeratorCount(), QObject::staticMetaObject.enumeratorCount());
        QCOMPARE(meta->classInfoCount(), 0);
    }
    QVERIFY(module.unload());
}

void tst_Plugin::metaCast_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("nullName");
    QTest::addColumn<QString>("answer");

    QTest::newRow("null name") << QByteArray() << true << "null";
    QTest::newRow("plug-in class") << QByteArray("KvSpatialIndexProPlugin") << false << "object";
    QTest::newRow("base class") << QByteArray("KvPluginBase") << false << "object";
    QTest::newRow("QObject") << QByteArray("QObject") << false << "object";
    QTest::newRow("interface name") << QByteArray("KvPluginInterface") << false << "interface";
    QTest::newRow("interface identifier")
            << QByteArray(KvPluginInterface_iid) << false << "interface";
    QTest::newRow("own identifier") << QByteArray(pluginIid) << false << "null";
    QTest::newRow("other name") << QByteArray("KvSpatialIndexPro") << false << "null";
    QTest::newRow("empty name") << QByteArray("") << false << "null";
}

void tst_Plugin::metaCast()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, nullName);
    QFETCH(QString, answer);

    LoadedModule module(m_path);
    QObject *object = module.instance();
    QVERIFY(object);
    KvPluginInterface *interface = qobject_cast<KvPluginInterface *>(object);
    QVERIFY(interface);
    // The interface part is the second base, so its address is not the object's.
    QVERIFY(static_cast<void *>(interface) != static_cast<void *>(object));

    void *expected = nullptr;
    if (answer == QLatin1String("object"))
        expected = object;
    else if (answer == QLatin1String("interface"))
        expected = interface;

    QCOMPARE(object->qt_metacast(nullName ? nullptr : name.constData()), expected);
    QVERIFY(module.unload());
}

void tst_Plugin::interfaceOperations()
{
    LoadedModule module(m_path);
    KvPluginInterface *plugin = module.plugin();
    QVERIFY(plugin);
    const KvPluginInfo before = plugin->describe();

    QCOMPARE(plugin->startUp(), true);
    QCOMPARE(plugin->startUp(), true);
    plugin->hostEvent(0);
    plugin->hostEvent(-1);
    plugin->optionalHook();
    plugin->shutDown(false);

    // None of them leaves a trace: the plug-in starts again and describes itself the same.
    QCOMPARE(plugin->startUp(), true);
    QCOMPARE(plugin->describe(), before);
    plugin->shutDown(true);
    QCOMPARE(plugin->describe(), before);
    QVERIFY(module.unload());
}

void tst_Plugin::describe()
{
    LoadedModule module(m_path);
    KvPluginInterface *plugin = module.plugin();
    QVERIFY(plugin);

    const KvPluginInfo info = plugin->describe();
    // Every call builds the same record afresh.
    QCOMPARE(plugin->describe(), info);
    const KvPluginInfo again = plugin->describe();

    // The record is the host's: it stays readable after the library is unloaded.
    QVERIFY(module.unload());
    QCOMPARE(again, info);

    const QStringList keys{QStringLiteral("Version"), QStringLiteral("ID"),
                           QStringLiteral("Name"),    QStringLiteral("Description"),
                           QStringLiteral("License"), QStringLiteral("URL")};
    QCOMPARE(info.keys(), keys);
    QCOMPARE(info.size(), 6);
    for (const QString &key : keys) {
        QVERIFY2(info.value(key).userType() == QMetaType::QString, qPrintable(key));
        QVERIFY2(!info.value(key).toString().isEmpty(), qPrintable(key));
    }

    QCOMPARE(info.value(QStringLiteral("Version")).toString(),
             QStringLiteral(KVSPATIALINDEXPRO_VERSION_STR));
    QCOMPARE(info.value(QStringLiteral("ID")).toString(), QStringLiteral("SPATIALINDEXPRO"));
    QCOMPARE(info.value(QStringLiteral("Name")).toString(), QStringLiteral("Korvane Professional"));
    QCOMPARE(info.value(QStringLiteral("Description")).toString(),
             QStringLiteral("Spatial Index."));
    QCOMPARE(info.value(QStringLiteral("License")).toString(), QStringLiteral("LGPL-3.0-only"));

    const QUrl url(info.value(QStringLiteral("URL")).toString(), QUrl::StrictMode);
    QVERIFY(url.isValid());
    QCOMPARE(url.scheme(), QStringLiteral("https"));
    QCOMPARE(url.path(), QStringLiteral("/add-ons/korvanepro"));
    // A reserved example domain, so the address can never reach a real site.
    QVERIFY2(url.host() == QLatin1String("example.com")
                     || url.host().endsWith(QLatin1String(".example.com")),
             qPrintable(url.host()));
}

void tst_Plugin::registerScriptExtensions_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QString>("value");

    QTest::newRow("new property") << false << 0 << "KvSpatialIndexPro";
    QTest::newRow("existing, no flags") << true << 0 << "KvSpatialIndexPro";
    QTest::newRow("existing, hidden")
            << true << int(QScriptValue::SkipInEnumeration) << "KvSpatialIndexPro";
    QTest::newRow("existing, undeletable")
            << true << int(QScriptValue::Undeletable) << "KvSpatialIndexPro";
    QTest::newRow("existing, undeletable and hidden")
            << true << int(QScriptValue::Undeletable | QScriptValue::SkipInEnumeration)
            << "KvSpatialIndexPro";
    // Qt Script's assignment honours a read-only property: it keeps its value too.
    QTest::newRow("existing, read-only and undeletable")
            << true << int(QScriptValue::ReadOnly | QScriptValue::Undeletable) << "before";
}

void tst_Plugin::registerScriptExtensions()
{
    QFETCH(bool, existing);
    QFETCH(int, flags);
    QFETCH(QString, value);

    LoadedModule module(m_path);
    KvPluginInterface *plugin = module.plugin();
    QVERIFY(plugin);

    {
        QScriptEngine engine;
        useOwnGlobalObject(engine);
        QScriptValue global = engine.globalObject();
        const QString name = QStringLiteral("SpatialIndexClass");
        if (existing) {
            global.setProperty(name, QStringLiteral("before"), QScriptValue::PropertyFlags(flags));
            QCOMPARE(int(global.propertyFlags(name)), flags);
        }

        plugin->registerScriptExtensions(&engine);
        QVERIFY(!engine.hasUncaughtException());

        QCOMPARE(int(global.propertyFlags(name)), flags);
        const QScriptValue property = global.property(name);
        QCOMPARE(property.toString(), value);
        if (value == QLatin1String("KvSpatialIndexPro")) {
            // A variant object holding the class name as a QString, not a script string.
            QVERIFY(property.isVariant());
            QVERIFY(!property.isString());
            QCOMPARE(property.toVariant().userType(), int(QMetaType::QString));
            QCOMPARE(property.toVariant().toString(), QStringLiteral("KvSpatialIndexPro"));
        }

        // The script class came with it: the constructor, hidden from enumeration.
        QVERIFY(global.property(QStringLiteral("KvSpatialIndexPro")).isFunction());
        QCOMPARE(global.propertyFlags(QStringLiteral("KvSpatialIndexPro")),
                 QScriptValue::PropertyFlags(QScriptValue::SkipInEnumeration));
    }
    QVERIFY(module.unload());
}

void tst_Plugin::registerScriptExtensionsDefaultGlobal()
{
    LoadedModule module(m_path);
    KvPluginInterface *plugin = module.plugin();
    QVERIFY(plugin);
    {
        QScriptEngine engine;
        plugin->registerScriptExtensions(&engine);

        // What a host script sees on an engine as the host makes it.
        QCOMPARE(scriptString(engine, QStringLiteral("typeof SpatialIndexClass")),
                 QStringLiteral("object"));
        QCOMPARE(scriptString(engine, QStringLiteral("String(SpatialIndexClass)")),
                 QStringLiteral("KvSpatialIndexPro"));
        QCOMPARE(scriptString(engine, QStringLiteral("SpatialIndexClass == 'KvSpatialIndexPro'")),
                 QStringLiteral("true"));
        QCOMPARE(scriptString(engine, QStringLiteral("typeof this[SpatialIndexClass]")),
                 QStringLiteral("function"));
    }
    QVERIFY(module.unload());
}

void tst_Plugin::registerScriptExtensionsTwice()
{
    LoadedModule module(m_path);
    KvPluginInterface *plugin = module.plugin();
    QVERIFY(plugin);
    {
        QScriptEngine engine;
        useOwnGlobalObject(engine);
        QScriptValue global = engine.globalObject();
        plugin->registerScriptExtensions(&engine);
        const QScriptValue firstConstructor = global.property(QStringLiteral("KvSpatialIndexPro"));
        const QScriptValue firstProperty = global.property(QStringLiteral("SpatialIndexClass"));
        QCOMPARE(scriptString(engine,
                              QStringLiteral("var a = new KvSpatialIndexPro(); "
                                             "a.getClassName()")),
                 QStringLiteral("KvSpatialIndexPro"));

        plugin->registerScriptExtensions(&engine);

        // The registration ran again: a new constructor with a new class prototype, and a
        // new property value with the flags of the first.
        const QScriptValue secondConstructor = global.property(QStringLiteral("KvSpatialIndexPro"));
        QVERIFY(secondConstructor.isFunction());
        QVERIFY(!secondConstructor.strictlyEquals(firstConstructor));
        QVERIFY(!secondConstructor.property(QStringLiteral("prototype"))
                         .strictlyEquals(firstConstructor.property(QStringLiteral("prototype"))));
        QCOMPARE(global.propertyFlags(QStringLiteral("KvSpatialIndexPro")),
                 QScriptValue::PropertyFlags(QScriptValue::SkipInEnumeration));
        const QScriptValue secondProperty = global.property(QStringLiteral("SpatialIndexClass"));
        QVERIFY(secondProperty.isVariant());
        QVERIFY(!secondProperty.strictlyEquals(firstProperty));
        QCOMPARE(secondProperty.toString(), QStringLiteral("KvSpatialIndexPro"));
        QCOMPARE(int(global.propertyFlags(QStringLiteral("SpatialIndexClass"))), 0);

        // Objects of the first registration keep working; new ones use the new prototype.
        QCOMPARE(scriptString(engine,
                              QStringLiteral("var b = new KvSpatialIndexPro(); "
                                             "[a.toString() != b.toString(), "
                                             "b instanceof KvSpatialIndexPro, "
                                             "a instanceof KvSpatialIndexPro]")),
                 QStringLiteral("true,true,false"));
        QCOMPARE(scriptString(engine, QStringLiteral("a.destroy(); b.destroy(); typeof a.clear")),
                 QStringLiteral("undefined"));
    }
    QVERIFY(module.unload());
}

// Last: it unloads the module for good. This test never names the container types
// itself, so whatever converters exist for them were registered by the module.
void tst_Plugin::containerConvertersAndUnload()
{
    if (QMetaType::type("_KvMapIntSetInt") != 0)
        QSKIP("the query result type was registered before the module used it");

    LoadedModule module(m_path);
    QPointer<QObject> instance = module.instance();
    KvPluginInterface *plugin = qobject_cast<KvPluginInterface *>(instance.data());
    QVERIFY(plugin);

    const int associative = qMetaTypeId<QtMetaTypePrivate::QAssociativeIterableImpl>();
    const int sequential = qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>();
    int mapType = 0;
    int setType = 0;
    QVariant kept;
    {
        QScriptEngine engine;
        plugin->registerScriptExtensions(&engine);
        QVariant result
                = engine.evaluate(QStringLiteral("var idx = new KvSpatialIndexPro();"
                                                 "idx.addToIndex(7, 0, 0, 0, 0, 10, 5, 0);"
                                                 "idx.addToIndex(7, 3, 1, 1, 0, 2, 2, 0);"
                                                 "idx.addToIndex(2, 1, 4, 4, 0, 6, 6, 0);"
                                                 "var r = idx.queryIntersected(0, 0, 0, 10, 10, 0);"
                                                 "idx.destroy(); r"))
                          .toVariant();
        QVERIFY2(!engine.hasUncaughtException(), qPrintable(engine.uncaughtException().toString()));

        mapType = QMetaType::type("_KvMapIntSetInt");
        setType = QMetaType::type("QSet<int>");
        QVERIFY(mapType != 0);
        QVERIFY(setType != 0);
        QCOMPARE(result.userType(), mapType);
        QVERIFY(QMetaType::hasRegisteredConverterFunction(mapType, associative));
        QVERIFY(QMetaType::hasRegisteredConverterFunction(setType, sequential));

        // Host code reads the result without knowing its C++ type.
        QVERIFY(result.canConvert(associative));
        const QAssociativeIterable map = result.value<QAssociativeIterable>();
        QCOMPARE(map.size(), 2);
        QList<int> ids;
        QList<QList<int>> positions;
        for (auto it = map.begin(); it != map.end(); ++it) {
            ids.append(it.key().toInt());
            const QVariant value = it.value();
            QCOMPARE(value.userType(), setType);
            QVERIFY(value.canConvert(sequential));
            QList<int> set;
            for (const QVariant &pos : value.value<QSequentialIterable>())
                set.append(pos.toInt());
            std::sort(set.begin(), set.end());
            positions.append(set);
        }
        QCOMPARE(ids, (QList<int>{2, 7}));
        QCOMPARE(positions, (QList<QList<int>>{{1}, {0, 3}}));
        kept = result;
    }

    // The loader deletes the instance. This host registered none of the names, so the
    // module registered them and stays mapped (Qt's registry would call its helpers after
    // an unload): its converters stay, and a result that host code kept still reads.
    QVERIFY(module.unload());
    QVERIFY(instance.isNull());
    QVERIFY(QMetaType::hasRegisteredConverterFunction(mapType, associative));
    QVERIFY(QMetaType::hasRegisteredConverterFunction(setType, sequential));
    QCOMPARE(kept.value<QAssociativeIterable>().size(), 2);
}

QTEST_GUILESS_MAIN(tst_Plugin)
#include "tst_plugin.moc"
