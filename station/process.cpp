/*
 * Starts child processes with fork and execve, waits for them and describes how they ended.
 * SpawnChild is the base, and its caller must reap the child with WaitChild, or it stays a zombie.
 * RunAndCapture joins both with a pipe and a time limit for short runs whose output is wanted.
 */
#include "station/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
}

pid_t SpawnChild(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& cwd, int outFd, const std::vector<int>& keepFds, std::string* error) {
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers lead into argStore, so it must be complete before they are taken; adding to it
  // later could move the strings.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = env;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) {
    *error = strerror(errno);
    return -1;
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the station ended before the line above
    setpgid(0, 0);
    // The signal mask survives fork and exec. The station blocks SIGTERM and SIGINT, and a child
    // that inherited this would not react to the SIGTERM that cancels a job.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal also stays ignored across exec, so SIGPIPE is set back.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    dup2(devNull, 0);
    dup2(outFd, 1);
    dup2(outFd, 2);
    // Descriptors opened by libraries without O_CLOEXEC (sockets among them) stay behind.
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      for (int fd = 3; fd < 1024; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Must follow the sweep above, which has marked these descriptors as well.
    for (int fd : keepFds) fcntl(fd, F_SETFD, 0);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execve(path.c_str(), argv.data(), envp.data());
    // A failed chdir or execve shows only as exit code 127, since the parent already has a valid
    // pid by then.
    _exit(127);
  }
  // close may overwrite the errno that fork left.
  int saved = errno;
  close(devNull);
  if (pid < 0) *error = strerror(saved);
  return pid;
}

bool WaitChild(pid_t pid, int ms, int* status) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    // Errors other than EINTR, such as ECHILD, mean there is nothing left to wait for. *status is
    // then untouched, which is why the callers preset it.
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool RunAndCapture(const std::string& path, const std::vector<std::string>& args, int timeoutMs, std::string* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  std::string error;
  pid_t pid = SpawnChild(path, args, EnvironmentWith("", ""), "/", fds[1], {}, &error);
  // While the parent holds a write end, read would never report the end of the output.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return false;
  }
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool finished = false;
  while (Clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits in slices of at most 100 ms, so that the deadline is checked even when the child is
    // silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      finished = true;
      break;
    }
    // Beyond the limit the output is still read but dropped; otherwise the child would block on a
    // full pipe.
    if (out->size() < 65536) out->append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  if (!finished) kill(pid, SIGKILL);
  // A child may close its output and go on running, so it gets five seconds before it is killed.
  if (!WaitChild(pid, 5000, &status)) {
    kill(pid, SIGKILL);
    WaitChild(pid, 5000, &status);
  }
  return finished;
}

std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  std::string prefix = name + "=";
  // The prefix includes "=", so replacing PATH leaves a variable named PATH_EXTRA alone.
  for (char** e = environ; *e != nullptr; e++)
    if (name.empty() || strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
  if (!name.empty() && !value.empty()) env.push_back(prefix + value);
  return env;
}

std::string DescribeExit(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + sigabbrev_np(WTERMSIG(status)) + ")";
  return "status " + std::to_string(status);
}
