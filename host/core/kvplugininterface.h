#pragma once

#include "korvanecore_global.h"
#include "kvplugininfo.h"

#include <QtPlugin>

class QScriptEngine;

// What the host asks of every plug-in; the slot order is the host's.
class KORVANECORE_EXPORT KvPluginInterface
{
public:
    virtual ~KvPluginInterface();

    virtual bool startUp() = 0;
    virtual void shutDown(bool removing) = 0;
    virtual void hostEvent(int event) = 0;
    virtual void registerScriptExtensions(QScriptEngine *engine) = 0;
    virtual void optionalHook() = 0;
    virtual KvPluginInfo describe() = 0;
};

#define KvPluginInterface_iid "org.korvane.host.KvPluginInterface/1.0"

Q_DECLARE_INTERFACE(KvPluginInterface, KvPluginInterface_iid)
