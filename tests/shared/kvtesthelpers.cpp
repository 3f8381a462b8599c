/*
 * Locates and loads the plug-in module, and captures Qt's log messages while a callback runs. A Qt
 * message handler takes no context argument, so captures share one file-wide pointer and must not
 * nest or overlap.
 */
#include "kvtesthelpers.h"

#include <kvplugininterface.h>

#include <QDir>
#include <QLibrary>

namespace {

QStringList *logged = nullptr;

void collect(QtMsgType, const QMessageLogContext &, const QString &message)
{
    logged->append(message);
}

} // namespace

QStringList KvTest::loggedDuring(const std::function<void()> &work)
{
    QStringList messages;
    logged = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    work();
    // Goes before clearing logged, which collect dereferences unchecked.
    qInstallMessageHandler(previous);
    logged = nullptr;
    return messages;
}

QString KvTest::modulePath()
{
    const QDir dir(QStringLiteral(KV_PLUGIN_DIR));
    const QStringList names
            = dir.entryList(QStringList{QStringLiteral("*korvanespatialindexpro*")}, QDir::Files);
    for (const QString &name : names) {
        const QString path = dir.absoluteFilePath(name);
        // The pattern may match other files too; isLibrary judges by suffix.
        if (QLibrary::isLibrary(path))
            return path;
    }
    return QString();
}

KvPluginInterface *KvTest::loadPlugin(QPluginLoader &loader)
{
    if (loader.fileName().isEmpty())
        loader.setFileName(modulePath());
    // A failed load yields a null instance, which the cast passes on.
    return qobject_cast<KvPluginInterface *>(loader.instance());
}

void KvTest::allowUnload(QPluginLoader &loader)
{
    // Drops PreventUnloadHint, under which unload() leaves the library mapped.
    loader.setLoadHints(QLibrary::LoadHints());
}

KvPluginInterface *KvTest::LoadedModule::plugin()
{
    return qobject_cast<KvPluginInterface *>(m_loader.instance());
}
