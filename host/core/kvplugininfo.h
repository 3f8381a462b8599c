/*
 * Stores pairs in a list, which keeps their order but leaves the uniqueness of keys to set(), the
 * one method here that changes the list.
 */
#pragma once

#include "korvanecore_global.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

class QDebug;

// A plug-in's description: values under keys, kept in the order they were first set.
class KORVANECORE_EXPORT KvPluginInfo
{
public:
    KvPluginInfo() = default;

    void set(const QString &key, const QVariant &value);
    QVariant value(const QString &key) const;
    bool contains(const QString &key) const;
    QStringList keys() const;
    int size() const { return m_entries.size(); }

    // Order counts: the same pairs first set in a different order compare unequal.
    bool operator==(const KvPluginInfo &other) const { return m_entries == other.m_entries; }
    bool operator!=(const KvPluginInfo &other) const { return !(*this == other); }

private:
    QList<QPair<QString, QVariant>> m_entries;
};

KORVANECORE_EXPORT QDebug operator<<(QDebug debug, const KvPluginInfo &info);
