/*
 * Edits one line at a terminal: key() turns each decoded key into a change of the text and cursor,
 * and draw() works out the bytes that bring the screen up to date. Those bytes gather in m_output
 * until takeOutput() hands them over, so several keys can share one redraw. Cursor moves are
 * relative, so m_screenCursor has to agree with the terminal's real cursor; code that writes
 * anything else resets it and clears m_drawn. A line begins with start() and ends with finish(),
 * after which draw() does nothing.
 */
#include "kvlineeditor.h"

#include "kvkeyreader.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cwchar>

namespace {

// The code that Ctrl with letter sends, its low five bits: 'A' (0x41) gives 1, '_' (0x5f) gives
// 0x1f.
constexpr int control(char letter)
{
    return letter & 0x1f;
}

constexpr int Escape = 0x1b;
constexpr int Backspace = 0x7f;
constexpr int undoLimit = 200;
const QString replacementCharacter = QString(QChar(0xfffd));

// Columns of one code point as the terminal counts them; -1: not printable.
int codeWidth(uint code)
{
    if (code < 0x20 || code == 0x7f)
        return 2;
    // wcwidth() goes by the process's locale: in one that doesn't know the character it gives -1,
    // and shown() then puts U+FFFD in its place.
    return ::wcwidth(wchar_t(code));
}

// What the terminal is sent for cluster at column, and the columns it takes.
QByteArray shown(const QString &cluster, int column, int columns, int *width)
{
    const QVector<uint> codes = cluster.toUcs4();
    if (codes.isEmpty()) {
        *width = 0;
        return QByteArray();
    }
    const uint first = codes.first();
    // Blanks up to the next multiple of eight, cut at the row's end so that a tab never wraps: at
    // column 10 of 80 it takes 6, at column 17 of 20 only 3.
    if (first == '\t') {
        *width = qMax(1, qMin(8 - column % 8, columns - column));
        return QByteArray(*width, ' ');
    }
    // Flipping bit 0x40 gives the usual caret form: 0x01 shows as ^A, 0x7f as ^?.
    if (first < 0x20 || first == 0x7f) {
        *width = 2;
        return QByteArray("^") + char(first ^ 0x40);
    }
    QString text;
    int total = 0;
    // A mark or a zero-width character with nothing before it, on a dotted circle.
    if (codeWidth(first) == 0) {
        text += QChar(0x25cc);
        total += 1;
    }
    for (int i = 0; i < codes.size(); ++i) {
        const int w = codeWidth(codes.at(i));
        if (w < 0) {
            // Nothing the terminal could take as a command; one column in its place.
            if (i == 0) {
                text += replacementCharacter;
                total += 1;
            }
            continue;
        }
        const uint code = codes.at(i);
        text += QString::fromUcs4(&code, 1);
        total += w;
    }
    *width = total;
    return text.toUtf8();
}

// Whether a cluster takes no column of its own: marks and zero-width characters.
bool zeroWidth(const QString &cluster)
{
    // An unprintable code has width -1, not 0, so it keeps a cluster of its own and gets a
    // replacement character.
    for (const uint code : cluster.toUcs4()) {
        if (codeWidth(code) != 0)
            return false;
    }
    return true;
}

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

// Where the clusters of text start, and its end: the grapheme clusters, with
// a cluster of no width joined to the one before it; alone, it shows on a
// dotted circle.
QVector<int> clusterStarts(const QString &text)
{
    // The result is never empty and ends with text.size(): n clusters give n + 1 entries, so
    // callers loop while i + 1 < size. "e" with U+0301, then "x", gives 0, 2, 3; empty text gives
    // just 0.
    QVector<int> starts;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int at = 0;
    while (at < text.size()) {
        finder.setPosition(at);
        int next = finder.toNextBoundary();
        // toNextBoundary() gives -1 when there is no boundary left; taking the end instead keeps
        // the loop moving forward.
        if (next <= at)
            next = text.size();
        // Not joined to a tab or a control character, which show no marks.
        if (starts.isEmpty() || isControl(text.at(at)) || isControl(text.at(starts.last()))
            || !zeroWidth(text.mid(at, next - at)))
            starts.append(at);
        at = next;
    }
    starts.append(text.size());
    return starts;
}

bool isWordCharacter(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$');
}

QByteArray number(int n)
{
    return QByteArray::number(n);
}

} // namespace

