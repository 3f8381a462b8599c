#pragma once

#include <QString>
#include <QStringList>

// A history file that prompts running at once share: each appends its own
// lines as they are taken, so none loses another's, and the oldest lines go
// when the file grows past its limit. One line a line, UTF-8; a file written
// by libedit's write_history is read too.
class KvHistoryFile
{
public:
    static constexpr int defaultLimit = 1000;

    // path may be empty: nothing is read or kept.
    explicit KvHistoryFile(const QString &path, int limit = defaultLimit);

    QString path() const { return m_path; }
    // The lines, oldest first.
    QStringList read() const;
    // Adds line at the end, and trims the file to its limit.
    bool append(const QString &line) const;

private:
    QString m_path;
    int m_limit;
};
