#pragma once

#include "korvaneecmaapi_global.h"

class QScriptEngine;

// The host's own script layer, installed into an engine before any plug-in
// registers its script extensions:
// - query results (id to set of positions) become plain objects whose keys are
//   the ids and whose values are arrays of positions in ascending order;
// - KvBox(x1, y1, z1, x2, y2, z2) and KvSpatialIndexVisitor() make the variant
//   values that box and visitor arguments of script bindings take;
// - values of KvSpatialIndex* (such as the result of an index's create) get a
//   prototype with the index operations and destroy, and are receivers only while the
//   index they were made of lives (a later index at the same address is another one).
class KORVANEECMAAPI_EXPORT KvEcmaHost
{
public:
    static void setUpEngine(QScriptEngine *engine);
};