KvLineEditor::KvLineEditor(Completer completer)
    : m_completer(std::move(completer))
{ }

// The first cluster start after position, so a position inside a cluster goes to that cluster's
// end: with starts 0, 2, 3, both 0 and 1 give 2.
int KvLineEditor::nextBoundary(const QString &text, int position)
{
    const QVector<int> starts = clusterStarts(text);
    const auto it = std::upper_bound(starts.begin(), starts.end(), position);
    return it == starts.end() ? text.size() : *it;
}

int KvLineEditor::previousBoundary(const QString &text, int position)
{
    const QVector<int> starts = clusterStarts(text);
    const auto it = std::lower_bound(starts.begin(), starts.end(), position);
    return it == starts.begin() ? 0 : *(it - 1);
}

// Measured as if text began at column 0, which matters for tabs; the huge row width keeps them
// from being cut short.
int KvLineEditor::displayWidth(const QString &text)
{
    const QVector<int> starts = clusterStarts(text);
    int column = 0;
    for (int i = 0; i + 1 < starts.size(); ++i) {
        int width = 0;
        shown(text.mid(starts.at(i), starts.at(i + 1) - starts.at(i)), column, 1 << 20, &width);
        column += width;
    }
    return column;
}

// Resets all that belongs to one line; the history and the last killed text stay for the next. At
// least 4 columns are assumed, so that a cluster two columns wide fits on a row. m_historyIndex
// equal to the history's size stands for the line being typed, not for an entry.
void KvLineEditor::start(const QString &prompt, int columns)
{
    m_prompt = prompt;
    m_columns = qMax(columns, 4);
    m_text.clear();
    m_cursor = 0;
    m_drawn = false;
    m_screenCursor = Position();
    m_historyIndex = m_history.size();
    m_editedLine.clear();
    m_undo.clear();
    m_typing = false;
    m_meta = m_quoted = m_lastWasTab = false;
    m_searching = false;
    m_finished = false;
    draw();
}

// Meant for between lines: start() takes the history's size as the index of the new line, and an
// entry added later would take that index.
void KvLineEditor::addHistory(const QString &line)
{
    m_history.append(line);
}

QString KvLineEditor::shownPrompt() const
{
    if (!m_searching)
        return m_prompt;
    // The two-argument arg() replaces both places in one pass, so a "%1" typed into the pattern
    // stays as it is.
    return QStringLiteral("(%1reverse-i-search)`%2': ")
            .arg(m_searchFailed ? QStringLiteral("failed ") : QString(), m_pattern);
}

