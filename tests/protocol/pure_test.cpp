// Frames, length checks and command payloads, without a port.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "agents/common/lzss_decode.h"
#include "image/lzss.h"
#include "protocol/commands.h"
#include "protocol/packet.h"
#include "tests/protocol/log_capture.h"

using Bytes = std::vector<uint8_t>;

TEST(Frame, GetStatusRequestAndChecksumRule) {
  const uint8_t payload[] = {CMD_GET_STATUS};
  uint8_t frame[8];
  ASSERT_EQ(BuildFrame(payload, 1, frame, sizeof frame), 4u);
  EXPECT_EQ(Bytes(frame, frame + 4), (Bytes{0x00, 0x01, CMD_GET_STATUS, 0xF1}));

  // Any frame sums to 0; a long one has its length high byte set.
  Bytes big(1038);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes out(big.size() + 3);
  ASSERT_EQ(BuildFrame(big.data(), 1038, out.data(), out.size()), 1041u);
  EXPECT_EQ(out[0], 0x04);
  EXPECT_EQ(out[1], 0x0E);
  EXPECT_EQ(PacketChecksum(out.data(), out.size()), 0);
  // A buffer one byte short is refused instead of overrun.
  EXPECT_EQ(BuildFrame(big.data(), 1038, out.data(), out.size() - 1), 0u);
}

TEST(Frame, LengthChecks) {
  struct Case {
    uint8_t hi, lo;
    int32_t expected;
    uint32_t body;    // 0: refused
    const char* log;  // line written on refusal
  };
  const Case cases[] = {
      {0x00, 0x0C, REPLY_LEN_STATUS, 13, nullptr},
      {0x04, 0x04, kMaxReplyPayload, 1029, nullptr},
      {0x00, 0x0D, REPLY_LEN_STATUS, 0, "Packet size 14 too long, should be 13 bytes"},
      {0x00, 0x0B, REPLY_LEN_STATUS, 0, "Packet size 12 too long, should be 13 bytes"},
      {0x04, 0x05, -2000, 0, "Packet size 1030 too long, should be 1029 bytes max"},
      {0x04, 0x05, kMaxReplyPayload + 1, 0, "Packet size 1030 too long, should be 1029 bytes max"},
      {0x80, 0x00, -10, 0, "Packet size 32769 too long, should be 1029 bytes max"},
      {0xFF, 0xFF, REPLY_LEN_STATUS, 0, "Packet size 65536 too long, should be 1029 bytes max"},
      {0x00, 0x01, -10, 2, nullptr},
      {0x00, 0x0A, -10, 11, nullptr},
      {0x00, 0x0B, -10, 0, "Packet size 12 too long, should be 11 bytes max"},
      {0x00, 0x00, 0, 1, nullptr},
      {0x00, 0x01, 0, 0, "Packet size 2 too long, should be 1 bytes max"},
      {0x00, 0x01, INT32_MIN, 2, nullptr},
  };
  for (const Case& c : cases) {
    auto ctx = NewTestContext();
    const uint8_t length[2] = {c.hi, c.lo};
    uint32_t body = 0;
    SCOPED_TRACE(testing::Message() << std::hex << int(c.hi) << " " << int(c.lo) << std::dec
                                    << " expected " << c.expected);
    EXPECT_EQ(CheckPacketLength(ctx->link, length, c.expected, &body), c.body ? 1 : 0);
    if (c.body) {
      EXPECT_EQ(body, c.body);
      EXPECT_TRUE(CapturedLog().empty());
    } else {
      EXPECT_EQ(CapturedLog(), std::vector<std::string>{c.log});
    }
  }
}

TEST(Frame, ChecksumVerdictIsLogged) {
  auto ctx = NewTestContext();
  const uint8_t good[] = {0x00, 0x01, CMD_GET_STATUS, 0xF1};
  EXPECT_EQ(CheckFrame(ctx->link, good, 4), 1);
  const uint8_t bad[] = {0x00, 0x01, CMD_GET_STATUS, 0xF2};
  EXPECT_EQ(CheckFrame(ctx->link, bad, 4), 0);
  EXPECT_EQ(CapturedLog(), (std::vector<std::string>{"Received: 00 01 0e f1", "Checksum OK",
                                                      "Received: 00 01 0e f2", "Bad checksum"}));
}

