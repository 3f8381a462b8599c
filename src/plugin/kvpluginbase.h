#pragma once

#include <kvplugininterface.h>

#include <QObject>
#include <QString>

// Common base of the host's plug-in objects: the QObject that Qt's loader hands out,
// with the host's interface as its second base.
class KvPluginBase : public QObject, public KvPluginInterface
{
    Q_OBJECT
    Q_INTERFACES(KvPluginInterface)

public:
    KvPluginBase(const QString &id, const QString &second);
    ~KvPluginBase() override;

    void shutDown(bool removing) override;
    void hostEvent(int event) override;

protected:
    const QString m_id;
    // Kept for the host's layout of the class; this plug-in passes it empty and reads it nowhere.
    const QString m_second;
};
