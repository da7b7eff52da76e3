// Boot ROM download and the "S" loader protocol against scripted peers on a pty. Every
// WriteComm call is recorded (the test executable wraps it at link time) to see how the
// host cuts what it writes.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <thread>
#include <vector>

#include "agents/common/protocol.h"
#include "link/bootload.h"
#include "link/serial.h"
#include "tests/link/link_test_util.h"
#include "tests/support/pty_peer.h"

std::vector<uint32_t> g_writeSizes;

extern "C" int __real__Z9WriteCommR11SerialStatePKvjPj(SerialState&, const void*, uint32_t,
                                                          uint32_t*);
extern "C" int __wrap__Z9WriteCommR11SerialStatePKvjPj(SerialState& port, const void* buf,
                                                          uint32_t count, uint32_t* written) {
  g_writeSizes.push_back(count);
  return __real__Z9WriteCommR11SerialStatePKvjPj(port, buf, count, written);
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes TestImage(size_t n) {
  Bytes b(n);
  uint32_t x = 0x12345678;
  for (auto& v : b) {
    x = x * 1103515245 + 12345;
    v = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

enum class RomFault { kNone, kSilent, kNakProbe, kWrongEcho, kBadChecksum, kNoFinalAck };

// The boot ROM of chip 0x25 and the boot loader it starts.
struct BootRomPeer {
  PtyPeer& pty;
  RomFault fault;
  size_t wrongEchoAt;  // index among the echoed bytes (0, 1: length)
  Bytes received;
  int waitMs;          // how long the peer waits for each step of the host
  bool burst = false;  // a byte arrived before the previous one was echoed
  std::thread thread;

  BootRomPeer(PtyPeer& p, RomFault f, size_t at = 0, int wait = 3000)
      : pty(p), fault(f), wrongEchoAt(at), waitMs(wait) {
    thread = std::thread([this] { Run(); });
  }
  ~BootRomPeer() { Join(); }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  bool Take(size_t n, Bytes* out = nullptr) {
    Bytes b = pty.ReadExact(n, waitMs);
    received.insert(received.end(), b.begin(), b.end());
    if (out) *out = b;
    return b.size() == n;
  }
  bool MoreWaiting() {
    pollfd p{pty.master(), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  void Run() {
    if (!Take(2) || fault == RomFault::kSilent) return;
    const uint8_t answer = fault == RomFault::kNakProbe ? LINK_NAK : BOOT_ACK;  // a refusal: any byte but the ACK
    pty.Write(&answer, 1);
    if (fault == RomFault::kNakProbe || !Take(1)) return;
    Bytes echoed;
    size_t length = 2;
    for (size_t i = 0; i < 2 + length; i++) {
      Bytes b;
      if (!Take(1, &b)) return;
      PeerSleepMs(i % 97 == 0 ? 2 : 0);  // a slow echo now and then
      if (MoreWaiting()) burst = true;
      echoed.push_back(b[0]);
      if (i == 1) length = echoed[0] | echoed[1] << 8;
      uint8_t back = b[0] ^ (fault == RomFault::kWrongEcho && i == wrongEchoAt ? 0x01 : 0x00);
      pty.Write(&back, 1);
      if (back != b[0]) return;
    }
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 4)
      for (size_t k = 0; k < 4 && i + k < length; k++) sum += uint32_t{echoed[2 + i + k]} << (8 * k);
    if (fault == RomFault::kBadChecksum) sum += 0x80000000u;
    uint8_t le[4] = {uint8_t(sum), uint8_t(sum >> 8), uint8_t(sum >> 16), uint8_t(sum >> 24)};
    pty.Write(le, 4);
    if (!Take(1)) return;
    const uint8_t started = BOOT_ACK;  // the started boot loader
    if (fault != RomFault::kNoFinalAck) pty.Write(&started, 1);
  }
};

class BootLoad : public ::testing::Test {
 protected:
  void Open(int minReadTimeoutMs) {
    ctx_ = OpenPeerPort(pty_, minReadTimeoutMs);
    ASSERT_NE(ctx_, nullptr);
    g_writeSizes.clear();
  }
  void TearDown() override {
    if (ctx_) CloseComm(ctx_->serial);
  }
  PtyPeer pty_{3};
  std::unique_ptr<TestPort> ctx_;
};

TEST(BootLoaderChecksum, SumsLittleEndianWords) {
  const uint8_t image[] = {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                           0x10, 0x20, 0x30, 0x40, 0x05, 0x00};
  EXPECT_EQ(BootLoaderChecksum(image, 4), 1u);
  EXPECT_EQ(BootLoaderChecksum(image, 8), 0u);  // wraps modulo 2^32
  EXPECT_EQ(BootLoaderChecksum(image, 12), 0x40302010u);
  EXPECT_EQ(BootLoaderChecksum(image, 14), 0x40302015u);
}

TEST_F(BootLoad, SendsEveryByteAfterThePreviousEchoAndChecksTheSum) {
  Open(2000);
  Bytes image = TestImage(472);
  BootRomPeer rom(pty_, RomFault::kNone);
  EXPECT_EQ(DownloadBootLoader(ctx_->serial, image.data(), 472), 1);
  rom.Join();
  Bytes expected = {BOOT_ROM_PROBE, 0x00, BOOT_ACK, 472 & 0xFF, 472 >> 8};
  expected.insert(expected.end(), image.begin(), image.end());
  expected.push_back(BOOT_ACK);
  EXPECT_EQ(rom.received, expected);
  EXPECT_FALSE(rom.burst);
  ASSERT_EQ(g_writeSizes.size(), 1u + 1 + 2 + 472 + 1);
  EXPECT_EQ(g_writeSizes[0], 2u);
  for (size_t i = 1; i < g_writeSizes.size(); i++) EXPECT_EQ(g_writeSizes[i], 1u) << i;
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"Received ACK from the target",
                                                  "Program sent to Veskar successfully",
                                                  "Checksums match"}));
  EXPECT_EQ(ctx_->serial.timeouts.readTotalConstant, 2000u);  // normal profile again
}

TEST_F(BootLoad, FailuresStopAtTheFaultyStep) {
  Bytes image = TestImage(64);
  uint32_t sum = BootLoaderChecksum(image.data(), 64);
  struct Case {
    RomFault fault;
    size_t wrongEchoAt;
    size_t bytesSent;  // what the host wrote before giving up
  } cases[] = {
      {RomFault::kNakProbe, 0, 2},
      {RomFault::kWrongEcho, 0, 4},        // the first length byte
      {RomFault::kWrongEcho, 2 + 10, 16},  // image byte 10
      {RomFault::kBadChecksum, 0, 3 + 2 + 64},
      {RomFault::kNoFinalAck, 0, 3 + 2 + 64 + 1},
  };
  Open(200);
  for (const auto& c : cases) {
    LogLines().clear();
    BootRomPeer rom(pty_, c.fault, c.wrongEchoAt, 400);
    EXPECT_EQ(DownloadBootLoader(ctx_->serial, image.data(), 64), 0);
    rom.Join();
    PeerSleepMs(50);
    Bytes late = pty_.ReadUntilQuiet(50, 500);
    EXPECT_EQ(rom.received.size() + late.size(), c.bytesSent) << int(c.fault);
    char mismatch[96];
    snprintf(mismatch, sizeof mismatch, "Checksum mismatch: host - 0x%08x target 0x%08x", sum,
             sum + 0x80000000u);
    EXPECT_EQ(Logged(mismatch), c.fault == RomFault::kBadChecksum) << int(c.fault);
  }
}

TEST_F(BootLoad, AnUnansweredProbeCostsTheShortDeadlineAndSucceeds) {
  Open(2000);
  Bytes image = TestImage(472);
  BootRomPeer rom(pty_, RomFault::kSilent);
  int64_t start = PeerNowMs();
  EXPECT_EQ(DownloadBootLoader(ctx_->serial, image.data(), 472), 1);
  int64_t ms = PeerNowMs() - start;
  EXPECT_GE(ms, 103);
  EXPECT_LT(ms, 700);
  rom.Join();
  EXPECT_EQ(rom.received, (Bytes{BOOT_ROM_PROBE, 0x00}));
  EXPECT_TRUE(LogLines().empty());
  EXPECT_EQ(ctx_->serial.timeouts.readTotalConstant, 2000u);
}

// A loader speaking the "S" protocol; answers the program with `ack`.
struct LoaderPeer {
  PtyPeer& pty;
  bool expectSwitch;
  uint8_t ack;
  Bytes received;
  int baudAfterSwitch = 0;
  std::thread thread;
  LoaderPeer(PtyPeer& p, bool sw, uint8_t a) : pty(p), expectSwitch(sw), ack(a) {
    thread = std::thread([this] { Run(); });
  }
  ~LoaderPeer() { Join(); }
  void Join() {
    if (thread.joinable()) thread.join();
  }
  bool Take(size_t n) {
    Bytes b = pty.ReadExact(n, 3000);
    received.insert(received.end(), b.begin(), b.end());
    return b.size() == n;
  }
  void Run() {
    if (expectSwitch) {
      if (!Take(2)) return;
      pty.WaitHostBaud(115200, 2000);
      baudAfterSwitch = pty.HostBaud();
    }
    if (!Take(6)) return;
    size_t n = size_t{received[received.size() - 4]} << 24 | size_t{received[received.size() - 3]} << 16 |
               size_t{received[received.size() - 2]} << 8 | received[received.size() - 1];
    if (!Take(n + 4)) return;
    if (ack) pty.Write(&ack, 1);
  }
};

TEST_F(BootLoad, SProtocolSwitchesTo115200OnlyForFastJobs) {
  Open(300);
  Bytes image = TestImage(5452);
  Bytes framed = {BOOT_LOADER_COMMAND, BOOT_LOADER_DOWNLOAD, 0x00, 0x00, 5452 >> 8, 5452 & 0xFF};
  framed.insert(framed.end(), image.begin(), image.end());
  framed.insert(framed.end(), {0, 0, 0, 0});
  std::vector<uint32_t> pieces = {6, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 332, 4};
  for (int job : {57600, 115200, 921600}) {
    ASSERT_EQ(SetCommBaud(ctx_->serial, 38400), 1);
    g_writeSizes.clear();
    bool fast = job >= 115200;
    LoaderPeer loader(pty_, fast, BOOT_ACK);
    EXPECT_EQ(SendProgramToLoader(ctx_->serial, image.data(), 5452, job), 1) << job;
    loader.Join();
    Bytes expected = fast ? Bytes{BOOT_LOADER_COMMAND, BOOT_LOADER_TO_115200} : Bytes{};
    expected.insert(expected.end(), framed.begin(), framed.end());
    EXPECT_EQ(loader.received, expected) << job;
    std::vector<uint32_t> expectedPieces = pieces;
    if (fast) expectedPieces.insert(expectedPieces.begin(), 2);
    EXPECT_EQ(g_writeSizes, expectedPieces) << job;
    EXPECT_EQ(pty_.HostBaud(), fast ? 115200 : 38400) << job;
    if (fast) {
      EXPECT_EQ(loader.baudAfterSwitch, 115200);
    }
  }
}

TEST_F(BootLoad, SProtocolNeedsTheClosingAck) {
  Open(200);
  Bytes image = TestImage(100);
  for (uint8_t answer : {uint8_t{0}, uint8_t{LINK_NAK}}) {
    LoaderPeer loader(pty_, false, answer);
    EXPECT_EQ(SendProgramToLoader(ctx_->serial, image.data(), 100, 38400), 0) << int(answer);
    loader.Join();
    EXPECT_EQ(loader.received.size(), 6u + 100 + 4);
  }
}

}  // namespace
