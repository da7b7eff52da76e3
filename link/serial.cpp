// Serial port access on Linux termios2: exclusive open, raw 8N1 at any exact rate, read
// time-outs kept here with poll, and the port restored to what we found when it is closed.
#include "link/serial.h"

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/serial_state.h"
#include "link/clock.h"
#include "link/log_sink.h"
#include "link/stop_request.h"
#include "link/usb.h"

static_assert(sizeof(termios2) <= sizeof(SerialState::savedTermios), "termios2 does not fit");

namespace {

// A port that accepts no byte of a pending write for this long is taken as dead: a real
// line always drains at its baud rate, so only a stuck device (or a peer that stopped
// reading a pseudo-terminal) gets here.
constexpr int kWriteStallMs = 10000;

int Fd(const SerialState& port) { return port.fd - 1; }

int MsUntil(int64_t untilUs) { return PollTimeoutMs(untilUs - NowUs()); }

// Whether a stop request may cut this context's waits short (engine/stop.h).
bool Stoppable(const SerialState& port) {
  return StopEventFd() >= 0 && port.stopHold == 0 && port.resetting == 0;
}

termios2 LoadTermios(const uint8_t* bytes) {
  termios2 t;
  memcpy(&t, bytes, sizeof t);
  return t;
}

void StoreTermios(uint8_t* bytes, const termios2& t) { memcpy(bytes, &t, sizeof t); }

void SetSpeed(termios2& t, uint32_t baud) {
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = baud;
  t.c_ospeed = baud;
}

// Raw 8N1, receiver on, modem-control lines ignored, no flow control of any kind.
void MakeRaw(termios2& t, uint32_t baud) {
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                 IXANY | INPCK | IUCLC | IMAXBEL);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | XCASE);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  SetSpeed(t, baud);
}

bool ReadLineCounters(int fd, uint32_t counts[4]) {
  serial_icounter_struct ic;
  memset(&ic, 0, sizeof ic);
  if (ioctl(fd, TIOCGICOUNT, &ic) != 0) return false;
  counts[0] = static_cast<uint32_t>(ic.frame);
  counts[1] = static_cast<uint32_t>(ic.overrun) + static_cast<uint32_t>(ic.buf_overrun);
  counts[2] = static_cast<uint32_t>(ic.parity);
  counts[3] = static_cast<uint32_t>(ic.brk);
  return true;
}

// The latency timer asked of a USB adapter, in milliseconds: the shortest there is.
constexpr uint32_t kLowLatencyTimerMs = 1;

// A USB adapter passes what it received on when its packet is full or its latency timer runs
// out (16 ms on FTDI chips unless asked otherwise), so every short reply would wait that long.
// The port asks for the shortest timer, in the adapter's sysfs attribute where it is writable
// and through the serial driver's low-latency flag; what it changes is noted for CloseComm.
// A refusal costs only speed: it is logged, and the port works on.
void AskForLowLatency(SerialState& s, int fd, const char* device) {
  s.lowLatencySet = 0;
  s.savedLatencyTimerMs = 0;
  s.latencyTimerPath[0] = '\0';
  if (!IsUsbTty(device)) return;
  char timer[4096];
  uint32_t found = 0;
  if (UsbLatencyTimerPath(device, "/sys", timer, sizeof timer)) {
    if (!SetLatencyTimer(timer, kLowLatencyTimerMs, &found)) {
      LogF(s.log, "Cannot set %s to %u ms: %s", timer, kLowLatencyTimerMs, strerror(errno));
    } else if (found != kLowLatencyTimerMs && strlen(timer) < sizeof s.latencyTimerPath) {
      s.savedLatencyTimerMs = found;
      snprintf(s.latencyTimerPath, sizeof s.latencyTimerPath, "%s", timer);
    }
  }
  serial_struct info;
  if (ioctl(fd, TIOCGSERIAL, &info) != 0) {
    LogF(s.log, "Cannot read the serial driver's flags of %s: %s", device, strerror(errno));
  } else if (!(info.flags & ASYNC_LOW_LATENCY)) {
    info.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(fd, TIOCSSERIAL, &info) == 0) s.lowLatencySet = 1;
    else LogF(s.log, "The serial driver of %s refuses low latency: %s", device, strerror(errno));
  }
}

