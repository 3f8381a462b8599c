#pragma once

#include <QList>
#include <QSet>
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
    // A library that is no plug-in of this host is reported on standard error and
    // passed over; one that a library loaded before is the same file (a versioned
    // library's links) is passed over silently. Returns false, with a message in
    // errorString(), when the folder cannot be read or a plug-in does not start;
    // plug-ins loaded until then stay loaded.
    bool loadFolder(const QString &folder);
    QString errorString() const { return m_error; }

    int count() const { return m_plugins.size(); }
    // The libraries passed over because they are no plug-ins of this host.
    int foreignCount() const { return m_foreign; }
    // The library's path as found in the folder.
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
        QString path;
    };
    enum Outcome { Started, Foreign, Refused };

    Outcome load(const QString &path);

    QList<Loaded> m_plugins;
    QSet<QString> m_seen;
    int m_foreign = 0;
    QString m_error;
};
