#include "kvecmahelper.h"

#include <QScriptContext>

void KvEcmaHelper::registerFunction(QScriptEngine *engine, QScriptValue *target,
                                    QScriptEngine::FunctionSignature function, const QString &name)
{
    // Methods stay out of for-in loops, as the engine's own prototype functions do.
    target->setProperty(name, engine->newFunction(function), QScriptValue::SkipInEnumeration);
}

QScriptValue KvEcmaHelper::throwError(const QString &message, QScriptContext *context)
{
    return context->throwError(message);
}
