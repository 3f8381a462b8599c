// Plug-ins that kvhost's tests load: a probe that reports what the host does
// with it and uses the host's script types the way a script binding does, and
// a foreign Qt plug-in that is no Korvane plug-in at all.

#include <kvbox.h>
#include <kvplugininfo.h>
#include <kvplugininterface.h>
#include <kvspatialindexvisitor.h>

#include <QMap>
#include <QObject>
#include <QScriptContext>
#include <QScriptEngine>
#include <QSet>
#include <QtPlugin>

#include <cstdio>

// Declared as a binding in another library declares them.
typedef QMap<int, QSet<int>> _KvMapIntSetInt;
Q_DECLARE_METATYPE(_KvMapIntSetInt)
Q_DECLARE_METATYPE(KvBox *)
Q_DECLARE_METATYPE(KvSpatialIndexVisitor *)

namespace {

void report(const char *text)
{
    std::fprintf(stderr, "probe: %s\n", text);
    std::fflush(stderr);
}

QScriptValue probe(QScriptContext *, QScriptEngine *)
{
    return QStringLiteral("probe here");
}

QScriptValue probeMap(QScriptContext *, QScriptEngine *engine)
{
    _KvMapIntSetInt map;
    map[7] = {0};
    map[3] = {2, 1};
    map[-1] = {};
    return engine->toScriptValue(map);
}

QScriptValue probeBox(QScriptContext *context, QScriptEngine *)
{
    const QScriptValue value = context->argument(0);
    if (!(value.isVariant() || value.isQObject() || value.isNull()))
        return context->throwError(QStringLiteral("probeBox: not a variant"));
    const KvBox *box = qscriptvalue_cast<KvBox *>(value);
    if (!box)
        return context->throwError(QStringLiteral("probeBox: not a KvBox"));
    return box->x1() + box->y1() + box->z1() + box->x2() + box->y2() + box->z2();
}

QScriptValue probeVisitor(QScriptContext *context, QScriptEngine *)
{
    KvSpatialIndexVisitor *visitor
            = qscriptvalue_cast<KvSpatialIndexVisitor *>(context->argument(0));
    if (!visitor)
        return context->throwError(QStringLiteral("probeVisitor: not a KvSpatialIndexVisitor"));
    visitor->visit(1, 2);
    return true;
}

} // namespace

class KvProbePlugin : public QObject, public KvPluginInterface
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.korvane.tests.probe")
    Q_INTERFACES(KvPluginInterface)

public:
    ~KvProbePlugin() override { report("destroyed"); }

    bool startUp() override
    {
        report("startUp");
        return qgetenv("KV_PROBE_REFUSE") != "1";
    }
    void shutDown(bool removing) override
    {
        report(removing ? "shutDown(true)" : "shutDown(false)");
    }
    void hostEvent(int) override { }
    void registerScriptExtensions(QScriptEngine *engine) override
    {
        report("registerScriptExtensions");
        QScriptValue global = engine->globalObject();
        // The host's script layer must be in place before plug-ins register.
        global.setProperty(QStringLiteral("probeSawKvBox"),
                           global.property(QStringLiteral("KvBox")).isFunction());
        global.setProperty(QStringLiteral("probe"), engine->newFunction(probe));
        global.setProperty(QStringLiteral("probeMap"), engine->newFunction(probeMap));
        global.setProperty(QStringLiteral("probeBox"), engine->newFunction(probeBox));
        global.setProperty(QStringLiteral("probeVisitor"), engine->newFunction(probeVisitor));
    }
    void optionalHook() override { }
    KvPluginInfo describe() override
    {
        // Keys out of alphabetical order, so that the printed order shows.
        KvPluginInfo info;
        info.set(QStringLiteral("Version"), QStringLiteral("1.0"));
        info.set(QStringLiteral("ID"), QStringLiteral("PROBE"));
        info.set(QStringLiteral("Zeta"), QStringLiteral("last key set first"));
        info.set(QStringLiteral("Alpha"), QStringLiteral("a: b"));
        return info;
    }
};

#include "kvprobeplugin.moc"
