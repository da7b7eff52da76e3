// ForceInternalBoot and SendPreambleFrame against a firmware peer. These run the real pauses
// of the wake-up sequence (one to seven seconds each).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/serial.h"
#include "link/wakeup.h"
#include "tests/link/firmware_peer.h"
#include "tests/link/link_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kInternal(InternalBootFrame, InternalBootFrame + sizeof InternalBootFrame);
const Bytes kAlt(AltInternalBootFrame, AltInternalBootFrame + sizeof AltInternalBootFrame);
const Bytes kPreamble(PreambleFrame, PreambleFrame + sizeof PreambleFrame);

class WakeUp : public PeerPortTest {
 protected:
  // The log lines that are not buffer dumps or per-rate detection lines, in order.
  std::vector<std::string> Steps() {
    std::vector<std::string> out;
    for (const auto& l : LogLines())
      if (l.find("buffer: ") == std::string::npos && l.rfind("Detecting", 0) != 0 &&
          l.rfind("State:", 0) != 0)
        out.push_back(l);
    return out;
  }
};

TEST_F(WakeUp, ASilentReceiverIsReadyAtOnce) {
  FirmwareBehaviour b;
  b.stopTalkingAfterBytes = 0;
  FirmwarePeer fw(pty_, b);
  EXPECT_EQ(ForceInternalBoot(ctx_->serial), 1);
  fw.Stop();
  EXPECT_EQ(Steps(), (std::vector<std::string>{"Target is silent"}));
  EXPECT_TRUE(fw.Received().empty());
  EXPECT_EQ(fw.RatesSeen(), (std::vector<int>{38400}));
}

TEST_F(WakeUp, NmeaAt4800IsSwitchedToBinaryAt38400ThenBooted) {
  FirmwareBehaviour b;
  b.baud = 4800;
  FirmwarePeer fw(pty_, b);
  EXPECT_EQ(ForceInternalBoot(ctx_->serial), 1);
  fw.Stop();
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "Baud rate: 4800", "Protocol: NMEA",
                         "Switching to VARN protocol at 38400 baud", "Baud rate: 38400",
                         "New protocol: VARN",
                         "Sending Varn binary command for internal boot execution",
                         "Target is silent now", "Target is ready for flashing"}));
  std::string sentence = "$PVRN100,0,38400,8,1,0*31\r\n";
  EXPECT_EQ(fw.HostBaudWhenReceived(Bytes(sentence.begin(), sentence.end())), 4800);
  EXPECT_EQ(fw.HostBaudWhenReceived(kInternal), 38400);
  EXPECT_EQ(FirmwarePeer::Find(fw.Received(), kAlt), std::string::npos);
  EXPECT_EQ(fw.Received().size(), sentence.size() + kInternal.size());
  EXPECT_EQ(pty_.HostBaud(), 38400);
}

TEST_F(WakeUp, AReceiverObeyingOnlyTheAlternativeFrameAt115200) {
  FirmwareBehaviour b;
  b.baud = 115200;
  b.protocol = kProtocolBinary;
  b.obeysInternalBoot = false;
  FirmwarePeer fw(pty_, b);
  EXPECT_EQ(ForceInternalBoot(ctx_->serial), 1);
  fw.Stop();
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "Baud rate: 115200", "Protocol: VARN",
                         "Sending Varn binary command for internal boot execution",
                         "Sending VarnLoc binary command for internal boot execution",
                         "Target is silent now", "Setting baud rate to 38400 baud",
                         "Target is ready for flashing"}));
  EXPECT_EQ(fw.Received(), [] {
    Bytes both = kInternal;
    both.insert(both.end(), kAlt.begin(), kAlt.end());
    return both;
  }());
  EXPECT_EQ(fw.HostBaudWhenReceived(kAlt), 115200);
  EXPECT_EQ(pty_.HostBaud(), 38400);
}

TEST_F(WakeUp, AReceiverThatNeverGoesSilentFails) {
  FirmwareBehaviour b;
  b.protocol = kProtocolBinary;
  b.obeysInternalBoot = false;
  b.obeysAltInternalBoot = false;
  FirmwarePeer fw(pty_, b);
  EXPECT_EQ(ForceInternalBoot(ctx_->serial), 0);
  EXPECT_TRUE(Logged("Can not force target to execute internal boot code"));
  EXPECT_FALSE(Logged("Target is ready for flashing"));
}

TEST_F(WakeUp, GarbageEverywhereFailsDetection) {
  FirmwareBehaviour b;
  b.garbageOnly = true;
  FirmwarePeer fw(pty_, b);
  EXPECT_EQ(ForceInternalBoot(ctx_->serial), 0);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"Protocol detection failed"}));
}

TEST_F(WakeUp, PreambleFrameGoesOutAt57600AndTheRateReturnsWhenSilent) {
  {
    FirmwareBehaviour b;
    b.stopTalkingAfterBytes = 0;
    FirmwarePeer fw(pty_, b);
    SendPreambleFrame(ctx_->serial);
    fw.Stop();
    EXPECT_EQ(fw.Received(), kPreamble);
    EXPECT_EQ(fw.HostBaudWhenReceived(kPreamble), 57600);
    EXPECT_EQ(pty_.HostBaud(), 38400);
  }
  ASSERT_EQ(SetCommBaud(ctx_->serial, 38400), 1);
  FirmwareBehaviour b;
  b.garbageOnly = true;
  FirmwarePeer fw(pty_, b);
  SendPreambleFrame(ctx_->serial);
  EXPECT_EQ(pty_.HostBaud(), 57600);  // still talking: left at 57600
}

// A receiver still talking when the preamble's silence check runs, and silent (in its boot ROM)
// by the first check of the wake-up: the boot ROM listens at 38400, so the port must not stay
// at the preamble's 57600.
TEST_F(WakeUp, AReceiverSilentOnlyAfterThePreambleCheckIsAddressedAt38400) {
  FirmwareBehaviour b;
  b.stopTalkingAfterMs = 1600;  // between the preamble's check (1 s) and the wake-up's (2 s)
  FirmwarePeer fw(pty_, b);
  SendPreambleFrame(ctx_->serial);
  ASSERT_EQ(pty_.HostBaud(), 57600);
  EXPECT_EQ(ForceInternalBoot(ctx_->serial), 1);
  fw.Stop();
  EXPECT_EQ(pty_.HostBaud(), 38400);
  EXPECT_EQ(Steps(), (std::vector<std::string>{"Target is silent", "Setting baud rate to 38400 baud"}));
}

}  // namespace
