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
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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
    // A Ctrl-C pressed since the last line was read is kept: it is this prompt's.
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

// The reader whose line is being read, for the signals that redraw it.
KvEditLineReader *activeReader = nullptr;

// Ctrl-Z, fg and a new width: the handlers raise flags and wake the reader,
// which draws the line again.
std::atomic<int> screenEvents{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers need a lock-free flag");
constexpr int Continued = 1;
constexpr int Resized = 2;
int screenPipe[2] = {-1, -1};
struct termios rawModes;
volatile sig_atomic_t editing = 0;
const int screenSignals[] = {SIGTSTP, SIGCONT, SIGWINCH};
struct sigaction previousScreenActions[3];

void wake(int event)
{
    screenEvents.fetch_or(event);
    const char byte = 1;
    if (::write(screenPipe[1], &byte, 1) < 0) {
        // A full pipe holds enough wake-ups already.
    }
}

void onStop(int)
{
    // The shell gets the terminal as kvhost found it, then kvhost stops as it would have.
    const int savedErrno = errno;
    KvTerminalModes::restore();
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    struct sigaction ours = {};
    ::sigaction(SIGTSTP, &standard, &ours);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigset_t before;
    ::pthread_sigmask(SIG_UNBLOCK, &stop, &before);
    ::raise(SIGTSTP);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGTSTP, &ours, nullptr);
    // Continued, or never stopped (an orphaned process group does not stop):
    // the editor's modes again either way.
    if (editing)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &rawModes);
    wake(Continued);
    errno = savedErrno;
}

void onContinue(int)
{
    const int savedErrno = errno;
    if (editing)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &rawModes);
    wake(Continued);
    errno = savedErrno;
}

void onResize(int)
{
    const int savedErrno = errno;
    wake(Resized);
    errno = savedErrno;
}