TEST(Payloads, StatusRecord) {
  struct Case {
    uint8_t reply[REPLY_LEN_STATUS];
    uint32_t freeBlocks, blocksWritten, errorCount, freeSlots, eraseTime, programTime;
  };
  const Case cases[] = {
      {{REPLY_CODE(CMD_GET_STATUS), 0x05, 0x00, 0x03, 0x00, 0x02, 0x00, 0x80, 0x00, 0x01, 0x00, 0x00},
       5, 3, 0, 2, 32768, 65536},
      // Every field at its widest.
      {{REPLY_CODE(CMD_GET_STATUS), 0xFE, 0xAB, 0xCD, 0x07, 0x09, 0x12, 0x34, 0x56, 0xFE, 0xDC, 0xBA},
       0xFE, 0xABCD, 7, 9, 0x123456, 0xFEDCBA},
  };
  for (const Case& c : cases) {
    const AgentStatus s = DecodeAgentStatus(c.reply);
    EXPECT_EQ(s.freeBlocks, c.freeBlocks);
    EXPECT_EQ(s.blocksWritten, c.blocksWritten);
    EXPECT_EQ(s.errorCount, c.errorCount);
    EXPECT_EQ(s.freeSlots, c.freeSlots);
    EXPECT_EQ(s.eraseTime, c.eraseTime);
    EXPECT_EQ(s.programTime, c.programTime);
  }
}

TEST(Payloads, RfClockRatio) {
  uint8_t out[8];
  ASSERT_EQ(BuildRfClockRatioRequest(26000000, out), 1);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{CMD_SET_RF_CLOCK_RATIO, 0x0E, 0x0F, 0x70, 0x67, 0x23, 0x27, 0xDD}));
  ASSERT_EQ(BuildRfClockRatioRequest(16369000, out), 1);
  EXPECT_EQ(Bytes(out, out + 8), (Bytes{CMD_SET_RF_CLOCK_RATIO, 0x00, 0x00, 0x00, 0x0B, 0xA3, 0x27, 0xDD}));
  EXPECT_EQ(BuildRfClockRatioRequest(0, out), 0);  // no division by zero
}

TEST(Payloads, RfSynthesizers) {
  uint8_t out[9];
  const uint8_t first = CMD_SET_RF_SYNTHESIZER, second = CMD_SET_RF_SYNTHESIZER2;
  ASSERT_EQ(BuildRfSynthesizerRequest(first, 13000000, out), 1);
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{first, 0x03, 0xCF, 0x10, 0x38, 0x02, 0x20, 0x27, 0xA0}));
  ASSERT_EQ(BuildRfSynthesizerRequest(second, 39600000, out), 1);
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{second, 0x02, 0xEF, 0xF0, 0x30, 0xF9, 0xB4, 0xDA, 0x40}));
  // 19.8 MHz (d 11, c 873) exists only for the second synthesizer command.
  ASSERT_EQ(BuildRfSynthesizerRequest(second, 19800000, out), 1);
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{second, 0x02, 0xEF, 0xF0, 0x30, 0xF9, 0xB4, 0xAE, 0x40}));
  for (uint32_t f : {19800000u, 38400000u, 39600000u, 12999999u}) {
    EXPECT_EQ(BuildRfSynthesizerRequest(first, f, out), 0) << f;
  }
  EXPECT_EQ(BuildRfSynthesizerRequest(second, 26000001, out), 0);
}

TEST(Payloads, BlockTransferVariant) {
  struct Case {
    BlockTransfer transfer;
    bool compress;
    uint32_t bits;
    uint8_t code;
  };
  const Case cases[] = {
      {kDownloadToBuffer, false, 924, CMD_DOWNLOAD_TO_BUFFER},
      {kDownloadAndWriteBlock, false, 9216, CMD_DOWNLOAD_AND_WRITE_BLOCK},
      {kEraseSectorDownloadAndWrite, false, 924, CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE},
      {kDownloadToBuffer, true, 924, CMD_DOWNLOAD_TO_BUFFER_LZSS},
      {kDownloadAndWriteBlock, true, 924, CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS},
      {kEraseSectorDownloadAndWrite, true, 924, CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS},
      // 1024 bytes exactly, whether the last byte is full or not: still compressed.
      {kDownloadToBuffer, true, 8192, CMD_DOWNLOAD_TO_BUFFER_LZSS},
      {kEraseSectorDownloadAndWrite, true, 8185, CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS},
      // one bit more needs a 1025th byte: the block travels raw inside the stream.
      {kDownloadToBuffer, true, 8193, CMD_DOWNLOAD_TO_BUFFER_UNPACKED},
      {kDownloadAndWriteBlock, true, 8193, CMD_DOWNLOAD_AND_WRITE_BLOCK_UNPACKED},
      {kEraseSectorDownloadAndWrite, true, 9216, CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_UNPACKED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlockTransferCode(c.transfer, c.compress, c.bits), c.code)
        << c.transfer << " " << c.compress << " " << c.bits;
  }
}

namespace {

// A block with kLzssSlack readable bytes after it, as the encoder needs.
struct SlackBlock {
  uint8_t bytes[kBlockSize + kLzssSlack];
};

uint32_t lcg;
uint8_t NextRandom() {
  lcg = lcg * 1103515245u + 12345u;
  return static_cast<uint8_t>(lcg >> 16);
}
SlackBlock RandomBlock(uint32_t seed) {
  SlackBlock b;
  lcg = seed;
  for (uint8_t& x : b.bytes) x = NextRandom();
  return b;
}

}  // namespace

