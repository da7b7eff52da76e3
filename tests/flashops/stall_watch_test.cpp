#include "flashops/stall_watch.h"

#include <gtest/gtest.h>

namespace {

// A driver is stalled only when nothing in its status has moved for the whole limit: a chip
// erase that takes longer than the limit writes no block, but its erase time keeps growing.
TEST(StallWatch, AnyChangeOfTheStatusIsProgress) {
  struct Step {
    uint32_t atMs;
    AgentStatus status;
    bool stalled;
  };
  AgentStatus erasing{};
  erasing.freeBlocks = 4;
  erasing.freeSlots = 3;
  auto withErase = [&](uint32_t t) { AgentStatus s = erasing; s.eraseTime = t; return s; };
  const uint32_t limit = kNoProgressLimitMs;
  const Step steps[] = {
      {0, withErase(1), false},
      {limit, withErase(1), false},            // unchanged, but not longer than the limit
      {limit + 1, withErase(1), true},         // unchanged for longer than the limit
      {limit + 2, withErase(2), false},        // the erase time grew: progress
      {2 * limit + 1, withErase(3), false},    // a long erase goes on growing
      {3 * limit + 1, withErase(4), false},
      {4 * limit + 2, withErase(4), true},
  };
  StallWatch watch;
  watch.since = 0;
  for (const Step& s : steps) EXPECT_EQ(watch.StalledAt(s.status, s.atMs), s.stalled) << s.atMs;

  // Each other field counts too.
  AgentStatus base = withErase(4);
  const auto changes = {+[](AgentStatus& s) { s.freeBlocks++; }, +[](AgentStatus& s) { s.freeSlots++; },
                        +[](AgentStatus& s) { s.blocksWritten++; }, +[](AgentStatus& s) { s.programTime++; }};
  uint32_t t = 10 * limit;
  for (auto change : changes) {
    watch.StalledAt(base, t);
    change(base);
    t += limit + 1;
    EXPECT_FALSE(watch.StalledAt(base, t));
  }
}

}  // namespace
