#pragma once
// Tells a driver that has stopped working from one that is busy: any change in its status
// (free buffers or slots, blocks written, erase or program time) counts as progress.
#include <cstdint>

#include "link/clock.h"
#include "flashops/flashops.h"
#include "protocol/commands.h"

struct StallWatch {
  AgentStatus last{};
  uint32_t since = NowMs();
  // True once the status has stayed the same for longer than kNoProgressLimitMs.
  bool Stalled(const AgentStatus& s) { return StalledAt(s, NowMs()); }
  // The same at a given time in milliseconds.
  bool StalledAt(const AgentStatus& s, uint32_t nowMs) {
    if (s.freeBlocks != last.freeBlocks || s.blocksWritten != last.blocksWritten ||
        s.freeSlots != last.freeSlots || s.eraseTime != last.eraseTime ||
        s.programTime != last.programTime) {
      last = s;
      since = nowMs;
      return false;
    }
    return nowMs - since > kNoProgressLimitMs;
  }
};
