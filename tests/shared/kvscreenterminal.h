#pragma once

// A program on a pseudo-terminal of its own, as a job of a shell, and the
// screen that a terminal would show of what it writes: for tests that drive a
// prompt as a user at a terminal does and look at the screen.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QPoint>
#include <QProcessEnvironment>
#include <QScopedPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include <cerrno>
#include <cwchar>

#include "kvptyprocess.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// The screen of a terminal as xterm draws it, with rows that re-wrap when its
// width changes as tmux's and VTE's do. Rows grow without end: no scrolling.
class KvScreen
{
public:
    explicit KvScreen(int columns)
        : m_columns(columns)
    { }

    void feed(const QByteArray &bytes)
    {
        for (const char c : bytes)
            byte(uchar(c));
    }

    // The rows from the last that starts with prompt to the last drawn, blanks
    // at the ends of rows dropped, | where the cursor is.
    QString promptRows(const QString &prompt = QStringLiteral("kvhost> ")) const
    {
        int first = -1;
        for (int row = 0; row < m_rows.size(); ++row) {
            if (rowText(row).startsWith(prompt))
                first = row;
        }
        if (first < 0)
            return QString();
        int last = first;
        for (int row = first; row < m_rows.size(); ++row) {
            if (!rowText(row).trimmed().isEmpty() || row == m_row)
                last = row;
        }
        QStringList rows;
        for (int row = first; row <= last; ++row) {
            QString text;
            for (int column = 0; column < m_rows.at(row).cells.size(); ++column) {
                if (row == m_row && column == m_column)
                    text += QLatin1Char('|');
                text += m_rows.at(row).cells.at(column).text;
            }
            if (row == m_row && m_column >= m_rows.at(row).cells.size())
                text += QString(m_column - m_rows.at(row).cells.size(), QLatin1Char(' '))
                        + QLatin1Char('|');
            while (text.endsWith(QLatin1Char(' ')))
                text.chop(1);
            rows.append(text);
        }
        return rows.join(QLatin1Char('\n'));
    }

    QPoint cursor() const { return QPoint(m_column, m_row); }

    QString rowText(int row) const
    {
        QString text;
        for (const Cell &cell : m_rows.at(row).cells)
            text += cell.text;
        return text;
    }

    QString all() const
    {
        QStringList rows;
        for (int row = 0; row < m_rows.size(); ++row)
            rows.append(rowText(row));
        return rows.join(QLatin1Char('\n'));
    }

    // The new width, the rows wrapped on their own joined and wrapped again.
    void resize(int columns)
    {
        QVector<Row> rows;
        int cursorRow = 0;
        int cursorColumn = 0;
        for (int row = 0; row < m_rows.size(); ++row) {
            QVector<Cell> line;
            int cursorAt = -1;
            const int start = row;
            for (;; ++row) {
                if (row == m_row)
                    cursorAt = line.size() + m_column;
                line += m_rows.at(row).cells;
                // A row wrapped on its own holds every column.
                while (m_rows.at(row).wrapped && line.size() % m_columns != 0)
                    line.append(Cell{QStringLiteral(" "), false});
                if (!m_rows.at(row).wrapped || row + 1 == m_rows.size())
                    break;
            }
            Q_UNUSED(start);
            while (!line.isEmpty() && line.last().text == QLatin1String(" ")
                   && line.size() > cursorAt)
                line.removeLast();
            Row current;
            int at = 0;
            for (;;) {
                if (at == cursorAt) {
                    cursorRow = rows.size();
                    cursorColumn = current.cells.size();
                }
                if (at >= line.size())
                    break;
                const bool wide = at + 1 < line.size() && line.at(at + 1).continuation;
                if (current.cells.size() + (wide ? 2 : 1) > columns) {
                    current.wrapped = true;
                    rows.append(current);
                    current = Row();
                    continue;
                }
                current.cells.append(line.at(at++));
            }
            rows.append(current);
            if (cursorAt > line.size() && cursorAt >= 0) {
                cursorRow = rows.size() - 1;
                cursorColumn = qMin(columns - 1, cursorAt - (line.size() - current.cells.size()));
            }
        }
        m_rows = rows;
        m_columns = columns;
        m_row = cursorRow;
        m_column = qMin(cursorColumn, columns - 1);
        m_pending = false;
    }

private:
    struct Cell
    {
        QString text;
        bool continuation; // the right half of a wide character
    };
    struct Row
    {
        QVector<Cell> cells;
        bool wrapped = false; // went on to the next row on its own
    };

