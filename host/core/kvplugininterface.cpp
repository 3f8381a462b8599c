/*
 * Defines the interface's destructor out of line, so its body lives in this library.
 */
#include "kvplugininterface.h"

KvPluginInterface::~KvPluginInterface() = default;
