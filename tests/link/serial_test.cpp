// The serial layer against a pseudo-terminal peer.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "link/serial.h"
#include "tests/link/link_test_util.h"
#include "tests/support/pty_peer.h"

namespace {

termios2 Settings(const PtyPeer& peer) {
  termios2 t{};
  auto raw = peer.RawSettings();
  if (raw.size() == sizeof t) memcpy(&t, raw.data(), sizeof t);
  return t;
}

// How long fn takes, in milliseconds.
template <typename Fn>
int64_t TimeMs(Fn fn) {
  int64_t start = PeerNowMs();
  fn();
  return PeerNowMs() - start;
}

// The wait handed to poll(): rounded up to whole milliseconds, and capped where the time-outs
// allow waits longer than an int of milliseconds (a minimal read time-out near 2^31 ms), which
// must not wrap into a negative value, poll's "wait for ever".
TEST(PollTimeoutMs, RoundsUpAndNeverWrapsIntoAnEndlessWait) {
  const int64_t maxMs = 2147483647;
  struct Case { int64_t leftUs; int ms; } cases[] = {
      {-5000, 0}, {0, 0}, {1, 1}, {1000, 1}, {1001, 2},
      {maxMs * 1000, 2147483647},
      {(maxMs + 4 * 14 + 1) * 1000, 2147483647},  // -mrt 2^31-1 and a 14-byte read
      {INT64_MAX - 999, 2147483647}};
  for (const Case& c : cases) EXPECT_EQ(PollTimeoutMs(c.leftUs), c.ms) << c.leftUs;
}

TEST(PortDevicePath, MapsComNamesToDevices) {
  char out[256];
  unsetenv("VARNFLASH_PORT_DIR");
  ASSERT_EQ(PortDevicePath("COM1", out, sizeof out), 1);
  EXPECT_STREQ(out, access("/dev/COM1", F_OK) == 0 ? "/dev/COM1" : "/dev/ttyS0");
  ASSERT_EQ(PortDevicePath("COM12", out, sizeof out), 1);
  EXPECT_STREQ(out, access("/dev/COM12", F_OK) == 0 ? "/dev/COM12" : "/dev/ttyS11");
  setenv("VARNFLASH_PORT_DIR", "/tmp/ports", 1);
  ASSERT_EQ(PortDevicePath("COM7", out, sizeof out), 1);
  EXPECT_STREQ(out, "/tmp/ports/COM7");
  for (const char* bad : {"COM", "COM0", "COMx", "COM3x", "com3", "LPT1", "COM-1", ""})
    EXPECT_EQ(PortDevicePath(bad, out, sizeof out), 0) << bad;
  EXPECT_EQ(PortDevicePath("COM7", out, 8), 0);  // does not fit
  unsetenv("VARNFLASH_PORT_DIR");
}

TEST(InitComm, FailsOnMissingDeviceAndOnNonTerminal) {
  PtyPeer peer(3);
  ASSERT_TRUE(peer.ok());
  peer.UsePortDir();
  std::ofstream(peer.dir() + "/COM5") << "not a terminal";
  auto ctx = NewContext();
  EXPECT_EQ(InitComm(ctx->serial, "COM9", 38400), 0);
  EXPECT_EQ(ctx->serial.fd, 0);
  EXPECT_EQ(InitComm(ctx->serial, "COM5", 38400), 0);
  EXPECT_EQ(ctx->serial.fd, 0);
  unlink((peer.dir() + "/COM5").c_str());
  CloseComm(ctx->serial);  // nothing open: nothing happens
}

TEST(InitComm, SecondOpenFailsUntilTheFirstCloses) {
  PtyPeer peer(3);
  ASSERT_TRUE(peer.ok());
  peer.UsePortDir();
  auto a = NewContext();
  auto b = NewContext();
  ASSERT_EQ(InitComm(a->serial, "COM3", 38400), 1);
  EXPECT_EQ(InitComm(b->serial, "COM3", 38400), 0);
  EXPECT_EQ(b->serial.fd, 0);
  CloseComm(a->serial);
  EXPECT_EQ(a->serial.fd, 0);
  ASSERT_EQ(InitComm(b->serial, "COM3", 38400), 1);
  CloseComm(b->serial);
}

TEST(InitComm, ConfiguresRawAndDiscardsPendingInput) {
  PtyPeer peer(4);
  ASSERT_TRUE(peer.ok());
  peer.UsePortDir();
  ASSERT_EQ(peer.Write("stale bytes from a running receiver", 35), 35u);
  auto ctx = NewContext(300);
  ASSERT_EQ(InitComm(ctx->serial, "COM4", 38400), 1);
  termios2 t = Settings(peer);
  EXPECT_EQ(t.c_ospeed, 38400u);
  EXPECT_EQ(t.c_ispeed, 38400u);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);

