#pragma once
// Child processes of the station. A child dies with the thread that started it (the kernel
// sends it SIGKILL when that thread ends, the station's crash included), runs in a process group
// of its own (a Ctrl-C at the station's terminal reaches only the station, which then cancels
// its jobs in order), and inherits no descriptor but the ones it is given.
#include <sys/types.h>

#include <string>
#include <vector>

// Starts `path` with args (argv[0] is path) and exactly `env`, in `cwd`, with standard output
// and error on `outFd`, standard input on /dev/null, and `keepFds` inherited under their own
// numbers. Returns the pid, or -1 with errno's text in *error.
pid_t SpawnChild(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 const std::string& cwd, int outFd, const std::vector<int>& keepFds, std::string* error);

// Waits up to ms for the child; true with *status once it was reaped.
bool WaitChild(pid_t pid, int ms, int* status);

// Runs a program to its end (at most timeoutMs, then it is killed) and returns what it wrote.
bool RunAndCapture(const std::string& path, const std::vector<std::string>& args, int timeoutMs, std::string* out);

// The environment of this process with `name` set to value (or removed when value is empty).
std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value);

// "exit code N" or "signal N (NAME)" for a wait status.
std::string DescribeExit(int status);
