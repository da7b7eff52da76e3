// Helpers of the simulator tests: loading the ARM test programs, a receiver driven in the
// test's own thread, and a varnsim process driven over its pseudo-terminal.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/protocol.h"
#include "sim/options.h"
#include "sim/ptyline.h"
#include "sim/receiver.h"
#include "sim/server.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Program(const std::string& name) {
  std::ifstream in(std::string(SIM_PROGRAM_DIR) + "/" + name + ".bin", std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A receiver run by the test itself, the host's rate set by the test (hostBaudAt, when set:
// the host's rate at each moment).
struct Rig {
  varnsim::SimOptions o;
  uint32_t hostBaud = 38400;
  std::function<uint32_t(uint64_t)> hostBaudAt;
  std::function<uint64_t()> clock = varnsim::MonotonicNs;
  FILE* traceTo = nullptr;  // the receiver's trace, when set (else SIM_TRACE's)
  std::unique_ptr<varnsim::Receiver> r;

  explicit Rig(int chip) {
    o.portDir = "/nonexistent";
    o.port = 1;
    o.baseband = chip;
  }
  bool Init() {
    // SIM_TRACE=file: the receiver's trace, for looking into a failing test.
    static FILE* trace = getenv("SIM_TRACE") ? std::fopen(getenv("SIM_TRACE"), "w") : nullptr;
    r = std::make_unique<varnsim::Receiver>(o, clock,
        [this](uint64_t t) { return hostBaudAt ? hostBaudAt(t) : hostBaud; }, traceTo ? traceTo : trace);
    std::string err;
    return r->Init(&err) == 1;
  }
  // Sends the bytes, then runs the receiver until `want` bytes came back (want 0: until it
  // waits with nothing due) or the time is up.
  Bytes Talk(const Bytes& send, size_t want, int timeoutMs = 3000) {
    if (!send.empty()) r->FromHost(send.data(), send.size(), hostBaud);
    Bytes got;
    uint64_t end = varnsim::MonotonicNs() + (uint64_t)timeoutMs * 1000000;
    while ((want == 0 || got.size() < want) && varnsim::MonotonicNs() < end) {
      uint64_t next = r->Run(2000000);
      Bytes out = r->TakeOutput();
      got.insert(got.end(), out.begin(), out.end());
      if (want == 0 && next == varnsim::kNever) break;
      if (next == 0 || (want && got.size() >= want)) continue;
      uint64_t now = varnsim::MonotonicNs();
      uint64_t wait = next > now ? next - now : 0;
      if (wait > 1000000) wait = 1000000;
      std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
    return got;
  }
};

// One varnsim process on a fresh port directory; killed with SIGTERM when the test ends.
struct SimProcess {
  TempDir temp;  // the port directory
  testsupport::Child child;
  pid_t pid = -1;
  int fd = -1;      // the host end of the line
  std::string dir, link, readyLine;

  bool Start(std::vector<std::string> args, int port = 5) {
    if (temp.path().empty()) return false;
    dir = temp.path();
    link = dir + "/COM" + std::to_string(port);
    bool ready = testsupport::StartVarnsim(child, VARNSIM_PATH, dir, port, args, "", &readyLine);
    pid = child.pid();
    if (!ready) return false;
    fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return fd >= 0 && varnsim::SetRawBaud(fd, 38400);
  }
  bool Baud(uint32_t b) { return varnsim::SetRawBaud(fd, b) == 1; }
  bool Send(const Bytes& b) { return write(fd, b.data(), b.size()) == (ssize_t)b.size(); }
  Bytes Read(size_t n, int timeoutMs = 3000) {
    Bytes got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n) {
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     end - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd pf = {fd, POLLIN, 0};
      if (poll(&pf, 1, left) <= 0) break;
      uint8_t buf[4096];
      ssize_t k = read(fd, buf, n - got.size() < sizeof buf ? n - got.size() : sizeof buf);
      if (k <= 0) break;
      got.insert(got.end(), buf, buf + k);
    }
    return got;
  }
  void Purge() { tcflush_(); }
  void tcflush_() {
    uint8_t buf[4096];
    pollfd pf = {fd, POLLIN, 0};
    while (poll(&pf, 1, 0) > 0 && read(fd, buf, sizeof buf) > 0) {}
  }
  // Waits for the process to end by itself; returns its exit code or -1.
  int Wait(int timeoutMs) { return child.Wait(timeoutMs) ? child.exitCode() : -1; }
  int Stop() {
    child.Stop(SIGTERM, 5000);
    return child.exitCode();
  }
  ~SimProcess() {
    Stop();
    if (fd >= 0) close(fd);
  }
};

// "S" load command: 53 00, the length (32 bits, most significant first), the program, entry 0.
inline Bytes SLoad(const Bytes& prog) {
  Bytes b;
  b.reserve(prog.size() + 10);
  b.push_back(BOOT_LOADER_COMMAND);
  b.push_back(BOOT_LOADER_DOWNLOAD);
  for (int k = 24; k >= 0; k -= 8) b.push_back((uint8_t)(prog.size() >> k));
  for (uint8_t v : prog) b.push_back(v);
  for (int k = 0; k < 4; k++) b.push_back(0);
  return b;
}

}  // namespace simtest
