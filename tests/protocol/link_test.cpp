// The packet link, the commands and the agent download against a scripted receiver on a
// pseudo-terminal: what goes on the wire, what the host logs, how it fails.
#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "image/lzss.h"
#include "link/serial.h"
#include "protocol/commands.h"
#include "protocol/download.h"
#include "protocol/packet.h"
#include "tests/protocol/log_capture.h"
#include "tests/support/pty_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(const Bytes& payload) {
  Bytes frame(payload.size() + 3);
  BuildFrame(payload.data(), static_cast<uint32_t>(payload.size()), frame.data(), frame.size());
  return frame;
}

const Bytes kStatusReply = {REPLY_CODE(CMD_GET_STATUS), 0x05, 0x00, 0x03, 0x00, 0x02, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00};

size_t Count(const std::string& line) {
  const auto& lines = CapturedLog();
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class LinkTest : public testing::Test {
 protected:
  PtyPeer peer{3};
  std::unique_ptr<TestLink> ctx = NewTestContext();

  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    peer.UsePortDir();
    ASSERT_EQ(InitComm(ctx->serial, peer.portName().c_str(), 38400), 1);
    // Short read time-outs keep the failing cases quick; no case depends on their length.
    ctx->serial.timeouts = CommTimeouts{150, 1, 150, 0, 0};
  }
  void TearDown() override { CloseComm(ctx->serial); }

  // Runs a host operation in its own thread while the test plays the receiver.
  template <typename F>
  std::future<int> Host(F operation) {
    return std::async(std::launch::async, [this, operation] { return operation(ctx->link); });
  }

  // The payload of the next frame the host sends (empty when none comes).
  Bytes ReadRequest() {
    Bytes length = peer.ReadExact(2, 3000);
    if (length.size() != 2) return {};
    const size_t n = (length[0] << 8) | length[1];
    Bytes rest = peer.ReadExact(n + 1, 3000);
    Bytes frame = length;
    frame.insert(frame.end(), rest.begin(), rest.end());
    EXPECT_EQ(rest.size(), n + 1);
    EXPECT_EQ(PacketChecksum(frame.data(), frame.size()), 0) << "request checksum";
    return Bytes(rest.begin(), rest.end() - (rest.empty() ? 0 : 1));
  }
  void Send(const Bytes& bytes) { ASSERT_EQ(peer.Write(bytes), bytes.size()); }
  uint8_t ReadByte() {
    Bytes b = peer.ReadExact(1, 3000);
    return b.empty() ? 0 : b[0];
  }
  // Acknowledges the request, sends the reply and expects the host's ACK.
  void Reply(const Bytes& reply) {
    Send({LINK_ACK});
    Send(Frame(reply));
    EXPECT_EQ(ReadByte(), LINK_ACK);
  }
  // Reads a request, checks it, answers it.
  void Serve(const Bytes& request, const Bytes& reply) {
    EXPECT_EQ(ReadRequest(), request);
    Reply(reply);
  }
  Bytes Quiet() { return peer.ReadUntilQuiet(300, 1000); }
};

TEST_F(LinkTest, GetStatusExchangeOnTheWire) {
  AgentStatus status{};
  auto host = Host([&](PacketState& c) { return GetStatus(c, &status); });
  EXPECT_EQ(peer.ReadExact(4, 3000), (Bytes{0x00, 0x01, CMD_GET_STATUS, 0xF1}));
  Reply(kStatusReply);
  ASSERT_EQ(host.get(), 1);
  EXPECT_EQ(status.freeBlocks, 5u);
  EXPECT_EQ(status.programTime, 65536u);
  EXPECT_EQ(ctx->link.statusCacheValid, 1u);
  EXPECT_EQ(ctx->link.replyLength, static_cast<uint32_t>(REPLY_LEN_STATUS));
  EXPECT_EQ(CapturedLog(), (std::vector<std::string>{
                               "Sending: 00 01 0e f1", "Received positive ACK", "Receiving...",
                               "Received: 00 0c 0f 05 00 03 00 02 00 80 00 01 00 00 5a",
                               "Checksum OK", "Sent positive ACK"}));
}

