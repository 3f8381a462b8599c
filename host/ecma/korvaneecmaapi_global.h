/*
 * Exports script-layer symbols while building the library and imports them elsewhere.
 */
#pragma once

#include <QtCore/qglobal.h>

#if defined(KORVANEECMAAPI_LIBRARY)
#define KORVANEECMAAPI_EXPORT Q_DECL_EXPORT
#else
#define KORVANEECMAAPI_EXPORT Q_DECL_IMPORT
#endif
