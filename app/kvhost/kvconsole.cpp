#include "kvconsole.h"

#include "kvkeyreader.h"
#include "kvterminalmodes.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <langinfo.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <editline/readline.h>

// Ctrl-C ------------------------------------------------------------------------

namespace {

std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
int interruptPipe[2] = {-1, -1};
struct sigaction previousAction;

void onInterrupt(int)
{
    // Only async-signal-safe work here.
    const int savedErrno = errno;
    interrupted.store(1);
    const char byte = 1;
    if (::write(interruptPipe[1], &byte, 1) < 0) {
        // A full pipe holds enough wake-ups already.
    }
    errno = savedErrno;
}

} // namespace

bool KvInterrupt::install()
{
    if (interruptPipe[0] >= 0)
        return true;
    if (::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        interruptPipe[0] = interruptPipe[1] = -1;
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &previousAction) != 0) {
        uninstall();
        return false;
    }
    return true;
}

void KvInterrupt::uninstall()
{
    if (interruptPipe[0] < 0)
        return;
    ::sigaction(SIGINT, &previousAction, nullptr);
    ::close(interruptPipe[0]);
    ::close(interruptPipe[1]);
    interruptPipe[0] = interruptPipe[1] = -1;
    interrupted.store(0);
}

int KvInterrupt::descriptor()
{
    return interruptPipe[0];
}

bool KvInterrupt::pending()
{
    return interrupted.load() != 0;
}

void KvInterrupt::clear()
{
    interrupted.store(0);
    char bytes[64];
    while (interruptPipe[0] >= 0 && ::read(interruptPipe[0], bytes, sizeof bytes) > 0) { }
}

bool KvInterrupt::echoed()
{
    struct termios mode = {};
    return ::tcgetattr(STDIN_FILENO, &mode) == 0 && (mode.c_lflag & ECHO)
            && (mode.c_lflag & ECHOCTL);
}

namespace {

enum Wait { Readable, InterruptPending, Failed };

// Waits until fd has input or Ctrl-C was pressed.
Wait waitForInput(int fd)
{
    for (;;) {
        if (KvInterrupt::pending())
            return InterruptPending;
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {KvInterrupt::descriptor(), POLLIN, 0}};
        const int count = ::poll(fds, KvInterrupt::descriptor() >= 0 ? 2 : 1, -1);
        if (count < 0 && errno != EINTR)
            return Failed;
        if (count > 0 && fds[0].revents != 0 && !KvInterrupt::pending())
            return Readable;
    }
}

} // namespace

// Line readers ----------------------------------------------------------------

KvLineReader::~KvLineReader() = default;

void KvLineReader::remember(const QString &) { }

KvLineReader::Result KvPlainLineReader::read(const QString &prompt, QString *line)
{
    const QByteArray text = prompt.toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
    KvInterrupt::clear();
    for (;;) {
        const int end = m_pending.indexOf('\n');
        if (end >= 0 || (m_ended && !m_pending.isEmpty())) {
            *line = QString::fromUtf8(m_pending.left(end < 0 ? m_pending.size() : end));
            m_pending.remove(0, end < 0 ? m_pending.size() : end + 1);
            return Line;
        }
        if (m_ended)
            return End;
        const Wait wait = waitForInput(STDIN_FILENO);
        if (wait == InterruptPending) {
            KvInterrupt::clear();
            const bool typed = !m_pending.isEmpty();
            m_pending.clear();
            std::fputs("\n", stdout);
            return typed ? Cancelled : Interrupted;
        }
        char bytes[4096];
        const ssize_t count = wait == Readable ? ::read(STDIN_FILENO, bytes, sizeof bytes) : 0;
        if (count > 0)
            m_pending.append(bytes, int(count));
        else if (count == 0 || errno != EINTR)
            m_ended = true;
    }
}