// A reply whose length is over the limit or not what the command expects is refused after
// its two length bytes: no acknowledgement, and its body is left unread on the line.
TEST_F(LinkTest, ReplyRefusedAfterLengthBytes) {
  struct Case {
    Bytes length;
    const char* log;
  };
  const Case cases[] = {
      {{(kMaxReplyPayload + 1) >> 8, (kMaxReplyPayload + 1) & 0xFF},
       "Packet size 1030 too long, should be 1029 bytes max"},
      {{0x80, 0x00}, "Packet size 32769 too long, should be 1029 bytes max"},
      {{0x00, REPLY_LEN_STATUS + 1}, "Packet size 14 too long, should be 13 bytes"},
      {{0x00, REPLY_LEN_STATUS - 1}, "Packet size 12 too long, should be 13 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    CapturedLog().clear();
    auto host = Host([](PacketState& x) { return GetStatus(x, nullptr); });
    ReadRequest();
    const Bytes body = {REPLY_CODE(CMD_GET_STATUS), 1, 2, 3, 4, 5, 6, 7};
    Bytes reply = c.length;
    reply.insert(reply.end(), body.begin(), body.end());
    Send({LINK_ACK});
    Send(reply);
    EXPECT_EQ(host.get(), 0);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_TRUE(Quiet().empty());
    Bytes left(body.size());
    uint32_t got = 0;
    ASSERT_EQ(ReadComm(ctx->serial, left.data(), static_cast<uint32_t>(left.size()), &got), 1);
    EXPECT_EQ(Bytes(left.begin(), left.begin() + got), body);
  }
}

TEST_F(LinkTest, FlashIdsTakeAtMostTenBytesOfExactlyFourPerChipPlusTwo) {
  const uint8_t kIds = REPLY_CODE(CMD_GET_FLASH_IDS);
  struct Case {
    Bytes reply;
    int result;
    bool acknowledged;
    uint16_t lastDevice;  // device id of the last chip on success
  };
  const Case cases[] = {
      {{kIds, 1, 0x00, 0x01, 0x22, 0x49}, 1, true, 0x2249},
      {{kIds, 2, 0x00, 0x89, 0x88, 0x9C, 0x00, 0x89, 0x88, 0x9D}, 1, true, 0x889D},
      {{kIds, 1, 0x00, 0x01, 0x22, 0x49, 0, 0, 0, 0}, 0, true, 0},  // count 1 needs 6 bytes
      {{kIds, 2, 0x00, 0x89, 0x88, 0x9C, 0x00, 0x89, 0x88, 0x9C, 0}, 0, false, 0},  // 11 bytes
      {{REPLY_CODE(CMD_GET_FLASH_IDS_EXTENDED), 1, 0x00, 0x01, 0x22, 0x49}, 0, true, 0},  // wrong code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.size());
    FlashIds ids{};
    auto host = Host([&](PacketState& x) { return GetFlashIds(x, &ids); });
    EXPECT_EQ(ReadRequest(), Bytes{CMD_GET_FLASH_IDS});
    Send({LINK_ACK});
    Send(Frame(c.reply));
    if (c.acknowledged) {
      EXPECT_EQ(ReadByte(), LINK_ACK);
    }
    EXPECT_EQ(host.get(), c.result);
    if (!c.acknowledged) {
      EXPECT_TRUE(Quiet().empty());
      peer.Drain();
      uint8_t junk[16];
      uint32_t got;
      ReadComm(ctx->serial, junk, sizeof junk, &got);
    }
    if (c.result) {
      EXPECT_EQ(ids.count, c.reply[1]);
      EXPECT_EQ(ids.manufacturer[0], (c.reply[2] << 8) | c.reply[3]);
      EXPECT_EQ(ids.device[ids.count - 1], c.lastDevice);
    }
  }
}

// Bad checksums: NAK each, read again while retransmission is on, never more than nine frames.
TEST_F(LinkTest, BadChecksumsAreRetriedUpToNineFrames) {
  Bytes bad = Frame(kStatusReply);
  bad.back() ^= 0x01;
  struct Case {
    uint32_t retransmit;
    int badFrames;  // then one good frame, if the host still reads
    int result;
  };
  const Case cases[] = {{0, 1, 0}, {1, 9, 0}, {1, 8, 1}, {1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "retransmit " << c.retransmit << " bad " << c.badFrames);
    CapturedLog().clear();
    ctx->link.retransmit = c.retransmit;
    uint8_t reply[kMaxReplyPayload];
    uint32_t n = 0;
    auto host = Host([&](PacketState& x) { return ReceivePacket(x, reply, &n, REPLY_LEN_STATUS); });
    for (int i = 0; i < c.badFrames; i++) {
      Send(bad);
      EXPECT_EQ(ReadByte(), LINK_NAK);
    }
    if (c.result) {
      Send(Frame(kStatusReply));
      EXPECT_EQ(ReadByte(), LINK_ACK);
    }
    EXPECT_EQ(host.get(), c.result);
    EXPECT_TRUE(Quiet().empty());
    EXPECT_EQ(Count("Bad checksum"), static_cast<size_t>(c.badFrames));
    EXPECT_EQ(Count("Sent negative ACK"), static_cast<size_t>(c.badFrames));
    EXPECT_EQ(Count("Receiving..."), static_cast<size_t>(c.badFrames + c.result));
    if (c.result) {
      EXPECT_EQ(Bytes(reply, reply + n), kStatusReply);
    }
  }
}

TEST_F(LinkTest, CutOffFramesFail) {
  struct Case {
    Bytes sent;
    const char* log;
    bool nak;
  };
  const Case cases[] = {
      {{}, "Error reading packet length - expected 2, got 0 bytes", false},
      {{0x00}, "Error reading packet length - expected 2, got 1 bytes", false},
      {{0x00, REPLY_LEN_STATUS, REPLY_CODE(CMD_GET_STATUS), 1, 2}, "Error reading packet data - expected 13, got 3 bytes", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    CapturedLog().clear();
    uint8_t reply[kMaxReplyPayload];
    uint32_t n = 0;
    auto host = Host([&](PacketState& x) { return ReceivePacket(x, reply, &n, REPLY_LEN_STATUS); });
    Send(c.sent);
    if (c.nak) {
      EXPECT_EQ(ReadByte(), LINK_NAK);
    }
    EXPECT_EQ(host.get(), 0);
    EXPECT_TRUE(Logged(c.log));
    EXPECT_EQ(Logged("Sent negative ACK"), c.nak);
    EXPECT_TRUE(Quiet().empty());
  }
}

TEST_F(LinkTest, RejectedRequest) {
  // Retransmission off: a NAK ends the exchange, nothing more is sent.
  auto host = Host([](PacketState& x) { return GetStatus(x, nullptr); });
  ReadRequest();
  Send({LINK_NAK});
  EXPECT_EQ(host.get(), 0);
  EXPECT_TRUE(Logged("Received NAK"));
  EXPECT_TRUE(Quiet().empty());

  // No answer at all.
  CapturedLog().clear();
  host = Host([](PacketState& x) { return GetStatus(x, nullptr); });
  ReadRequest();
  EXPECT_EQ(host.get(), 0);
  EXPECT_TRUE(Logged("Failed to receive ACK. BytesRead = 0"));

  // Retransmission on: drain what is still coming until the line is quiet, send a NAK, then
  // read the reply.
  CapturedLog().clear();
  ctx->link.retransmit = 1;
  AgentStatus status{};
  host = Host([&](PacketState& x) { return GetStatus(x, &status); });
  ReadRequest();
  Send({0x41});
  PeerSleepMs(LinkTimingFor(38400).quietMs / 3);
  Send({0xAA, 0xBB, 0xCC});
  EXPECT_EQ(ReadByte(), LINK_NAK);
  Send(Frame(kStatusReply));
  EXPECT_EQ(ReadByte(), LINK_ACK);
  EXPECT_EQ(host.get(), 1);
  EXPECT_EQ(status.freeSlots, 2u);
  EXPECT_EQ(CapturedLog(), (std::vector<std::string>{
                               "Sending: 00 01 0e f1", "Received strange ACK 0x41",
                               "Collected 3 bytes from buffer: aa bb cc",
                               "Sent NAK to initiate retransmittion", "Receiving...",
                               "Received: 00 0c 0f 05 00 03 00 02 00 80 00 01 00 00 5a",
                               "Checksum OK", "Sent positive ACK"}));
}

// The sequenced link from the host's side: the same request, under the same number, goes
// again after a NAK, after a reply with a spoilt body (at once: that frame ended where its
// length said), after a reply whose length is spoilt (once the rest of it has been drained);
// a repeated reply to the request before is passed over; the number advances once the reply
// under it arrives whole. A request that gets no reply at all fails after its attempts.
TEST_F(LinkTest, SequencedRequestGoesAgainUntilItsReplyArrivesWhole) {
  ctx->link.sequenced = 1;
  ctx->link.sequence = 5;
  AgentStatus status{};
  auto host = Host([&](PacketState& x) { return GetStatus(x, &status); });
  Bytes reply = {5};
  reply.insert(reply.end(), kStatusReply.begin(), kStatusReply.end());
  EXPECT_EQ(ReadRequest(), (Bytes{5, CMD_GET_STATUS}));
  Send({LINK_NAK});
  EXPECT_EQ(ReadRequest(), (Bytes{5, CMD_GET_STATUS}));
  Bytes spoilt = Frame(reply);
  spoilt[6] ^= 0x04;
  Send(spoilt);
  EXPECT_EQ(ReadRequest(), (Bytes{5, CMD_GET_STATUS}));
  Bytes longer = Frame(reply);
  longer[0] = 0x02;  // 0x20D bytes announced: the host must not take the next frame for their rest
  Send(longer);
  EXPECT_EQ(ReadRequest(), (Bytes{5, CMD_GET_STATUS}));
  Bytes before = reply;
  before[0] = 4;
  Bytes both = Frame(before), good = Frame(reply);
  both.insert(both.end(), good.begin(), good.end());
  Send(both);
  ASSERT_EQ(host.get(), 1);
  EXPECT_EQ(status.freeBlocks, 5u);
  EXPECT_EQ(ctx->link.sequence, 6u);
  EXPECT_TRUE(Quiet().empty()) << "nothing answers a reply";
  EXPECT_TRUE(Logged("Received NAK"));
  EXPECT_TRUE(Logged("Bad checksum"));
  EXPECT_TRUE(Logged("Passed over a repeated reply to request 4"));
  EXPECT_EQ(Count("Sending: 00 02 05 0e eb"), 4u);

  host = Host([](PacketState& x) { return EndSession(x); });
  for (int i = 0; i < 3; i++) EXPECT_EQ(ReadRequest(), (Bytes{6, CMD_END_SESSION}));
  EXPECT_EQ(host.get(), 0);
  EXPECT_TRUE(Quiet().empty());
  EXPECT_EQ(ctx->link.sequence, 6u);
}

// Requests sent ahead of their replies, each under the next number (here across 255 to 0),
// their replies taken in order. A reply lost in the middle of the window, and a NAK there,
// send the requests from that one on again, in order and as they were, once the line is quiet:
// the oldest alone until its reply has come, the rest before the next request sent ahead. The
// receiver answers those it carried out again; the host takes each reply once.
TEST_F(LinkTest, RequestsAheadGoAgainInOrderAfterALostReplyOrANak) {
  ctx->link.sequenced = 1;
  ctx->link.sequence = 254;
  uint8_t data[5][16] = {};
  auto host = Host([&](PacketState& x) {
    int ok = 1;
    for (uint32_t i = 0; i < 4 && ok; i++) ok = SendUploadAhead(x, 0x100 * i, 16);
    for (uint32_t i = 0; i < 2 && ok; i++) ok = ReceiveUploadAhead(x, 16, data[i]);
    if (ok) ok = SendUploadAhead(x, 0x400, 16);
    for (uint32_t i = 2; i < 5 && ok; i++) ok = ReceiveUploadAhead(x, 16, data[i]);
    return ok;
  });
  auto request = [](uint8_t seq, uint32_t block) {
    return Bytes{seq, CMD_UPLOAD_BLOCK, 0, 0, static_cast<uint8_t>(block), 0, 0, 0, 0, 16};
  };
  auto reply = [](uint8_t seq, uint32_t block) {
    Bytes r = {seq, REPLY_CODE(CMD_UPLOAD_BLOCK), 0, 0, 0};
    for (uint8_t k = 0; k < 16; k++) r.push_back(static_cast<uint8_t>(0x10 * block + k));
    return Frame(r);
  };
  for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(ReadRequest(), request(static_cast<uint8_t>(254 + i), i));
  Bytes replies = reply(254, 0), later = reply(0, 2), last = reply(1, 3);  // 255's is lost
  replies.insert(replies.end(), later.begin(), later.end());
  replies.insert(replies.end(), last.begin(), last.end());
  Send(replies);
  EXPECT_EQ(ReadRequest(), request(255, 1));
  Send(reply(255, 1));
  EXPECT_EQ(ReadRequest(), request(0, 2));  // again, before the next one
  EXPECT_EQ(ReadRequest(), request(1, 3));
  EXPECT_EQ(ReadRequest(), request(2, 4));
  replies = reply(0, 2);
  replies.push_back(LINK_NAK);  // 1 spoilt: the receiver dropped it and 2 behind it
  Send(replies);
  EXPECT_EQ(ReadRequest(), request(1, 3));
  Send(reply(1, 3));
  EXPECT_EQ(ReadRequest(), request(2, 4));
  Send(reply(2, 4));
  ASSERT_EQ(host.get(), 1);
  for (uint32_t i = 0; i < 5; i++)
    for (uint32_t k = 0; k < 16; k++) EXPECT_EQ(data[i][k], 0x10 * i + k) << i;
  EXPECT_EQ(ctx->link.sequence, 3u);
  EXPECT_EQ(RequestsAhead(ctx->link), 0u);
  EXPECT_TRUE(Quiet().empty());
  EXPECT_TRUE(Logged("Reply to request 0 while waiting for 255"));
  EXPECT_TRUE(Logged("Sending requests 0 to 1 again"));
  EXPECT_TRUE(Logged("Received NAK"));
}

// A spoilt length can end a reply on a byte that passes as its checksum: a whole frame under
// our number that does not fit is asked for again, and only the same misfit twice fails.
TEST_F(LinkTest, SequencedReplyThatDoesNotFitIsAskedForOnceMore) {
  ctx->link.sequenced = 1;
  ctx->link.sequence = 7;
  AgentStatus status{};
  Bytes reply = {7};
  reply.insert(reply.end(), kStatusReply.begin(), kStatusReply.end());
  const Bytes shortened(reply.begin(), reply.begin() + 5);  // whole, checksum right, too short

  auto host = Host([&](PacketState& x) { return GetStatus(x, &status); });
  EXPECT_EQ(ReadRequest(), (Bytes{7, CMD_GET_STATUS}));
  Send(Frame(shortened));
  EXPECT_EQ(ReadRequest(), (Bytes{7, CMD_GET_STATUS}));
  Send(Frame(reply));
  ASSERT_EQ(host.get(), 1);
  EXPECT_EQ(status.freeBlocks, 5u);
  EXPECT_EQ(ctx->link.sequence, 8u);
  EXPECT_TRUE(Logged("Packet size 4 does not fit, 12 expected"));

  reply[0] = 8;
  Bytes misfit(reply.begin(), reply.begin() + 5);
  host = Host([&](PacketState& x) { return GetStatus(x, &status); });
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(ReadRequest(), (Bytes{8, CMD_GET_STATUS}));
    Send(Frame(misfit));
  }
  EXPECT_EQ(host.get(), 0);
  EXPECT_TRUE(Quiet().empty()) << "the same misfit twice is not asked for a third time";
  EXPECT_EQ(ctx->link.sequence, 9u);
}

// The switch to the sequenced link when its reply does not come whole: the host cannot know
// whether the driver switched, and asks for the status on the sequenced link under number 0.
// A driver that switched answers it, and the link is on; one that did not acknowledges each
// try as a request not its own, and is asked for the switch again.
TEST_F(LinkTest, SwitchToTheSequencedLinkSurvivesASpoiltReply) {
  auto host = Host([](PacketState& x) { return SetSequencedLink(x); });
  Bytes request = ReadRequest();
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(request[0], CMD_SET_SEQUENCED_LINK);
  Send({LINK_ACK});
  Bytes spoilt = Frame({REPLY_CODE(CMD_SET_SEQUENCED_LINK)});
  spoilt[2] ^= 0x01;
  Send(spoilt);
  EXPECT_EQ(ReadByte(), LINK_NAK);  // the host's verdict, which a switched driver ignores
  EXPECT_EQ(ReadRequest(), (Bytes{0, CMD_GET_STATUS}));
  Bytes reply = {0};
  reply.insert(reply.end(), kStatusReply.begin(), kStatusReply.end());
  Send(Frame(reply));
  ASSERT_EQ(host.get(), 1);
  EXPECT_EQ(ctx->link.sequenced, 1u);
  EXPECT_EQ(ctx->link.sequence, 1u);
  EXPECT_TRUE(Quiet().empty());
}

TEST_F(LinkTest, SwitchToTheSequencedLinkIsAskedAgainWhenItsReplyIsLost) {
  auto host = Host([](PacketState& x) { return SetSequencedLink(x); });
  Bytes request = ReadRequest();
  ASSERT_FALSE(request.empty());
  EXPECT_EQ(request[0], CMD_SET_SEQUENCED_LINK);
  Send({LINK_ACK});  // and no reply: the driver did not take it
  for (uint32_t i = 0; i < kSwitchProbeAttempts; i++) {
    EXPECT_EQ(ReadRequest(), (Bytes{0, CMD_GET_STATUS}));
    Send({LINK_ACK});  // code 0 is none of the driver's: acknowledged, nothing run
  }
  Serve(request, {REPLY_CODE(CMD_SET_SEQUENCED_LINK)});
  ASSERT_EQ(host.get(), 1);
  EXPECT_EQ(ctx->link.sequenced, 1u);
  EXPECT_EQ(ctx->link.sequence, 0u);
  EXPECT_TRUE(Logged("Asking the flash driver again for the sequenced link (2 of 3)"));
}

TEST_F(LinkTest, SetBaudRateMovesHostAfterAckAndInvalidatesCache) {
  ctx->link.statusCacheValid = 1;
  auto host = Host([](PacketState& x) { return SetBaudRate(x, 115200); });
  EXPECT_EQ(ReadRequest(), (Bytes{CMD_SET_BAUD_RATE, 0x00, 0x01, 0xC2, 0x00}));
  EXPECT_EQ(peer.HostBaud(), 38400);  // not before the ACK
  Send({LINK_ACK});
  EXPECT_TRUE(peer.WaitHostBaud(115200, 2000));
  EXPECT_EQ(host.get(), 1);
  EXPECT_EQ(ctx->link.statusCacheValid, 0u);
  EXPECT_TRUE(Quiet().empty());  // no reply packet is read or acknowledged

  // A rate the agent does not know goes out as 0, and the host stays where it is.
  host = Host([](PacketState& x) { return SetBaudRate(x, 12345); });
  EXPECT_EQ(ReadRequest(), (Bytes{CMD_SET_BAUD_RATE, 0x00, 0x00, 0x00, 0x00}));
  Send({LINK_ACK});
  EXPECT_EQ(host.get(), 1);
  EXPECT_EQ(peer.HostBaud(), 115200);
}

TEST_F(LinkTest, StatusCache) {
  AgentStatus s{};
  auto host = Host([&](PacketState& x) { return GetStatus(x, &s); });
  Serve({CMD_GET_STATUS}, kStatusReply);
  ASSERT_EQ(host.get(), 1);

  // Valid, with free buffers and slots: no exchange.
  AgentStatus cached{};
  EXPECT_EQ(GetStatusCached(ctx->link, &cached), 1);
  EXPECT_EQ(cached.blocksWritten, 3u);
  EXPECT_TRUE(Quiet().empty());
  uint32_t eraseTime = 0, programTime = 0;
  GetTimes(ctx->link, &eraseTime, &programTime);
  EXPECT_EQ(eraseTime, 32768u);
  EXPECT_EQ(programTime, 65536u);

  // After a baud change, and after records without a free slot or buffer: ask the agent.
  host = Host([](PacketState& x) { return SetBaudRate(x, 38400); });
  ReadRequest();
  Send({LINK_ACK});
  ASSERT_EQ(host.get(), 1);
  Bytes noSlot = kStatusReply, noBuffer = kStatusReply, fresh = kStatusReply;
  noSlot[5] = 0;
  noBuffer[1] = 0;
  fresh[3] = 9;
  for (const Bytes& reply : {noSlot, noBuffer, fresh}) {
    host = Host([&](PacketState& x) { return GetStatusCached(x, &cached); });
    Serve({CMD_GET_STATUS}, reply);
    ASSERT_EQ(host.get(), 1);
  }
  EXPECT_EQ(cached.blocksWritten, 9u);
}

TEST_F(LinkTest, RfSynthesizerRefusesUnknownClockWithoutSending) {
  EXPECT_EQ(SetRfSynthesizer(ctx->link, 19800000), 0);
  EXPECT_TRUE(Quiet().empty());
  auto host = Host([](PacketState& x) { return SetRfSynthesizer2(x, 19800000); });
  Serve({CMD_SET_RF_SYNTHESIZER2, 0x02, 0xEF, 0xF0, 0x30, 0xF9, 0xB4, 0xAE, 0x40},
        {REPLY_CODE(CMD_SET_RF_SYNTHESIZER2)});
  EXPECT_EQ(host.get(), 1);
}

TEST_F(LinkTest, UploadBlockTakesTheLargestReply) {
  Bytes reply(REPLY_LEN_UPLOAD_HEAD + 1024);
  reply[0] = REPLY_CODE(CMD_UPLOAD_BLOCK);
  for (size_t i = REPLY_LEN_UPLOAD_HEAD; i < reply.size(); i++) reply[i] = static_cast<uint8_t>(i * 13);
  Bytes data(1024);
  auto host = Host([&](PacketState& x) { return UploadBlock(x, 0x1C00, 1024, data.data()); });
  Serve({CMD_UPLOAD_BLOCK, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x04, 0x00}, reply);
  ASSERT_EQ(host.get(), 1);
  EXPECT_EQ(data, Bytes(reply.begin() + REPLY_LEN_UPLOAD_HEAD, reply.end()));
  EXPECT_TRUE(Logged("Upload block @0x1c00"));
}

TEST_F(LinkTest, BlockCommandsOnTheWire) {
  std::vector<uint8_t> ones(1024 + 17, 0xFF);
  RequestCompressorRestart(ctx->link.encoder);
  AgentStatus status{};
  auto host = Host([&](PacketState& x) {
    return EraseSectorDownloadAndWrite(x, 0x10000, 0x10000, 0x10400, ones.data(), true, &status);
  });
  Bytes request = ReadRequest();
  ASSERT_EQ(request.size(), 14u + 116u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 18),
            (Bytes{CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 4, 0, 4, 0xFF, 0x05, 0xF0,
                   0x24}));
  Bytes reply = kStatusReply;
  reply[0] = REPLY_CODE(CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS);
  Reply(reply);
  EXPECT_EQ(host.get(), 1);
  EXPECT_EQ(status.blocksWritten, 3u);
  EXPECT_TRUE(Logged("Erase sector @0x10000, download and write block @0x10400"));

  // Plain transfer into a buffer: the reply's last byte is the buffer index.
  uint8_t index = 0;
  host = Host([&](PacketState& x) { return DownloadToBuffer(x, 0x2000, ones.data(), false, nullptr, &index); });
  request = ReadRequest();
  ASSERT_EQ(request.size(), 1029u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 6), (Bytes{CMD_DOWNLOAD_TO_BUFFER, 0, 0, 0x20, 0, 0xFF}));
  reply = kStatusReply;
  reply[0] = REPLY_CODE(CMD_DOWNLOAD_TO_BUFFER);
  reply[3] = 4;
  reply.push_back(3);
  Reply(reply);
  EXPECT_EQ(host.get(), 1);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(ctx->link.statusCache.blocksWritten, 4u);

  // The reply code must be the request's own + 1.
  host = Host([&](PacketState& x) { return DownloadAndWriteBlock(x, 0x2400, ones.data(), false, nullptr); });
  EXPECT_EQ(ReadRequest()[0], CMD_DOWNLOAD_AND_WRITE_BLOCK);
  reply = kStatusReply;
  reply[0] = REPLY_CODE(CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS);  // the compressed command's
  Reply(reply);
  EXPECT_EQ(host.get(), 0);
}