// Blocks go out compressed, raw inside the compressed stream, or plain; the receiver's
// decoder, kept in step over the whole sequence, gets every block back.
TEST(Payloads, BlockRequestsDecodeBackToTheBlocks) {
  auto encoder = std::make_unique<CompressorState>();
  auto decoder = std::make_unique<LzssDecoder>();
  LzssDecoderInit(decoder.get());
  RequestCompressorRestart(*encoder);

  SlackBlock ones;
  memset(ones.bytes, 0xFF, sizeof ones.bytes);
  SlackBlock noise = RandomBlock(77);
  // Random bytes whose last 125 repeat the first 125: 8187 bits, exactly 1024 bytes.
  SlackBlock exact = RandomBlock(3);
  memcpy(exact.bytes + kBlockSize - 125, exact.bytes, 125);
  memset(exact.bytes + kBlockSize, 0xFF, kLzssSlack);

  struct Case {
    const SlackBlock* block;
    BlockTransfer transfer;
    bool restart;
    uint8_t code;
    uint32_t length;  // request payload length
    int pad;          // -1: raw
  };
  const Case cases[] = {
      {&ones, kDownloadToBuffer, false, CMD_DOWNLOAD_TO_BUFFER_LZSS, 5 + 1 + 116, 4},
      {&noise, kDownloadAndWriteBlock, false, CMD_DOWNLOAD_AND_WRITE_BLOCK_UNPACKED, 5 + 1024, -1},
      // continues: length not fixed here
      {&ones, kEraseSectorDownloadAndWrite, false, CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS, 0, 0},
      {&exact, kDownloadToBuffer, true, CMD_DOWNLOAD_TO_BUFFER_LZSS, 5 + 1 + 1024, 5},
  };
  const uint8_t fixed[12] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00};
  uint8_t request[kMaxRequestPayload];
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    if (c.restart) RequestCompressorRestart(*encoder);
    const uint32_t fixedLength = c.transfer == kEraseSectorDownloadAndWrite ? 12 : 4;
    const uint32_t length = BuildBlockRequest(request, c.transfer, fixed, fixedLength,
                                              c.block->bytes, true, *encoder);
    EXPECT_EQ(request[0], c.code);
    EXPECT_EQ(Bytes(request + 1, request + 1 + fixedLength), Bytes(fixed, fixed + fixedLength));
    if (c.length) {
      EXPECT_EQ(length, c.length);
    }
    const uint8_t* data = request + 1 + fixedLength;
    uint8_t out[kBlockSize];
    uint32_t produced;
    if (c.pad < 0) {
      produced = LzssDecodeBlock(decoder.get(), LZSS_KIND_WINDOW, data, kBlockSize, out);
    } else {
      if (c.pad > 0) {
        EXPECT_EQ(data[0], c.pad);
      }
      const uint32_t m = length - 1 - fixedLength - 1;
      produced = LzssDecodeBlock(decoder.get(), LZSS_KIND_CODED, data + 1, 8 * m - data[0], out);
    }
    ASSERT_EQ(produced, kBlockSize);
    EXPECT_EQ(Bytes(out, out + kBlockSize), Bytes(c.block->bytes, c.block->bytes + kBlockSize));
  }
  // A fresh dictionary codes the 0xFF block as a literal 0xFF, then matches of 17.
  RequestCompressorRestart(*encoder);
  BuildBlockRequest(request, kDownloadToBuffer, fixed, 4, ones.bytes, true, *encoder);
  EXPECT_EQ(Bytes(request + 6, request + 14), (Bytes{0xFF, 0x05, 0xF0, 0x24, 0x78, 0x23, 0x3C, 0x1A}));

  // Compression off: the plain codes with the 1024 bytes, the encoder untouched.
  const CompressorState before = *encoder;
  for (auto [transfer, code, fixedLength] :
       {std::tuple{kDownloadToBuffer, CMD_DOWNLOAD_TO_BUFFER, 4u},
        {kDownloadAndWriteBlock, CMD_DOWNLOAD_AND_WRITE_BLOCK, 4u},
        {kEraseSectorDownloadAndWrite, CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE, 12u}}) {
    const uint32_t length = BuildBlockRequest(request, transfer, fixed, fixedLength, noise.bytes,
                                              false, *encoder);
    EXPECT_EQ(request[0], code);
    EXPECT_EQ(length, 1 + fixedLength + kBlockSize);
    EXPECT_EQ(Bytes(request + 1 + fixedLength, request + length), Bytes(noise.bytes, noise.bytes + kBlockSize));
  }
  EXPECT_EQ(memcmp(&before, encoder.get(), sizeof before), 0);
}
