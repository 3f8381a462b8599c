/*
 * Marks symbols as exported while KORVANECORE_LIBRARY is defined, and as imported otherwise.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(KORVANECORE_LIBRARY)
#define KORVANECORE_EXPORT Q_DECL_EXPORT
#else
#define KORVANECORE_EXPORT Q_DECL_IMPORT
#endif
