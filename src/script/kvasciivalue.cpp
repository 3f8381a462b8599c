// The project builds without Qt's casts from ASCII, which also hide Qt Script's constructor
// that copies a C string straight into the engine; only this file sees it.
#undef QT_NO_CAST_FROM_ASCII

#include "kvecmaspatialindexpro_p.h"

QScriptValue KvEcmaSpatialIndexProPrivate::asciiValue(QScriptEngine *engine, const char *text)
{
    return QScriptValue(engine, text);
}