// Lays out prompt and text from row 0, column 0, where the prompt starts. starts, offsets and from
// run in parallel, one entry for each cluster of the text and one for its end, so that draw() can
// resume the output at any cluster.
KvLineEditor::Layout KvLineEditor::layout() const
{
    Layout result;
    int row = 0;
    int column = 0;
    bool pending = false;
    // Places one cluster; a cluster too wide for the rest of the row starts the
    // next one, after blanks that make the terminal wrap there too.
    auto place = [&](const QString &cluster, bool text, int position) {
        int width = 0;
        QByteArray bytes = shown(cluster, column, m_columns, &width);
        // Taken before any wrapping blanks are added, so a redraw from this cluster sends the
        // blanks too. A two-column character at column 79 of 80 gets one blank and lands on the
        // next row, while from still says column 79.
        const int offset = result.bytes.size();
        const Position from{row, column};
        if (column + width > m_columns) {
            result.bytes += QByteArray(m_columns - column, ' ');
            ++row;
            column = 0;
            bytes = shown(cluster, column, m_columns, &width);
        }
        if (text) {
            result.starts.append(position);
            result.offsets.append(offset);
            result.from.append(from);
            // Matches only when m_cursor is on a cluster's start; the end of the text is handled
            // after the loop.
            if (position == m_cursor)
                result.cursor = {row, column};
        }
        result.bytes += bytes;
        column += width;
        // A zero-width cluster doesn't make the terminal wrap, so it leaves pending as it was.
        if (width > 0)
            pending = false;
        if (column >= m_columns) {
            ++row;
            column = 0;
            pending = true;
        }
    };
    const QString prompt = shownPrompt();
    const QVector<int> promptStarts = clusterStarts(prompt);
    for (int i = 0; i + 1 < promptStarts.size(); ++i)
        place(prompt.mid(promptStarts.at(i), promptStarts.at(i + 1) - promptStarts.at(i)), false,
              0);
    const QVector<int> starts = clusterStarts(m_text);
    for (int i = 0; i + 1 < starts.size(); ++i)
        place(m_text.mid(starts.at(i), starts.at(i + 1) - starts.at(i)), true, starts.at(i));
    result.starts.append(m_text.size());
    result.offsets.append(result.bytes.size());
    result.from.append({row, column});
    if (m_cursor >= m_text.size())
        result.cursor = {row, column};
    result.end = {row, column};
    // A full last row leaves the terminal's cursor on it, waiting to wrap:
    // one blank takes it to the next row, as the line's end is counted.
    if (pending)
        result.bytes += " \r";
    return result;
}

// Sends the moves but leaves m_screenCursor to the caller. A count of 0 must not be sent, since
// terminals take it as 1. Moving down doesn't scroll, so the target row has to exist on the screen
// already.
void KvLineEditor::moveTo(Position from, Position to)
{
    if (to.row < from.row)
        m_output += "\x1b[" + number(from.row - to.row) + 'A';
    else if (to.row > from.row)
        m_output += "\x1b[" + number(to.row - from.row) + 'B';
    if (to.column == from.column)
        return;
    if (to.column == 0)
        m_output += '\r';
    else if (to.column > from.column)
        m_output += "\x1b[" + number(to.column - from.column) + 'C';
    else
        m_output += "\x1b[" + number(from.column - to.column) + 'D';
}

// Does the least that will do: a cursor move when prompt and text are unchanged, the tail of the
// line when only the text changed, and everything when the prompt changed or m_drawn is false.
void KvLineEditor::draw()
{
    if (m_finished)
        return;
    const QString prompt = shownPrompt();
    if (m_drawn && prompt == m_drawnPrompt && m_text == m_drawnText) {
        const Layout shape = layout();
        moveTo(m_screenCursor, shape.cursor);
        m_screenCursor = shape.cursor;
        return;
    }
    const Layout shape = layout();
    if (!m_drawn || prompt != m_drawnPrompt) {
        moveTo(m_screenCursor, Position());
        if (m_screenCursor.column != 0 || !m_drawn)
            m_output += '\r';
        m_output += "\x1b[J";
        m_output += shape.bytes;
    } else {
        // From the cluster before the first change: a mark added to a letter
        // changes the letter's cell too.
        int common = 0;
        const int shorter = qMin(m_text.size(), m_drawnText.size());
        while (common < shorter && m_text.at(common) == m_drawnText.at(common))
            ++common;
        // The cluster holding the first difference, then one back. "abc" changed to "abd" has
        // common 2, so index is 2 and then 1: the output resumes at "b". What lies before keeps
        // its place, since a cluster's position depends only on those before it.
        int index = int(std::upper_bound(shape.starts.begin(), shape.starts.end(), common)
                        - shape.starts.begin())
                - 1;
        index = qMax(0, index - 1);
        moveTo(m_screenCursor, shape.from.at(index));
        m_output += "\x1b[J";
        m_output += shape.bytes.mid(shape.offsets.at(index));
    }
    moveTo(shape.end, shape.cursor);
    m_screenCursor = shape.cursor;
    m_drawnPrompt = prompt;
    m_drawnText = m_text;
    m_drawn = true;
}