TEST_F(LinkTest, AgentDownloadChunks) {
  for (uint32_t length : {3072u, 2900u}) {
    SCOPED_TRACE(length);
    Bytes image(length);
    std::iota(image.begin(), image.end(), uint8_t{7});
    auto host = Host([&](PacketState& x) { return DownloadAgentImage(x, image.data(), length); });
    for (uint32_t offset = 0; offset < length; offset += 1024) {
      const uint32_t n = std::min(1024u, length - offset);
      Bytes expected = {CMD_DOWNLOAD_CHUNK, 0, 0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
      expected.insert(expected.end(), image.begin() + offset, image.begin() + offset + n);
      Serve(expected, {REPLY_CODE(CMD_DOWNLOAD_CHUNK)});
    }
    Serve({CMD_END_DOWNLOAD, 0, 0, 0, 0}, {REPLY_CODE(CMD_END_DOWNLOAD)});
    EXPECT_EQ(host.get(), 1);
    EXPECT_TRUE(Quiet().empty());  // no empty chunk after a full one
  }
}

TEST_F(LinkTest, AgentDownloadEndsOnWrongChunkReply) {
  Bytes image(2500, 0x5A);
  auto host = Host([&](PacketState& x) { return DownloadAgentImage(x, image.data(), 2500); });
  EXPECT_EQ(ReadRequest().size(), 1029u);
  Send({LINK_ACK});
  Send(Frame({REPLY_CODE(CMD_DOWNLOAD_CHUNK), 0x00}));
  EXPECT_EQ(host.get(), 0);
  EXPECT_TRUE(Logged("Packet size 3 too long, should be 2 bytes"));
  EXPECT_TRUE(Quiet().empty());  // neither an acknowledgement nor a second chunk
}

TEST_F(LinkTest, VerifyDetectionAgentAsksOnce) {
  Bytes image(5452);
  for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 31 + 1);
  const uint8_t sum = PacketChecksum(image.data(), image.size());
  for (uint8_t answer : {sum, static_cast<uint8_t>(sum + 1)}) {
    auto host = Host([&](PacketState& x) { return VerifyDetectionAgent(x, image.data(), 5452); });
    Serve({CMD_GET_CHECKSUM, 0, 0, 0, 0, 0, 0, 0x15, 0x4C}, {REPLY_CODE(CMD_GET_CHECKSUM), answer});
    EXPECT_EQ(host.get(), answer == sum ? 1 : 0);
    EXPECT_TRUE(Quiet().empty());
  }
}

}  // namespace
