// The boot loader on a chip 0x25 receiver, loaded by the host's boot ROM download and driven
// by its "S" protocol.
#include <gtest/gtest.h>

#include "agents/images.h"
#include "link/bootload.h"
#include "link/serial.h"
#include "protocol/download.h"
#include "tests/agents/rig.h"
#include "tests/sim/simtest.h"

namespace agentstest {
namespace {

struct BootLoaderTest : ::testing::Test {
  Sim sim;
  Host host;
  void SetUp() override {
    ASSERT_TRUE(sim.Start({"--baseband", "0x25"}));
    ASSERT_TRUE(host.Open(sim));
    ASSERT_EQ(DownloadBootLoader(host.c().serial, kBootLoaderImage, kBootLoaderImageSize), 1);
  }
  bool LoadAgent(int32_t baud) {
    return SendProgramToLoader(host.c().serial, kDetectionAgentImage, kDetectionAgentImageSize, baud) ==
               1 &&
           VerifyDetectionAgent(host.c().link, kDetectionAgentImage, kDetectionAgentImageSize) == 1;
  }
};

// The download ends with the running loader's ACK; nothing else follows it.
TEST_F(BootLoaderTest, AnnouncesItselfWithOneAck) { EXPECT_EQ(host.Drain(), Bytes{}); }

// Bytes other than 0x53 and the pair 53 07 are skipped; the load after them works.
TEST_F(BootLoaderTest, SkipsStrayBytesAndUnknownCommands) {
  const uint8_t command = BOOT_LOADER_COMMAND;
  ASSERT_TRUE(host.Write({0x00, 0x41, 0xFF, 0x06, command, 0x07, 0x02, command, 0x01}));
  EXPECT_TRUE(LoadAgent(38400));
}

// 53 02 switches at once: the agent then travels and answers at 115200 baud.
TEST_F(BootLoaderTest, SwitchesTo115200) {
  EXPECT_TRUE(LoadAgent(115200));
  EXPECT_EQ(host.c().serial.baudRate, 115200);
}

// A load of 0 bytes calls the entry at once: address 0 now shows the loader itself, which
// starts over and announces itself again.
TEST_F(BootLoaderTest, EmptyLoadCallsTheEntry) {
  ASSERT_TRUE(host.Write({BOOT_LOADER_COMMAND, BOOT_LOADER_DOWNLOAD, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(host.Read(1), Bytes{BOOT_ACK});
  EXPECT_EQ(host.Drain(), Bytes{});
}

// The loader in a receiver run inside the test, so that its registers can be read back.
struct BootLoaderInsideTest : ::testing::Test {
  simtest::Rig rig{0x25};
  void SetUp() override {
    ASSERT_TRUE(rig.Init());
    ASSERT_EQ(rig.Talk({BOOT_ROM_PROBE, 0x00}, 1), Bytes{BOOT_ACK});
    Bytes all = {BOOT_ACK, (uint8_t)kBootLoaderImageSize, (uint8_t)(kBootLoaderImageSize >> 8)};
    all.insert(all.end(), kBootLoaderImage, kBootLoaderImage + kBootLoaderImageSize);
    ASSERT_EQ(rig.Talk(all, all.size() + 3).size(), all.size() + 3);  // echoes and checksum
    ASSERT_EQ(rig.Talk({BOOT_ACK}, 1), Bytes{BOOT_ACK});              // the loader's ACK
  }
};

// Every register of the hardware set-up holds the value written to it.
TEST_F(BootLoaderInsideTest, SetsUpEachRegister) {
  const struct { uint32_t address, value; } want[] = {
      {0xF000100C, 4},      {0xF0001000, 0xA0D2}, {0xF0001004, 0},     {0xF0001014, 1},
      {0xE0000080, 0x65},   {0xE0000060, 0x65},   {0xE0002000, 0xA},   {0xE0002004, 0xF},
      {0xE0002008, 0xA},    {0xE000200C, 0xA},    {0xF0002C04, 0x890}, {0xF0002C00, 0x890},
      {0xF0002C0C, 0x18},   {0xF0001800, 6},      {0xF0001804, 6},     {0xF0001808, 6},
      {0xF000180C, 0},      {0xE0005000, 0x30},   {0xE000500C, 0x589}};
  for (const auto& w : want)
    EXPECT_EQ(rig.r->IoRead(w.address, 2), w.value) << std::hex << w.address;
}

// A program too long for the RAM below the loader's own copy is taken off the line but
// neither stored over the running loader nor started; one that just fits is started.
TEST_F(BootLoaderInsideTest, RefusesAProgramThatWouldOverwriteItself) {
  Bytes agent(kDetectionAgentImage, kDetectionAgentImage + kDetectionAgentImageSize);
  for (uint32_t size : {0x3E01u, 0x4000u}) {
    agent.resize(size);
    EXPECT_EQ(rig.Talk(simtest::SLoad(agent), 0), Bytes{}) << size;
  }
  agent.resize(0x3E00);
  EXPECT_EQ(rig.Talk(simtest::SLoad(agent), 1), Bytes{BOOT_ACK});
}

}  // namespace
}  // namespace agentstest
