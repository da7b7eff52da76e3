// The detection agent on every baseband chip code: identification, bus width, what answers
// at each chip select, extended ids, its own checksum, the baud change, and bad requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "agents/images.h"
#include "link/serial.h"
#include "protocol/packet.h"
#include "tests/agents/rig.h"

namespace agentstest {
namespace {

struct ChipCase {
  int code;
  int bus;            // what the receiver is built with
  uint8_t rfChip;     // expected answer of command 62
  uint32_t listed;    // a rate in the chip's divisor table other than 38400
  uint32_t unlisted;  // a rate missing from it
};

const ChipCase kChips[] = {
    {0x20, 16, 0xFF, 230400, 460800}, {0x21, 16, 0xFF, 115200, 921600},
    {0x22, 16, 0xFF, 57600, 460800},  {0x23, 16, 0xFF, 307200, 921600},
    {0x25, 16, 0xFF, 460800, 921600}, {0x26, 16, 1, 230400, 460800},
    {0x30, 16, 0, 921600, 19200},     {0x35, 16, 3, 460800, 9600},
    {0x36, 16, 2, 115200, 4800},      {0x20, 32, 0xFF, 230400, 460800},
    {0x22, 32, 0xFF, 115200, 921600}, {0x23, 32, 0xFF, 57600, 460800},
    {0x30, 32, 0, 230400, 19200},
};

std::string Hex(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

// Chip select 0: AMD kind with extended codes; 1: Intel kind; 2: RAM; 3: nothing.
std::vector<std::string> Args(const ChipCase& c) {
  return {"--baseband", Hex(c.code), "--bus", std::to_string(c.bus), "--clock-config", "0xBE5A",
          "--cs", "0=amd:0x01:0x227E:0x2221:0x2201:0x40000:4*0x10000",
          "--cs", "1=intel:0x89:0x8891:0x40000:4*0x10000", "--cs", "2=ram"};
}

constexpr uint32_t kCsBase = 0x40000000;
uint32_t CsBase(int n) { return kCsBase + 0x1000000u * n; }

class DetectTest : public ::testing::TestWithParam<ChipCase> {
 protected:
  Sim sim;
  Host host;
  void SetUp() override {
    ASSERT_TRUE(sim.Start(Args(GetParam())));
    ASSERT_TRUE(host.Open(sim));
    ASSERT_TRUE(host.BootAgent());  // includes command 36 over the agent's own image
  }
  uint8_t Chip() {
    uint8_t chip = 0;
    return GetBasebandChip(host.c().link, &chip) == 1 ? chip : 0;
  }
};

TEST_P(DetectTest, IdentifiesTheReceiverAndWhatAnswersAtEachChipSelect) {
  const ChipCase& c = GetParam();
  EXPECT_EQ(Chip(), c.code);
  uint8_t rf = 0;
  ASSERT_EQ(GetRfChip(host.c().link, &rf), 1);
  EXPECT_EQ(rf, c.rfChip);
  uint8_t mode = 0;
  ASSERT_EQ(GetBootMode(host.c().link, &mode), 1);
  EXPECT_NE(mode, 0) << "internal boot";
  uint16_t clock = 0;
  ASSERT_EQ(ReadClockConfig(host.c().link, &clock), 1);
  EXPECT_EQ(clock, 0xBE5A);

  uint8_t width = 0;
  ASSERT_EQ(GetBusWidth(host.c().link, &width), 1);
  ASSERT_EQ(width, c.bus);
  uint32_t n = c.bus == 32 ? 2 : 1;

  uint16_t ext[4] = {1, 1, 1, 1};
  ASSERT_EQ(GetFlashIdsExtended(host.c().link, n, ext), 1) << "78 before 6";
  for (uint16_t v : ext) EXPECT_EQ(v, 0);

  struct Want { uint16_t manufacturer, device; } want[4] = {
      {0x01, 0x227E}, {0x89, 0x8891}, {0, 0}, {0x00FF, 0xFFFF}};
  const char* what[4] = {"AMD kind", "Intel kind", "RAM", "nothing"};
  for (int cs = 0; cs < 4; cs++) {
    SCOPED_TRACE(what[cs]);
    ASSERT_EQ(SetChipSelect(host.c().link, (uint8_t)cs, CsBase(cs)), 1);
    FlashIds ids{};
    ASSERT_EQ(GetFlashIds(host.c().link, &ids), 1);
    ASSERT_EQ(ids.count, n);
    for (uint32_t i = 0; i < n; i++) {
      // Nothing connected: the bus holds the last value written, which the probe tells
      // from RAM.
      EXPECT_EQ(ids.manufacturer[i], want[cs].manufacturer) << "chip " << i;
      EXPECT_EQ(ids.device[i], want[cs].device) << "chip " << i;
    }
    if (cs == 0) {
      ASSERT_EQ(GetFlashIdsExtended(host.c().link, n, ext), 1);
      for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(ext[2 * i], 0x2221);
        EXPECT_EQ(ext[2 * i + 1], 0x2201);
      }
    }
  }
}

// Command 0 moves the agent to a rate of its chip's table; a rate missing from the table
// leaves the divisor, so the agent goes on at the rate it had.
TEST_P(DetectTest, ChangesTheBaudRateOnlyToListedRates) {
  const ChipCase& c = GetParam();
  ASSERT_EQ(SetRfClockRatio(host.c().link, 26000000), 1);
  ASSERT_EQ(SetBaudRate(host.c().link, c.listed), 1);
  // The simulator turns bytes into garbage when they reach it before its receiver has moved
  // to the new rate; on a loaded machine that can take longer than the host's 100 ms pause.
  usleep(300000);
  EXPECT_EQ(Chip(), c.code) << "at " << c.listed;

  Bytes req = {CMD_SET_BAUD_RATE};
  PutBe32(req, c.unlisted);
  ASSERT_EQ(Exchange(host, req, nullptr, 0), 1);
  usleep(100000);
  EXPECT_EQ(Chip(), c.code) << "still at " << c.listed;
}

// A request with a bad checksum is refused and not carried out; an unknown code is
// acknowledged and gets no reply; the agent answers the next request either way.
TEST_P(DetectTest, RefusesBadRequestsAndStaysUsable) {
  // End session with a wrong checksum, and right behind it bytes that would make a request of
  // their own (get baseband chip): they belong to the rejected one.
  ASSERT_TRUE(host.Write({0x00, 0x01, CMD_END_SESSION, 0x00, 0x00, 0x01, CMD_GET_BASEBAND_CHIP, 0xD3}));
  EXPECT_EQ(host.Drain(), Bytes{LINK_NAK});
  EXPECT_EQ(Chip(), GetParam().code) << "not reset";

  ASSERT_EQ(Exchange(host, {CMD_GET_STATUS}, nullptr, 0), 1);
  ASSERT_EQ(Exchange(host, {REPLY_CODE(CMD_SET_RF_SYNTHESIZER2)}, nullptr, 0), 1);  // a reply's code
  EXPECT_EQ(host.Drain(), Bytes{});
  EXPECT_EQ(Chip(), GetParam().code);
}

// CMD_END_SESSION answers, then resets the receiver with the chip's own sequence: its boot ROM
// takes a new boot loader and agent afterwards, and the new agent runs.
TEST_P(DetectTest, EndsTheSessionWithAReset) {
  Bytes reply;
  ASSERT_EQ(Exchange(host, {CMD_END_SESSION}, &reply, REPLY_LEN_CODE), 1);
  EXPECT_EQ(reply, Bytes{REPLY_CODE(CMD_END_SESSION)});
  EXPECT_EQ(host.Drain(), Bytes{});
  ASSERT_TRUE(host.BootAgent());
  EXPECT_EQ(Chip(), GetParam().code);
}

std::string Name(const ::testing::TestParamInfo<ChipCase>& i) {
  char b[32];
  std::snprintf(b, sizeof b, "chip%02X_bus%d", i.param.code, i.param.bus);
  return b;
}

INSTANTIATE_TEST_SUITE_P(Chips, DetectTest, ::testing::ValuesIn(kChips), Name);

}  // namespace
}  // namespace agentstest
