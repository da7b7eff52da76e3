// Decoding of what the detection agent reports: chip bytes to codes, configuration words to
// the RF chip's input clock, and the clocks a caller may give.
#include <gtest/gtest.h>

#include "engine/detect_tables.h"

namespace {

TEST(DetectTables, BasebandAndRfBytes) {
  const struct { uint8_t b; int32_t code; } baseband[] = {
      {0x20, 1}, {0x21, 2}, {0x23, 3}, {0x22, 4}, {0x25, 5}, {0x30, 6},
      {0x35, 7}, {0x26, 9}, {0x36, 10}, {0x24, 0}, {0x00, 0}, {0xFF, 0}};
  for (const auto& c : baseband) EXPECT_EQ(BasebandCodeOfByte(c.b), c.code) << std::hex << int(c.b);
  const struct { uint8_t b; int32_t code; } rf[] = {{0, 2}, {1, 4}, {2, 6}, {3, 5}, {255, 3}, {4, 0}, {254, 0}};
  for (const auto& c : rf) EXPECT_EQ(RfCodeOfByte(c.b), c.code) << int(c.b);
  // Code 1 is an older number of the RX20: named in reports, never detected.
  const struct { int32_t code; const char* name; } names[] = {
      {1, "RX20"}, {2, "RX30"}, {3, "RX20"}, {4, "RX31"}, {5, "RX32"}, {6, "RX33"}, {0, "UNK"}, {7, "UNK"}};
  for (const auto& c : names) EXPECT_STREQ(RfCodeName(c.code), c.name) << c.code;
}

// Names and clock steps by the engine's baseband code; 8 is chip 0x35 with RF chip 1.
TEST(DetectTables, BasebandCodeFacts) {
  const struct { int32_t code; const char* name; bool clockStep; } cases[] = {
      {1, "BX20", false}, {2, "BX21(old)", false}, {3, "BX22", false}, {4, "BX23", false},
      {5, "BX21", false}, {6, "BX3", true},        {7, "BX31", true},  {8, "BX32", true},
      {9, "BX24", true},  {10, "BX33", true},      {0, "UNK", false},  {11, "UNK", false}};
  for (const auto& c : cases) {
    EXPECT_STREQ(BasebandCodeName(c.code), c.name) << c.code;
    EXPECT_EQ(HasRfClockStep(c.code), c.clockStep) << c.code;
  }
  EXPECT_EQ(BasebandCodeWithRf(7, 0x35, 1), 8);
  EXPECT_EQ(BasebandCodeWithRf(7, 0x35, 0), 7);
  EXPECT_EQ(BasebandCodeWithRf(10, 0x36, 1), 10);
}

TEST(DetectTables, ClockFromConfigurationWords) {
  const struct { int32_t baseband, rf; uint16_t a, b; uint32_t hz; } cases[] = {
      // baseband 6: field (A >> 12) & 3 first, then B's low five bits, per RF chip
      {6, 2, 0x0000, 0x0000, 16369000}, {6, 2, 0x1000, 0x0000, 24553500}, {6, 5, 0x2FFF, 0xFFFF, 26000000},
      {6, 2, 0x3000, 0x0012, 19200000}, {6, 2, 0x3000, 0x0013, 0},        {6, 2, 0x3000, 0xFFEA, 16369000},
      {6, 2, 0x3000, 0x001F, 26000000}, {6, 4, 0x3000, 0x001E, 33600000}, {6, 4, 0x3000, 0x0012, 0},
      {6, 4, 0x3000, 0x0007, 16369000}, {6, 2, 0x3000, 0x001E, 0},        {6, 6, 0x7000, 0x0000, 13000000},
      // 7 and 8: (A >> 6) & 7, 0 undecodable
      {7, 5, 0x0040, 0, 33600000}, {8, 4, 0x01C0, 0, 16369000}, {7, 5, 0xFE3F, 0, 0}, {8, 4, 0x0100, 0, 13000000},
      // 10: (A >> 7) & 7, every value decodes
      {10, 2, 0x0000, 0, 38400000}, {10, 2, 0x0380, 0, 16369000}, {10, 2, 0xFC7F, 0, 38400000},
      // 9: (A >> 12) & 3
      {9, 2, 0x0000, 0, 13000000}, {9, 2, 0x1000, 0, 24553500}, {9, 2, 0xF000, 0, 16369000},
      // no clock step
      {1, 2, 0xFFFF, 0xFFFF, 0}, {5, 2, 0x0000, 0x0000, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(DecodeRfClock(c.baseband, c.rf, c.a, c.b), c.hz)
        << "baseband " << c.baseband << " rf " << c.rf << std::hex << " A " << c.a << " B " << c.b;
}

TEST(DetectTables, ClocksACallerMayGive) {
  EXPECT_TRUE(IsSupportedRfClock(2, 20000000));
  EXPECT_TRUE(IsSupportedRfClock(2, 13000000));
  EXPECT_TRUE(IsSupportedRfClock(2, 26000000));
  EXPECT_FALSE(IsSupportedRfClock(2, 12999999));
  EXPECT_FALSE(IsSupportedRfClock(2, 26000001));
  EXPECT_FALSE(IsSupportedRfClock(2, 33600000));
  EXPECT_FALSE(IsSupportedRfClock(4, 20000000));
  for (uint32_t hz : {13000000u, 16369000u, 16800000u, 19200000u, 24553500u, 26000000u, 33600000u})
    EXPECT_TRUE(IsSupportedRfClock(5, hz)) << hz;
  EXPECT_FALSE(IsSupportedRfClock(5, 38400000));
}

// The rates each chip's serial port runs: the BX2 chips stop at 307200, chip 0x25 at 460800,
// the BX3 chips run them all.
TEST(DetectTables, RatesEachChipRuns) {
  const struct {
    uint8_t chip;
    uint32_t fastest;
  } cases[] = {{0x20, 307200}, {0x21, 307200}, {0x22, 307200}, {0x23, 307200}, {0x26, 307200},
               {0x25, 460800}, {0x30, 921600}, {0x35, 921600}, {0x36, 921600}};
  for (const auto& c : cases) {
    EXPECT_EQ(FastestRateOfChip(c.chip), c.fastest) << std::hex << int{c.chip};
    for (uint32_t rate : {38400u, 57600u, 115200u, 230400u, 307200u, 460800u, 921600u})
      EXPECT_EQ(ChipRunsRate(c.chip, rate), rate <= c.fastest) << std::hex << int{c.chip} << std::dec << " " << rate;
  }
  EXPECT_FALSE(ChipRunsRate(0x30, 9600));
}

}  // namespace