// Puts back what AskForLowLatency changed: the flag first, since clearing it may itself
// reset the adapter's timer.
void RestoreLatency(SerialState& s, int fd) {
  serial_struct info;
  if (s.lowLatencySet && ioctl(fd, TIOCGSERIAL, &info) == 0) {
    info.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &info);
  }
  if (s.savedLatencyTimerMs != 0) SetLatencyTimer(s.latencyTimerPath, s.savedLatencyTimerMs, nullptr);
  s.lowLatencySet = 0;
  s.savedLatencyTimerMs = 0;
}

CommTimeouts Profile(const SerialState& port, bool shortProfile) {
  uint32_t minRead = port.minReadTimeoutMs > 0 ? static_cast<uint32_t>(port.minReadTimeoutMs) : 0;
  if (shortProfile) return CommTimeouts{500, 4, minRead / 20, 0, 0};
  return CommTimeouts{2000, 4, minRead, 0, 0};
}

}  // namespace

int PollTimeoutMs(int64_t leftUs) {
  if (leftUs <= 0) return 0;
  int64_t ms = (leftUs + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int PortDevicePath(const char* portName, char* out, size_t outSize) {
  if (portName == nullptr || out == nullptr || strncmp(portName, "COM", 3) != 0) return 0;
  const char* digits = portName + 3;
  if (*digits < '0' || *digits > '9') return 0;
  char* end = nullptr;
  errno = 0;
  long n = strtol(digits, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1 || n > 1000000) return 0;
  int len;
  const char* dir = getenv("VARNFLASH_PORT_DIR");
  if (dir != nullptr && *dir != '\0') {
    len = snprintf(out, outSize, "%s/COM%ld", dir, n);
  } else {
    char devName[32];
    snprintf(devName, sizeof devName, "/dev/COM%ld", n);
    if (access(devName, F_OK) == 0)
      len = snprintf(out, outSize, "%s", devName);
    else
      len = snprintf(out, outSize, "/dev/ttyS%ld", n - 1);
  }
  return len > 0 && static_cast<size_t>(len) < outSize ? 1 : 0;
}

int InitComm(SerialState& port, const char* portName, int32_t baudRate) {
  char path[4096];
  port.openFailure[0] = '\0';
  if (port.fd != 0 || baudRate <= 0) return 0;
  port.bytesReceived = 0;
  if (!PortDevicePath(portName, path, sizeof path)) {
    snprintf(port.openFailure, sizeof port.openFailure, "%s has no device path", portName);
    return 0;
  }

  // Open without waiting for carrier; an existing terminal only, held by nobody else.
  constexpr const char* kInUse = "in use by another program or another port of this run";
  auto failed = [&](const char* reason) {
    snprintf(port.openFailure, sizeof port.openFailure, "%.200s: %s", path, reason);
    return 0;
  };
  int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int error = errno;
    if (error == EACCES) return failed("Permission denied (is the user in the dialout group?)");
    if (error == EBUSY) return failed(kInUse);
    return failed(strerror(error));
  }
  termios2 found;
  const char* reason = nullptr;
  if (ioctl(fd, TCGETS2, &found) != 0) reason = "not a serial port";
  else if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) reason = kInUse;
  if (reason != nullptr) {
    close(fd);
    return failed(reason);
  }
  port.fd = fd + 1;

  // Nothing of the time-outs or the event mask lives in the device: what "was found" is
  // what the context held, and that is what CloseComm puts back.
  port.savedEventMask = port.eventMask;
  port.savedTimeouts = port.timeouts;
  port.timeouts = Profile(port, false);

  StoreTermios(port.savedTermios, found);
  termios2 t = found;
  MakeRaw(t, static_cast<uint32_t>(baudRate));
  StoreTermios(port.currentTermios, t);
  port.baudRate = baudRate;
  int lines = 0;
  port.haveModemLines = ioctl(fd, TIOCMGET, &lines) == 0 ? 1 : 0;
  port.savedModemLines = static_cast<uint32_t>(lines);
  port.haveLineCounters = ReadLineCounters(fd, port.lineErrorCounts) ? 1 : 0;
  if (ioctl(fd, TCSETS2, &t) != 0) return 0;  // closed by the caller's CloseComm
  if (port.haveModemLines) {
    int raise = TIOCM_DTR | TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &raise);
  }
  AskForLowLatency(port, fd, path);

  if (!PurgeComm(port)) LogF(port.log, "PurgeComm in InitComm failed");
  int waiting = 0;
  if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
    uint8_t junk[256];
    uint32_t left = static_cast<uint32_t>(waiting);
    while (left > 0) {
      uint32_t got = 0;
      uint32_t chunk = left < sizeof junk ? left : sizeof junk;
      if (!ReadComm(port, junk, chunk, &got) || got == 0) break;
      left -= got;
    }
  }
  return 1;
}