    Row &row(int index)
    {
        while (m_rows.size() <= index)
            m_rows.append(Row());
        return m_rows[index];
    }
    void pad(int index, int columns)
    {
        Row &r = row(index);
        while (r.cells.size() < columns)
            r.cells.append(Cell{QStringLiteral(" "), false});
    }

    void byte(uchar c)
    {
        if (m_state == Csi) {
            if (c >= 0x30 && c <= 0x3f) {
                m_parameters += char(c);
                return;
            }
            if (c >= 0x20 && c <= 0x2f)
                return;
            m_state = Text;
            csi(char(c));
            return;
        }
        if (m_state == Esc) {
            m_state = c == '[' ? Csi : Text;
            m_parameters.clear();
            return;
        }
        if (!m_utf8.isEmpty() || c >= 0x80) {
            m_utf8 += char(c);
            const QString decoded = QString::fromUtf8(m_utf8);
            const int need = (uchar(m_utf8.at(0)) >= 0xf0) ? 4
                    : (uchar(m_utf8.at(0)) >= 0xe0)        ? 3
                                                           : 2;
            if (m_utf8.size() < need)
                return;
            m_utf8.clear();
            const QVector<uint> codes = decoded.toUcs4();
            for (const uint code : codes)
                put(code);
            return;
        }
        switch (c) {
        case 0x1b:
            m_state = Esc;
            return;
        case '\r':
            m_column = 0;
            m_pending = false;
            return;
        case '\n':
            ++m_row;
            row(m_row);
            m_pending = false;
            return;
        case '\b':
            if (m_pending)
                m_pending = false;
            else if (m_column > 0)
                --m_column;
            return;
        case '\a':
            return;
        case '\t':
            m_column = qMin(m_columns - 1, (m_column / 8 + 1) * 8);
            return;
        default:
            if (c >= 0x20 && c < 0x7f)
                put(c);
            return;
        }
    }

    void put(uint code)
    {
        const int width = ::wcwidth(wchar_t(code));
        if (width == 0) {
            // Joins the cell before the cursor.
            Row &r = row(m_row);
            int at = m_pending ? m_columns - 1 : m_column - 1;
            while (at > 0 && at < r.cells.size() && r.cells.at(at).continuation)
                --at;
            if (at >= 0 && at < r.cells.size())
                r.cells[at].text += QString::fromUcs4(&code, 1);
            return;
        }
        const int w = width < 0 ? 1 : width;
        if (m_pending || m_column + w > m_columns) {
            pad(m_row, m_columns);
            row(m_row).wrapped = true;
            ++m_row;
            m_column = 0;
            m_pending = false;
        }
        pad(m_row, m_column + w);
        Row &r = row(m_row);
        r.cells[m_column] = Cell{QString::fromUcs4(&code, 1), false};
        if (w == 2)
            r.cells[m_column + 1] = Cell{QString(), true};
        m_column += w;
        if (m_column >= m_columns) {
            m_column = m_columns - 1;
            m_pending = true;
        }
    }