  uint8_t buf[64];
  uint32_t got = 99;
  EXPECT_EQ(ReadComm(ctx->serial, buf, sizeof buf, &got), 1);
  EXPECT_EQ(got, 0u);

  // Bytes are passed through untranslated both ways.
  const uint8_t bin[] = {0x0D, 0x0A, 0x00, 0x11, 0x13, 0x7F, 0xFF, 0x03};
  ASSERT_EQ(peer.Write(bin, sizeof bin), sizeof bin);
  EXPECT_EQ(ReadComm(ctx->serial, buf, sizeof bin, &got), 1);
  ASSERT_EQ(got, sizeof bin);
  EXPECT_EQ(memcmp(buf, bin, sizeof bin), 0);
  uint32_t written = 0;
  EXPECT_EQ(WriteComm(ctx->serial, bin, sizeof bin, &written), 1);
  EXPECT_EQ(written, sizeof bin);
  EXPECT_EQ(peer.ReadExact(sizeof bin, 1000), std::vector<uint8_t>(bin, bin + sizeof bin));
  CloseComm(ctx->serial);
}

TEST(ReadComm, KeepsTheDeadlineOfEachProfile) {
  PtyPeer peer(3);
  auto ctx = OpenPeerPort(peer, 2000);
  ASSERT_NE(ctx, nullptr);
  uint8_t buf[8];
  uint32_t got = 99;
  int64_t ms = TimeMs([&] { EXPECT_EQ(ReadComm(ctx->serial, buf, 2, &got), 1); });
  EXPECT_EQ(got, 0u);
  EXPECT_GE(ms, 2007);
  EXPECT_LT(ms, 2600);

  UseShortReadTimeouts(ctx->serial);
  ms = TimeMs([&] { EXPECT_EQ(ReadComm(ctx->serial, buf, 2, &got), 1); });
  EXPECT_EQ(got, 0u);
  EXPECT_GE(ms, 107);
  EXPECT_LT(ms, 600);

  ctx->serial.minReadTimeoutMs = 19;  // constant 0: only 4 ms per byte
  UseShortReadTimeouts(ctx->serial);
  ms = TimeMs([&] { EXPECT_EQ(ReadComm(ctx->serial, buf, 3, &got), 1); });
  EXPECT_GE(ms, 11);
  EXPECT_LT(ms, 400);

  // A complete read returns as soon as its bytes are there.
  UseNormalReadTimeouts(ctx->serial);
  ASSERT_EQ(peer.Write("12345", 5), 5u);
  ms = TimeMs([&] { EXPECT_EQ(ReadComm(ctx->serial, buf, 5, &got), 1); });
  EXPECT_EQ(got, 5u);
  EXPECT_LT(ms, 1000);
  CloseComm(ctx->serial);
}