int SetCommBaud(SerialState& port, int32_t baudRate) {
  if (port.fd == 0 || baudRate <= 0) return 0;
  if (baudRate == port.baudRate) return 1;
  termios2 t = LoadTermios(port.currentTermios);
  SetSpeed(t, static_cast<uint32_t>(baudRate));
  // The rate in force changes only when the device took it, so that asking again for the
  // same rate after a failure does not pass for success.
  if (ioctl(Fd(port), TCSETS2, &t) != 0) return 0;
  StoreTermios(port.currentTermios, t);
  port.baudRate = baudRate;
  return 1;
}

int SetCommEventMask(SerialState& port, uint32_t mask) {
  if (port.fd == 0) return 0;
  port.eventMask = mask;
  if (port.haveLineCounters) ReadLineCounters(Fd(port), port.lineErrorCounts);
  return 1;
}

int WaitTxEmpty(SerialState& port) {
  if (port.fd == 0 || (port.eventMask & kEvTxEmpty) == 0) return 0;
  return FlushComm(port);
}

int ReadComm(SerialState& port, void* buffer, uint32_t count, uint32_t* bytesRead) {
  uint32_t got = 0;
  if (bytesRead) *bytesRead = 0;
  if (port.fd == 0) return 0;
  const CommTimeouts& to = port.timeouts;
  int fd = Fd(port);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int64_t deadline =
      NowUs() + (static_cast<int64_t>(to.readTotalMultiplier) * count + to.readTotalConstant) * 1000;
  int64_t lastByte = 0;
  int result = 1;
  // A stop request ends the wait at once (a failed read) where the caller allows it; an
  // exchange with our program on the receiver runs to its end, so that a stop leaves the link
  // between two requests.
  const bool stoppable = port.stopCutsReads && Stoppable(port);
  if (stoppable && StopRequested()) return 0;
  while (got < count) {
    int64_t until = deadline;
    if (got > 0 && to.readIntervalMs != 0) {
      int64_t intervalEnd = lastByte + static_cast<int64_t>(to.readIntervalMs) * 1000;
      if (intervalEnd < until) until = intervalEnd;
    }
    int waitMs = MsUntil(until);
    pollfd p[2] = {{fd, POLLIN, 0}, {StopEventFd(), POLLIN, 0}};
    int r = poll(p, stoppable ? 2 : 1, waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = 0;
      break;
    }
    if (r == 0) {
      if (NowUs() >= until) break;  // the deadline or the interval ended the read
      continue;
    }
    if (stoppable && p[1].revents) {
      LogF(port.log, "Stopped on request while waiting for the receiver");
      result = 0;
      break;
    }
    if (!(p[0].revents & POLLIN)) {  // hang-up or error without data
      result = 0;
      break;
    }
    ssize_t n = read(fd, out + got, count - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = 0;
      break;
    }
    if (n == 0) {  // end of file on a terminal: the other side is gone
      result = 0;
      break;
    }
    got += static_cast<uint32_t>(n);
    port.bytesReceived += static_cast<uint32_t>(n);
    lastByte = NowUs();
  }
  port.bytesReceived += got;
  if (bytesRead) *bytesRead = got;
  return result;
}

int WriteComm(SerialState& port, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
  uint32_t done = 0;
  if (bytesWritten) *bytesWritten = 0;
  if (port.fd == 0) return 0;
  int fd = Fd(port);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  int64_t stallEnd = NowUs() + static_cast<int64_t>(kWriteStallMs) * 1000;
  int result = 1;
  while (done < count) {
    ssize_t n = write(fd, in + done, count - done);
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      stallEnd = NowUs() + static_cast<int64_t>(kWriteStallMs) * 1000;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      result = 0;
      break;
    }
    int waitMs = MsUntil(stallEnd);
    if (waitMs == 0) {
      result = 0;
      break;
    }
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, waitMs);
    if (r < 0 && errno != EINTR) {
      result = 0;
      break;
    }
    if (r > 0 && !(p.revents & POLLOUT)) {
      result = 0;
      break;
    }
  }
  if (bytesWritten) *bytesWritten = done;
  return result;
}

int PurgeComm(SerialState& port) {
  if (port.fd == 0) return 0;
  return ioctl(Fd(port), TCFLSH, TCIOFLUSH) == 0 ? 1 : 0;
}

