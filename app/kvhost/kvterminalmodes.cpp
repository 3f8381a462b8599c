#include "kvterminalmodes.h"

#include <csignal>
#include <cstdlib>

#include <termios.h>
#include <unistd.h>

namespace {

struct termios savedModes;
volatile sig_atomic_t savedFd = -1;
const int fatalSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

void onFatalSignal(int signal)
{
    // The signal stays blocked until this returns, then ends the program as it would have.
    KvTerminalModes::restore();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

void restoreAtExit()
{
    KvTerminalModes::restore();
}

} // namespace

bool KvTerminalModes::save(int fd)
{
    if (savedFd >= 0)
        return true;
    if (::tcgetattr(fd, &savedModes) != 0)
        return false;
    savedFd = fd;
    std::atexit(restoreAtExit);
    for (const int signal : fatalSignals) {
        struct sigaction previous = {};
        ::sigaction(signal, nullptr, &previous);
        // A signal ignored by whoever started kvhost stays ignored.
        if (previous.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    return true;
}

void KvTerminalModes::restore()
{
    if (savedFd >= 0)
        ::tcsetattr(savedFd, TCSANOW, &savedModes);
}
