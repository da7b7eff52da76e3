#pragma once
// A program that a test runs as a child process: its standard output (and, when asked, its
// standard error) on pipes the test reads, every wait bounded, and the process ended by the
// owner's destructor at the latest.
#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct Launch {
  std::vector<std::string> argv;                         // argv[0]: the program's path
  std::vector<std::pair<std::string, std::string>> env;  // set for it; the rest is inherited
  std::string stderrFile;      // its standard error goes to this file ...
  bool captureStderr = false;  // ... or to a pipe (err()); neither: the test's own
  std::vector<int> keepFds;    // descriptors it inherits, though opened close-on-exec
  void (*prepare)() = nullptr;  // runs in it just before it starts: async-signal-safe calls only
};

class Child {
 public:
  Child() = default;
  ~Child();  // Stop()
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const Launch& launch);
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !ended_; }
  const std::string& out() const { return out_; }  // its standard output read so far
  const std::string& err() const { return err_; }  // its standard error read so far (captured)

  // Reads its standard output until that holds `text`; false when the output ended first or
  // timeoutMs passed.
  bool ReadUntil(const std::string& text, int timeoutMs);
  // Reads its outputs until they end; false when timeoutMs passed first.
  bool ReadToEnd(int timeoutMs);
  // Reads its outputs until they end and reaps it; one that is still writing after timeoutMs
  // is killed. True when it ended by itself in time.
  bool Finish(int timeoutMs);
  void CloseOutput();  // no more reading: the pipes are closed

  // Waits up to ms for it to end by itself; true once it has ended (and been reaped).
  bool Wait(int ms);
  // Sends `signal` and waits up to graceMs; then SIGKILL and up to 10 s more. True when it
  // ended within graceMs; false too when it was not running.
  bool Stop(int signal = SIGTERM, int graceMs = 10000);

  int status() const { return status_; }  // its wait status once it has ended
  int exitCode() const;                   // -1 unless it has ended by exit
  bool signalled() const;                 // it has ended by a signal

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  bool statusKnown_ = false;
  int status_ = 0;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

// Starts varnsim (at `path`) serving COM<port> in portDir with args; true once it printed its
// ready line, "ready COM<port> <pty>", which *readyLine gets without its newline.
bool StartVarnsim(Child& child, const std::string& path, const std::string& portDir, int port,
                  const std::vector<std::string>& args, const std::string& stderrFile,
                  std::string* readyLine = nullptr);

}  // namespace testsupport
