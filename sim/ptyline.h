// The pseudo-terminal end of the simulated line.
#pragma once
#include <cstdint>
#include <string>

namespace varnsim {

// Opens a pseudo-terminal, keeps one slave descriptor open (so that the master never sees a
// hang-up between the host's sessions), puts the slave in raw mode at 38400 baud (with EXTPROC,
// see HostLine) and links dir/COM<port> to it. Returns 1, or 0 with a message.
int OpenLine(const std::string& dir, int port, int* master, int* slave, std::string* path,
             std::string* err);
// Removes dir/COM<port> if it still links to path.
void RemoveLine(const std::string& dir, int port, const std::string& path);
// Claims port <port> of dir for this process with a lock on dir/COM<port>.lock (holding the
// process id), so that a second simulator started on the same port is refused instead of
// taking over a line that another one still serves. A lock left by a process that is gone is
// free again. Returns the lock's descriptor, or -1 with a message.
int LockPort(const std::string& dir, int port, std::string* err);
// Gives the port up: removes the lock file and closes the descriptor.
void UnlockPort(const std::string& dir, int port, int lock);
// Baud rate the host has set on its end (0 when it cannot be read).
uint32_t HostBaud(int master);

}  // namespace varnsim

namespace varnsim {
// Raw mode, 8N1, at any rate (termios2). For the host side of tests and tools. 1 or 0.
int SetRawBaud(int fd, uint32_t baud);
}  // namespace varnsim
