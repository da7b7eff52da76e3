// Wake-up: the pure recognisers, the switch sentence, and baud-rate detection against a
// firmware peer on a pty (no fixed pauses involved here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/common/protocol.h"
#include "link/serial.h"
#include "link/wakeup.h"
#include "tests/link/firmware_peer.h"
#include "tests/link/link_test_util.h"

// Line errors cannot be produced on a pty: the test executable wraps WaitCommEvent at link
// time, and while g_errorEvents is above 0 at g_errorBaud, an event seen is reported as a
// line error instead.
int g_errorBaud = 0;
int g_errorEvents = 0;

extern "C" CommEventResult __real__Z13WaitCommEventR11SerialStatePj(SerialState&, uint32_t*);
extern "C" CommEventResult __wrap__Z13WaitCommEventR11SerialStatePj(SerialState& port,
                                                                     uint32_t* events) {
  CommEventResult r = __real__Z13WaitCommEventR11SerialStatePj(port, events);
  if (r == kCommEventSeen && port.baudRate == g_errorBaud && g_errorEvents > 0) {
    g_errorEvents--;
    *events = kEvErr;
  }
  return r;
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame with the given payload and the checksum field as given.
Bytes Frame(const Bytes& payload, uint16_t checksumField) {
  Bytes f = {BOOT_FRAME_START1, BOOT_FRAME_START2, static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(static_cast<uint8_t>(checksumField >> 8));
  f.push_back(static_cast<uint8_t>(checksumField));
  f.push_back(BOOT_FRAME_END1);
  f.push_back(BOOT_FRAME_END2);
  return f;
}

uint32_t Sum(const Bytes& b) {
  uint32_t s = 0;
  for (uint8_t v : b) s += v;
  return s;
}

TEST(IsNmeaBuffer, NeedsCrLfBeforeDollarGpWithinTheCount) {
  struct Case {
    std::string text;
    size_t count;  // 0: all of it
    int expected;
  } cases[] = {
      {"xx\r\n$GPGGA,1", 0, 1},
      {"$GPGGA,123519,4807.038,N*47", 0, 0},  // "$GP" at the very start only
      {"\r\r\n$GP", 0, 1},                     // every CR is tried
      {"abc\r\n$GP", 0, 1},                    // the match ends at the last byte
      {"abc\r\n$GP", 7, 0},                    // the count cuts the P off
      {"\r\n$GL,1\r\n$gp", 0, 0},
      {"\n\r$GP", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    Bytes b = Text(c.text);
    EXPECT_EQ(IsNmeaBuffer(b.data(), c.count ? c.count : b.size()), c.expected) << c.text;
  }
}

TEST(IsBinaryProtocolBuffer, FindsOneCompleteCorrectFrame) {
  Bytes big(200, 0xFF);  // sum 51000: the 15-bit checksum differs from the 16-bit one
  Bytes internal(InternalBootFrame, InternalBootFrame + sizeof InternalBootFrame);
  Bytes alt(AltInternalBootFrame, AltInternalBootFrame + sizeof AltInternalBootFrame);
  Bytes preamble(PreambleFrame, PreambleFrame + sizeof PreambleFrame);
  Bytes altBit15Clear = alt;
  altBit15Clear[6] &= 0x7F;
  Bytes preambleBit15Clear = preamble;
  preambleBit15Clear[9] &= 0x7F;
  Bytes good = Frame({0x01, 0x02, 0x03}, 6);
  Bytes badEnd = good;
  badEnd.back() = 0xB4;
  Bytes badLow = Frame({0x01, 0x02, 0x03}, 7);
  struct Case {
    const char* what;
    Bytes bytes;
    int expected;
  } cases[] = {
      {"stored internal-boot frame", internal, 1},
      {"stored alternative frame has bit 15 set", alt, 0},
      {"stored preamble frame has bit 15 set", preamble, 0},
      {"alternative frame, bit 15 clear", altBit15Clear, 1},
      {"preamble frame, bit 15 clear", preambleBit15Clear, 1},
      {"sum above 32767, 15-bit field", Frame(big, Sum(big) & 0x7FFF), 1},
      {"sum above 32767, 16-bit field", Frame(big, Sum(big) & 0xFFFF), 0},
      {"empty payload", Frame({}, 0), 0},
      {"cut by the end", Bytes(good.begin(), good.end() - 1), 0},
      {"wrong end byte", badEnd, 0},
      {"wrong low checksum byte", badLow, 0},
      {"after noise", Concat({{0x11, 0xB0, 0xB3, 0xA2}, good}), 1},
      {"A0 run before A2", Concat({{0xA0, 0xA0}, good}), 1},
      {"A0 abandoned by another byte", Concat({{0xA0, 0x55, 0xA2}, good}), 1},
      {"inside an over-long candidate", Concat({{0xA0, 0xA2, 0x00, 0x40}, good}), 1},
      {"inside a candidate with a bad checksum", Concat({{0xA0, 0xA2, 0x00, 0x0C}, good, {0, 0}}), 1},
      {"lone A0 A2 at the end", {0x00, 0xA0, 0xA2, 0x00}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsBinaryProtocolBuffer(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
}

TEST(IsBinaryProtocolBuffer, AFrameCutByThe1023ByteBufferIsNotRecognised) {
  Bytes good = Frame({0x10, 0x20, 0x30, 0x40}, 0xA0);
  for (size_t cut = 0; cut <= good.size(); cut++) {
    Bytes buf(1023 + good.size(), 0x85);
    // The frame's last `cut` bytes fall beyond the 1023 bytes looked at.
    std::copy(good.begin(), good.end(), buf.begin() + static_cast<long>(1023 - good.size() + cut));
    EXPECT_EQ(IsBinaryProtocolBuffer(buf.data(), 1023), cut == 0 ? 1 : 0) << cut;
  }
}

TEST(SwitchToBinarySentence, CarriesItsNmeaChecksum) {
  char s[kSwitchSentenceLength + 1];
  BuildSwitchToBinarySentence(s);
  EXPECT_EQ(std::string(s), "$PVRN100,0,38400,8,1,0*31\r\n");
  EXPECT_EQ(NmeaChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), 0x47);
}

class Detection : public PeerPortTest {
 protected:
  int CountLogged(const std::string& prefix) {
    int n = 0;
    for (const auto& l : LogLines()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
};

TEST_F(Detection, FindsNmeaAt4800AfterTwoRatesOfGarbage) {
  FirmwareBehaviour b;
  b.baud = 4800;
  FirmwarePeer fw(pty_, b);
  int32_t baud = -1, protocol = -1;
  EXPECT_EQ(DetectBaudRateAndProtocol(ctx_->serial, &baud, &protocol), kDetectFound);
  EXPECT_EQ(baud, 4800);
  EXPECT_EQ(protocol, kProtocolNmea);
  fw.Stop();
  EXPECT_EQ(fw.RatesSeen(), (std::vector<int>{38400, 57600, 4800}));
  EXPECT_TRUE(Logged("Detecting protocol at baud rate: 38400\n"));
  EXPECT_TRUE(Logged("Detecting protocol at baud rate: 4800\n"));
  EXPECT_EQ(CountLogged("Unknown protocol buffer: "), 2);
  EXPECT_EQ(CountLogged("NMEA protocol buffer: "), 1);
}

TEST_F(Detection, FindsTheBinaryProtocolAtTheLastRate) {
  FirmwareBehaviour b;
  b.baud = 115200;
  b.protocol = kProtocolBinary;
  FirmwarePeer fw(pty_, b);
  int32_t baud = -1, protocol = -1;
  EXPECT_EQ(DetectBaudRateAndProtocol(ctx_->serial, &baud, &protocol), kDetectFound);
  EXPECT_EQ(baud, 115200);
  EXPECT_EQ(protocol, kProtocolBinary);
  EXPECT_EQ(CountLogged("Unknown protocol buffer: "), 5);
  ASSERT_EQ(CountLogged("Varn protocol buffer: a0 a2 "), 1);
  for (const auto& l : LogLines())  // every one of the 1023 bytes as "%02x "
    if (l.rfind("Varn protocol buffer: ", 0) == 0) { EXPECT_EQ(l.size(), 22u + 3 * 1023); }
}

TEST_F(Detection, GarbageAtEveryRateFindsNothing) {
  FirmwareBehaviour b;
  b.garbageOnly = true;
  FirmwarePeer fw(pty_, b);
  int32_t baud = -1, protocol = -1;
  EXPECT_EQ(DetectBaudRateAndProtocol(ctx_->serial, &baud, &protocol), kDetectNoneFound);
  EXPECT_EQ(baud, 0);
  EXPECT_EQ(protocol, 0);
  EXPECT_EQ(CountLogged("Unknown protocol buffer: "), 6);
}

TEST_F(Detection, AReceiverThatStopsTalkingCostsOneBoundedWaitPerRate) {
  FirmwareBehaviour b;
  b.stopTalkingAfterBytes = 300;
  FirmwarePeer fw(pty_, b);
  int32_t baud = -1, protocol = -1;
  int64_t start = PeerNowMs();
  EXPECT_EQ(DetectBaudRateAndProtocol(ctx_->serial, &baud, &protocol), kDetectNoneFound);
  int64_t ms = PeerNowMs() - start;
  EXPECT_GE(ms, 6 * 104 - 10);
  EXPECT_LT(ms, 6 * 104 + 1500);
  EXPECT_TRUE(Logged("State: OK No errors: 0\n"));
}

TEST_F(Detection, LineErrorsGiveARateUpAfterTheTenthButAFewDoNot) {
  FirmwareBehaviour b;
  b.baud = 4800;
  FirmwarePeer fw(pty_, b);
  int32_t baud = -1, protocol = -1;
  g_errorBaud = 57600;  // errors without end at 57600
  g_errorEvents = 1000;
  EXPECT_EQ(DetectBaudRateAndProtocol(ctx_->serial, &baud, &protocol), kDetectFound);
  EXPECT_TRUE(Logged("State: ERROR No errors: 10\n"));
  EXPECT_EQ(baud, 4800);
  EXPECT_EQ(g_errorEvents, 990);

  LogLines().clear();
  g_errorBaud = 4800;  // a few errors, then clean batches: found there all the same
  g_errorEvents = 3;
  EXPECT_EQ(DetectBaudRateAndProtocol(ctx_->serial, &baud, &protocol), kDetectFound);
  EXPECT_EQ(baud, 4800);
  EXPECT_EQ(protocol, kProtocolNmea);
  EXPECT_EQ(g_errorEvents, 0);
  EXPECT_EQ(CountLogged("State: "), 0);
  g_errorBaud = 0;
}

TEST_F(Detection, IsCommSilentReadsTheLineOnce) {
  int64_t start = PeerNowMs();
  EXPECT_EQ(IsCommSilent(ctx_->serial), 1);
  int64_t ms = PeerNowMs() - start;
  EXPECT_GE(ms, 139);
  EXPECT_LT(ms, 700);
  pty_.Write("\x01\x02\xab", 3);
  EXPECT_EQ(IsCommSilent(ctx_->serial), 1);  // what was waiting is purged first
  FirmwareBehaviour b;
  b.garbageOnly = true;
  FirmwarePeer fw(pty_, b);
  EXPECT_EQ(IsCommSilent(ctx_->serial), 0);
  EXPECT_EQ(CountLogged("Comm silent buffer: "), 1);
}

// A port whose other side goes away (a USB adapter pulled out, a receiver simulator that
// died): the device hangs up, reports input that never comes and refuses every request.
// Detection must give up instead of waiting for ever.
TEST(DetectionOnAHungUpPort, FailsAsAPortFailure) {
  PtyPeer pty(8);
  auto ctx = OpenPeerPort(pty, 100);
  ASSERT_NE(ctx, nullptr);
  pty.HangUp();
  int32_t baud = -1, protocol = -1;
  EXPECT_EQ(DetectBaudRateAndProtocol(ctx->serial, &baud, &protocol), kDetectPortFailure);
  CloseComm(ctx->serial);
}

}  // namespace
