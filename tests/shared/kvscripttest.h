// The script class's suites: KvSpatialIndexPro in a real engine, as the plug-in module
// registers it. The module is loaded with Qt's plug-in loader and never linked; native
// indexes are reached only through their virtual operations.
#pragma once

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

const QString selfIsNull = QStringLiteral("self is NULL");
const QString boxMessage = QStringLiteral("KvSpatialIndexPro: Argument 2 is not of type KvBox.");
const QString visitor6Message = QStringLiteral("KvSpatialIndexPro: Argument 6 is not of type "
                                               "KvSpatialIndexVisitor *KvSpatialIndexVisitor *.");
const QString visitor4Message = QStringLiteral("KvSpatialIndexPro: Argument 4 is not of type "
                                               "KvSpatialIndexVisitor *KvSpatialIndexVisitor *.");

inline QString receiverMessage(const QString &name)
{
    return QStringLiteral("KvSpatialIndexPro.%1(): This object is not a KvSpatialIndexPro")
            .arg(name);
}

inline QString wrongArguments(const QString &method)
{
    return QStringLiteral("Wrong number/types of arguments for KvSpatialIndexPro.%1().")
            .arg(method);
}

inline int liveIndexes()
{
    return KvDebug::counter(QStringLiteral("KvSpatialIndexPro"));
}

// "{7:[0,3],8:[2]}": ids ascending, positions sorted.
inline QString mapString(const _KvMapIntSetInt &map)
{
    QStringList parts;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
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
inline QString contents(KvSpatialIndex *index)
{
    return mapString(index->queryIntersected(-1e300, -1e300, 0, 1e300, 1e300, 0, nullptr));
}

// A script result in a form a table can state: "undefined", "true", "[1,2]" for an array
// of numbers, the map string for a query result.
inline QString describe(const QScriptValue &value)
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
            elements.append(element.isNumber() ? element.toString()
                                               : QStringLiteral("not a number"));
        }
        return QLatin1Char('[') + elements.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    if (value.isVariant() && value.toVariant().userType() == qMetaTypeId<_KvMapIntSetInt>())
        return mapString(value.toVariant().value<_KvMapIntSetInt>());
    return QStringLiteral("other: ") + value.toString();
}

// What a script value is, so that a refused call can be shown to have left it as it was:
// its kind, a variant's type and pointer, and its own property names.
inline QString fingerprint(const QScriptValue &value)
{
    if (!value.isObject())
        return QStringLiteral("primitive ") + value.toString();
    QStringList parts{QStringLiteral("object")};
    if (value.isVariant()) {
        const QVariant variant = value.toVariant();
        parts.append(QString::fromLatin1(variant.typeName()));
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
    QScriptValueIterator it(value);
    while (it.hasNext()) {
        it.next();
        parts.append(it.name());
    }
    return parts.join(QLatin1Char(' '));
}

const QString nullText = QStringLiteral("KvSpatialIndexPro(0x0)");

// What every area of the suite shares: the module, an engine per test with values of every
// kind the methods meet, and the helpers.
class KvScriptFixture : public KvTest::ModuleFixture
{
protected:
    void initTestCase();
    void init();
    void cleanup();
    QScriptValue run(const QString &program);
    QString error() const;
    KvSpatialIndexPro *index() const;

    std::unique_ptr<QScriptEngine> m_engine;
    int m_liveAtInit = 0;

    KvBox m_box{0, 0, 0, 1, 1, 0};
    KvSpatialIndexVisitor m_visitor;
    QObject m_qobject;
    QObject m_boxChild;
    QObject m_visitorChild;
};

inline QScriptValue KvScriptFixture::run(const QString &program)
{
    m_engine->clearExceptions();
    reports.clear();
    return m_engine->evaluate(program);
}

inline QString KvScriptFixture::error() const
{
    if (!m_engine->hasUncaughtException())
        return QString();
    return m_engine->uncaughtException().property(QStringLiteral("message")).toString();
}

inline KvSpatialIndexPro *KvScriptFixture::index() const
{
    return qscriptvalue_cast<KvSpatialIndexPro *>(
            m_engine->globalObject().property(QStringLiteral("idx")));
}

inline void KvScriptFixture::initTestCase()
{
    const QString fault = loadModule();
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

inline void KvScriptFixture::init()
{
    m_liveAtInit = liveIndexes();
    m_engine.reset(new QScriptEngine);
    m_plugin->registerScriptExtensions(m_engine.get());

    // Argument values of every kind the methods meet.
    QScriptValue global = m_engine->globalObject();
    const QScriptValue box = m_engine->newVariant(QVariant::fromValue<KvBox *>(&m_box));
    const QScriptValue visitor
            = m_engine->newVariant(QVariant::fromValue<KvSpatialIndexVisitor *>(&m_visitor));
    global.setProperty(QStringLiteral("box"), box);
    global.setProperty(QStringLiteral("visitor"), visitor);
    global.setProperty(QStringLiteral("notBox"), m_engine->newVariant(QVariant(42)));
    global.setProperty(QStringLiteral("qobject"), m_engine->newQObject(&m_qobject));
    // Wrapped QObjects pass the argument test but hold no box or visitor themselves.
    QScriptValue boxChild = m_engine->newQObject(&m_boxChild);
    boxChild.setPrototype(box);
    global.setProperty(QStringLiteral("boxChild"), boxChild);
    QScriptValue visitorChild = m_engine->newQObject(&m_visitorChild);
    visitorChild.setPrototype(visitor);
    global.setProperty(QStringLiteral("visitorChild"), visitorChild);
    // The engine's empty variant, root prototype of every variant object.
    global.setProperty(QStringLiteral("emptyVariant"), box.prototype());
    global.setProperty(QStringLiteral("accessorVariant"), m_engine->newVariant(QVariant(9)));

    run(QStringLiteral("var idx = new KvSpatialIndexPro();"));
    QVERIFY(!m_engine->hasUncaughtException());
    QVERIFY(index());
    QCOMPARE(liveIndexes(), m_liveAtInit + 1);
    reports.clear();
}

inline void KvScriptFixture::cleanup()
{
    run(QStringLiteral("if (typeof idx.destroy == 'function') idx.destroy();"));
    m_engine.reset();
    // Every test destroys what it makes: no index leaks and none is deleted twice.
    QCOMPARE(liveIndexes(), m_liveAtInit);
}

} // namespace
