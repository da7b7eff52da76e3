#include "link/stop_request.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "link/serial_state.h"

namespace {

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

// Created before main runs; written once per request, never read, so it stays readable.
const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

}  // namespace

void RequestStop() {
  stopRequested.store(true);
  if (stopFd >= 0) {
    uint64_t one = 1;
    (void)!write(stopFd, &one, sizeof one);
  }
}

bool StopRequested() { return stopRequested.load(); }

int StopEventFd() { return stopFd; }

bool StopDue(const SerialState& port) {
  return stopRequested.load() && port.stopHold == 0 && port.resetting == 0;
}

StopHold::StopHold(SerialState& port) : port_(port) { port_.stopHold++; }
StopHold::~StopHold() { port_.stopHold--; }

StopCutsReads::StopCutsReads(SerialState& port) : port_(port), before_(port.stopCutsReads) { port_.stopCutsReads = 1; }
StopCutsReads::~StopCutsReads() { port_.stopCutsReads = before_; }
