#include "kvconsole.h"

#include <QDir>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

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

// libedit's readline interface takes one character a call: a whole UTF-8
// sequence under a multibyte locale.
int readCharacter(FILE *stream)
{
    const int fd = fileno(stream);
    const int first = readByte(fd);
    if (first < 0x80 || MB_CUR_MAX == 1) {
        charactersTyped += first >= 0;
        return first;
    }
    const int length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 1;
    int code = first & (0x7f >> length);
    for (int i = 1; i < length; ++i) {
        const int next = readByte(fd);
        if (next < 0)
            return -1;
        code = (code << 6) | (next & 0x3f);
    }
    ++charactersTyped;
    return length == 1 ? 0xfffd : code;
}

} // namespace

KvEditLineReader::KvEditLineReader(const QString &historyFile)
    : m_historyFile(QFile::encodeName(historyFile))
{
    // The signals stay ours; libedit only reads through readCharacter.
    rl_catch_signals = 0;
    rl_getc_function = readCharacter;
    rl_readline_name = "kvhost";
    rl_initialize();
    using_history();
    stifle_history(1000);
    if (!m_historyFile.isEmpty())
        read_history(m_historyFile.constData());
    // A line repeated from the last session is not kept twice.
    if (const HIST_ENTRY *last = history_get(history_base + history_length - 1))
        m_last = QString::fromLocal8Bit(last->line);
}

KvEditLineReader::~KvEditLineReader()
{
    rl_getc_function = nullptr;
}

KvLineReader::Result KvEditLineReader::read(const QString &prompt, QString *line)
{
    KvInterrupt::clear();
    charactersTyped = 0;
    // The terminal goes raw before the prompt shows: libedit draws it first
    // otherwise, and keys typed at once would meet the line discipline.
    rl_prep_terminal(1);
    char *text = readline(prompt.toLocal8Bit().constData());
    if (KvInterrupt::pending()) {
        KvInterrupt::clear();
        std::free(text);
        std::fputs("^C\n", stdout);
        return charactersTyped > 0 ? Cancelled : Interrupted;
    }
    if (!text)
        return End;
    *line = QString::fromLocal8Bit(text);
    std::free(text);
    return Line;
}

void KvEditLineReader::remember(const QString &line)
{
    if (line.trimmed().isEmpty() || line == m_last)
        return;
    m_last = line;
    add_history(line.toLocal8Bit().constData());
    // Written at once, so that a session that ends any way keeps its lines.
    if (!m_historyFile.isEmpty())
        write_history(m_historyFile.constData());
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