TEST(ReadComm, IntervalEndsAReadAfterThePeerPauses) {
  PtyPeer peer(3);
  auto ctx = OpenPeerPort(peer, 20000);  // short profile: interval 500 ms, deadline 1000 + 4 ms/byte
  ASSERT_NE(ctx, nullptr);
  UseShortReadTimeouts(ctx->serial);
  uint8_t buf[8];
  uint32_t got = 0;
  ASSERT_EQ(peer.Write("ab", 2), 2u);
  int64_t ms = TimeMs([&] { EXPECT_EQ(ReadComm(ctx->serial, buf, 8, &got), 1); });
  EXPECT_EQ(got, 2u);
  EXPECT_GE(ms, 499);
  EXPECT_LT(ms, 950);
  CloseComm(ctx->serial);
}

TEST(SetCommBaud, EveryRateReachesThePeerAndTheSameRateLeavesTheDeviceAlone) {
  PtyPeer peer(3);
  auto ctx = OpenPeerPort(peer);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(peer.HostBaud(), 38400);
  for (int baud : {4800, 9600, 19200, 57600, 115200, 230400, 307200, 460800, 921600, 38400}) {
    ASSERT_EQ(SetCommBaud(ctx->serial, baud), 1) << baud;
    termios2 t = Settings(peer);
    EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(baud));
    EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(baud));
  }
  // Change the rate behind the host's back: asking for the rate it believes in must not
  // write the settings again.
  termios2 t = Settings(peer);
  t.c_ospeed = t.c_ispeed = 9600;
  ASSERT_EQ(ioctl(peer.master(), TCSETS2, &t), 0);
  EXPECT_EQ(SetCommBaud(ctx->serial, 38400), 1);
  EXPECT_EQ(peer.HostBaud(), 9600);
  CloseComm(ctx->serial);
  EXPECT_EQ(SetCommBaud(ctx->serial, 57600), 0);  // no port
}

TEST(CloseComm, RestoresTheSettingsFoundAtOpen) {
  PtyPeer peer(3);
  ASSERT_TRUE(peer.ok());
  peer.UsePortDir();
  auto before = peer.RawSettings();
  ASSERT_FALSE(before.empty());
  auto ctx = NewContext();
  ASSERT_EQ(InitComm(ctx->serial, "COM3", 38400), 1);
  ASSERT_EQ(SetCommBaud(ctx->serial, 307200), 1);
  EXPECT_NE(peer.RawSettings(), before);
  CloseComm(ctx->serial);
  EXPECT_EQ(peer.RawSettings(), before);
  EXPECT_EQ(ctx->serial.fd, 0);
}

TEST(WaitCommEvent, SeesInputAndIsBoundedByTheNormalReadTimeout) {
  PtyPeer peer(3);
  auto ctx = OpenPeerPort(peer, 200);
  ASSERT_NE(ctx, nullptr);
  uint32_t events = 0;
  EXPECT_EQ(WaitCommEvent(ctx->serial, &events), kCommEventFailed);  // no mask set
  ASSERT_EQ(SetCommEventMask(ctx->serial, kEvRxChar | kEvErr), 1);
  int64_t ms = TimeMs([&] { EXPECT_EQ(WaitCommEvent(ctx->serial, &events), kCommEventTimedOut); });
  EXPECT_GE(ms, 203);
  EXPECT_LT(ms, 800);
  ASSERT_EQ(peer.Write("xyz", 3), 3u);
  EXPECT_EQ(WaitCommEvent(ctx->serial, &events), kCommEventSeen);
  EXPECT_EQ(events, kEvRxChar);
  uint32_t waiting = 0;
  PeerSleepMs(20);
  EXPECT_EQ(ClearCommError(ctx->serial, &waiting), 1);
  EXPECT_EQ(waiting, 3u);
  EXPECT_EQ(PurgeComm(ctx->serial), 1);
  EXPECT_EQ(ClearCommError(ctx->serial, &waiting), 1);
  EXPECT_EQ(waiting, 0u);
  CloseComm(ctx->serial);
}

}  // namespace
