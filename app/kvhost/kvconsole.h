#pragma once

#include "kvcompletion.h"
#include "kvhistoryfile.h"
#include "kvlineeditor.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Ctrl-C while the prompt is offered: the signal handler only raises a flag and
// writes a byte to a pipe, which the line readers and the engine's event
// processing watch. Outside the prompt SIGINT keeps its usual meaning.
namespace KvInterrupt {

bool install();
void uninstall();
// The pipe's end to watch, -1 when not installed.
int descriptor();
bool pending();
// Lowers the flag and empties the pipe.
void clear();
// Whether the terminal itself showed ^C where the cursor was.
bool echoed();

} // namespace KvInterrupt

// Where the prompt reads its lines from.
class KvLineReader
{
public:
    // Cancelled: Ctrl-C after something was typed; Interrupted: Ctrl-C at an
    // empty line; End: standard input ended (Ctrl-D).
    enum Result { Line, Cancelled, Interrupted, End };

    virtual ~KvLineReader();

    // Shows prompt and reads one line into line.
    virtual Result read(const QString &prompt, QString *line) = 0;
    // A line that the prompt took; an editor keeps it in its history.
    virtual void remember(const QString &line);
};

// Lines from standard input as they come, for a prompt fed by a pipe.
class KvPlainLineReader : public KvLineReader
{
public:
    Result read(const QString &prompt, QString *line) override;

private:
    QByteArray m_pending;
    bool m_ended = false;
};

// Line editing (KvLineEditor), completion and a history kept in a file;
// standard input and output are a terminal, whose modes are given back however
// kvhost ends (see KvTerminalModes), while kvhost is stopped (Ctrl-Z) too. The
// line is drawn again after fg and when the terminal changes width.
class KvEditLineReader : public KvLineReader
{
public:
    using Completer = std::function<KvCompletion::Result(const QString &line)>;

    // historyFile may be empty: a history for this session only. completer
    // gives the completions of the line before the cursor.
    KvEditLineReader(const QString &historyFile, Completer completer);
    ~KvEditLineReader() override;

    Result read(const QString &prompt, QString *line) override;
    void remember(const QString &line) override;
    KvCompletion::Result complete(const QString &line) const;

    // $XDG_STATE_HOME/kvhost/history, else ~/.local/state/kvhost/history;
    // its folder is made. Empty when there is no home.
    static QString historyFile();

    // Draws the line again after the terminal was continued or resized.
    void screenChanged(bool continued, bool resized);

private:
    void flush();

    KvHistoryFile m_history;
    Completer m_completer;
    QString m_last;
    KvLineEditor m_editor;
};
