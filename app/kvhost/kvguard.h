#pragma once

#include <QScriptContext>
#include <QScriptValue>
#include <QString>

#include <exception>
#include <new>

// No C++ exception may cross Qt Script: kvhost's native functions run their bodies here.
namespace KvGuard {

// body's result; a failed allocation raises outOfMemory (a literal, which needs no memory
// of its own) as the script's error instead, any other exception its text.
template<typename Body>
QScriptValue call(QScriptContext *context, const QString &outOfMemory, Body &&body) noexcept
{
    try {
        try {
            return body();
        } catch (const std::bad_alloc &) {
            return context->throwError(outOfMemory);
        } catch (const std::exception &exception) {
            return context->throwError(QString::fromLocal8Bit(exception.what()));
        } catch (...) {
            return context->throwError(QStringLiteral("Unknown C++ exception"));
        }
    } catch (...) {
        // Not even the error could be made.
        return QScriptValue();
    }
}

} // namespace KvGuard
