#pragma once

#include <kvplugininterface.h>

#include <QDir>
#include <QLibrary>
#include <QPluginLoader>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

// The plug-in module of a folder, loaded through Qt's loader as the host loads it; a bench
// without it has nothing to measure, so it ends the program with a message.
inline KvPluginInterface *loadPluginModule(const QString &folder, const char *program)
{
    const QDir dir(folder);
    const QStringList names
            = dir.entryList(QStringList{QStringLiteral("*korvanespatialindexpro*")}, QDir::Files);
    for (const QString &name : names) {
        const QString path = dir.absoluteFilePath(name);
        if (!QLibrary::isLibrary(path))
            continue;
        // Kept loaded for the life of the process, as the host keeps its plug-ins.
        auto *loader = new QPluginLoader(path);
        if (auto *plugin = qobject_cast<KvPluginInterface *>(loader->instance()))
            return plugin;
        delete loader;
    }
    std::fprintf(stderr, "%s: no plug-in module in %s\n", program, qPrintable(folder));
    std::exit(2);
}
