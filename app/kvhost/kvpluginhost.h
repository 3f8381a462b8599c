#pragma once

#include <QList>
#include <QString>

class KvPluginInterface;
class QPluginLoader;
class QScriptEngine;

// Loads the plug-ins of one folder, keeps them for the life of the program and
// unloads them again, the way the host does.
class KvPluginHost
{
public:
    KvPluginHost() = default;
    ~KvPluginHost();

    KvPluginHost(const KvPluginHost &) = delete;
    KvPluginHost &operator=(const KvPluginHost &) = delete;

    // Loads every library of folder in file name order and starts each plug-in.
    // On failure returns false and leaves a message in errorString(); plug-ins
    // loaded until then stay loaded.
    bool loadFolder(const QString &folder);
    QString errorString() const { return m_error; }

    int count() const { return m_plugins.size(); }
    QString fileName(int index) const;
    KvPluginInterface *plugin(int index) const;

    void registerScriptExtensions(QScriptEngine *engine);

    // Shuts every plug-in down and unloads it, last loaded first.
    void unloadAll();

private:
    struct Loaded
    {
        QPluginLoader *loader;
        KvPluginInterface *plugin;
    };

    bool load(const QString &path);

    QList<Loaded> m_plugins;
    QString m_error;
};
