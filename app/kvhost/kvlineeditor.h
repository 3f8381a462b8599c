#pragma once

#include "kvcompletion.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// The line being typed at the prompt, what each key does to it and what a
// terminal must be sent to show it; no input or output of its own. The screen
// is drawn by display width: a grapheme cluster (a letter and its combining
// marks, or a character followed by zero-width ones) is one step for the
// cursor, wide characters take two columns, a tab goes to the next multiple of
// 8 and other control characters show as ^X.
class KvLineEditor
{
public:
    enum Outcome { Editing, Accepted, EndOfInput };
    using Completer = std::function<KvCompletion::Result(const QString &lineBeforeCursor)>;

    explicit KvLineEditor(Completer completer = Completer());

    // A new line under prompt, drawn where the terminal's cursor is, at the
    // start of a row; columns is the terminal's width.
    void start(const QString &prompt, int columns);
    // Applies one key (a character, a control key, KvKeyReader's keys).
    Outcome key(int key);
    // The terminal changed width (SIGWINCH): the line is drawn again from
    // where a terminal that re-wraps its rows put the cursor.
    void resize(int columns);
    // The screen is not what was drawn (after Ctrl-Z, fg): the prompt and the
    // line are drawn again from the start of the cursor's row.
    void redrawAll();
    // Leaves the cursor after the line, on a row of its own, with suffix
    // (^C, say) after the line.
    void finish(const QByteArray &suffix);

    // What to send to the terminal since the last call; the line is brought
    // up to date first.
    QByteArray takeOutput();

    QString text() const { return m_text; }
    int cursor() const { return m_cursor; }
    bool searching() const { return m_searching; }

    // History, oldest first; Up recalls the last.
    void addHistory(const QString &line);

    // Where the cluster that starts at or before position ends, and starts.
    static int nextBoundary(const QString &text, int position);
    static int previousBoundary(const QString &text, int position);
    // Columns of text drawn from column 0 of a row as wide as columns, without wrapping.
    static int displayWidth(const QString &text);
    // The cluster start at or after (forward), else at or before, position.
    static int snap(const QString &text, int position, bool forward);

private:
    struct Position
    {
        int row = 0;
        int column = 0;
    };
    struct Layout
    {
        QByteArray bytes; // the prompt and the text, as drawn from row 0, column 0
        QVector<int> offsets; // for each text position that starts a cluster, where its bytes start
        QVector<Position> from; // where the terminal's cursor is before them; one more for the end
        QVector<int> starts; // those text positions
        Position end;
        Position cursor;
    };

    Layout layout() const;
    void draw();
    void moveTo(Position from, Position to);
    QString shownPrompt() const;

    // A change that Ctrl-_ undoes at once; typing is undone a run at a time.
    void edit(const QString &text, int cursor);
    void insert(const QString &text);
    void killTo(int to);
    void recall(int index);
    void complete(bool again);
    void search(int from);
    void endSearch();
    int wordLeft() const;
    int wordRight() const;

    Completer m_completer;
    QString m_prompt;
    QString m_text;
    int m_cursor = 0;
    int m_columns = 80;

    // What the terminal shows: the prompt and text drawn, and where its cursor is.
    QString m_drawnPrompt;
    QString m_drawnText;
    bool m_drawn = false;
    bool m_finished = false; // the line was left: nothing more is drawn
    Position m_screenCursor;
    QByteArray m_output;

    QStringList m_history;
    int m_historyIndex = 0;
    QString m_editedLine;

    QString m_killed;
    struct State
    {
        QString text;
        int cursor;
    };
    QVector<State> m_undo;
    bool m_typing = false;

    bool m_meta = false;
    bool m_quoted = false;
    bool m_lastWasTab = false;

    bool m_searching = false;
    bool m_searchFailed = false;
    QString m_pattern;
    int m_searchIndex = -1;
    State m_beforeSearch;
};
