// The boot loader on a chip 0x25 receiver, loaded by the host's boot ROM download and driven
// by its "S" protocol.
#include <gtest/gtest.h>

#include "agents/images.h"
#include "link/bootload.h"
#include "link/serial.h"
#include "protocol/download.h"
#include "tests/agents/rig.h"

namespace agentstest {
namespace {

struct BootLoaderTest : ::testing::Test {
  Sim sim;
  Host host;
  void SetUp() override {
    ASSERT_TRUE(sim.Start({"--baseband", "0x25"}));
    ASSERT_TRUE(host.Open(sim));
    ASSERT_EQ(DownloadBootLoader(host.c(), kBootLoaderImage, kBootLoaderImageSize), 1);
  }
  bool LoadAgent(int32_t baud) {
    return SendProgramToLoader(host.c(), kDetectionAgentImage, kDetectionAgentImageSize, baud) ==
               1 &&
           VerifyDetectionAgent(host.c(), kDetectionAgentImage, kDetectionAgentImageSize) == 1;
  }
};

// The download ends with the running loader's ACK; nothing else follows it.
TEST_F(BootLoaderTest, AnnouncesItselfWithOneAck) { EXPECT_EQ(host.Drain(), Bytes{}); }

// Bytes other than 0x53 and the pair 53 07 are skipped; the load after them works.
TEST_F(BootLoaderTest, SkipsStrayBytesAndUnknownCommands) {
  ASSERT_TRUE(host.Write({0x00, 0x41, 0xFF, 0x06, 0x53, 0x07, 0x02, 0x53, 0x01}));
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
  ASSERT_TRUE(host.Write({0x53, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(host.Read(1), Bytes{0x06});
  EXPECT_EQ(host.Drain(), Bytes{});
}

}  // namespace
}  // namespace agentstest
