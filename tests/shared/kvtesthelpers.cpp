#include "kvtesthelpers.h"

#include <kvplugininterface.h>

#include <QDir>
#include <QLibrary>

QString KvTest::modulePath()
{
    const QDir dir(QStringLiteral(KV_PLUGIN_DIR));
    const QStringList names =
            dir.entryList(QStringList{QStringLiteral("*korvanespatialindexpro*")}, QDir::Files);
    for (const QString &name : names) {
        const QString path = dir.absoluteFilePath(name);
        if (QLibrary::isLibrary(path))
            return path;
    }
    return QString();
}

KvPluginInterface *KvTest::loadPlugin(QPluginLoader &loader)
{
    if (loader.fileName().isEmpty())
        loader.setFileName(modulePath());
    return qobject_cast<KvPluginInterface *>(loader.instance());
}

void KvTest::allowUnload(QPluginLoader &loader)
{
    loader.setLoadHints(QLibrary::LoadHints());
}
