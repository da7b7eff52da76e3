#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

// This environment with `set` put in place of the variables of the same names.
std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; e++) {
    bool replaced = false;
    for (const auto& [name, value] : set)
      replaced = replaced || (strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
    if (!replaced) all.emplace_back(*e);
  }
  for (const auto& [name, value] : set) all.push_back(name + "=" + value);
  return all;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

Child::~Child() {
  Stop();
  CloseOutput();
}

bool Child::Start(const Launch& launch) {
  if (pid_ > 0 || launch.argv.empty()) return false;
  // Everything the child needs is made here: between fork and exec it may only call
  // async-signal-safe functions (another thread of the test may hold the allocator's lock).
  std::vector<std::string> args = launch.argv;
  std::vector<std::string> env = Environment(launch.env);
  std::vector<char*> argv = Pointers(args), envp = Pointers(env);
  int out[2], err[2] = {-1, -1}, errFile = -1;
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (launch.captureStderr && pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  if (!launch.stderrFile.empty())
    errFile = open(launch.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    if (err[1] >= 0) dup2(err[1], 2);
    if (errFile >= 0) dup2(errFile, 2);
    for (int fd : launch.keepFds) fcntl(fd, F_SETFD, 0);
    if (launch.prepare != nullptr) launch.prepare();
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (errFile >= 0) close(errFile);
  if (pid < 0) {
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return false;
  }
  pid_ = pid;
  outFd_ = out[0];
  errFd_ = err[0];
  return true;
}

bool Child::ReadUntil(const std::string& text, int timeoutMs) {
  auto end = After(timeoutMs);
  while (out_.find(text) == std::string::npos) {
    if (outFd_ < 0 || Clock::now() >= end) return false;
    pollfd p{outFd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    out_.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool Child::ReadToEnd(int timeoutMs) {
  auto end = After(timeoutMs);
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (Clock::now() >= end) return false;
    pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(p, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      int& fd = i == 0 ? outFd_ : errFd_;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      else CloseFd(fd);
    }
  }
  return true;
}

bool Child::Finish(int timeoutMs) {
  bool ended = ReadToEnd(timeoutMs);
  CloseOutput();
  if (ended && Wait(10000)) return true;
  Stop(SIGKILL);
  return false;
}

void Child::CloseOutput() {
  CloseFd(outFd_);
  CloseFd(errFd_);
}

bool Child::Wait(int ms) {
  if (pid_ <= 0) return false;
  auto end = After(ms);
  while (!ended_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      statusKnown_ = true;
    }
    if (r == pid_ || r < 0) {
      ended_ = true;
      break;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool Child::Stop(int signal, int graceMs) {
  if (!running()) return false;
  kill(pid_, signal);
  if (Wait(graceMs)) return true;
  kill(pid_, SIGKILL);
  Wait(10000);
  return false;
}

int Child::exitCode() const { return statusKnown_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

bool Child::signalled() const { return statusKnown_ && WIFSIGNALED(status_); }

bool StartVarnsim(Child& child, const std::string& path, const std::string& portDir, int port,
                  const std::vector<std::string>& args, const std::string& stderrFile, std::string* readyLine) {
  Launch launch;
  launch.argv = {path, "--port-dir", portDir, "--port", std::to_string(port)};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.stderrFile = stderrFile;
  if (!child.Start(launch) || !child.ReadUntil("\n", 20000)) return false;
  std::string line = child.out().substr(0, child.out().find('\n'));
  if (readyLine != nullptr) *readyLine = line;
  std::string want = "ready COM" + std::to_string(port) + " ";
  return line.starts_with(want) && line.size() > want.size();
}

}  // namespace testsupport
