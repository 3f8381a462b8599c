/*
 * Keeps entries in a list searched from the front, so a lookup takes time linear in their number.
 * set() keeps each key unique, so the first match is the only one.
 */
#include "kvplugininfo.h"

#include <QDebug>

void KvPluginInfo::set(const QString &key, const QVariant &value)
{
    for (auto &entry : m_entries) {
        if (entry.first == key) {
            // Overwriting in place keeps the key's position: setting a, b, then a again leaves the
            // order a, b.
            entry.second = value;
            return;
        }
    }
    m_entries.append(qMakePair(key, value));
}

QVariant KvPluginInfo::value(const QString &key) const
{
    for (const auto &entry : m_entries) {
        if (entry.first == key)
            return entry.second;
    }
    // A key stored with an invalid QVariant gives the same answer as an absent one; contains()
    // tells them apart.
    return QVariant();
}

bool KvPluginInfo::contains(const QString &key) const
{
    for (const auto &entry : m_entries) {
        if (entry.first == key)
            return true;
    }
    return false;
}

QStringList KvPluginInfo::keys() const
{
    QStringList result;
    for (const auto &entry : m_entries)
        result.append(entry.first);
    return result;
}

QDebug operator<<(QDebug debug, const KvPluginInfo &info)
{
    QDebugStateSaver saver(debug);
    debug.nospace() << "KvPluginInfo(";
    const QStringList keys = info.keys();
    for (int i = 0; i < keys.size(); ++i) {
        if (i > 0)
            debug << ", ";
        // A value with no conversion to a string prints as an empty one.
        debug << keys.at(i) << ": " << info.value(keys.at(i)).toString();
    }
    debug << ')';
    return debug;
}
