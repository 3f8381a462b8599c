/*
 * Exports marked symbols while building the library, imports them for its users.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(KVSPATIALINDEXPRO_LIBRARY)
#define KVSPATIALINDEXPRO_EXPORT Q_DECL_EXPORT
#else
#define KVSPATIALINDEXPRO_EXPORT Q_DECL_IMPORT
#endif
