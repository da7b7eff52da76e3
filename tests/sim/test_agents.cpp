// The real boot loader and detection agent on the simulated receivers: boot ROM download,
// identification, chip registers and chip-select probes as the agent sees them, and the
// reset that ends a session.
#include <gtest/gtest.h>

#include "agents/common/protocol.h"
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
  if (got.empty() || got[0] != LINK_ACK) return {};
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
  rig.Talk({LINK_ACK}, 0, 50);
  return Bytes(got.begin() + 3, got.begin() + 3 + n);
}

// Boot loader (chip 0x25) or the boot ROM's own "S" protocol, then the detection agent.
bool StartAgent(Rig& rig) {
  if (rig.o.baseband == 0x25) {
    if (rig.Talk({BOOT_ROM_PROBE, 0x00}, 1) != Bytes{BOOT_ACK}) return false;
    Bytes all = {BOOT_ACK, (uint8_t)kBootLoaderImageSize, (uint8_t)(kBootLoaderImageSize >> 8)};
    all.insert(all.end(), kBootLoaderImage, kBootLoaderImage + kBootLoaderImageSize);
    if (rig.Talk(all, all.size() - 1 + 4).size() != all.size() - 1 + 4) return false;
    if (rig.Talk({BOOT_ACK}, 1) != Bytes{BOOT_ACK}) return false;
  }
  Bytes agent(kDetectionAgentImage, kDetectionAgentImage + kDetectionAgentImageSize);
  return rig.Talk(SLoad(agent), 1) == Bytes{BOOT_ACK};
}

class Agent : public ::testing::TestWithParam<int> {};

