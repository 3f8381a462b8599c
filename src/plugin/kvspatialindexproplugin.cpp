#include "kvspatialindexproplugin.h"

#include <kvecmaspatialindexpro.h>
#include <kvspatialindexpro_version.h>

#include <QScriptEngine>
#include <QScriptValue>
#include <QVariant>

namespace {

// Text handed to the host lives on the heap: a QStringLiteral's characters stay in this
// library's image, and the host may keep a record or an engine after unloading it.
QString hostString(const char *text)
{
    return QString::fromLatin1(text);
}

} // namespace

KvSpatialIndexProPlugin::KvSpatialIndexProPlugin()
    : KvPluginBase(hostString("SPATIALINDEXPRO"), QString())
{ }

bool KvSpatialIndexProPlugin::startUp()
{
    return true;
}

void KvSpatialIndexProPlugin::registerScriptExtensions(QScriptEngine *engine)
{
    KvEcmaSpatialIndexPro::registerScriptClass(engine, nullptr);

    // A variant object holding the name, not a plain string. An existing property keeps
    // the flags the host gave it; a new one gets none.
    QScriptValue global = engine->globalObject();
    const QScriptValue name = engine->newVariant(QVariant(hostString("KvSpatialIndexPro")));
    global.setProperty(QStringLiteral("SpatialIndexClass"), name, QScriptValue::KeepExistingFlags);
}

void KvSpatialIndexProPlugin::optionalHook() { }

KvPluginInfo KvSpatialIndexProPlugin::describe()
{
    KvPluginInfo info;
    info.set(hostString("Version"), hostString(KVSPATIALINDEXPRO_VERSION_STR));
    info.set(hostString("ID"), m_id);
    info.set(hostString("Name"), hostString("Korvane Professional"));
    info.set(hostString("Description"), hostString("Spatial Index."));
    info.set(hostString("License"), hostString("LGPL-3.0-only"));
    info.set(hostString("URL"), hostString("https://korvane.example.com/add-ons/korvanepro"));
    return info;
}
