#pragma once

// A program on a pseudo-terminal of its own, driven as a user at a terminal would
// drive it: keys in, what it writes out, its terminal's modes, its end.

#include <QByteArray>
#include <QByteArrayList>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>

#include "kvtesthelpers.h"

#include <cerrno>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Long enough for a sanitizer build on a loaded machine; waits end as soon as
// what is awaited is there.
const int terminalTimeout = KvTest::childTimeout() / 5;

class KvPtyProcess
{
public:
    struct Options
    {
        QString folder; // the program's working folder, when not empty
        int columns = 400; // wide, so that no line of a case wraps
        // In a process group of its own in the terminal's foreground, as a job of a
        // shell, so that the terminal's Ctrl-Z stops it.
        bool asJob = false;
    };

    KvPtyProcess() = default;
    KvPtyProcess(const KvPtyProcess &) = delete;
    KvPtyProcess &operator=(const KvPtyProcess &) = delete;
    virtual ~KvPtyProcess() { stop(); }

    bool start(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment, const Options &options)
    {
        // Everything the child needs is made before fork: it only calls
        // async-signal-safe functions.
        QByteArrayList argumentBytes{QFile::encodeName(program)};
        for (const QString &argument : arguments)
            argumentBytes.append(argument.toLocal8Bit());
        QByteArrayList environmentBytes;
        for (const QString &entry : environment.toStringList())
            environmentBytes.append(entry.toLocal8Bit());
        QVector<char *> argv;
        for (QByteArray &bytes : argumentBytes)
            argv.append(bytes.data());
        argv.append(nullptr);
        QVector<char *> envp;
        for (QByteArray &bytes : environmentBytes)
            envp.append(bytes.data());
        envp.append(nullptr);
        const QByteArray directory = QFile::encodeName(options.folder);
        struct winsize size = {};
        size.ws_row = 50;
        size.ws_col = ushort(options.columns);
        // The terminal's side stays open here too, so that its modes can be
        // read after the program ends.
        if (openpty(&m_master, &m_slave, nullptr, nullptr, &size) != 0)
            return false;
        ::tcgetattr(m_slave, &m_startModes);
        m_pid = fork();
        if (m_pid == 0) {
            setsid();
            ioctl(m_slave, TIOCSCTTY, 0);
            // SIGQUIT ends a case, and leaves no core file behind.
            const struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            if (!directory.isEmpty() && chdir(directory.constData()) != 0)
                _exit(126);
            if (options.asJob)
                runAsJob(argv.data(), envp.data());
            execProgram(argv.data(), envp.data());
        }
        if (m_pid > 0)
            m_exit = int(syscall(SYS_pidfd_open, m_pid, 0));
        if (m_pid <= 0 || m_exit < 0)
            return false;
        m_asJob = options.asJob;
        return !m_asJob || waitForJob();
    }

    // The modes of the terminal when it was made, and now.
    struct termios startModes() const { return m_startModes; }
    struct termios modes() const
    {
        struct termios now = {};
        ::tcgetattr(m_slave, &now);
        return now;
    }

    // To the program, or to a job's group, as the terminal sends Ctrl-Z's signal.
    void signal(int number) { ::kill(m_asJob ? -m_job : m_pid, number); }

    void send(const QByteArray &keys)
    {
        qint64 done = 0;
        while (done < keys.size()) {
            const ssize_t count
                    = ::write(m_master, keys.constData() + done, size_t(keys.size() - done));
            if (count < 0 && errno != EINTR)
                return;
            done += qMax<ssize_t>(count, 0);
        }
    }

    // Waits until the output after the last text awaited holds text.
    bool waitFor(const QByteArray &text)
    {
        const QDeadlineTimer deadline(terminalTimeout);
        for (;;) {
            const int at = m_output.indexOf(text, m_from);
            if (at >= 0) {
                m_from = at + text.size();
                return true;
            }
            if (m_ended || deadline.hasExpired())
                return false;
            readSome(deadline);
        }
    }