    void csi(char final)
    {
        if (m_parameters.startsWith('?'))
            return;
        const QList<QByteArray> parts = m_parameters.split(';');
        const int n = qMax(1, parts.value(0).toInt());
        const int first = parts.value(0).toInt();
        m_pending = false;
        switch (final) {
        case 'A':
            m_row = qMax(0, m_row - n);
            break;
        case 'B':
            m_row += n;
            row(m_row);
            break;
        case 'C':
            m_column = qMin(m_columns - 1, m_column + n);
            break;
        case 'D':
            m_column = qMax(0, m_column - n);
            break;
        case 'G':
            m_column = qMin(m_columns - 1, n - 1);
            break;
        case 'H':
            m_row = qMax(1, parts.value(0).toInt()) - 1;
            m_column = qMax(1, parts.value(1).toInt()) - 1;
            break;
        case 'J':
            if (first == 2) {
                for (Row &r : m_rows)
                    r = Row();
            } else {
                Row &r = row(m_row);
                r.cells.resize(qMin(r.cells.size(), m_column));
                r.wrapped = false;
                for (int i = m_row + 1; i < m_rows.size(); ++i)
                    m_rows[i] = Row();
            }
            break;
        case 'K': {
            Row &r = row(m_row);
            r.cells.resize(qMin(r.cells.size(), m_column));
            r.wrapped = false;
            break;
        }
        case '@': {
            pad(m_row, m_column);
            Row &r = row(m_row);
            for (int i = 0; i < n; ++i)
                r.cells.insert(m_column, Cell{QStringLiteral(" "), false});
            if (r.cells.size() > m_columns)
                r.cells.resize(m_columns);
            break;
        }
        case 'P': {
            Row &r = row(m_row);
            for (int i = 0; i < n && m_column < r.cells.size(); ++i)
                r.cells.remove(m_column);
            break;
        }
        default:
            break;
        }
    }

    enum State { Text, Esc, Csi };
    int m_columns;
    QVector<Row> m_rows{Row()};
    int m_row = 0;
    int m_column = 0;
    bool m_pending = false;
    State m_state = Text;
    QByteArray m_parameters;
    QByteArray m_utf8;
};

// kvhost on a pseudo-terminal of its own, as a job of a shell (so that Ctrl-Z
// stops it), with the screen that a terminal would show of what it writes.
class KvJobTerminal : public KvPtyProcess
{
public:
    bool start(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment, int columns)
    {
        m_screen.reset(new KvScreen(columns));
        Options options;
        options.columns = columns;
        options.asJob = true;
        return KvPtyProcess::start(program, arguments, environment, options);
    }

    // Whether the job is stopped, after waiting for it to be or not to be.
    bool waitStopped(bool stopped)
    {
        const QDeadlineTimer deadline(terminalTimeout);
        while (!deadline.hasExpired()) {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(job()));
            if (stat.open(QIODevice::ReadOnly)) {
                const QByteArray text = stat.readAll();
                const int paren = text.lastIndexOf(')');
                if (paren > 0 && paren + 2 < text.size() && (text.at(paren + 2) == 'T') == stopped)
                    return true;
            }
            QThread::msleep(5);
        }
        return false;
    }

    // A new width, as a terminal window sets it: the kernel sends SIGWINCH.
    void resize(int columns)
    {
        settle();
        m_screen->resize(columns);
        struct winsize size = {};
        size.ws_row = 50;
        size.ws_col = ushort(columns);
        ioctl(master(), TIOCSWINSZ, &size);
    }

    // Waits until the screen's prompt rows are shown, and a while after for
    // anything more; the last rows seen.
    QString waitForScreen(const QString &shown)
    {
        const QDeadlineTimer deadline(terminalTimeout);
        while (m_screen->promptRows() != shown && !ended() && !deadline.hasExpired())
            readSome(deadline, 100);
        settle();
        return m_screen->promptRows();
    }

    // Reads until nothing comes for a moment.
    void settle()
    {
        const QDeadlineTimer deadline(terminalTimeout);
        int quiet = 0;
        while (quiet < 3 && !deadline.hasExpired())
            quiet = readSome(deadline, 30) ? 0 : quiet + 1;
    }

    // Sends keys that draw something, then waits until the program has drawn, has read them
    // all and has gone quiet: keys sent after a quiet moment alone could still meet these, as
    // a paste.
    void sendTaken(const QByteArray &keys)
    {
        const int before = output().size();
        send(keys);
        const QDeadlineTimer deadline(terminalTimeout);
        while (output().size() == before && !ended() && !deadline.hasExpired())
            readSome(deadline, 100);
        while (unread() > 0 && !ended() && !deadline.hasExpired())
            readSome(deadline, 5);
        settle();
    }

    // What came so far is not awaited any more.
    void skipOutput()
    {
        settle();
        KvPtyProcess::skipOutput();
    }

    KvScreen &screen() { return *m_screen; }

protected:
    void received(const char *bytes, int count) override
    {
        m_screen->feed(QByteArray(bytes, count));
    }

private:
    QScopedPointer<KvScreen> m_screen;
};
