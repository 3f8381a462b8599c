/*
 * Defines KvEcmaHelper::throwError in the test executable, so that a module's call lands here, is
 * appended to the shared reports list and then goes on to the host library's definition.
 * reportRecordingFault probes that route with a real script call and returns an empty string when
 * it works.
 */
#include "kvtesthelpers.h"

#include <kvecmahelper.h>
#include <kvplugininterface.h>

#include <QScriptContext>
#include <QScriptEngine>

#include <dlfcn.h>

QStringList KvTest::reports;

namespace {

using ThrowError = QScriptValue (*)(const QString &, QScriptContext *);

// The host library's definition, which this executable's hides from the module.
ThrowError hostThrowError()
{
    // RTLD_NEXT searches past this executable, whose own definition would otherwise call itself
    // without end.
    static const ThrowError next
            = reinterpret_cast<ThrowError>(dlsym(RTLD_NEXT, KV_THROW_ERROR_SYMBOL));
    return next;
}

} // namespace

QScriptValue KvEcmaHelper::throwError(const QString &message, QScriptContext *context)
{
    KvTest::reports.append(message);
    return hostThrowError()(message, context);
}

QString KvTest::reportRecordingFault(KvPluginInterface *plugin)
{
    if (!hostThrowError())
        return QStringLiteral("the host library's KvEcmaHelper::throwError was not found");
    QScriptEngine engine;
    plugin->registerScriptExtensions(&engine);
    reports.clear();
    engine.evaluate(QStringLiteral("KvSpatialIndexPro()"));
    // An exception without a report means the module bound to another definition.
    const bool recorded = engine.hasUncaughtException() && reports.size() == 1;
    reports.clear();
    return recorded ? QString()
                    : QStringLiteral("the module's reports do not pass through this executable");
}
