/*
 * Both ways of getting at the history go through linesOf(), so reading and trimming agree on what
 * an entry is. read() takes no lock; append() creates its Lock before it looks at the content and
 * keeps it until it returns, as the choice between adding one line and rewriting the file depends
 * on that content.
 */
#include "kvhistoryfile.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The first line of a file that libedit wrote, whose lines are strvis-encoded.
const QByteArray libeditCookie = QByteArrayLiteral("_HiStOrY_V2_");

// Undoes strvis: \ooo is a byte, \\ a backslash.
QByteArray unvis(const QByteArray &line)
{
    QByteArray bytes;
    for (int i = 0; i < line.size(); ++i) {
        const char c = line.at(i);
        // The first digit stops at 3 so that the value fits a byte: \040 gives 4 << 3 = 32, a
        // space, and \377 gives 255. An escape cut short by the line's end is copied as it stands.
        if (c == '\\' && i + 3 < line.size() && line.at(i + 1) >= '0' && line.at(i + 1) <= '3'
            && line.at(i + 2) >= '0' && line.at(i + 2) <= '7' && line.at(i + 3) >= '0'
            && line.at(i + 3) <= '7') {
            bytes += char(((line.at(i + 1) - '0') << 6) | ((line.at(i + 2) - '0') << 3)
                          | (line.at(i + 3) - '0'));
            i += 3;
        } else if (c == '\\' && i + 1 < line.size() && line.at(i + 1) == '\\') {
            bytes += '\\';
            ++i;
        } else {
            bytes += c;
        }
    }
    return bytes;
}

QList<QByteArray> linesOf(const QByteArray &content)
{
    QList<QByteArray> lines = content.split('\n');
    // Splitting "a\nb\n" gives "a", "b" and an empty part, which is no entry. An empty file gives
    // just that part, hence no lines.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (!lines.isEmpty() && lines.first() == libeditCookie) {
        lines.removeFirst();
        for (QByteArray &line : lines)
            line = unvis(line);
    }
    return lines;
}

// An exclusive lock on a file beside the history, for as long as it lives:
// the history itself is replaced when it is trimmed.
class Lock
{
public:
    explicit Lock(const QString &path)
        : m_fd(::open(QFile::encodeName(path + QStringLiteral(".lock")).constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        // Waits while another holder has the lock; closing the descriptor releases it.
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~Lock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    int m_fd;
};

} // namespace

KvHistoryFile::KvHistoryFile(const QString &path, int limit)
    : m_path(path)
    , m_limit(limit)
{ }

QStringList KvHistoryFile::read() const
{
    QStringList lines;
    QFile file(m_path);
    if (m_path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return lines;
    for (const QByteArray &line : linesOf(file.readAll()))
        lines.append(QString::fromUtf8(line));
    return lines.mid(qMax(0, lines.size() - m_limit));
}

bool KvHistoryFile::append(const QString &line) const
{
    if (m_path.isEmpty())
        return false;
    QByteArray entry = line.toUtf8();
    // A line break inside the entry would make it two entries when read back.
    entry.replace('\n', ' ');
    entry += '\n';
    const Lock lock(m_path);
    QByteArray content;
    QFile existing(m_path);
    if (existing.open(QIODevice::ReadOnly))
        content = existing.readAll();
    existing.close();
    // The count includes the new entry: with a limit of 1000, 999 line ends still allow a plain
    // append, 1000 lead to a trim. A libedit file is rewritten at any size, since a plain line
    // added under its cookie would be decoded later.
    const int count = content.count('\n') + 1;
    if (count <= m_limit && !content.startsWith(libeditCookie + '\n')) {
        QFile file(m_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
            return false;
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return file.write(entry) == entry.size() && file.flush();
    }
    // Trimmed (and a libedit file turned into lines) in a copy that replaces it whole.
    QList<QByteArray> lines = linesOf(content);
    lines.append(entry.left(entry.size() - 1));
    QSaveFile trimmed(m_path);
    if (!trimmed.open(QIODevice::WriteOnly))
        return false;
    for (int i = qMax(0, lines.size() - m_limit); i < lines.size(); ++i)
        trimmed.write(lines.at(i) + '\n');
    trimmed.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // A failed write above makes commit() return false and leaves the old history in place.
    return trimmed.commit();
}