// With the cursor at row 1, column 10 of 80 the offset is 90; at 40 columns that is row 2, so the
// cursor goes up two rows to where the prompt starts. The next draw() clears from there and draws
// it all.
void KvLineEditor::resize(int columns)
{
    // A terminal that re-wraps its rows keeps the cursor at the same place in the line.
    const int offset = m_screenCursor.row * m_columns + m_screenCursor.column;
    m_columns = qMax(columns, 4);
    moveTo({offset / m_columns, offset % m_columns}, Position());
    m_output += '\r';
    m_screenCursor = Position();
    m_drawn = false;
}

// Goes up no rows: the line is drawn again from the row the terminal's cursor is on.
void KvLineEditor::redrawAll()
{
    m_output += '\r';
    m_screenCursor = Position();
    m_drawn = false;
}

void KvLineEditor::finish(const QByteArray &suffix)
{
    // Ended first, so that the line is left on the screen with its own prompt and not the
    // search's.
    if (m_searching)
        endSearch();
    m_cursor = m_text.size();
    draw();
    const Layout shape = layout();
    m_output += suffix;
    // When the text fills its last row exactly, the layout has already taken the cursor to a fresh
    // row, and another newline would leave a blank one. An empty prompt and line still get theirs,
    // by the test for row 0.
    if (!suffix.isEmpty() || shape.end.column != 0 || shape.end.row == 0)
        m_output += '\n';
    m_drawn = false;
    m_screenCursor = Position();
    m_finished = true;
}

QByteArray KvLineEditor::takeOutput()
{
    // Has to come before the swap, so that the changes of the keys since the last call are in the
    // bytes returned.
    draw();
    QByteArray output;
    output.swap(m_output);
    return output;
}

// Each change but typing and recalled lines passes through here, and so do plain cursor moves:
// with the text unchanged no undo state is saved, but the run of typing ends, so the next insert()
// saves a new one. The cursor goes back to a cluster's start if it isn't on one.
void KvLineEditor::edit(const QString &text, int cursor)
{
    if (text != m_text) {
        m_undo.append({m_text, m_cursor});
        if (m_undo.size() > undoLimit)
            m_undo.removeFirst();
        m_text = text;
    }
    m_typing = false;
    m_cursor = snap(m_text, cursor, false);
}

void KvLineEditor::insert(const QString &text)
{
    if (text.isEmpty())
        return;
    // In place: a paste of many keys costs no copy of the line for each.
    if (!m_typing) {
        // Saved only at the start of a run, so one undo takes back all that was typed since the
        // last other edit or cursor move.
        m_undo.append({m_text, m_cursor});
        if (m_undo.size() > undoLimit)
            m_undo.removeFirst();
    }
    m_text.insert(m_cursor, text);
    m_cursor += text.size();
    m_typing = true;
    // A letter typed before a mark takes it: the cursor goes after both. The
    // clusters around the cursor tell, not the whole line's.
    const int from = qMax(0, m_cursor - 32);
    m_cursor = from + snap(m_text.mid(from, 64), m_cursor - from, true);
}

// The nearest cluster start at or after position, or at or before it: with starts 0, 2, 3,
// position 1 gives 2 or 0. As 0 and the text's size are both in the list and position is bounded
// by them, neither search can run off an end.
int KvLineEditor::snap(const QString &text, int position, bool forward)
{
    const QVector<int> starts = clusterStarts(text);
    if (forward)
        return *std::lower_bound(starts.begin(), starts.end(), qBound(0, position, text.size()));
    return *(std::upper_bound(starts.begin(), starts.end(), qBound(0, position, text.size())) - 1);
}

