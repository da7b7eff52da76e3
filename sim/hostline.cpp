#include "sim/hostline.h"

#include <asm/termbits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/ptyline.h"
#include "sim/server.h"

namespace varnsim {

namespace {
constexpr size_t kHistory = 256;  // rate changes kept: far more than bytes wait in the receiver
}  // namespace

int HostLine::Start(int master, int slave, const std::string& slavePath, std::string* err,
                    std::string* warning) {
  if (!clock) clock = MonotonicNs;
  master_ = master;
  slave_ = slave;
  notify_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (notify_ < 0 || stop_ < 0) {
    *err = std::string("cannot create an event descriptor: ") + std::strerror(errno);
    return 0;
  }
  // Status bytes before the data tell of the host's rate changes; the slave's EXTPROC (set
  // when the line was opened) makes the kernel report them.
  int one = 1;
  if (ioctl(master_, TIOCPKT, &one) != 0) {
    *err = std::string("cannot put the line in packet mode: ") + std::strerror(errno);
    return 0;
  }
  watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch_ < 0 || inotify_add_watch(watch_, slavePath.c_str(), IN_MODIFY) < 0) {
    *warning = "cannot watch " + slavePath + " for the host's writes (" + std::strerror(errno) +
               "): on a loaded machine a byte may be taken at a rate the host set after it";
    if (watch_ >= 0) close(watch_);
    watch_ = -1;
  }
  history_.assign(1, {0, HostBaud(master_)});
  thread_ = std::thread([this] { Loop(); });
  // The reader only wakes for the host's writes and rate changes and holds the host back
  // only while it takes them: a real-time priority costs nothing and keeps that short (where
  // the system refuses it, the thread stays as it is).
  sched_param prio{};
  prio.sched_priority = 10;
  (void)pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &prio);
  return 1;
}

void HostLine::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!write(stop_, &one, 8);
    thread_.join();
  }
  for (int* fd : {&watch_, &notify_, &stop_})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

std::deque<HostChunk> HostLine::Take() {
  uint64_t v;
  (void)!read(notify_, &v, 8);
  std::deque<HostChunk> out;
  std::lock_guard<std::mutex> g(lock_);
  out.swap(chunks_);
  return out;
}

uint32_t HostLine::Observe() {
  uint32_t baud = HostBaud(master_);
  uint64_t now = clock();
  std::lock_guard<std::mutex> g(lock_);
  if (history_.empty() || history_.back().baud != baud) {
    history_.push_back({now, baud});
    if (history_.size() > kHistory) {
      history_.pop_front();
      history_.front().since = 0;
    }
  }
  return baud;
}

uint32_t HostLine::RateAt(uint64_t t) {
  // A change that no status reported (a host that cleared EXTPROC) is entered now, late but
  // never lost.
  uint32_t current = Observe();
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = history_.rbegin(); it != history_.rend(); ++it)
    if (it->since <= t) return it->baud;
  return current;
}

void HostLine::Drain(std::vector<uint8_t>* bytes) {
  uint8_t buf[4097];
  for (;;) {
    // With nothing in the master's buffer, a read first waits for the kernel to hand over
    // what the host has written: empty means all of it has been taken.
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (buf[0] == TIOCPKT_DATA)
      bytes->insert(bytes->end(), buf + 1, buf + n);
    else if (buf[0] & TIOCPKT_IOCTL)
      Observe();
  }
}

void HostLine::Loop() {
  for (;;) {
    pollfd p[3] = {{stop_, POLLIN, 0}, {master_, POLLIN | POLLPRI, 0}, {watch_, POLLIN, 0}};
    if (poll(p, watch_ >= 0 ? 3 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents) return;
    if (p[1].revents & (POLLHUP | POLLERR)) {
      usleep(2000);  // no slave open (cannot happen while we hold one): do not spin
      continue;
    }
    if (p[1].revents & POLLPRI) {
      // A status alone (a read returns it before any data): a rate change, or the hold and
      // release below.
      uint8_t s[2];
      if (read(master_, s, 1) == 1 && s[0] != TIOCPKT_DATA && (s[0] & TIOCPKT_IOCTL)) Observe();
      continue;
    }
    bool wrote = (p[2].revents & POLLIN) != 0;
    if (!wrote && !(p[1].revents & POLLIN)) continue;
    // Hold the host's next writes back until everything written so far is taken at the rate
    // noted now: a rate change the host makes meanwhile then reaches only later bytes. (A host
    // that changes its rate between a write and this moment sends those bytes at the new
    // rate, as a UART whose rate changes under bytes it still holds.)
    bool held = ioctl(slave_, TCXONC, TCOOFF) == 0;
    if (watch_ >= 0) {
      char events[4096];
      while (read(watch_, events, sizeof events) > 0) {}
    }
    uint32_t baud = Observe();
    if (beforeBytes) beforeBytes();
    std::vector<uint8_t> bytes;
    Drain(&bytes);
    if (held) ioctl(slave_, TCXONC, TCOON);
    if (bytes.empty()) continue;
    {
      std::lock_guard<std::mutex> g(lock_);
      chunks_.push_back({baud, std::move(bytes)});
    }
    uint64_t one = 1;
    (void)!write(notify_, &one, 8);
  }
}

}  // namespace varnsim
