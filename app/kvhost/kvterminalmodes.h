#pragma once

// The modes of the terminal that kvhost found, given back however it ends: the
// line editor puts the terminal in raw mode, and a shell after kvhost needs its
// echo and line editing again.
namespace KvTerminalModes {

// Keeps the modes of the terminal on fd, once, and gives them back at exit and
// on SIGTERM, SIGHUP and SIGQUIT (after which the signal takes its course).
bool save(int fd);
// Gives back the modes kept; async-signal-safe.
void restore();

} // namespace KvTerminalModes