bool installScreenSignals()
{
    if (screenPipe[0] >= 0)
        return true;
    if (::pipe2(screenPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        screenPipe[0] = screenPipe[1] = -1;
        return false;
    }
    void (*const handlers[])(int) = {onStop, onContinue, onResize};
    for (int i = 0; i < 3; ++i) {
        struct sigaction action = {};
        action.sa_handler = handlers[i];
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(screenSignals[i], &action, &previousScreenActions[i]);
    }
    return true;
}

void uninstallScreenSignals()
{
    if (screenPipe[0] < 0)
        return;
    for (int i = 0; i < 3; ++i)
        ::sigaction(screenSignals[i], &previousScreenActions[i], nullptr);
    ::close(screenPipe[0]);
    ::close(screenPipe[1]);
    screenPipe[0] = screenPipe[1] = -1;
    screenEvents.store(0);
}

// The flags raised since the last call; the pipe emptied.
int takeScreenEvents()
{
    char bytes[64];
    while (screenPipe[0] >= 0 && ::read(screenPipe[0], bytes, sizeof bytes) > 0) { }
    return screenEvents.exchange(0);
}

int readByte(int fd)
{
    for (;;) {
        // A stop or a new width while waiting for a key: the line is drawn again.
        struct pollfd fds[3] = {{fd, POLLIN, 0},
                                {KvInterrupt::descriptor(), POLLIN, 0},
                                {screenPipe[0], POLLIN, 0}};
        if (KvInterrupt::pending())
            return -1;
        const int count = ::poll(fds, 3, -1);
        if (count < 0 && errno != EINTR)
            return -1;
        if (KvInterrupt::pending())
            return -1;
        if (screenEvents.load() != 0 || (fds[2].revents & POLLIN)) {
            const int events = takeScreenEvents();
            if (activeReader && events != 0)
                activeReader->screenChanged(events & Continued, events & Resized);
            continue;
        }
        if (count <= 0 || fds[0].revents == 0)
            continue;
        unsigned char byte = 0;
        const ssize_t read = ::read(fd, &byte, 1);
        if (read == 1)
            return byte;
        if (read == 0 || errno != EINTR)
            return -1;
    }
}

bool inputWaiting(int fd, int milliseconds = 0)
{
    struct pollfd input = {fd, POLLIN, 0};
    return ::poll(&input, 1, milliseconds) > 0 && (input.revents & POLLIN);
}

KvKeyReader &keys()
{
    // An Esc that a key sequence starts is followed at once; one typed alone is not.
    static KvKeyReader reader([] { return readByte(STDIN_FILENO); },
                              [] { return inputWaiting(STDIN_FILENO); },
                              [] { return inputWaiting(STDIN_FILENO, 50); });
    return reader;
}

// Characters are UTF-8 whatever the locale: the display widths come from the
// C library's wcwidth, which needs a locale of UTF-8 characters.
void useUtf8Characters()
{
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
        return;
    for (const char *name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
        if (std::setlocale(LC_CTYPE, name))
            return;
    }
}

int terminalColumns()
{
    struct winsize size = {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

void writeAll(const QByteArray &bytes)
{
    std::fflush(stdout);
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t count
                = ::write(STDOUT_FILENO, bytes.constData() + done, size_t(bytes.size() - done));
        if (count < 0 && errno != EINTR)
            return;
        done += qMax<ssize_t>(count, 0);
    }
}

} // namespace

KvEditLineReader::KvEditLineReader(const QString &historyFile, Completer completer)
    : m_history(historyFile)
    , m_completer(std::move(completer))
    , m_editor([this](const QString &line) { return complete(line); })
{
    // These are the modes given back; the editor's are the same without the
    // line discipline's editing and echo (signals stay: Ctrl-C, Ctrl-Z).
    KvTerminalModes::save(STDIN_FILENO);
    ::tcgetattr(STDIN_FILENO, &rawModes);
    rawModes.c_iflag &= tcflag_t(~(ICRNL | INLCR | IGNCR));
    rawModes.c_lflag &= tcflag_t(~(ICANON | ECHO | ECHONL | IEXTEN));
    rawModes.c_cc[VMIN] = 1;
    rawModes.c_cc[VTIME] = 0;
    useUtf8Characters();
    installScreenSignals();
    const QStringList lines = m_history.read();
    for (const QString &line : lines)
        m_editor.addHistory(line);
    // A line repeated from the last session is not kept twice.
    if (!lines.isEmpty())
        m_last = lines.last();
}

KvEditLineReader::~KvEditLineReader()
{
    editing = 0;
    KvTerminalModes::restore();
    uninstallScreenSignals();
}

void KvEditLineReader::flush()
{
    writeAll(m_editor.takeOutput());
}

void KvEditLineReader::screenChanged(bool continued, bool resized)
{
    if (continued) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &rawModes);
        m_editor.redrawAll();
    }
    if (resized)
        m_editor.resize(terminalColumns());
    flush();
}

KvLineReader::Result KvEditLineReader::read(const QString &prompt, QString *line)
{
    // A Ctrl-C pressed since the last line was read is kept: it is this prompt's.
    takeScreenEvents();
    keys().reset();
    activeReader = this;
    // The terminal is the editor's before the prompt shows: keys typed at
    // once would meet the line discipline otherwise.
    editing = 1;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &rawModes);
    m_editor.start(prompt, terminalColumns());
    flush();
    int typed = 0;
    Result result = End;
    for (;;) {
        // Drawn once the keys that came together are taken: a paste is drawn once.
        if (!keys().readAhead() && !inputWaiting(STDIN_FILENO))
            flush();
        const int key = keys().next();
        if (key < 0) {
            if (KvInterrupt::pending()) {
                KvInterrupt::clear();
                m_editor.finish("^C");
                result = typed > 0 || !m_editor.text().isEmpty() ? Cancelled : Interrupted;
            }
            break;
        }
        ++typed;
        const KvLineEditor::Outcome outcome = m_editor.key(key);
        if (outcome == KvLineEditor::Accepted) {
            m_editor.finish(QByteArray());
            *line = m_editor.text();
            result = Line;
            break;
        }
        if (outcome == KvLineEditor::EndOfInput)
            break;
    }
    flush();
    // The terminal as it was, while a statement runs and after the last prompt.
    editing = 0;
    KvTerminalModes::restore();
    activeReader = nullptr;
    return result;
}

void KvEditLineReader::remember(const QString &line)
{
    if (line.trimmed().isEmpty() || line == m_last)
        return;
    m_last = line;
    m_editor.addHistory(line);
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
