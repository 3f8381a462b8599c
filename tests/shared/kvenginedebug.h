// The engine's records in Qt's debug stream, for the tests' messages; the engine itself
// has no Qt.
#pragma once

#include "spatial_tree.h"

#include <QDebug>

inline QDebug operator<<(QDebug debug, const KvEngine::Rect &rect)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "Rect((" << rect.min[0] << ", " << rect.min[1] << "), (" << rect.max[0]
                    << ", " << rect.max[1] << "))";
    return debug;
}

inline QDebug operator<<(QDebug debug, const KvEngine::IndexItem &item)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "IndexItem(" << item.id << ", " << item.pos << ", " << item.rect << ')';
    return debug;
}

inline QDebug operator<<(QDebug debug, const KvEngine::TreeStats &stats)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "TreeStats(height=" << stats.height << ", nodes=" << stats.nodes
                    << ", entries=" << stats.entries << ')';
    return debug;
}
