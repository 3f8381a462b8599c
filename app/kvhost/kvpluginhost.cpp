#include "kvpluginhost.h"

#include <kvplugininterface.h>

#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QPluginLoader>

#include <cstdio>

namespace {

void warn(const QString &message)
{
    const QByteArray bytes = QStringLiteral("kvhost: %1\n").arg(message).toUtf8();
    std::fflush(stdout);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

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
        // Qt's loader hands out one instance per file: a second name for it
        // would start the same plug-in twice.
        const QString canonical = entry.canonicalFilePath();
        if (!canonical.isEmpty() && m_seen.contains(canonical))
            continue;
        m_seen.insert(canonical);
        if (load(entry.absoluteFilePath()) == Refused)
            return false;
    }
    return true;
}

KvPluginHost::Outcome KvPluginHost::load(const QString &path)
{
    auto *loader = new QPluginLoader(path);
    QObject *instance = loader->instance();
    auto *plugin = qobject_cast<KvPluginInterface *>(instance);
    if (!plugin) {
        if (!instance)
            warn(QStringLiteral("cannot load plug-in %1: %2").arg(path, loader->errorString()));
        else
            warn(QStringLiteral("plug-in %1 does not implement %2")
                         .arg(path, QStringLiteral(KvPluginInterface_iid)));
        loader->unload();
        delete loader;
        ++m_foreign;
        return Foreign;
    }
    // Kept before startUp, so that a plug-in that refuses to start is still shut down.
    m_plugins.append({loader, plugin, path});
    if (!plugin->startUp()) {
        m_error = QStringLiteral("plug-in %1 did not start").arg(path);
        return Refused;
    }
    return Started;
}

QString KvPluginHost::fileName(int index) const
{
    return m_plugins.at(index).path;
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
