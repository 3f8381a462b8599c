#include "kvpluginbase.h"

KvPluginBase::KvPluginBase(const QString &id, const QString &second)
    : QObject(nullptr)
    , m_id(id)
    , m_second(second)
{ }

KvPluginBase::~KvPluginBase() = default;

// The plug-in keeps no state that removal or host events would touch.
void KvPluginBase::shutDown(bool) { }

void KvPluginBase::hostEvent(int) { }
