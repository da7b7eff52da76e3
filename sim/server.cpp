#include "sim/server.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/adapter.h"
#include "sim/ptyline.h"
#include "sim/receiver.h"

namespace varnsim {

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

namespace {

struct Chunk {
  uint32_t baud;
  std::vector<uint8_t> bytes;
};

// Reads the host's bytes as soon as they arrive and notes the host's rate at that moment, so
// that a rate change right after a write does not reach bytes written before it.
struct Reader {
  int master, notify, stop;
  std::mutex lock;
  std::deque<Chunk> chunks;

  void Loop() {
    uint8_t buf[4096];
    for (;;) {
      pollfd p[2] = {{master, POLLIN, 0}, {stop, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        usleep(2000);  // no slave open (cannot happen while we hold one): do not spin
        continue;
      }
      Chunk c{HostBaud(master), std::vector<uint8_t>(buf, buf + n)};
      {
        std::lock_guard<std::mutex> g(lock);
        chunks.push_back(std::move(c));
      }
      uint64_t one = 1;
      (void)!write(notify, &one, 8);
    }
  }
};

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
  Receiver r(o, MonotonicNs, [&master] { return HostBaud(master); }, trace);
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

  Reader reader{master, eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), eventfd(0, EFD_CLOEXEC), {}, {}};
  std::thread readerThread([&reader] { reader.Loop(); });
  // The host's rate is sampled when its bytes are read: on a loaded machine an ordinary thread
  // may wake too late and see a rate the host set after writing them. The reader only wakes
  // for host bytes and reads them, so a real-time priority costs nothing and keeps it prompt
  // (where the system refuses it, the thread stays as it is).
  sched_param prio{};
  prio.sched_priority = 10;
  (void)pthread_setschedparam(readerThread.native_handle(), SCHED_FIFO, &prio);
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
    pollfd p[3] = {{reader.notify, POLLIN, 0}, {sigfd, POLLIN, 0},
                   {master, (short)(pending.empty() ? 0 : POLLOUT), 0}};
    if (ppoll(p, 3, waitNs == kNever ? nullptr : &ts, nullptr) < 0 && errno != EINTR) break;
    if (p[1].revents) break;
    if (p[0].revents) {
      uint64_t v;
      (void)!read(reader.notify, &v, 8);
      std::deque<Chunk> chunks;
      {
        std::lock_guard<std::mutex> g(reader.lock);
        chunks.swap(reader.chunks);
      }
      for (const Chunk& c : chunks) r.FromHost(c.bytes.data(), c.bytes.size(), c.baud);
    }
  }
  uint64_t one = 1;
  (void)!write(reader.stop, &one, 8);
  readerThread.join();
  bool saved = saveFlash();
  RemoveLine(o.portDir, o.port, path);
  close(reader.notify);
  close(reader.stop);
  close(slave);
  close(master);
  return saved ? 0 : 1;
}

}  // namespace varnsim