int DiscardInput(SerialState& port) {
  if (port.fd == 0) return 0;
  return ioctl(Fd(port), TCFLSH, TCIFLUSH) == 0 ? 1 : 0;
}

int FlushComm(SerialState& port) {
  if (port.fd == 0) return 0;
  for (;;) {
    if (ioctl(Fd(port), TCSBRK, 1) == 0) return 1;  // tcdrain
    if (errno != EINTR) return 0;
  }
}

void UseShortReadTimeouts(SerialState& port) { port.timeouts = Profile(port, true); }

void UseNormalReadTimeouts(SerialState& port) { port.timeouts = Profile(port, false); }

CommEventResult WaitCommEvent(SerialState& port, uint32_t* events) {
  if (events) *events = 0;
  if (port.fd == 0 || (port.eventMask & (kEvRxChar | kEvErr)) == 0) return kCommEventFailed;
  int fd = Fd(port);
  const CommTimeouts normal = Profile(port, false);
  // As long as a one-byte read under the normal profile may take.
  int64_t deadline = NowUs() + (static_cast<int64_t>(normal.readTotalMultiplier) +
                                normal.readTotalConstant) * 1000;
  // Line errors are only seen by looking at the driver's counters, so a port that has them
  // is watched in short slices; one without them waits for input alone.
  bool watchErrors = port.haveLineCounters && (port.eventMask & kEvErr);
  for (;;) {
    uint32_t found = 0;
    if (watchErrors) {
      uint32_t now[4];
      if (ReadLineCounters(fd, now)) {
        for (int i = 0; i < 4; i++)
          if (now[i] != port.lineErrorCounts[i]) found |= kEvErr;
      }
    }
    int waitMs = MsUntil(deadline);
    if (found) waitMs = 0;
    else if (watchErrors && waitMs > 10) waitMs = 10;
    const bool stoppable = Stoppable(port);
    if (stoppable && StopRequested()) return kCommEventFailed;
    pollfd q[2] = {{fd, POLLIN, 0}, {StopEventFd(), POLLIN, 0}};
    pollfd& p = q[0];
    int r = poll(q, stoppable ? 2 : 1, waitMs);
    if (r < 0 && errno != EINTR) return kCommEventFailed;
    if (stoppable && q[1].revents) return kCommEventFailed;
    if (r > 0) {
      // A device that hung up (pulled out, or the other side of a pty gone) reports input
      // for ever but has none: that is a failed wait, not a received character.
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) || !(p.revents & POLLIN))
        return kCommEventFailed;
      if (port.eventMask & kEvRxChar) found |= kEvRxChar;
    }
    if (found) {
      if (events) *events = found;
      return kCommEventSeen;
    }
    if (NowUs() >= deadline) return kCommEventTimedOut;
  }
}

int ClearCommError(SerialState& port, uint32_t* bytesWaiting) {
  if (bytesWaiting) *bytesWaiting = 0;
  if (port.fd == 0) return 0;
  if (port.haveLineCounters) ReadLineCounters(Fd(port), port.lineErrorCounts);
  int waiting = 0;
  if (ioctl(Fd(port), FIONREAD, &waiting) != 0) return 0;
  if (bytesWaiting) *bytesWaiting = waiting > 0 ? static_cast<uint32_t>(waiting) : 0;
  return 1;
}

void CloseComm(SerialState& port) {
  if (port.fd == 0) return;
  int fd = Fd(port);
  port.timeouts = port.savedTimeouts;
  termios2 saved = LoadTermios(port.savedTermios);
  ioctl(fd, TCSETSW2, &saved);  // after what is still queued has left at the rate in force
  if (port.haveModemLines) {
    int lines = static_cast<int>(port.savedModemLines);
    ioctl(fd, TIOCMSET, &lines);
  }
  port.eventMask = port.savedEventMask;
  RestoreLatency(port, fd);
  // The exclusive flag belongs to the terminal, not to our descriptor: clear it, or the
  // device stays closed to everybody else while its other side lives on (a pty).
  ioctl(fd, TIOCNXCL);
  close(fd);
  port.fd = 0;
}

int SleepComm(SerialState& port, uint32_t ms) {
  const bool stoppable = Stoppable(port);
  if (stoppable && StopRequested()) return 0;
  int64_t until = NowUs() + static_cast<int64_t>(ms) * 1000;
  for (;;) {
    pollfd p{StopEventFd(), POLLIN, 0};
    int r = poll(&p, stoppable ? 1 : 0, MsUntil(until));
    if (r > 0) return 0;
    if (NowUs() >= until) return 1;
  }
}
