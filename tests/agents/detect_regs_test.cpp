// The detection agent in a receiver run inside the test, so that the registers of its early
// set-up and of its clock and baud-rate change can be read back on every baseband chip.
#include <gtest/gtest.h>

#include "agents/images.h"
#include "protocol/packet.h"
#include "tests/agents/rig.h"
#include "tests/sim/simtest.h"

namespace agentstest {
namespace {

struct Reg {
  uint32_t address, value;
};
struct ChipRegs {
  int chip;
  std::vector<Reg> early;  // after start-up
  std::vector<Reg> clock;  // after command 0 at 57600 baud, clock parameters 0x11 to 0x88
};

// Each register holds the last value written to it. Clock parameter n is 0x11 * (n + 1).
const ChipRegs kChips[] = {
    {0x20,
     {{0x80010100, 0x7F00}, {0x80050002, 0x33FF}, {0x80050000, 0x7590}, {0x8001002C, 1}},
     {{0x80030008, 0x350}}},
    {0x21, {{0x80010060, 0x101}, {0xE000000C, 0xFFC00780}, {0x8001002C, 1}}, {{0x80030008, 0x350}}},
    {0x22, {{0x80010100, 0x7F00}, {0x8001002C, 1}}, {{0x80030008, 0x350}}},
    {0x23, {{0x80010100, 0x7F00}, {0x8001002C, 1}}, {{0x80030008, 0x350}}},
    {0x25, {}, {{0xE0005000, 0x20}}},
    {0x26,
     {{0x80010100, 0x700}},
     {{0x8001010C, 0x8000}, {0x80010012, 1}, {0x80040000, 0x77}, {0x80040004, 0x88},
      {0x80010016, 0x50}, {0x80010014, 1}, {0x8001002C, 0}, {0x80010018, 0x40},
      {0x80030008, 0x350}}},
    {0x30,  // bit 6 of 0x80010000 clear: parameter 6 alone to 0x80020004
     {{0x80010100, 0xFC00}, {0x80010104, 1}},
     {{0x80010100, 0xFC14}, {0x8001021C, 2}, {0x8002000C, 0x880}, {0x80020000, 0x66},
      {0x80020004, 0x77}, {0x80010200, 0xA}, {0x80010208, 0x40}, {0x80010220, 0xA},
      {0x80030008, 0x354}}},
    {0x35,
     {{0x80080000, 0x40015}},
     {{0x80080000, 0x4E815}, {0x80010058, 2}, {0x8002000C, 0x890}, {0x80020000, 0x77},
      {0x80020004, 0x88}, {0x80010040, 0x118}, {0x80010048, 0x40}, {0x8001005C, 2},
      {0x80030008, 0x354}}},
    {0x36,
     {{0x80080000, 0x100002A}},
     {{0x80080000, 0x115102A}, {0x80010058, 2}, {0x8002000C, 0x890}, {0x80020000, 0x77},
      {0x80020004, 0x88}, {0x8004004C, 3}, {0x80010040, 0x108}, {0x80010044, 8},
      {0x80010048, 0x40}, {0x8001005C, 2}, {0x80030008, 0x354}}},
};

void PrintTo(const ChipRegs& c, std::ostream* os) { *os << "chip " << std::hex << c.chip; }

// A request as the host frames it: length, payload, checksum.
Bytes Frame(const Bytes& payload) {
  Bytes f(payload.size() + 3);
  BuildFrame(payload.data(), (uint32_t)payload.size(), f.data(), f.size());
  return f;
}

class DetectRegsTest : public ::testing::TestWithParam<ChipRegs> {};

TEST_P(DetectRegsTest, WritesTheSetUpAndClockRegisters) {
  const ChipRegs& c = GetParam();
  simtest::Rig rig{c.chip};
  ASSERT_TRUE(rig.Init());
  // Where the boot ROM or, on chip 0x25, the boot loader leaves it: visible from address 0 (the
  // loader stores it at 0x60000000 and maps that RAM at 0).
  if (c.chip == 0x25) rig.r->IoWrite(0xF0000C00, 2, 1);
  rig.r->StartProgram(Bytes(kDetectionAgentImage, kDetectionAgentImage + kDetectionAgentImageSize),
                      c.chip == 0x25 ? 0x60000000 : 0, 0);
  ASSERT_EQ(rig.Talk({}, 1), Bytes{0x06});
  for (const Reg& r : c.early)
    EXPECT_EQ(rig.r->IoRead(r.address, 4), r.value) << "early " << std::hex << r.address;

  // Set the synthesizer (reply: ACK, then its reply code in a frame, answered by the host),
  // then set the baud rate.
  Bytes params = {CMD_SET_RF_SYNTHESIZER, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(rig.Talk(Frame(params), 5),
            (Bytes{LINK_ACK, 0, REPLY_LEN_CODE, REPLY_CODE(CMD_SET_RF_SYNTHESIZER), 0xBA}));
  Bytes baud = {CMD_SET_BAUD_RATE};
  PutBe32(baud, 57600);
  Bytes all = Frame(baud);
  all.insert(all.begin(), LINK_ACK);  // the host's answer to the reply
  ASSERT_EQ(rig.Talk(all, 1), Bytes{LINK_ACK});
  rig.Talk({}, 0);  // until the agent waits for the next request
  for (const Reg& r : c.clock)
    EXPECT_EQ(rig.r->IoRead(r.address, 4), r.value) << "clock " << std::hex << r.address;
}

INSTANTIATE_TEST_SUITE_P(Chips, DetectRegsTest, ::testing::ValuesIn(kChips),
                         [](const auto& info) {
                           char b[16];
                           std::snprintf(b, sizeof b, "chip%02X", info.param.chip);
                           return std::string(b);
                         });

}  // namespace
}  // namespace agentstest
