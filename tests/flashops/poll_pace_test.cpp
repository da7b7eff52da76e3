#include "flashops/poll_pace.h"

#include <gtest/gtest.h>

namespace {

// The pause follows the work still queued at the driver's pace while blocks get written,
// backs off while nothing moves (an erase), and stays within its bounds.
TEST(PollPace, FollowsTheQueuedWritesAndBacksOffWhileNothingMoves) {
  // 64 blocks written in 2 s: 31250 us a block
  auto writing = [](uint32_t written) {
    AgentStatus s{};
    s.blocksWritten = written;
    s.programTime = 65536 * written / 64;
    s.freeSlots = written;  // moves with every block
    return s;
  };
  struct Step {
    AgentStatus status;
    uint32_t writesLeft, pauseUs;
  };
  AgentStatus idle{};
  const Step steps[] = {
      {writing(64), 2, 62500},          // two blocks left at the pace shown
      {writing(65), 1, 31250},
      {writing(65), 1, 62500},          // nothing moved: twice the pause before
      {writing(65), 1, kMaxPollUs},     // and no more than the longest pause
      {writing(66), 100, kMaxPollUs},   // a long queue: the longest pause
      {writing(67), 0, kMinPollUs},     // progress, not a wait for writes: at once
      {writing(67), 0, 2 * kMinPollUs},
      {writing(67), 0, 4 * kMinPollUs},
      {idle, 3, kMinPollUs},            // no block written yet: no pace known
  };
  PollPace pace;
  for (const Step& s : steps)
    EXPECT_EQ(pace.NextUs(s.status, s.writesLeft), s.pauseUs) << s.status.blocksWritten << " " << s.writesLeft;

  // Blocks of padding, written in almost no time: the shortest pause.
  PollPace quick;
  AgentStatus padding{};
  padding.blocksWritten = 1000;
  padding.programTime = 10;
  EXPECT_EQ(quick.NextUs(padding, 5), kMinPollUs);
}

}  // namespace