namespace {

// What libedit read since its prompt, for telling a cancelled line from an empty one.
int charactersTyped = 0;
// The reader whose readline call runs, for libedit's callbacks.
KvEditLineReader *activeReader = nullptr;

int readByte(int fd)
{
    for (;;) {
        if (waitForInput(fd) != Readable)
            return -1;
        unsigned char byte = 0;
        const ssize_t count = ::read(fd, &byte, 1);
        if (count == 1)
            return byte;
        if (count == 0 || errno != EINTR)
            return -1;
    }
}

bool inputWaiting(int fd)
{
    struct pollfd input = { fd, POLLIN, 0 };
    return ::poll(&input, 1, 0) > 0 && (input.revents & POLLIN);
}

KvKeyReader &keys()
{
    static KvKeyReader reader([] { return readByte(STDIN_FILENO); },
                              [] { return inputWaiting(STDIN_FILENO); });
    return reader;
}

// libedit's readline interface takes one character a call, as a wide character.
int readCharacter(FILE *)
{
    const int key = keys().next();
    charactersTyped += key >= 0;
    return key;
}

// Input is UTF-8 whatever the locale: libedit reads and writes characters in the
// locale's encoding, so the locale's character type becomes UTF-8.
void useUtf8Characters()
{
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
        return;
    for (const char *name : { "C.UTF-8", "C.utf8", "en_US.UTF-8" }) {
        if (std::setlocale(LC_CTYPE, name))
            return;
    }
}

char *copy(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return ::strdup(bytes.constData());
}

// The keys that libedit binds otherwise than readline does (see KvKeyReader).
void bindKeys()
{
    static_assert(KvKeyReader::KillToStartKey == 0x1a && KvKeyReader::DeleteKey == 0x1c,
                  "the bindings name the keys");
    rl_parse_and_bind("bind ^Z vi-kill-line-prev");
    rl_parse_and_bind("bind ^W ed-delete-prev-word");
    rl_parse_and_bind("bind ^V ed-quoted-insert");
    rl_parse_and_bind("bind ^\\\\ ed-delete-next-char");
}

char **completeName(const char *word, int, int)
{
    // Script names only, never file names.
    rl_attempted_completion_over = 1;
    if (!activeReader)
        return nullptr;
    const QString line = QString::fromUtf8(rl_line_buffer,
                                           qBound(0, rl_point, int(std::strlen(rl_line_buffer))));
    QStringList candidates;
    if (line.trimmed().isEmpty()) {
        // Indentation, typed or pasted.
        candidates.append(QStringLiteral("\t"));
    } else {
        const KvCompletion::Result result = activeReader->complete(line);
        // The word that libedit replaces must be the one completed.
        if (line.mid(result.start) == QString::fromUtf8(word))
            candidates = result.candidates;
    }
    // Nothing to complete: the bell, as readline rings it (libedit does not always).
    if (candidates.isEmpty()) {
        std::fputc('\a', stdout);
        std::fflush(stdout);
        return nullptr;
    }
    // The replacement, then the candidates when there are several; padded with nulls.
    char **matches
            = static_cast<char **>(std::calloc(size_t(candidates.size()) + 3, sizeof(char *)));
    if (!matches)
        return nullptr;
    if (candidates.size() == 1) {
        matches[0] = copy(candidates.first());
    } else {
        matches[0] = copy(KvCompletion::commonPrefix(candidates));
        for (int i = 0; i < candidates.size(); ++i)
            matches[i + 1] = copy(candidates.at(i));
    }
    return matches;
}

} // namespace

KvEditLineReader::KvEditLineReader(const QString &historyFile, Completer completer)
    : m_history(historyFile)
    , m_completer(std::move(completer))
{
    // Before libedit sets up the terminal: these are the modes given back.
    KvTerminalModes::save(STDIN_FILENO);
    useUtf8Characters();
    // The signals stay ours; libedit only reads through readCharacter.
    rl_catch_signals = 0;
    rl_getc_function = readCharacter;
    rl_readline_name = "kvhost";
    rl_attempted_completion_function = completeName;
    rl_basic_word_break_characters = KvCompletion::wordBreaks;
    rl_completion_append_character = '\0';
    rl_initialize();
    bindKeys();
    using_history();
    stifle_history(KvHistoryFile::defaultLimit);
    const QStringList lines = m_history.read();
    for (const QString &line : lines)
        add_history(line.toUtf8().constData());
    // A line repeated from the last session is not kept twice.
    if (!lines.isEmpty())
        m_last = lines.last();
    KvTerminalModes::restore();
}

KvEditLineReader::~KvEditLineReader()
{
    rl_getc_function = nullptr;
    rl_attempted_completion_function = nullptr;
    KvTerminalModes::restore();
}

KvLineReader::Result KvEditLineReader::read(const QString &prompt, QString *line)
{
    KvInterrupt::clear();
    keys().reset();
    charactersTyped = 0;
    activeReader = this;
    // The terminal goes raw before the prompt shows: libedit draws it first
    // otherwise, and keys typed at once would meet the line discipline.
    rl_prep_terminal(1);
    char *text = readline(prompt.toUtf8().constData());
    // The terminal as it was, while a statement runs and after the last prompt.
    KvTerminalModes::restore();
    activeReader = nullptr;
    if (KvInterrupt::pending()) {
        KvInterrupt::clear();
        std::free(text);
        std::fputs("^C\n", stdout);
        return charactersTyped > 0 ? Cancelled : Interrupted;
    }
    if (!text)
        return End;
    *line = QString::fromUtf8(text);
    std::free(text);
    return Line;
}

void KvEditLineReader::remember(const QString &line)
{
    if (line.trimmed().isEmpty() || line == m_last)
        return;
    m_last = line;
    add_history(line.toUtf8().constData());
    // Appended at once, so that a session that ends any way keeps its lines.
    m_history.append(line);
}

KvCompletion::Result KvEditLineReader::complete(const QString &line) const
{
    if (!m_completer)
        return KvCompletion::Result();
    return m_completer(line);
}

QString KvEditLineReader::historyFile()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty())
            return QString();
        base = home + QStringLiteral("/.local/state");
    }
    const QString folder = base + QStringLiteral("/kvhost");
    if (!QDir().mkpath(folder))
        return QString();
    return folder + QStringLiteral("/history");
}
