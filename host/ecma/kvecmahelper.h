#pragma once

#include "korvaneecmaapi_global.h"

#include <QScriptEngine>
#include <QScriptValue>
#include <QString>

class QScriptContext;

// What the host's script layer offers to script bindings.
class KORVANEECMAAPI_EXPORT KvEcmaHelper
{
public:
    // Makes function callable as the property name of target.
    static void registerFunction(QScriptEngine *engine, QScriptValue *target,
                                 QScriptEngine::FunctionSignature function, const QString &name);
    // Raises a script error with message in context and returns the error value.
    static QScriptValue throwError(const QString &message, QScriptContext *context);
};
