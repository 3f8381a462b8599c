#pragma once

#include <kvbox.h>
#include <kvrequireheap.h>
#include <kvspatialindex.h>
#include <kvspatialindexpro.h>
#include <kvspatialindexvisitor.h>

#include <QMap>
#include <QMetaType>
#include <QSet>

// A query result as it crosses into a script engine: id to the set of its positions.
typedef QMap<int, QSet<int>> _KvMapIntSetInt;

// The host's script layer declares these same names, so that both sides obtain the same
// ids from Qt's process-wide registry and the host's boxes and visitors convert. Each id
// is registered on first use and cached. For the two containers the registration also
// installs Qt's iterable converters, unless a converter already exists; the converter
// objects are statics of this library and unregister themselves when it is unloaded.
// Only the script binding and its tests include this header.
Q_DECLARE_METATYPE(KvBox *)
Q_DECLARE_METATYPE(KvRequireHeap *)
Q_DECLARE_METATYPE(KvSpatialIndex *)
Q_DECLARE_METATYPE(KvSpatialIndexPro *)
Q_DECLARE_METATYPE(KvSpatialIndexVisitor *)
// Before the map: its declaration looks up whether its value type is declared.
Q_DECLARE_METATYPE(QSet<int>)
Q_DECLARE_METATYPE(_KvMapIntSetInt)
