// The receiver's own firmware in external boot mode, driven over the line at real byte
// rates: protocol and rate, the switch sentence, the internal-boot frames, then the boot ROM.
#include <gtest/gtest.h>

#include <algorithm>

#include "sim/lineutil.h"
#include "simtest.h"

using namespace simtest;

namespace {

bool HasNmeaStart(const Bytes& b) {
  const Bytes pat = {'\r', '\n', '$', 'G', 'P'};
  return std::search(b.begin(), b.end(), pat.begin(), pat.end()) != b.end();
}

// One complete frame whose 15-bit checksum is right and whose bit 15 is clear.
bool HasBinaryFrame(const Bytes& b) {
  for (size_t i = 0; i + 4 <= b.size(); i++) {
    if (b[i] != 0xA0 || b[i + 1] != 0xA2) continue;
    size_t len = b[i + 2] << 8 | b[i + 3];
    if (len == 0 || i + 8 + len > b.size()) continue;
    uint32_t sum = 0;
    for (size_t k = 0; k < len; k++) sum += b[i + 4 + k];
    size_t c = i + 4 + len;
    if (b[c] == (sum & 0x7FFF) >> 8 && b[c + 1] == (sum & 0xFF) && b[c + 2] == 0xB0 &&
        b[c + 3] == 0xB3)
      return true;
  }
  return false;
}

const Bytes kInternalBootFrame = {0xA0, 0xA2, 0x00, 0x01, 0x94, 0x00, 0x94, 0xB0, 0xB3};
const Bytes kAltInternalBootFrame = {0xA0, 0xA2, 0x00, 0x02, 0xEE, 0x94, 0x81, 0x82, 0xB0, 0xB3};
const Bytes kPreambleFrame = {0xA0, 0xA2, 0x00, 0x05, 0x02, 0xA0, 0x00,
                              0xEE, 0x00, 0x81, 0x90, 0xB0, 0xB3};

bool Silent(SimProcess& p) {
  usleep(100000);
  p.Purge();
  return p.Read(10, 400).empty();
}

TEST(SimFirmware, NmeaAtItsRateSwitchSentenceBootFrameThenBootRom) {
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x20", "--boot", "external", "--firmware", "nmea",
                       "--firmware-baud", "9600"}));
  // At another rate the sentences arrive as garbage.
  p.Purge();
  Bytes wrong = p.Read(400, 3000);
  EXPECT_GT(wrong.size(), 100u);
  EXPECT_FALSE(HasNmeaStart(wrong));
  ASSERT_TRUE(p.Baud(9600));
  p.Purge();
  EXPECT_TRUE(HasNmeaStart(p.Read(400, 3000)));
  // A switch sentence with a wrong checksum is ignored; the right one is obeyed.
  std::string good = varnsim::NmeaSentence("PVRN100,0,38400,8,1,0");
  std::string bad = good;
  bad[good.size() - 3] = bad[good.size() - 3] == '0' ? '1' : '0';
  ASSERT_EQ(good.size(), 27u);
  ASSERT_TRUE(p.Send(B(bad)));
  usleep(300000);
  p.Purge();
  EXPECT_TRUE(HasNmeaStart(p.Read(300, 3000)));
  ASSERT_TRUE(p.Send(B(good)));
  usleep(300000);
  ASSERT_TRUE(p.Baud(38400));
  p.Purge();
  Bytes bin = p.Read(300, 3000);
  EXPECT_TRUE(HasBinaryFrame(bin));
  EXPECT_FALSE(HasNmeaStart(bin));
  ASSERT_TRUE(p.Send(kInternalBootFrame));
  EXPECT_TRUE(Silent(p));
  // The boot ROM listens at 38400.
  ASSERT_TRUE(p.Send(SLoad(Program("echo20"))));
  EXPECT_EQ(p.Read(1), Bytes{BOOT_ACK});
}

struct FrameCase {
  const char* bootFrame;
  bool mainObeyed, altObeyed;
};

class BootFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(BootFrames, FirmwareObeysOnlyItsFrame) {
  const FrameCase& c = GetParam();
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x35", "--boot", "external", "--firmware", "binary",
                       "--firmware-baud", "57600", "--boot-frame", c.bootFrame}));
  ASSERT_TRUE(p.Baud(57600));
  p.Purge();
  EXPECT_TRUE(HasBinaryFrame(p.Read(200, 2000)));
  // The preamble frame is taken without leaving the firmware.
  ASSERT_TRUE(p.Send(kPreambleFrame));
  EXPECT_FALSE(Silent(p));
  ASSERT_TRUE(p.Send(kInternalBootFrame));
  bool silent = Silent(p);
  EXPECT_EQ(silent, c.mainObeyed);
  if (!silent) {
    ASSERT_TRUE(p.Send(kAltInternalBootFrame));
    EXPECT_EQ(Silent(p), c.altObeyed);
  }
}

INSTANTIATE_TEST_SUITE_P(Sim, BootFrames,
                         ::testing::Values(FrameCase{"main", true, false},
                                           FrameCase{"alt", false, true},
                                           FrameCase{"any", true, true}),
                         [](const auto& i) { return std::string(i.param.bootFrame); });

TEST(SimFirmware, ResetReturnsToTheFirmware) {
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x20", "--boot", "external", "--firmware", "binary",
                       "--firmware-baud", "38400"}));
  ASSERT_TRUE(p.Send(kInternalBootFrame));
  ASSERT_TRUE(Silent(p));
  ASSERT_TRUE(p.Send(SLoad(Program("echo20"))));
  ASSERT_EQ(p.Read(1), Bytes{BOOT_ACK});
  ASSERT_TRUE(p.Send(B("R")));
  usleep(100000);
  p.Purge();
  EXPECT_TRUE(HasBinaryFrame(p.Read(200, 2000)));
}

}  // namespace