// Kills from the cursor to to, on either side. to is moved away from the cursor, so that a cluster
// reached in part goes whole. A kill of nothing keeps the text killed before; any other replaces
// it.
void KvLineEditor::killTo(int to)
{
    // Whole clusters: a word ends at no mark of a letter.
    to = snap(m_text, to, to > m_cursor);
    const int from = qMin(m_cursor, to);
    const int end = qMax(m_cursor, to);
    if (from == end)
        return;
    m_killed = m_text.mid(from, end - from);
    edit(QString(m_text).remove(from, end - from), from);
}

// Skips what is between words, then the word: from the end of "foo.bar(" it gives 4. The result
// may fall inside a cluster, so the callers snap it.
int KvLineEditor::wordLeft() const
{
    int at = m_cursor;
    while (at > 0 && !isWordCharacter(m_text.at(at - 1)))
        --at;
    while (at > 0 && isWordCharacter(m_text.at(at - 1)))
        --at;
    return at;
}

int KvLineEditor::wordRight() const
{
    int at = m_cursor;
    while (at < m_text.size() && !isWordCharacter(m_text.at(at)))
        ++at;
    while (at < m_text.size() && isWordCharacter(m_text.at(at)))
        ++at;
    return at;
}

// Index size() is the line being typed, kept in m_editedLine while older ones are shown. History
// entries aren't altered, so changes to a recalled line are lost on the next recall. Undo states
// belong to the line left behind, hence the clear.
void KvLineEditor::recall(int index)
{
    if (index < 0 || index > m_history.size() || index == m_historyIndex) {
        m_output += '\a';
        return;
    }
    if (m_historyIndex == m_history.size())
        m_editedLine = m_text;
    m_historyIndex = index;
    m_text = index == m_history.size() ? m_editedLine : m_history.at(index);
    m_cursor = m_text.size();
    m_undo.clear();
    m_typing = false;
}

void KvLineEditor::complete(bool again)
{
    const QString before = m_text.left(m_cursor);
    // Indentation, typed or pasted.
    if (before.trimmed().isEmpty()) {
        insert(QStringLiteral("\t"));
        return;
    }
    const KvCompletion::Result result = m_completer ? m_completer(before) : KvCompletion::Result();
    // start is used to cut the line, so one outside the text before the cursor is turned down like
    // an empty result.
    if (result.candidates.isEmpty() || result.start < 0 || result.start > m_cursor) {
        m_output += '\a';
        return;
    }
    const QString word = before.mid(result.start);
    const QString replacement = result.candidates.size() == 1
            ? result.candidates.first()
            : KvCompletion::commonPrefix(result.candidates);
    // Several candidates complete as far as they agree: "pr" with "print" and "println" becomes
    // "print". When that adds nothing, the next tab in a row lists them.
    if (replacement.size() > word.size() && replacement.startsWith(word)) {
        edit(m_text.left(result.start) + replacement + m_text.mid(m_cursor),
             result.start + replacement.size());
        return;
    }
    if (result.candidates.size() == 1 || !again) {
        m_output += '\a';
        return;
    }
    // Tab twice: the candidates in columns under the line, then the line again.
    draw();
    const Layout shape = layout();
    moveTo(m_screenCursor, shape.end);
    int widest = 0;
    for (const QString &candidate : result.candidates)
        widest = qMax(widest, displayWidth(candidate));
    // The last column needs no gap of two, hence the + 2: at 78 columns with a widest of 8, 80 /
    // 10 gives 8 a row, which take 8 * 10 - 2 = 78.
    const int perRow = qMax(1, (m_columns + 2) / (widest + 2));
    QByteArray list = "\n";
    for (int i = 0; i < result.candidates.size(); ++i) {
        const QString &candidate = result.candidates.at(i);
        list += candidate.toUtf8();
        const bool last = i + 1 == result.candidates.size() || (i + 1) % perRow == 0;
        list += last ? QByteArray("\n") : QByteArray(widest + 2 - displayWidth(candidate), ' ');
    }
    m_output += list;
    m_screenCursor = Position();
    m_drawn = false;
}