    // Waits for the program to end; its exit status, or -1 (see endSignal()).
    int finish()
    {
        const QDeadlineTimer deadline(terminalTimeout);
        while (!m_ended && !deadline.hasExpired())
            readSome(deadline);
        if (!m_ended)
            return -1;
        int status = 0;
        const pid_t pid = m_pid;
        m_pid = -1;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        m_endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The signal that ended the program, or 0.
    int endSignal() const { return m_endSignal; }

    // What came since the last text awaited.
    QByteArray rest() const { return m_output.mid(m_from); }
    QByteArray output() const { return m_output; }

protected:
    // Bytes as they come from the program, for a subclass that draws them.
    virtual void received(const char *bytes, int count)
    {
        Q_UNUSED(bytes);
        Q_UNUSED(count);
    }

    // Reads what comes within at most most milliseconds; whether anything came.
    bool readSome(const QDeadlineTimer &deadline, int most = 1000)
    {
        struct pollfd fds[2] = {{m_master, POLLIN, 0}, {m_exit, POLLIN, 0}};
        const qint64 wait = qMax<qint64>(deadline.remainingTime(), 0);
        if (::poll(fds, 2, int(qMin<qint64>(wait, most))) <= 0)
            return false;
        if (fds[0].revents & POLLIN)
            return readAvailable();
        // The program ended: what it wrote is all in the terminal already.
        if (fds[1].revents) {
            struct pollfd output = {m_master, POLLIN, 0};
            while (::poll(&output, 1, 0) > 0 && (output.revents & POLLIN) && readAvailable()) { }
            m_ended = true;
        }
        return false;
    }

    void skipOutput() { m_from = m_output.size(); }
    bool ended() const { return m_ended; }
    // The bytes sent that the program has not read yet.
    int unread() const
    {
        int count = 0;
        return ::ioctl(m_slave, FIONREAD, &count) == 0 ? count : 0;
    }
    int master() const { return m_master; }
    pid_t job() const { return m_job; }

private:
    [[noreturn]] void execProgram(char **argv, char **envp)
    {
        dup2(m_slave, STDIN_FILENO);
        dup2(m_slave, STDOUT_FILENO);
        dup2(m_slave, STDERR_FILENO);
        ::close(m_master);
        ::close(m_slave);
        execve(argv[0], argv, envp);
        _exit(127);
    }

    // The session's leader stands for the shell: it waits for the job and ends as
    // it ended.
    [[noreturn]] void runAsJob(char **argv, char **envp)
    {
        ::signal(SIGTTOU, SIG_IGN);
        const pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            tcsetpgrp(m_slave, getpid());
            ::signal(SIGTTOU, SIG_DFL);
            execProgram(argv, envp);
        }
        ::close(m_master);
        int status = 0;
        while (waitpid(job, &status, 0) < 0 && errno == EINTR) { }
        if (WIFSIGNALED(status)) {
            ::signal(WTERMSIG(status), SIG_DFL);
            kill(getpid(), WTERMSIG(status));
        }
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
    }

    // The job's group takes the terminal's foreground.
    bool waitForJob()
    {
        const QDeadlineTimer deadline(terminalTimeout);
        while (!deadline.hasExpired()) {
            pid_t group = 0;
            if (ioctl(m_master, TIOCGPGRP, &group) == 0 && group > 0 && group != m_pid) {
                m_job = group;
                return true;
            }
            QThread::msleep(5);
        }
        return false;
    }

    bool readAvailable()
    {
        char bytes[4096];
        const ssize_t count = ::read(m_master, bytes, sizeof bytes);
        if (count > 0) {
            m_output.append(bytes, int(count));
            received(bytes, int(count));
        }
        return count > 0;
    }

    void stop()
    {
        if (m_asJob && m_job > 0)
            ::kill(-m_job, SIGKILL);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        for (int *fd : {&m_master, &m_slave, &m_exit}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        m_pid = -1;
    }

    pid_t m_pid = -1;
    pid_t m_job = -1; // the program's group, when it runs as a job
    bool m_asJob = false;
    int m_master = -1;
    int m_slave = -1;
    int m_exit = -1; // readable once the program has ended
    int m_endSignal = 0;
    struct termios m_startModes = {};
    QByteArray m_output;
    int m_from = 0;
    bool m_ended = false;
};
