#include "kvpluginhost.h"

#include <kvplugininterface.h>

#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QPluginLoader>

KvPluginHost::~KvPluginHost()
{
    unloadAll();
}

bool KvPluginHost::loadFolder(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.exists()) {
        m_error = QStringLiteral("plug-in folder %1 does not exist").arg(folder);
        return false;
    }
    if (!info.isDir()) {
        m_error = QStringLiteral("plug-in folder %1 is not a folder").arg(folder);
        return false;
    }
    const QDir dir(info.absoluteFilePath());
    const QFileInfoList entries = dir.entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &entry : entries) {
        // Anything else in the folder (notes, debug files) is not the host's business.
        if (!QLibrary::isLibrary(entry.fileName()))
            continue;
        if (!load(entry.absoluteFilePath()))
            return false;
    }
    return true;
}

bool KvPluginHost::load(const QString &path)
{
    auto *loader = new QPluginLoader(path);
    QObject *instance = loader->instance();
    if (!instance) {
        m_error = QStringLiteral("cannot load plug-in %1: %2").arg(path, loader->errorString());
        delete loader;
        return false;
    }
    auto *plugin = qobject_cast<KvPluginInterface *>(instance);
    if (!plugin) {
        m_error = QStringLiteral("plug-in %1 does not implement %2")
                          .arg(path, QStringLiteral(KvPluginInterface_iid));
        loader->unload();
        delete loader;
        return false;
    }
    // Kept before startUp, so that a plug-in that refuses to start is still shut down.
    m_plugins.append({ loader, plugin });
    if (!plugin->startUp()) {
        m_error = QStringLiteral("plug-in %1 did not start").arg(path);
        return false;
    }
    return true;
}

QString KvPluginHost::fileName(int index) const
{
    return m_plugins.at(index).loader->fileName();
}

KvPluginInterface *KvPluginHost::plugin(int index) const
{
    return m_plugins.at(index).plugin;
}

void KvPluginHost::registerScriptExtensions(QScriptEngine *engine)
{
    for (const Loaded &loaded : qAsConst(m_plugins))
        loaded.plugin->registerScriptExtensions(engine);
}

void KvPluginHost::unloadAll()
{
    while (!m_plugins.isEmpty()) {
        const Loaded loaded = m_plugins.takeLast();
        loaded.plugin->shutDown(true);
        // The loader deletes the plug-in's root object when it unloads. Its
        // default hint keeps the library mapped, so that data the plug-in gave
        // the host (literal strings, meta-type functions) stays valid until exit.
        loaded.loader->unload();
        delete loaded.loader;
    }
}
