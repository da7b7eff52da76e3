#include "engine/stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "engine/context.h"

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

bool StopDue(const EngineContext& ctx) {
  return stopRequested.load() && ctx.stopHold == 0 && ctx.resetting == 0;
}

StopHold::StopHold(EngineContext& ctx) : ctx_(ctx) { ctx_.stopHold++; }
StopHold::~StopHold() { ctx_.stopHold--; }
