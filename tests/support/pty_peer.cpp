#include "tests/support/pty_peer.h"

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern "C" {
int grantpt(int);
int unlockpt(int);
int ptsname_r(int, char*, size_t);
}

int64_t PeerNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void PeerSleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

PtyPeer::PtyPeer(int portNumber) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return;
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  char tmpl[] = "/tmp/varnpty.XXXXXX";
  if (s < 0 || mkdtemp(tmpl) == nullptr) {
    if (s >= 0) close(s);
    close(m);
    return;
  }
  termios2 t;
  if (ioctl(s, TCGETS2, &t) == 0) {
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = (t.c_cflag & ~(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB)) | CS8 | CREAD |
                BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = 9600;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ioctl(s, TCSETS2, &t);
  }
  dir_ = tmpl;
  port_ = "COM" + std::to_string(portNumber);
  link_ = dir_ + "/" + port_;
  slave_ = name;
  if (symlink(name, link_.c_str()) != 0) {
    close(s);
    close(m);
    rmdir(dir_.c_str());
    return;
  }
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  master_ = m;
  slaveKeep_ = s;
}

PtyPeer::~PtyPeer() {
  if (slaveKeep_ < 0) return;
  unlink(link_.c_str());
  rmdir(dir_.c_str());
  close(slaveKeep_);
  if (master_ >= 0) close(master_);
}

void PtyPeer::HangUp() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

void PtyPeer::UsePortDir() const { setenv("VARNFLASH_PORT_DIR", dir_.c_str(), 1); }

namespace {

enum class Step { kMoved, kBlocked, kDone };

// What a read or a write that returned n means for a transfer on a non-blocking descriptor.
Step StepOf(ssize_t n) {
  if (n > 0) return Step::kMoved;
  return n < 0 && errno != EAGAIN && errno != EINTR ? Step::kDone : Step::kBlocked;
}

// Calls `step` until it says kDone; while it is blocked, waits for fd to be ready for
// `events`, until timeoutMs from now, and with quietMs above 0 no longer than quietMs without
// the fd becoming ready.
template <typename F>
void Transfer(int fd, short events, int timeoutMs, int quietMs, F step) {
  int64_t end = PeerNowMs() + timeoutMs;
  for (;;) {
    Step s = step();
    if (s == Step::kDone) return;
    if (s == Step::kMoved) continue;
    int64_t left = end - PeerNowMs();
    if (left <= 0) return;
    pollfd pf{fd, events, 0};
    bool quietWait = quietMs > 0 && quietMs < left;
    if (poll(&pf, 1, static_cast<int>(quietWait ? quietMs : left)) == 0 && quietMs > 0) return;
  }
}

}  // namespace

size_t PtyPeer::Write(const void* data, size_t size, int timeoutMs) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  Transfer(master_, POLLOUT, timeoutMs, 0, [&] {
    if (done == size) return Step::kDone;
    ssize_t n = write(master_, p + done, size - done);
    if (n > 0) done += static_cast<size_t>(n);
    return StepOf(n);
  });
  return done;
}

std::vector<uint8_t> PtyPeer::ReadExact(size_t n, int timeoutMs) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  Transfer(master_, POLLIN, timeoutMs, 0, [&] {
    if (out.size() == n) return Step::kDone;
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t r = read(master_, buf, want);
    if (r > 0) out.insert(out.end(), buf, buf + r);
    return StepOf(r);
  });
  return out;
}

std::vector<uint8_t> PtyPeer::ReadUntilQuiet(int quietMs, int maxMs) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  Transfer(master_, POLLIN, maxMs, quietMs, [&] {
    ssize_t r = read(master_, buf, sizeof buf);
    if (r > 0) out.insert(out.end(), buf, buf + r);
    return StepOf(r);
  });
  return out;
}

void PtyPeer::Drain() {
  uint8_t buf[4096];
  while (read(master_, buf, sizeof buf) > 0) {
  }
}

int PtyPeer::HostBaud() const {
  termios2 t;
  if (ioctl(master_, TCGETS2, &t) != 0) return -1;
  return static_cast<int>(t.c_ospeed);
}

bool PtyPeer::WaitHostBaud(int baud, int timeoutMs) const {
  int64_t end = PeerNowMs() + timeoutMs;
  for (;;) {
    if (HostBaud() == baud) return true;
    if (PeerNowMs() >= end) return false;
    PeerSleepMs(1);
  }
}

std::vector<uint8_t> PtyPeer::RawSettings() const {
  termios2 t;
  if (ioctl(master_, TCGETS2, &t) != 0) return {};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&t);
  return std::vector<uint8_t>(p, p + sizeof t);
}
