#pragma once
// The pause before the next status poll while the driver works through its queue, so that a
// wait ends soon after the flash's work instead of up to a fixed period later.
//
// After a poll that showed progress (any field of the status moved) the pause is the time the
// write jobs still queued should take at the driver's own pace: its program time per block
// written so far. After a poll that showed none (an erase runs, or the pace is not known yet)
// it is twice the pause before, so that a long erase is polled no more densely than with the
// fixed period. Always between kMinPollUs and kMaxPollUs.
#include <chrono>
#include <cstdint>
#include <thread>

#include "protocol/commands.h"

constexpr uint32_t kMinPollUs = 1000;
constexpr uint32_t kMaxPollUs = 100000;

struct PollPace {
  AgentStatus last{};
  bool polled = false;
  uint32_t pauseUs = kMinPollUs;

  // The pause after a poll that gave `s`, with `writesLeft` write jobs still queued (0 when
  // the wait is not for writes).
  uint32_t NextUs(const AgentStatus& s, uint32_t writesLeft) {
    const bool progress = !polled || s.freeBlocks != last.freeBlocks ||
                          s.blocksWritten != last.blocksWritten || s.freeSlots != last.freeSlots ||
                          s.eraseTime != last.eraseTime || s.programTime != last.programTime;
    polled = true;
    last = s;
    uint64_t next = 2ull * pauseUs;
    if (progress && writesLeft != 0 && s.blocksWritten != 0) {
      // 1/32768 s per block, in microseconds
      next = static_cast<uint64_t>(s.programTime) * 1000000 / 32768 / s.blocksWritten * writesLeft;
    } else if (progress) {
      next = kMinPollUs;
    }
    pauseUs = static_cast<uint32_t>(next < kMinPollUs ? kMinPollUs : next > kMaxPollUs ? kMaxPollUs : next);
    return pauseUs;
  }

  void Pause(const AgentStatus& s, uint32_t writesLeft) {
    std::this_thread::sleep_for(std::chrono::microseconds(NextUs(s, writesLeft)));
  }
};
