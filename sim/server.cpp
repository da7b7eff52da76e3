#include "sim/server.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "sim/adapter.h"
#include "sim/hostline.h"
#include "sim/ptyline.h"
#include "sim/receiver.h"

namespace varnsim {

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

namespace {

int WriteFlashFile(const std::string& path, const std::vector<uint8_t>& content) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 0;
  bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

int RunServer(const SimOptions& o) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);  // the terminal it was started from went away: stop as cleanly
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sigfd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

  // The port is claimed before anything is written: a second simulator started on a port in
  // use must not overwrite the trace or flash files of the one that serves it.
  std::string lockErr;
  struct PortClaim {
    const SimOptions& o;
    int fd;
    ~PortClaim() { UnlockPort(o.portDir, o.port, fd); }
  } claim{o, LockPort(o.portDir, o.port, &lockErr)};
  if (claim.fd < 0) {
    std::fprintf(stderr, "varnsim: %s\n", lockErr.c_str());
    return 1;
  }

  // The trace file is closed on every way out, after the receiver that writes to it.
  struct CloseFile {
    void operator()(FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<FILE, CloseFile> traceFile;
  if (!o.trace.empty()) {
    traceFile.reset(std::fopen(o.trace.c_str(), "w"));
    if (!traceFile) {
      std::fprintf(stderr, "varnsim: cannot write %s\n", o.trace.c_str());
      return 1;
    }
  }
  // The receiver first, so that a bad flash file or part leaves no port behind.
  int master = -1, slave = -1;
  std::string path, err;
  FILE* trace = traceFile.get();
  HostLine host;
  Receiver r(o, MonotonicNs, [&host](uint64_t t) { return host.RateAt(t); }, trace);
  if (!r.Init(&err)) {
    std::fprintf(stderr, "varnsim: %s\n", err.c_str());
    return 2;
  }
  if ((!o.flashIn.empty() || !o.flashOut.empty()) && !r.HasFlash())
    std::fprintf(stderr, "varnsim: no chip select has flash: --flash-in/--flash-out ignored\n");
  auto saveFlash = [&]() {
    if (o.flashOut.empty() || !r.HasFlash()) return true;
    std::vector<uint8_t> locks = r.FlashLockBits();
    if (WriteFlashFile(o.flashOut, r.FlashContent()) &&
        (locks.empty() || WriteFlashFile(LockBitsPath(o.flashOut), locks)))
      return true;
    std::fprintf(stderr, "varnsim: cannot write %s\n", o.flashOut.c_str());
    return false;
  };
  // A flash file that cannot be written would lose what the rehearsal programs: refuse it
  // before the port appears.
  if (!saveFlash()) return 2;
  if (!OpenLine(o.portDir, o.port, &master, &slave, &path, &err)) {
    std::fprintf(stderr, "varnsim: %s\n", err.c_str());
    return 1;
  }

  std::string warning;
  if (!host.Start(master, slave, path, &err, &warning)) {
    std::fprintf(stderr, "varnsim: %s\n", err.c_str());
    RemoveLine(o.portDir, o.port, path);
    close(slave);
    close(master);
    return 1;
  }
  if (!warning.empty()) std::fprintf(stderr, "varnsim: %s\n", warning.c_str());
  std::printf("ready COM%d %s\n", o.port, path.c_str());
  std::fflush(stdout);

  std::vector<uint8_t> pending;
  AdapterHold adapter(o.adapterLatencyMs);
  int resetsSeen = 0;
  for (;;) {
    uint64_t next = r.Run(2000000);
    adapter.Add(r.TakeOutput(), MonotonicNs());
    std::vector<uint8_t> out = adapter.Release(MonotonicNs());
    pending.insert(pending.end(), out.begin(), out.end());
    next = std::min(next, adapter.NextReleaseNs());
    while (!pending.empty()) {
      ssize_t n = write(master, pending.data(), pending.size());
      if (n <= 0) break;
      pending.erase(pending.begin(), pending.begin() + n);
    }
    r.SetOutputBlocked(pending.size() >= 4096);
    if (r.Resets() != resetsSeen) {
      resetsSeen = r.Resets();
      saveFlash();
      if (o.sessions && resetsSeen >= o.sessions) break;
    }
    // Sleep until the receiver's next deadline (to the nanosecond: at high rates a byte
    // lasts microseconds), a host byte, a signal, or room for pending output.
    uint64_t waitNs = kNever;
    if (next != kNever) {
      uint64_t now = MonotonicNs();
      waitNs = next <= now ? 0 : next - now;
    }
    if (!pending.empty() && waitNs > 20000000ull) waitNs = 20000000ull;
    if (trace && waitNs != 0) std::fflush(trace);
    timespec ts{(time_t)(waitNs / 1000000000ull), (long)(waitNs % 1000000000ull)};
    pollfd p[3] = {{host.Notify(), POLLIN, 0}, {sigfd, POLLIN, 0},
                   {master, (short)(pending.empty() ? 0 : POLLOUT), 0}};
    if (ppoll(p, 3, waitNs == kNever ? nullptr : &ts, nullptr) < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    if (p[0].revents)
      for (const HostChunk& c : host.Take()) r.FromHost(c.bytes.data(), c.bytes.size(), c.baud);
  }
  host.Stop();
  bool saved = saveFlash();
  RemoveLine(o.portDir, o.port, path);
  close(slave);
  close(master);
  return saved ? 0 : 1;
}

}  // namespace varnsim