// Looks from entry from towards older ones. from may be the history's size, when nothing is found
// yet, or -1, which fails at once. On failure the line and m_searchIndex stay at the last match.
void KvLineEditor::search(int from)
{
    if (m_pattern.isEmpty())
        return;
    for (int i = qMin(from, m_history.size() - 1); i >= 0; --i) {
        const int at = m_history.at(i).lastIndexOf(m_pattern);
        if (at < 0)
            continue;
        m_searchIndex = i;
        m_searchFailed = false;
        m_text = m_history.at(i);
        m_cursor = at;
        return;
    }
    m_searchFailed = true;
    m_output += '\a';
}

// Keeps the line found, and lets Up and Down go on from its place in the history. With no match
// m_searchIndex is the history's size and m_historyIndex stays.
void KvLineEditor::endSearch()
{
    m_searching = false;
    if (m_searchIndex >= 0 && m_searchIndex < m_history.size())
        m_historyIndex = m_searchIndex;
    m_undo.clear();
    m_typing = false;
}

// A key is tried against the pending states in order: quoted by Ctrl-V, in a search, after Esc,
// and then plain. Accepted and EndOfInput leave the line as it is, for the caller to take and
// finish.
KvLineEditor::Outcome KvLineEditor::key(int key)
{
    const bool again = m_lastWasTab;
    m_lastWasTab = false;
    if (m_quoted) {
        m_quoted = false;
        const uint code = uint(key);
        insert(QString::fromUcs4(&code, 1));
        return Editing;
    }
    if (m_searching) {
        if (key >= 0x20 && key != Backspace && key < KvKeyReader::LoneEscapeKey) {
            const uint code = uint(key);
            m_pattern += QString::fromUcs4(&code, 1);
            // Starts at the current match, not past it, since the longer pattern may still fit
            // that line; Ctrl-R steps to older ones.
            search(m_searchIndex);
            return Editing;
        }
        switch (key) {
        case control('R'):
            search(m_searchIndex - 1);
            return Editing;
        case Backspace:
        case control('H'):
            m_pattern.truncate(previousBoundary(m_pattern, m_pattern.size()));
            m_searchFailed = false;
            // Back to the newest entry, as a shorter pattern may fit a line that the longer one
            // passed over.
            m_searchIndex = m_history.size();
            if (m_pattern.isEmpty()) {
                m_text = m_beforeSearch.text;
                m_cursor = m_beforeSearch.cursor;
            }
            search(m_searchIndex);
            return Editing;
        // Unlike endSearch() this keeps the undo states, which still belong to the line put back.
        case control('G'):
            m_searching = false;
            m_text = m_beforeSearch.text;
            m_cursor = m_beforeSearch.cursor;
            return Editing;
        case KvKeyReader::LoneEscapeKey:
            endSearch();
            return Editing;
        // Goes on to the code below, so Enter accepts the line found and Ctrl-A moves in it.
        default:
            // Any other key ends the search and acts on the line found.
            endSearch();
            break;
        }
    }
    if (m_meta) {
        m_meta = false;
        switch (key) {
        case 'b':
        case 'B':
            edit(m_text, wordLeft());
            break;
        case 'f':
        case 'F':
            // Snapped forward here, since edit() would snap back: in "e" with U+0301 wordRight()
            // stops at 1, and going back to 0 would leave the cursor stuck.
            edit(m_text, snap(m_text, wordRight(), true));
            break;
        case 'd':
        case 'D':
            killTo(wordRight());
            break;
        case Backspace:
        case control('H'):
            killTo(wordLeft());
            break;
        case '<':
            recall(0);
            break;
        case '>':
            recall(m_history.size());
            break;
        // An unknown key after Esc is swallowed, so it doesn't end up in the text.
        default:
            break;
        }
        return Editing;
    }
    switch (key) {
    case '\r':
    case '\n':
        return Accepted;
    case control('A'):
        edit(m_text, 0);
        break;
    case control('E'):
        edit(m_text, m_text.size());
        break;
    case control('B'):
        edit(m_text, previousBoundary(m_text, m_cursor));
        break;
    case control('F'):
        edit(m_text, nextBoundary(m_text, m_cursor));
        break;
    case Backspace:
    case control('H'):
        if (m_cursor > 0) {
            const int from = previousBoundary(m_text, m_cursor);
            edit(QString(m_text).remove(from, m_cursor - from), from);
        }
        break;
    case control('D'):
        if (m_text.isEmpty())
            return EndOfInput;
        Q_FALLTHROUGH();
    case KvKeyReader::DeleteKey:
        if (m_cursor < m_text.size()) {
            const int to = nextBoundary(m_text, m_cursor);
            edit(QString(m_text).remove(m_cursor, to - m_cursor), m_cursor);
        }
        break;
    case control('K'):
        killTo(m_text.size());
        break;
    case KvKeyReader::KillToStartKey:
        killTo(0);
        break;
    // Words end at white space here, not at punctuation: after "a foo.bar" this kills "foo.bar",
    // where Esc Backspace kills "bar".
    case control('W'): {
        int at = m_cursor;
        while (at > 0 && m_text.at(at - 1).isSpace())
            --at;
        while (at > 0 && !m_text.at(at - 1).isSpace())
            --at;
        killTo(at);
        break;
    }
    case control('Y'):
        insert(m_killed);
        break;
    case control('_'):
        if (m_undo.isEmpty()) {
            m_output += '\a';
        } else {
            // The state is taken off for good, so there is no redo.
            const State state = m_undo.takeLast();
            m_text = state.text;
            m_cursor = state.cursor;
            m_typing = false;
        }
        break;
    case control('T'):
        // The two clusters before the cursor change places (at the end, the last two).
        if (m_text.size() >= 2 && m_cursor > 0) {
            // In "abc" with the cursor at 1, end is 2, middle 1 and start 0: "bac", cursor at 2.
            // At the end, 3, the last two change: "acb". A line of a single cluster gives start
            // equal to middle and stays.
            const int end = m_cursor < m_text.size() ? nextBoundary(m_text, m_cursor) : m_cursor;
            const int middle = previousBoundary(m_text, end);
            const int start = previousBoundary(m_text, middle);
            if (start < middle) {
                const QString swapped
                        = m_text.mid(middle, end - middle) + m_text.mid(start, middle - start);
                edit(QString(m_text).replace(start, end - start, swapped), end);
            }
        }
        break;
    case control('P'):
        recall(m_historyIndex - 1);
        break;
    case control('N'):
        recall(m_historyIndex + 1);
        break;
    case control('R'):
        m_searching = true;
        m_searchFailed = false;
        m_pattern.clear();
        m_searchIndex = m_history.size();
        // Kept for Ctrl-G and for a pattern deleted to nothing; the line itself stays on show
        // until something matches.
        m_beforeSearch = {m_text, m_cursor};
        break;
    case control('L'):
        m_output += "\x1b[H\x1b[2J";
        m_screenCursor = Position();
        m_drawn = false;
        break;
    case '\t':
        complete(again);
        // Cleared at the top of each call, so only a tab right after another lists the candidates.
        m_lastWasTab = true;
        break;
    case control('V'):
        m_quoted = true;
        break;
    // A lone Esc works as a prefix too, so Esc and then b, typed slowly, still moves by a word.
    case Escape:
    case KvKeyReader::LoneEscapeKey:
        m_meta = true;
        break;
    default:
        if (key >= 0x20 && key != Backspace && key < KvKeyReader::LoneEscapeKey) {
            const uint code = uint(key);
            insert(QString::fromUcs4(&code, 1));
        } else {
            m_output += '\a';
        }
        break;
    }
    return Editing;
}
