// The real boot loader and detection agent on the simulated receivers: boot ROM download,
// identification, chip registers and chip-select probes as the agent sees them, and the
// reset that ends a session.
#include <gtest/gtest.h>

#include "agents/images.h"
#include "simtest.h"

using namespace simtest;

namespace {

Bytes Frame(const Bytes& payload) {
  Bytes f = {(uint8_t)(payload.size() >> 8), (uint8_t)payload.size()};
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t sum = 0;
  for (uint8_t b : f) sum += b;
  f.push_back((uint8_t)-sum);
  return f;
}

// One request and its reply (payload only); empty when anything went wrong.
Bytes Command(Rig& rig, const Bytes& payload, bool reply = true) {
  Bytes got = rig.Talk(Frame(payload), 1);
  if (got.empty() || got[0] != 0x06) return {};
  if (!reply) return got;
  auto fill = [&](size_t n) {
    while (got.size() < n) {
      Bytes more = rig.Talk({}, n - got.size());
      if (more.empty()) return false;
      got.insert(got.end(), more.begin(), more.end());
    }
    return true;
  };
  if (!fill(3)) return {};
  size_t n = got[1] << 8 | got[2];
  if (!fill(4 + n)) return {};
  rig.Talk({0x06}, 0, 50);
  return Bytes(got.begin() + 3, got.begin() + 3 + n);
}

// Boot loader (chip 0x25) or the boot ROM's own "S" protocol, then the detection agent.
bool StartAgent(Rig& rig) {
  if (rig.o.baseband == 0x25) {
    if (rig.Talk({0xE5, 0x00}, 1) != Bytes{0x06}) return false;
    Bytes all = {0x06, (uint8_t)kBootLoaderImageSize, (uint8_t)(kBootLoaderImageSize >> 8)};
    all.insert(all.end(), kBootLoaderImage, kBootLoaderImage + kBootLoaderImageSize);
    if (rig.Talk(all, all.size() - 1 + 4).size() != all.size() - 1 + 4) return false;
    if (rig.Talk({0x06}, 1) != Bytes{0x06}) return false;
  }
  Bytes agent(kDetectionAgentImage, kDetectionAgentImage + kDetectionAgentImageSize);
  return rig.Talk(SLoad(agent), 1) == Bytes{0x06};
}

class Agent : public ::testing::TestWithParam<int> {};

TEST_P(Agent, IdentifiesTheReceiverAndResetsAtTheEnd) {
  int chip = GetParam();
  Rig rig(chip);
  rig.o.cs[1].kind = 1;  // RAM at chip select 1, nothing at 0
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(StartAgent(rig));
  EXPECT_EQ(Command(rig, {44}), (Bytes{45, (uint8_t)chip}));
  EXPECT_EQ(Command(rig, {2}), (Bytes{3, 16}));
  EXPECT_EQ(Command(rig, {76}), (Bytes{77, 1}));
  Bytes rf = Command(rig, {62});
  ASSERT_EQ(rf.size(), 2u);
  uint8_t wantRf = chip == 0x26 ? 1 : chip == 0x36 ? 2 : chip == 0x35 ? 3 : chip == 0x30 ? 0 : 0xFF;
  EXPECT_EQ(rf[1], wantRf);
  // Both ends move to 230400 baud; the agent's divisor table for the chip must give it.
  EXPECT_EQ(Command(rig, {0, 0x00, 0x03, 0x84, 0x00}, false), Bytes{0x06});
  rig.hostBaud = 230400;
  rig.Talk({}, 0, 200);
  EXPECT_EQ(rig.r->TargetBaud(), 230400u);
  EXPECT_EQ(Command(rig, {44}), (Bytes{45, (uint8_t)chip}));
  // Nothing at chip select 0; RAM at chip select 1.
  EXPECT_EQ(Command(rig, {4, 0, 0x40, 0x00, 0x00, 0x00}), Bytes{5});
  // Seen as nothing: a manufacturer id with low byte 0xFF and device code 0xFFFF.
  Bytes none = Command(rig, {6});
  ASSERT_EQ(none.size(), 6u);
  EXPECT_EQ(none[3], 0xFF);
  EXPECT_EQ(none[4] << 8 | none[5], 0xFFFF);
  EXPECT_EQ(Command(rig, {4, 1, 0x41, 0x00, 0x00, 0x00}), Bytes{5});
  EXPECT_EQ(Command(rig, {6}), (Bytes{7, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Command(rig, {46}), Bytes{47});
  rig.Talk({}, 0, 500);
  EXPECT_EQ(rig.r->Resets(), 1);
  EXPECT_NE(rig.r->mode(), varnsim::Receiver::kCpu);
}

INSTANTIATE_TEST_SUITE_P(Sim, Agent,
                         ::testing::Values(0x20, 0x21, 0x22, 0x23, 0x25, 0x26, 0x30, 0x35, 0x36),
                         [](const auto& i) {
                           char name[16];
                           std::snprintf(name, sizeof name, "chip%02X", i.param);
                           return std::string(name);
                         });

}  // namespace
