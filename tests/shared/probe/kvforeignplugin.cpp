// A Qt plug-in that does not implement KvPluginInterface.

#include <QObject>
#include <QtPlugin>

class KvForeignPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.korvane.tests.foreign")
};

#include "kvforeignplugin.moc"