TEST_P(Agent, IdentifiesTheReceiverAndResetsAtTheEnd) {
  int chip = GetParam();
  Rig rig(chip);
  rig.o.cs[1].kind = 1;  // RAM at chip select 1, nothing at 0
  ASSERT_TRUE(rig.Init());
  ASSERT_TRUE(StartAgent(rig));
  const Bytes chipReply = {REPLY_CODE(CMD_GET_BASEBAND_CHIP), (uint8_t)chip};
  EXPECT_EQ(Command(rig, {CMD_GET_BASEBAND_CHIP}), chipReply);
  EXPECT_EQ(Command(rig, {CMD_GET_BUS_WIDTH}), (Bytes{REPLY_CODE(CMD_GET_BUS_WIDTH), 16}));
  EXPECT_EQ(Command(rig, {CMD_GET_BOOT_MODE}), (Bytes{REPLY_CODE(CMD_GET_BOOT_MODE), 1}));
  Bytes rf = Command(rig, {CMD_GET_RF_CHIP});
  ASSERT_EQ(rf.size(), 2u);
  uint8_t wantRf = chip == 0x26 ? 1 : chip == 0x36 ? 2 : chip == 0x35 ? 3 : chip == 0x30 ? 0 : 0xFF;
  EXPECT_EQ(rf[1], wantRf);
  // Both ends move to 230400 baud; the agent's divisor table for the chip must give it.
  EXPECT_EQ(Command(rig, {CMD_SET_BAUD_RATE, 0x00, 0x03, 0x84, 0x00}, false), Bytes{LINK_ACK});
  rig.hostBaud = 230400;
  rig.Talk({}, 0, 200);
  EXPECT_EQ(rig.r->TargetBaud(), 230400u);
  EXPECT_EQ(Command(rig, {CMD_GET_BASEBAND_CHIP}), chipReply);
  // Nothing at chip select 0; RAM at chip select 1.
  const Bytes chipSelected = {REPLY_CODE(CMD_SET_CHIP_SELECT)};
  EXPECT_EQ(Command(rig, {CMD_SET_CHIP_SELECT, 0, 0x40, 0x00, 0x00, 0x00}), chipSelected);
  // Seen as nothing: the bus holds what was written, so the probe reads its own writes back
  // at both addresses.
  const uint8_t ids = REPLY_CODE(CMD_GET_FLASH_IDS);
  EXPECT_EQ(Command(rig, {CMD_GET_FLASH_IDS}), (Bytes{ids, 1, 0x00, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Command(rig, {CMD_SET_CHIP_SELECT, 1, 0x41, 0x00, 0x00, 0x00}), chipSelected);
  EXPECT_EQ(Command(rig, {CMD_GET_FLASH_IDS}), (Bytes{ids, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Command(rig, {CMD_END_SESSION}), Bytes{REPLY_CODE(CMD_END_SESSION)});
  rig.Talk({}, 0, 500);
  EXPECT_EQ(rig.r->Resets(), 1);
  EXPECT_NE(rig.r->mode(), varnsim::Receiver::kCpu);
  // A second session runs the programs loaded anew, not what ran before the reset.
  rig.hostBaud = 38400;
  ASSERT_TRUE(StartAgent(rig));
  EXPECT_EQ(Command(rig, {CMD_GET_BASEBAND_CHIP}), chipReply);
}

INSTANTIATE_TEST_SUITE_P(Sim, Agent,
                         ::testing::Values(0x20, 0x21, 0x22, 0x23, 0x25, 0x26, 0x30, 0x35, 0x36),
                         [](const auto& i) {
                           char name[16];
                           std::snprintf(name, sizeof name, "chip%02X", i.param);
                           return std::string(name);
                         });

struct FlashCase {
  const char* name;
  int chip, bus;
  const char* part;
  bool locked;
  const char* fault;  // "" or KIND@OFFSET
};

class Driver : public ::testing::TestWithParam<FlashCase> {};

// The agent identifies the flash, receives the flash driver for its kind and starts it; the
// interrupt-driven driver erases a sector and writes a block into the simulated flash.
TEST_P(Driver, IdentifiesLoadsEraseWritesAndResets) {
  const FlashCase& c = GetParam();
  Rig rig(c.chip);
  rig.o.bus = c.bus;
  rig.o.locked = c.locked;
  rig.o.cs[0].kind = 2;
  rig.o.cs[0].chips = {c.part};
  if (c.bus == 32) rig.o.cs[0].chips.push_back(c.part);
  if (*c.fault) {
    std::string f = c.fault;
    rig.o.faults.push_back({f.substr(0, f.find('@')), (uint32_t)std::stoul(f.substr(f.find('@') + 1), nullptr, 0)});
  }
  ASSERT_TRUE(rig.Init());
  bool amd = std::string(c.part).rfind("amd", 0) == 0;
  ASSERT_TRUE(StartAgent(rig));
  EXPECT_EQ(Command(rig, {CMD_GET_BUS_WIDTH}), (Bytes{REPLY_CODE(CMD_GET_BUS_WIDTH), (uint8_t)c.bus}));
  EXPECT_EQ(Command(rig, {CMD_SET_CHIP_SELECT, 0, 0x40, 0, 0, 0}), Bytes{REPLY_CODE(CMD_SET_CHIP_SELECT)});
  Bytes ids = Command(rig, {CMD_GET_FLASH_IDS});
  Bytes want = {REPLY_CODE(CMD_GET_FLASH_IDS), (uint8_t)(c.bus / 16)};
  for (int i = 0; i < c.bus / 16; i++) want.insert(want.end(), {0x00, 0x01, 0x22, 0xDA});
  if (!amd) want = {REPLY_CODE(CMD_GET_FLASH_IDS), (uint8_t)(c.bus / 16), 0x00, 0x89, 0x88, 0x9C};
  EXPECT_EQ(ids, want);

  const uint8_t* image = amd ? kGenericImage : kGenericaImage;
  uint32_t size = amd ? kGenericImageSize : kGenericaImageSize;
  for (uint32_t off = 0; off < size; off += 1024) {
    uint32_t n = size - off < 1024 ? size - off : 1024;
    Bytes p = {CMD_DOWNLOAD_CHUNK, (uint8_t)(off >> 24), (uint8_t)(off >> 16), (uint8_t)(off >> 8), (uint8_t)off};
    p.insert(p.end(), image + off, image + off + n);
    ASSERT_EQ(Command(rig, p), Bytes{REPLY_CODE(CMD_DOWNLOAD_CHUNK)});
  }
  // the reply comes from the driver
  ASSERT_EQ(Command(rig, {CMD_END_DOWNLOAD, 0, 0, 0, 0}), Bytes{REPLY_CODE(CMD_END_DOWNLOAD)});
  ASSERT_EQ(Command(rig, {CMD_SET_DRIVER_PARAMETERS, 0x40, 0, 0, 0, (uint8_t)c.bus}),
            Bytes{REPLY_CODE(CMD_SET_DRIVER_PARAMETERS)});
  if (!amd) {
    ASSERT_EQ(Command(rig, {CMD_UNLOCK_SECTOR, 0, 1, 0, 0}), Bytes{REPLY_CODE(CMD_UNLOCK_SECTOR)});
  }
  Bytes st = Command(rig, {CMD_ERASE_SECTOR, 0, 1, 0, 0, 0, 1, 0, 0});
  ASSERT_EQ(st.size(), size_t{REPLY_LEN_STATUS});
  EXPECT_EQ(st[0], REPLY_CODE(CMD_ERASE_SECTOR));
  Bytes block = {CMD_DOWNLOAD_AND_WRITE_BLOCK, 0, 1, 0x04, 0};
  for (int i = 0; i < 1024; i++) block.push_back((uint8_t)(i * 7 + 3));
  st = Command(rig, block);
  ASSERT_EQ(st.size(), size_t{REPLY_LEN_STATUS});
  EXPECT_EQ(st[0], REPLY_CODE(CMD_DOWNLOAD_AND_WRITE_BLOCK));
  if (std::string(c.fault).rfind("stuck", 0) == 0) {
    // The driver waits for a flash that never gets ready, watching its own time limit
    // (half a second): with no host byte coming, the receiver sleeps between looks, and
    // sleeps for ever only once the driver has given up and waits for the host.
    uint64_t t0 = varnsim::MonotonicNs(), slept = 0, next = 0, now = t0;
    while (now - t0 < 3000000000ull && (next = rig.r->Run(2000000)) != varnsim::kNever) {
      now = varnsim::MonotonicNs();
      if (next <= now) continue;
      slept += next - now;
      std::this_thread::sleep_for(std::chrono::nanoseconds(next - now));
      now = varnsim::MonotonicNs();
    }
    ASSERT_EQ(next, varnsim::kNever);
    EXPECT_GT(now - t0, 300000000ull);
    EXPECT_GT(slept * 2, now - t0);
  }
  // Poll until the block is written or the driver reports an error.
  for (int i = 0; i < 200; i++) {
    st = Command(rig, {CMD_GET_STATUS});
    ASSERT_EQ(st.size(), size_t{REPLY_LEN_STATUS});
    if ((st[2] << 8 | st[3]) == 1 || st[4] != 0) break;
    rig.Talk({}, 0, 20);
  }
  std::vector<uint8_t> flash = rig.r->FlashContent();
  ASSERT_GE(flash.size(), 0x20000u);
  if (*c.fault) {
    EXPECT_EQ(st[4], 1);  // error count
    Bytes act = Command(rig, {CMD_GET_LAST_ACTIVITY});
    ASSERT_EQ(act.size(), size_t{REPLY_LEN_LAST_ACTIVITY});
    // AMD: the time-out bit came up (or the wait passed its limit); Intel: the status.
    EXPECT_EQ(act[1], (amd ? 0 : 2) + (c.bus == 32 ? 1 : 0));
  } else {
    EXPECT_EQ(st[4], 0);
    EXPECT_EQ((st[2] << 8 | st[3]), 1);
    for (int i = 0; i < 1024; i++) ASSERT_EQ(flash[0x10400 + i], (uint8_t)(i * 7 + 3)) << i;
    for (int i = 0x10000; i < 0x10400; i++) ASSERT_EQ(flash[i], 0xFF) << i;
  }
  EXPECT_EQ(Command(rig, {CMD_END_SESSION}).at(0), REPLY_CODE(CMD_END_SESSION));
  rig.Talk({}, 0, 500);
  EXPECT_EQ(rig.r->Resets(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, Driver,
    ::testing::Values(
        FlashCase{"amd16_chip20", 0x20, 16, "amd:0x01:0x22DA:0x100000:8*0x2000+15*0x10000", false, ""},
        FlashCase{"amd32_chip23", 0x23, 32, "amd:0x01:0x22DA:0x100000:8*0x2000+15*0x10000", false, ""},
        FlashCase{"intel16_chip25_locked", 0x25, 16, "intel:0x89:0x889C:0x200000:8*0x2000+31*0x10000", true, ""},
        FlashCase{"intel16_chip20_locked", 0x20, 16, "intel:0x89:0x889C:0x200000:8*0x2000+31*0x10000", true, ""},
        FlashCase{"amd16_chip25", 0x25, 16, "amd:0x01:0x22DA:0x100000:8*0x2000+15*0x10000", false, ""},
        FlashCase{"amd16_chip35_programfault", 0x35, 16, "amd:0x01:0x22DA:0x100000:8*0x2000+15*0x10000", false,
                  "program@0x10500"},
        FlashCase{"amd16_chip20_stuck", 0x20, 16, "amd:0x01:0x22DA:0x100000:8*0x2000+15*0x10000", false,
                  "stuck@0x10500"},
        FlashCase{"intel16_chip20_stuck", 0x20, 16, "intel:0x89:0x889C:0x200000:8*0x2000+31*0x10000", false,
                  "stuck@0x10500"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
