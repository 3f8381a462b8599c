#pragma once

#include "kvpluginbase.h"

// The library's Qt plug-in root object. moc generates the entry points from the
// metadata declaration: qt_plugin_query_metadata, and qt_plugin_instance, which keeps
// the instance in a guarded pointer and makes a new one once the old one is deleted.
class KvSpatialIndexProPlugin : public KvPluginBase
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.korvane.plugins.spatialindexpro")
    Q_INTERFACES(KvPluginInterface)

public:
    KvSpatialIndexProPlugin();

    bool startUp() override;
    void registerScriptExtensions(QScriptEngine *engine) override;
    void optionalHook() override;
    KvPluginInfo describe() override;
};
