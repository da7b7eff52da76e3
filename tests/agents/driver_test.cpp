// The flash drivers (generic.bin on AMD-kind flash, generica.bin on Intel-kind flash) on 16-
// and 32-bit buses: started by the detection agent as the host does, then driven by the
// host's commands: block transfers of every kind, erase, page writes, failures from the
// simulator's faults, deferred and early replies, replies sent again, and bad requests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "agents/common/lzss_decode.h"
#include "agents/images.h"
#include "chiplist/chipfacts.h"
#include "image/crc16.h"
#include "image/lzss.h"
#include "protocol/packet.h"
#include "tests/agents/rig.h"

namespace agentstest {
namespace {

struct DriverCase {
  bool amd;
  int bus;
  int chip;
  uint32_t page = 0;  // Intel kind: a write page size to set, or 0
};

constexpr uint32_t kBase = 0x40000000;  // chip select 0

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (auto& v : b) {
    seed = seed * 1103515245 + 12345;
    v = (uint8_t)(seed >> 16);
  }
  return b;
}

class DriverTest : public ::testing::TestWithParam<DriverCase> {
 protected:
  Sim sim;
  Host host;
  AgentStatus initial{};
  uint32_t sector = 0, flashSize = 0, step = 0;
  std::string layout = "0x40000:4*0x10000";  // one chip: size and sectors
  // The parts: Am29LV160DB and 28F160B3B (no lock bits).
  std::string amdPart = "amd:0x01:0x2249", intelPart = "intel:0x89:0x8891";
  int32_t jobBaud = 38400;                   // the line's rate once the agent runs
  uint32_t chipSector = 0x10000;             // the sector size of that layout

  bool Amd() const { return GetParam().amd; }
  uint32_t Wide() const { return GetParam().bus == 32 ? 1 : 0; }

  // Starts a receiver with one flash (per chip: `layout`) at chip select 0 and
  // brings its driver up as the host does. extra: more simulator options.
  // start: send the driver its parameters (no job runs before them).
  void Connect(std::vector<std::string> extra = {}, int32_t minReadTimeoutMs = 3000,
               bool start = true) {
    const DriverCase& c = GetParam();
    sector = chipSector << Wide();
    flashSize = (uint32_t)std::stoul(layout, nullptr, 0) << Wide();
    step = 2u << Wide();
    char chip[8];
    std::snprintf(chip, sizeof chip, "0x%X", c.chip);
    std::vector<std::string> args = {
        "--baseband", chip, "--bus", std::to_string(c.bus), "--cs",
        "0=" + (c.amd ? amdPart : intelPart) + ":" + layout};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim.Start(args));
    ASSERT_TRUE(host.Open(sim, 38400, minReadTimeoutMs));
    ASSERT_NO_FATAL_FAILURE(StartSession(start));
  }

  // The boot loader and agent, the flash identified at chip select 0, its driver started.
  void StartSession(bool start = true) {
    const DriverCase& c = GetParam();
    ASSERT_TRUE(host.BootAgent(jobBaud));
    uint8_t width = 0;
    ASSERT_EQ(GetBusWidth(host.c().link, &width), 1);
    ASSERT_EQ(width, c.bus);
    ASSERT_EQ(SetChipSelect(host.c().link, 0, kBase), 1);
    FlashIds ids{};
    ASSERT_EQ(GetFlashIds(host.c().link, &ids), 1);
    const std::string& part = c.amd ? amdPart : intelPart;
    ASSERT_EQ(ids.manufacturer[0], std::stoul(part.substr(part.find(':') + 1), nullptr, 0));
    ASSERT_TRUE(host.StartDriver(c.amd));
    if (start) {
      ASSERT_EQ(SetDriverParameters(host.c().link, kBase, width), 1);
    }
    ASSERT_EQ(GetStatus(host.c().link, &initial), 1);
  }

  // Polls the status until `written` blocks are written and no job is pending, or an error.
  AgentStatus Settle(uint32_t written) {
    AgentStatus s{};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (GetStatus(host.c().link, &s) != 1) break;
      if (s.errorCount || (s.blocksWritten >= written && s.freeSlots == initial.freeSlots &&
                           s.freeBlocks == initial.freeBlocks))
        break;
      usleep(20000);
    }
    return s;
  }

  Bytes Upload(uint32_t address, uint32_t n) {
    Bytes all;
    for (uint32_t done = 0; done < n; done += kBlockSize) {
      uint8_t buf[kBlockSize];
      uint32_t k = n - done < kBlockSize ? n - done : kBlockSize;
      if (UploadBlock(host.c().link, address + done, k, buf) != 1) return all;
      all.insert(all.end(), buf, buf + k);
    }
    return all;
  }

  // The driver's CRC-16 of a flash range (it puts the flash in read mode first), compared
  // with the host's CRC of the bytes the range should hold.
  void ExpectFlash(uint32_t address, const Bytes& want) {
    uint16_t crc = 0;
    ASSERT_EQ(GetCrc16(host.c().link, address, (uint32_t)want.size(), 0xFFFF, &crc), 1);
    EXPECT_EQ(crc, Crc16(want.data(), want.size(), 0xFFFF)) << "at " << address;
  }

  struct Activity {
    uint8_t kind = 0xEE;
    uint32_t offset = 0, expected = 0, actual = 0;
  };
  Activity LastActivity() {
    Activity a;
    EXPECT_EQ(GetLastActivity(host.c().link, &a.kind, &a.offset, &a.expected, &a.actual), 1);
    return a;
  }
  void ExpectLastOperation(uint8_t kind, uint32_t offset) {
    uint8_t k = 0xEE;
    uint32_t o = 0;
    ASSERT_EQ(GetLastOperation(host.c().link, &k, &o), 1);
    EXPECT_EQ(k, kind);
    EXPECT_EQ(o, offset);
  }
  // A --flash-in file holding content (flash offset 0 on), in the simulator's directory.
  std::string FlashFile(const Bytes& content) {
    std::string path = sim.dir() + "/flash-in.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), (std::streamsize)content.size());
    return path;
  }
};

using DriverAllTest = DriverTest;

TEST_P(DriverAllTest, StartsWithEverythingFree) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_GT(initial.freeBlocks, 0u);
  EXPECT_GE(initial.freeSlots, initial.freeBlocks);
  EXPECT_EQ(initial.blocksWritten, 0u);
  EXPECT_EQ(initial.errorCount, 0u);
  EXPECT_EQ(initial.eraseTime, 0u);
  EXPECT_EQ(initial.programTime, 0u);
  uint8_t chipErase = 0xEE;
  ASSERT_EQ(QueryChipErase(host.c().link, &chipErase), 1);
  EXPECT_EQ(chipErase, Amd() ? 1 : 0);
}

// A raw block, then a compressed run: LZSS blocks, a block that does not compress (sent raw
// but through the decoder window) and a block that the coder takes from that window. Read back
// and checked by the driver's CRC-16 against the host's.
TEST_P(DriverAllTest, ProgramsRawLzssAndWindowBlocksAndChecksThemByCrc) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const uint32_t n = 5;
  Bytes image(n * kBlockSize + kLzssSlack, 0xFF);
  Bytes noise = Pattern(kBlockSize, 7);
  std::copy(noise.begin(), noise.end(), image.begin());                   // 0: raw (30)
  for (uint32_t i = 0; i < kBlockSize; i++) image[kBlockSize + i] = "varnflash "[i % 10];  // 42
  Bytes noise2 = Pattern(kBlockSize, 99);
  std::copy(noise2.begin(), noise2.end(), image.begin() + 2 * kBlockSize);  // 90
  std::copy(noise2.begin(), noise2.end(), image.begin() + 3 * kBlockSize);  // 42 from window
  for (uint32_t i = 0; i < kBlockSize; i++) image[4 * kBlockSize + i] = (uint8_t)(i / 3);

  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0, image.data(), false, &s), 1);
  RequestCompressorRestart(host.c().link.encoder);
  for (uint32_t b = 1; b < n; b++)
    ASSERT_EQ(DownloadAndWriteBlock(host.c().link, b * kBlockSize, &image[b * kBlockSize], true, &s), 1);
  s = Settle(n);
  ASSERT_EQ(s.errorCount, 0u);
  EXPECT_EQ(s.blocksWritten, n);

  Bytes want(image.begin(), image.begin() + n * kBlockSize);
  EXPECT_EQ(Upload(0, n * kBlockSize), want);
  uint16_t crc = 0;
  ASSERT_EQ(GetCrc16(host.c().link, 0, n * kBlockSize, 0xFFFF, &crc), 1);
  EXPECT_EQ(crc, Crc16(want.data(), want.size(), 0xFFFF));
  // Unaligned start and length, and a range continued from an earlier result.
  uint16_t first = 0, second = 0;
  ASSERT_EQ(GetCrc16(host.c().link, 3, 1001, 0xFFFF, &first), 1);
  ASSERT_EQ(GetCrc16(host.c().link, 1004, 2 * kBlockSize + 5, first, &second), 1);
  EXPECT_EQ(second, Crc16(&want[3], 1001 + 2 * kBlockSize + 5, 0xFFFF));
  // Ranges with no whole word, or a single one, between their first and last bytes.
  const uint32_t shortRanges[][2] = {{5, 0}, {5, 2}, {6, 5}, {8, 3}, {8, 4}, {7, 9}};
  for (const auto& r : shortRanges) {
    ASSERT_EQ(GetCrc16(host.c().link, r[0], r[1], 0x1234, &crc), 1);
    EXPECT_EQ(crc, Crc16(&want[r[0]], r[1], 0x1234)) << r[0] << "+" << r[1];
  }
  // The rest of the flash was not touched.
  EXPECT_EQ(Upload(n * kBlockSize, kBlockSize), Bytes(kBlockSize, 0xFF));
}

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

// Erasing a blank sector issues no command (the sector's erase fault does not show); erasing
// it once it holds data fails with the kind of the command set, the sector as offset, and no
// job runs after the failure.
TEST_P(DriverAllTest, SkipsBlankSectorsAndReportsAFailedErase) {
  uint32_t s1 = 0x10000u << Wide();
  ASSERT_NO_FATAL_FAILURE(Connect({"--fault", "erase@" + Hex(s1 + 0x100)}));
  AgentStatus s{};
  ASSERT_EQ(EraseSector(host.c().link, s1, sector, &s), 1);
  s = Settle(0);
  ASSERT_EQ(s.errorCount, 0u) << "a blank sector is not erased";

  Bytes data = Pattern(kBlockSize + kLzssSlack, 3);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, s1, data.data(), false, &s), 1);
  s = Settle(1);
  ASSERT_EQ(s.errorCount, 0u);
  ASSERT_EQ(EraseSector(host.c().link, s1, sector, &s), 1);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0, data.data(), false, &s), 1);
  s = Settle(2);
  EXPECT_EQ(s.errorCount, 1u);
  EXPECT_EQ(s.blocksWritten, 1u) << "nothing runs after the failure";
  ExpectLastOperation(1, s1);
  Activity a = LastActivity();
  EXPECT_EQ(a.kind, (Amd() ? 0 : 4) + Wide());
  EXPECT_EQ(a.offset, s1);
  ExpectFlash(0, Bytes(kBlockSize, 0xFF));
  // The driver keeps answering.
  ASSERT_EQ(GetStatus(host.c().link, &s), 1);
  EXPECT_EQ(s.errorCount, 1u);
}

// A word that does not program: the failure names the word (and, on the AMD kind, the value
// awaited); the block queued after it is not written.
TEST_P(DriverAllTest, ReportsAFailedProgram) {
  uint32_t bad = 0x800 + 6 * (Wide() + 1);
  ASSERT_NO_FATAL_FAILURE(Connect({"--fault", "program@" + Hex(bad)}));
  Bytes data(kBlockSize + kLzssSlack, 0x00);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x400, data.data(), false, &s), 1);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x800, data.data(), false, &s), 1);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0xC00, data.data(), false, &s), 1);
  s = Settle(3);
  EXPECT_EQ(s.errorCount, 1u);
  EXPECT_EQ(s.blocksWritten, 1u);
  ExpectLastOperation(0, 0x800);
  Activity a = LastActivity();
  uint32_t word = bad & ~(step - 1);
  EXPECT_EQ(a.kind, (Amd() ? 0 : 2) + Wide());
  EXPECT_EQ(a.offset, word);
  if (Amd()) {
    EXPECT_EQ(a.expected, 0u);
  }
  ExpectFlash(0xC00, Bytes(kBlockSize, 0xFF));
}

// A flash that never finishes a program is reported as failed instead of hanging the driver.
TEST_P(DriverAllTest, GivesUpOnAStuckProgram) {
  ASSERT_NO_FATAL_FAILURE(Connect({"--fault", "stuck@0x400"}));
  Bytes data(kBlockSize + kLzssSlack, 0x00);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x400, data.data(), false, &s), 1);
  s = Settle(1);
  EXPECT_EQ(s.errorCount, 1u);
  Activity a = LastActivity();
  EXPECT_EQ(a.kind, (Amd() ? 0 : 2) + Wide());
  EXPECT_EQ(a.offset, 0x400u);
}

// A bus word of all ones is only verified, never programmed (every write goes to an erased
// sector): a stuck word under one, in a raw block, an LZSS block and, on the Intel kind, a
// whole page of ones, would hang its program. The same word over data left from before fails
// its verify, naming the word, the ones awaited and the data found.
TEST_P(DriverAllTest, VerifiesWordsOfAllOnesWithoutProgrammingThem) {
  const uint32_t page = 256u << Wide(), pageBlock = 0x800, oldData = 0xC10;
  const uint32_t holes[] = {0x100, 0x400 + 0x2F0, pageBlock + kBlockSize - page + 0x40};
  Bytes content(0x40000u << Wide(), 0xFF);
  std::fill_n(content.begin() + oldData, 2u << Wide(), 0x5A);
  std::vector<std::string> args = {"--flash-in", FlashFile(content)};
  for (uint32_t h : holes) args.insert(args.end(), {"--fault", "stuck@" + Hex(h)});
  ASSERT_NO_FATAL_FAILURE(Connect(args));

  Bytes image = Pattern(3 * kBlockSize + kLzssSlack, 5);
  for (uint32_t h : holes) std::fill_n(image.begin() + h - 0x10, 0x20, 0xFF);
  std::fill_n(image.begin() + pageBlock + kBlockSize - page, page, 0xFF);  // a page of ones
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0, image.data(), false, &s), 1);
  RequestCompressorRestart(host.c().link.encoder);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x400, &image[0x400], true, &s), 1);
  s = Settle(2);
  ASSERT_EQ(s.errorCount, 0u);
  if (!Amd()) {
    ASSERT_EQ(SetWritePageSize(host.c().link, 256), 1);
  }
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, pageBlock, &image[pageBlock], false, &s), 1);
  s = Settle(3);
  ASSERT_EQ(s.errorCount, 0u);
  ExpectFlash(0, Bytes(image.begin(), image.begin() + 3 * kBlockSize));

  Bytes ones(kBlockSize + kLzssSlack, 0xFF);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0xC00, ones.data(), false, &s), 1);
  s = Settle(4);
  EXPECT_EQ(s.errorCount, 1u);
  Activity a = LastActivity();
  EXPECT_EQ(a.kind, 6 + Wide());
  EXPECT_EQ(a.offset, oldData);
  EXPECT_EQ(a.expected, Wide() ? 0xFFFFFFFFu : 0xFFFFu);
  EXPECT_EQ(a.actual, Wide() ? 0x5A5A5A5Au : 0x5A5Au);
}

// Duplex: the reply to a block transfer comes after payload byte 17, before the rest of the
// block has been sent, and already counts the block and its jobs (two with an erase) as taken.
TEST_P(DriverAllTest, SendsTheDuplexReplyEarly) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(SetDuplexMode(host.c().link, 1), 1);
  struct Transfer { uint8_t code; uint32_t address; uint32_t jobs; } transfers[] = {
      {CMD_DOWNLOAD_AND_WRITE_BLOCK, 0x1000, 1},
      {CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE, sector + 0x400, 2}};
  uint32_t blocks = 0;
  for (const Transfer& t : transfers) {
    SCOPED_TRACE(t.code);
    Bytes payload = {t.code};
    if (t.code == CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE) {
      PutBe32(payload, sector);
      PutBe32(payload, sector);
    }
    PutBe32(payload, t.address);
    Bytes data = Pattern(kBlockSize, t.code);
    payload.insert(payload.end(), data.begin(), data.end());
    Bytes frame(payload.size() + 3);
    ASSERT_EQ(BuildFrame(payload.data(), (uint32_t)payload.size(), frame.data(), frame.size()),
              frame.size());
    ASSERT_TRUE(host.Write(Bytes(frame.begin(), frame.begin() + 2 + 18)));
    Bytes early = host.Read(16);
    ASSERT_EQ(early.size(), 16u);
    EXPECT_EQ(early[0], LINK_ACK);
    EXPECT_EQ(Bytes(early.begin() + 1, early.begin() + 4), (Bytes{0x00, REPLY_LEN_STATUS, uint8_t(REPLY_CODE(t.code))}));
    EXPECT_EQ(PacketChecksum(&early[1], 15), 0) << "a whole frame";
    AgentStatus s = DecodeAgentStatus(&early[3]);
    EXPECT_EQ(s.freeBlocks, initial.freeBlocks - 1);  // the earlier transfer has settled
    EXPECT_EQ(s.freeSlots, initial.freeSlots - t.jobs);
    ASSERT_TRUE(host.Write(Bytes(frame.begin() + 2 + 18, frame.end())));
    ASSERT_TRUE(host.Write({LINK_ACK}));
    blocks++;
    AgentStatus settled = Settle(blocks);
    EXPECT_EQ(settled.errorCount, 0u);
    EXPECT_EQ(Upload(t.address, kBlockSize), data);
  }
}

// Duplex: a block whose checksum turns out bad after its early reply has told the host it
// was taken is not written, and the driver reports it as a failure instead of going on.
TEST_P(DriverAllTest, StopsAfterASpoiltDuplexBlock) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(SetDuplexMode(host.c().link, 1), 1);
  Bytes payload = {CMD_DOWNLOAD_AND_WRITE_BLOCK};
  PutBe32(payload, 0x800);
  Bytes data = Pattern(kBlockSize, 43);
  payload.insert(payload.end(), data.begin(), data.end());
  Bytes frame(payload.size() + 3);
  BuildFrame(payload.data(), (uint32_t)payload.size(), frame.data(), frame.size());
  frame[100] ^= 0x01;
  ASSERT_TRUE(host.Write(frame));
  Bytes early = host.Read(16);
  ASSERT_EQ(early.size(), 16u);
  EXPECT_EQ(early[3], 31);
  ASSERT_TRUE(host.Write({LINK_ACK}));
  AgentStatus s = Settle(1);
  EXPECT_EQ(s.errorCount, 1u);
  EXPECT_EQ(s.blocksWritten, 0u);
  // no flash wait is described: the kind is none of the flash kinds
  uint8_t kind = 0;
  uint32_t address = 0, expected = 0, actual = 0;
  ASSERT_EQ(GetLastActivity(host.c().link, &kind, &address, &expected, &actual), 1);
  EXPECT_GT(kind, 11);
  ExpectFlash(0x800, Bytes(kBlockSize, 0xFF));
}

// Duplex off: a reply that the host answers with NAK comes again, unchanged.
TEST_P(DriverAllTest, SendsANakdReplyAgain) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(host.Write({0x00, 0x01, CMD_GET_STATUS, 0xF1}));
  Bytes first = host.Read(1 + 15);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first[0], LINK_ACK);
  ASSERT_TRUE(host.Write({LINK_NAK}));
  Bytes again = host.Read(15);
  EXPECT_EQ(again, Bytes(first.begin() + 1, first.end()));
  ASSERT_TRUE(host.Write({LINK_ACK}));
  EXPECT_EQ(host.Drain(), Bytes{});
  AgentStatus s{};
  EXPECT_EQ(GetStatus(host.c().link, &s), 1);
}

// A request with a bad checksum is refused and not carried out; codes the driver does not
// serve are acknowledged and get no reply; requests that overrun a buffer, name a buffer that
// does not exist or queue more than there is room for leave the driver answering and the
// flash as the host wrote it.
TEST_P(DriverAllTest, SurvivesBadRequests) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Bytes data = Pattern(kBlockSize + kLzssSlack, 11);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0, data.data(), false, &s), 1);
  ASSERT_EQ(Settle(1).errorCount, 0u);

  Bytes erase = {CMD_ERASE_SECTOR};
  PutBe32(erase, 0);
  PutBe32(erase, sector);
  Bytes frame(erase.size() + 3);
  BuildFrame(erase.data(), (uint32_t)erase.size(), frame.data(), frame.size());
  Bytes bad = frame;
  bad.back() ^= 0x5A;
  // The bytes right behind a rejected request belong to it, even when they would make a
  // request of their own.
  bad.insert(bad.end(), frame.begin(), frame.end());
  ASSERT_TRUE(host.Write(bad));
  EXPECT_EQ(host.Drain(), Bytes{LINK_NAK});
  ASSERT_EQ(GetStatus(host.c().link, &s), 1);
  EXPECT_EQ(s.freeSlots, initial.freeSlots) << "nothing queued";

  // the detection agent's commands, the other kind's, an odd code and one beyond the catalogue
  const int ignored[] = {CMD_SET_BAUD_RATE, CMD_DOWNLOAD_CHUNK, CMD_GET_CHECKSUM, CMD_GET_BASEBAND_CHIP,
                         93, Amd() ? CMD_LOCK_SECTOR : CMD_SET_NO_ERROR_BITS, 200};
  for (int ignoredCode : ignored) {
    const uint8_t code = static_cast<uint8_t>(ignoredCode);
    SCOPED_TRACE(code);
    ASSERT_EQ(Exchange(host, {code, 0, 0, 0, 0}, nullptr, 0), 1);
    EXPECT_EQ(host.Drain(), Bytes{});
  }

  // Too much data for a block, a buffer number beyond the pool, an offset beyond the block.
  Bytes over = {CMD_DOWNLOAD_TO_BUFFER};
  PutBe32(over, 0x2000);
  Bytes big = Pattern(kBlockSize + 100, 13);
  over.insert(over.end(), big.begin(), big.end());
  Bytes reply;
  ASSERT_EQ(Exchange(host, over, &reply, REPLY_LEN_STATUS_INDEX), 1);
  Bytes update = {CMD_UPDATE_BUFFER_BLOCK, 0xFF, 0xFF, 0xF0};
  update.insert(update.end(), 200, 0x00);
  ASSERT_EQ(Exchange(host, update, &reply, REPLY_LEN_STATUS), 1);
  ASSERT_EQ(Exchange(host, {CMD_WRITE_BLOCK_GROUP, 0, 1}, &reply, REPLY_LEN_STATUS), 1);  // writes the oversized block
  s = Settle(2);
  EXPECT_EQ(s.errorCount, 0u);
  EXPECT_EQ(Upload(0x2000, kBlockSize), Bytes(big.begin(), big.begin() + kBlockSize));
  EXPECT_EQ(Upload(0x2400, kBlockSize), Bytes(kBlockSize, 0xFF));
  EXPECT_EQ(Upload(0, kBlockSize), Bytes(data.begin(), data.begin() + kBlockSize));
  uint16_t crc = 0;
  ASSERT_EQ(GetCrc16(host.c().link, 0, kBlockSize, 0xFFFF, &crc), 1);
  EXPECT_EQ(crc, Crc16(data.data(), kBlockSize, 0xFFFF));
}

// Updating part of a sector: its blocks are read into buffers, patched in place, and written
// back after the sector's erase (commands 22, 26 and 80), then one more buffer through 24.
TEST_P(DriverAllTest, UpdatesBlocksReadBackIntoBuffers) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Bytes image = Pattern(2 * kBlockSize + kLzssSlack, 47);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, sector, &image[0], false, &s), 1);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, sector + kBlockSize, &image[kBlockSize], false, &s),
            1);
  ASSERT_EQ(Settle(2).errorCount, 0u);

  uint8_t first = 0xEE, second = 0xEE;
  ASSERT_EQ(ReadBlockToBuffer(host.c().link, sector, kBlockSize, &s, &first), 1);
  ASSERT_EQ(ReadBlockToBuffer(host.c().link, sector + kBlockSize, kBlockSize, &s, &second), 1);
  EXPECT_EQ(s.freeBlocks, initial.freeBlocks - 2);
  const uint8_t patch[] = "patched in the buffer";
  ASSERT_EQ(UpdateBufferBlock(host.c().link, first, 1010, patch, sizeof patch, &s), 1);
  ASSERT_EQ(UpdateBufferBlock(host.c().link, second, 0, patch, 4, &s), 1);
  ASSERT_EQ(EraseSectorThenWriteBlocks(host.c().link, sector, sector, first, 1, &s), 1);
  ASSERT_EQ(WriteBlockGroup(host.c().link, second, 1, &s), 1);
  s = Settle(4);
  ASSERT_EQ(s.errorCount, 0u);
  Bytes want(image.begin(), image.begin() + 2 * kBlockSize);
  std::copy(patch, patch + 14, want.begin() + 1010);  // up to the block's end, the rest dropped
  std::copy(patch, patch + 4, want.begin() + kBlockSize);
  want.resize(sector, 0xFF);
  ExpectFlash(sector, want);
}

// A flash base or offset that points into RAM cannot make the driver write over itself: the
// job fails and is reported, the driver's own code is intact and it keeps answering.
TEST_P(DriverAllTest, NeverWritesOutsideTheFlash) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(SetDriverParameters(host.c().link, 0, (uint8_t)GetParam().bus), 1);  // RAM at 0
  Bytes zeros(kBlockSize + kLzssSlack, 0x00);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x100, zeros.data(), false, &s), 1);
  s = Settle(1);
  EXPECT_EQ(s.errorCount, 1u);
  EXPECT_EQ(s.blocksWritten, 0u);
  const uint8_t* image = Amd() ? kGenericImage : kGenericaImage;
  uint16_t crc = 0;
  ASSERT_EQ(GetCrc16(host.c().link, 0, 0x1000, 0xFFFF, &crc), 1);
  EXPECT_EQ(crc, Crc16(image, 0x1000, 0xFFFF)) << "the driver's code";
}

// Erase and write in one request (plain, LZSS and raw-in-stream), then the chip erase: the
// AMD kind erases the whole chip, the Intel kind answers at once and leaves the flash as it is.
TEST_P(DriverAllTest, ErasesAndWritesInOneRequestAndErasesTheChip) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Bytes old = Pattern(kBlockSize + kLzssSlack, 31);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, sector, old.data(), false, &s), 1);
  ASSERT_EQ(Settle(1).errorCount, 0u);

  Bytes text(kBlockSize + kLzssSlack);
  for (uint32_t i = 0; i < text.size(); i++) text[i] = "erase, then write "[i % 18];
  Bytes noise = Pattern(kBlockSize + kLzssSlack, 37);
  ASSERT_EQ(EraseSectorDownloadAndWrite(host.c().link, 0, sector, 0x400, old.data(), false, &s), 1);
  RequestCompressorRestart(host.c().link.encoder);
  ASSERT_EQ(EraseSectorDownloadAndWrite(host.c().link, sector, sector, sector + 0x800, text.data(),
                                        true, &s), 1);
  ASSERT_EQ(EraseSectorDownloadAndWrite(host.c().link, 2 * sector, sector, 2 * sector, noise.data(),
                                        true, &s), 1);
  s = Settle(4);
  ASSERT_EQ(s.errorCount, 0u);
  Bytes s0(sector, 0xFF), s1(sector, 0xFF), s2(sector, 0xFF);
  std::copy(old.begin(), old.begin() + kBlockSize, s0.begin() + 0x400);
  std::copy(text.begin(), text.begin() + kBlockSize, s1.begin() + 0x800);
  std::copy(noise.begin(), noise.begin() + kBlockSize, s2.begin());
  ExpectFlash(0, s0);
  ExpectFlash(sector, s1);
  ExpectFlash(2 * sector, s2);

  ASSERT_EQ(EraseChip(host.c().link, flashSize), 1);
  s = Settle(4);
  ASSERT_EQ(s.errorCount, 0u);
  ExpectLastOperation(2, 0);
  if (Amd()) {
    ExpectFlash(0, Bytes(flashSize, 0xFF));
  } else {
    ExpectFlash(0, s0);
    ExpectFlash(2 * sector, s2);
  }
}

// A frame with no payload (a glitch on the line can make one: 00 00 00 passes its checksum)
// is acknowledged and runs nothing: the block write before it is not carried out again.
TEST_P(DriverAllTest, AnEmptyFrameRunsNothing) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  Bytes data = Pattern(kBlockSize + kLzssSlack, 9);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x1000, data.data(), false, &s), 1);
  ASSERT_TRUE(host.Write({0x00, 0x00, 0x00}));
  EXPECT_EQ(host.Drain(300), Bytes{LINK_ACK});  // the frame's verdict, and no reply
  s = Settle(1);
  EXPECT_EQ(s.errorCount, 0u);
  EXPECT_EQ(s.blocksWritten, 1u);
  ExpectFlash(0x1000, Bytes(data.begin(), data.begin() + kBlockSize));
}

// ---- The sequenced link ------------------------------------------------------------------

// A request frame on the sequenced link (number first), and the driver's reply to it read
// whole: length, number, payload, checksum.
Bytes SeqFrame(uint8_t seq, const Bytes& payload) {
  Bytes frame(payload.size() + 4);
  frame.resize(BuildSequencedFrame(seq, payload.data(), (uint32_t)payload.size(), frame.data(), frame.size()));
  return frame;
}

Bytes ReadSeqReply(Host& host) {
  Bytes head = host.Read(2);
  if (head.size() != 2) return head;
  Bytes rest = host.Read(((head[0] << 8) | head[1]) + 1);
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// Each request is carried out once whatever happens to its reply: a request sent again under
// its number (its reply lost) gets the same reply and is not carried out again, so that a
// block is written once and the LZSS window advances once (the next block, coded against
// that window, comes out right). A spoilt request gets NAK and runs nothing; a request under
// a number not due, or a number without a request, is refused; stray bytes between frames
// start none; a length spoilt upwards leaves a partial frame that the gap ends, and the
// request sent after it is served.
TEST_P(DriverAllTest, SequencedLinkCarriesOutEachRequestOnce) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(SetSequencedLink(host.c().link), 1);
  const LinkTiming timing = LinkTimingFor(jobBaud);
  auto quiet = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(4 * timing.quietMs)); };
  Bytes image(2 * kBlockSize + kLzssSlack);
  for (uint32_t i = 0; i < kBlockSize; i++) image[i] = "once only "[i % 10];
  for (uint32_t i = 0; i < kBlockSize; i++) image[kBlockSize + i] = "only once "[i % 10];
  uint8_t request[kMaxRequestPayload];
  const uint8_t at0[4] = {0, 0, 0x10, 0}, at1[4] = {0, 0, 0x14, 0};
  Bytes first(request, request + BuildBlockRequest(request, kDownloadAndWriteBlock, at0, 4, image.data(), true,
                                                    host.c().link.encoder));
  ASSERT_EQ(first[0], CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS);

  ASSERT_TRUE(host.Write(SeqFrame(0, first)));
  Bytes reply = ReadSeqReply(host);
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[2], 0) << "the request's number";
  EXPECT_EQ(reply[3], REPLY_CODE(CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS));
  ASSERT_TRUE(host.Write(SeqFrame(0, first)));  // as if that reply had been lost
  EXPECT_EQ(ReadSeqReply(host), reply);

  Bytes spoilt = SeqFrame(1, {CMD_GET_STATUS});
  spoilt[3] ^= 0x10;
  ASSERT_TRUE(host.Write(spoilt));
  EXPECT_EQ(host.Drain(), Bytes{LINK_NAK});
  ASSERT_TRUE(host.Write(SeqFrame(7, {CMD_GET_STATUS})));
  EXPECT_EQ(host.Drain(), Bytes{LINK_NAK}) << "a number not due";
  Bytes upwards = SeqFrame(1, {CMD_GET_STATUS});
  upwards[0] = 0x01;  // 0x102 bytes announced, 3 sent
  ASSERT_TRUE(host.Write(upwards));
  EXPECT_EQ(host.Drain(), Bytes{});
  ASSERT_TRUE(host.Write({LINK_ACK, LINK_NAK, 0xFF}));
  quiet();
  ASSERT_TRUE(host.Write(SeqFrame(1, {})));
  EXPECT_EQ(host.Drain(), Bytes{LINK_NAK}) << "a number without a request";
  quiet();

  Bytes second(request, request + BuildBlockRequest(request, kDownloadAndWriteBlock, at1, 4, &image[kBlockSize],
                                                     true, host.c().link.encoder));
  ASSERT_TRUE(host.Write(SeqFrame(1, second)));
  reply = ReadSeqReply(host);
  ASSERT_EQ(reply.size(), 16u);
  EXPECT_EQ(reply[2], 1);
  EXPECT_EQ(reply[3], REPLY_CODE(CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS));

  host.c().link.sequence = 2;
  AgentStatus s = Settle(2);
  EXPECT_EQ(s.errorCount, 0u);
  EXPECT_EQ(s.blocksWritten, 2u);
  EXPECT_EQ(s.freeSlots, initial.freeSlots);
  ExpectFlash(0x1000, Bytes(image.begin(), image.begin() + 2 * kBlockSize));
}

// Requests ahead of their replies: an upload and three block writes (the first one erasing
// its sector first) sent at once are carried out in order; a repeat of any of the last
// SEQ_KEPT_REPLIES numbers gets the reply that number had, byte for byte (a block write's
// status as it was then, not as it is now), and carries out nothing again: each block is
// written once, the LZSS window advances once per block, and every job slot comes back. A
// number further back is refused.
TEST_P(DriverAllTest, SequencedLinkAnswersARepeatOfItsLastNumbersAsBefore) {
  layout = "0x40000:2*0x2000+1*0x1C000+2*0x10000";  // small first sectors: erased quickly
  ASSERT_NO_FATAL_FAILURE(Connect({"--flash-in", FlashFile(Pattern(0x40000 << Wide(), 5))}));
  ASSERT_EQ(SetSequencedLink(host.c().link), 1);
  const uint32_t sector1 = 0x2000u << Wide();
  Bytes image(3 * kBlockSize + kLzssSlack);
  for (uint32_t i = 0; i < 3 * kBlockSize; i++) image[i] = "ahead of replies "[i % 17];
  // An upload first, while the flash is idle (an AMD-kind chip shows its status while busy).
  std::vector<Bytes> requests = {{CMD_UPLOAD_BLOCK, 0, 0, 0, 0, 0, 0, 0x04, 0x00}};  // 1 KiB at 0
  uint8_t request[kMaxRequestPayload];
  for (uint32_t b = 0; b < 3; b++) {
    uint8_t fixed[12];
    const uint32_t fields[3] = {sector1, sector1, sector1 + b * kBlockSize};  // sector, its size, block
    for (uint32_t i = 0; i < 12; i++) fixed[i] = (uint8_t)(fields[i / 4] >> (24 - 8 * (i % 4)));
    const bool erases = b == 0;
    requests.emplace_back(request, request + BuildBlockRequest(request, erases ? kEraseSectorDownloadAndWrite
                                                                                : kDownloadAndWriteBlock,
                                                                   erases ? fixed : fixed + 8, erases ? 12 : 4,
                                                                   &image[b * kBlockSize], true, host.c().link.encoder));
  }
  Bytes all;
  for (uint32_t i = 0; i < requests.size(); i++) {
    Bytes f = SeqFrame((uint8_t)i, requests[i]);
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(host.Write(all));
  std::vector<Bytes> replies;
  for (uint32_t i = 0; i < requests.size(); i++) {
    replies.push_back(ReadSeqReply(host));
    ASSERT_GE(replies.back().size(), 4u);
    EXPECT_EQ(replies.back()[2], i) << "replies come in order";
    EXPECT_EQ(replies.back()[3], REPLY_CODE(requests[i][0]));
  }
  ASSERT_EQ(replies[0].size(), 4 + REPLY_LEN_UPLOAD_HEAD + kBlockSize);
  const Bytes before = Pattern(0x40000 << Wide(), 5);
  EXPECT_EQ(Bytes(replies[0].begin() + 3 + REPLY_LEN_UPLOAD_HEAD, replies[0].end() - 1),
            Bytes(before.begin(), before.begin() + kBlockSize));
  // Meanwhile the driver erases and writes: a status made now would differ from those sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (uint32_t i : {2u, 0u, 1u, 3u, 0u}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(host.Write(SeqFrame((uint8_t)i, requests[i])));
    EXPECT_EQ(ReadSeqReply(host), replies[i]);
  }
  // Numbers 4 to 9 carried out: number 1 is the ninth back now, and no longer kept.
  for (uint8_t i = 4; i <= 9; i++) {
    ASSERT_TRUE(host.Write(SeqFrame(i, {CMD_GET_STATUS})));
    EXPECT_EQ(ReadSeqReply(host).size(), 4u + REPLY_LEN_STATUS);
  }
  ASSERT_TRUE(host.Write(SeqFrame(1, requests[1])));  // the erase and first block once more
  EXPECT_EQ(host.Drain(), Bytes{LINK_NAK});

  host.c().link.sequence = 10;
  AgentStatus s = Settle(3);
  EXPECT_EQ(s.errorCount, 0u);
  EXPECT_EQ(s.blocksWritten, 3u);
  EXPECT_EQ(s.freeSlots, initial.freeSlots);
  // The sector erased once, before its first block: the blocks, then the erased rest of it.
  ExpectFlash(0, Bytes(before.begin(), before.begin() + sector1));
  ExpectFlash(sector1, Bytes(image.begin(), image.begin() + 3 * kBlockSize));
  ExpectFlash(sector1 + 3 * kBlockSize, Bytes(sector1 - 3 * kBlockSize, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DriverAllTest,
    ::testing::Values(DriverCase{true, 16, 0x20}, DriverCase{true, 32, 0x20},
                      DriverCase{false, 16, 0x20}, DriverCase{false, 32, 0x20}),
    [](const ::testing::TestParamInfo<DriverCase>& i) {
      return std::string(i.param.amd ? "amd" : "intel") + std::to_string(i.param.bus);
    });

// The host's answer to a reply and its next request in one write: the driver takes the
// answer while it carries out the request before, and the next request after that, each in
// turn, however many follow. Taking them on top of one another would run its stack down
// through the rest of the RAM, which on a 16 KB receiver holds its code.
using DriverBurstTest = DriverTest;

TEST_P(DriverBurstTest, TakesAnAnswerAndTheNextRequestArrivingTogether) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const Bytes status = {0x00, 0x01, CMD_GET_STATUS, 0xF1};
  ASSERT_TRUE(host.Write(status));
  Bytes first = host.Read(1 + 15);  // ACK, then the status reply
  ASSERT_EQ(first.size(), 16u);
  ASSERT_EQ(first[0], LINK_ACK);
  ASSERT_EQ(first[3], 15);
  Bytes next = {LINK_ACK};
  next.insert(next.end(), status.begin(), status.end());
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(host.Write(next));
    ASSERT_EQ(host.Read(1 + 15), first) << "request " << i;  // nothing has changed
  }
  ASSERT_TRUE(host.Write({LINK_ACK}));
  AgentStatus s{};
  ASSERT_EQ(GetStatus(host.c().link, &s), 1);
  EXPECT_EQ(s.freeBlocks, initial.freeBlocks);
  EXPECT_EQ(s.freeSlots, initial.freeSlots);
}

INSTANTIATE_TEST_SUITE_P(
    SmallRam, DriverBurstTest,
    ::testing::Values(DriverCase{true, 16, 0x21}, DriverCase{false, 16, 0x21}),
    [](const ::testing::TestParamInfo<DriverCase>& i) {
      return std::string(i.param.amd ? "amd" : "intel") + "_chip21";
    });

// Page writes on the Intel kind: the page size given is doubled on a 32-bit bus, so a failing
// word is reported at the start of its page (where the status is checked) and the last
// operation names that page.
using DriverPageTest = DriverTest;

TEST_P(DriverPageTest, WritesPagesOfTheSizeForItsBus) {
  uint32_t page = 256u << Wide();
  uint32_t pageStart = 0x400 + kBlockSize - page;  // the second block's last page
  ASSERT_NO_FATAL_FAILURE(Connect({"--fault", "program@" + Hex(pageStart + 8)}));
  ASSERT_EQ(SetWritePageSize(host.c().link, 256), 1);
  Bytes data = Pattern(kBlockSize + kLzssSlack, 21);
  Bytes zeros(kBlockSize + kLzssSlack, 0x00);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0, data.data(), false, &s), 1);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x400, zeros.data(), false, &s), 1);
  s = Settle(2);
  EXPECT_EQ(s.blocksWritten, 1u);
  EXPECT_EQ(s.errorCount, 1u);
  ExpectLastOperation(0, pageStart);
  Activity a = LastActivity();
  EXPECT_EQ(a.kind, 2 + Wide());
  EXPECT_EQ(a.offset, pageStart);
  ExpectFlash(0, Bytes(data.begin(), data.begin() + kBlockSize));
  ExpectFlash(0x400, Bytes(pageStart - 0x400, 0x00));
}

std::string PageName(const ::testing::TestParamInfo<DriverCase>& i) {
  return "intel" + std::to_string(i.param.bus);
}
INSTANTIATE_TEST_SUITE_P(Intel, DriverPageTest,
                         ::testing::Values(DriverCase{false, 16, 0x20}, DriverCase{false, 32, 0x20}),
                         PageName);

// Intel kind: blocks locked at power-up refuse to program (reported with the program status
// kind) until they are unlocked; a lock takes effect again.
using DriverLockTest = DriverTest;

TEST_P(DriverLockTest, ProgramsOnlyUnlockedBlocks) {
  char part[32];  // a C3 part: block lock bits, all set at power-up
  std::snprintf(part, sizeof part, "intel:0x%X:0x%X", kManufacturerIntel,
                FirstChipOf(FlashFamily::kIntelC3).device);
  intelPart = part;
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(UnlockSector(host.c().link, 0), 1);
  Bytes data = Pattern(kBlockSize + kLzssSlack, 41);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0, data.data(), false, &s), 1);
  s = Settle(1);
  ASSERT_EQ(s.errorCount, 0u);
  ExpectLastOperation(0, 0);
  ASSERT_EQ(LockSector(host.c().link, 0), 1);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x400, data.data(), false, &s), 1);
  s = Settle(2);
  EXPECT_EQ(s.errorCount, 1u);
  EXPECT_EQ(s.blocksWritten, 1u);
  Activity a = LastActivity();
  EXPECT_EQ(a.kind, 2 + Wide());
  EXPECT_EQ(a.offset, 0x400u);
  ExpectFlash(0, Bytes(data.begin(), data.begin() + kBlockSize));
  ExpectFlash(0x400, Bytes(kBlockSize, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Intel, DriverLockTest,
                         ::testing::Values(DriverCase{false, 16, 0x20}, DriverCase{false, 32, 0x20}),
                         PageName);

// AMD kind with the time-out bit ignored (command 60): a word that never programs is still
// given up after a bounded wait and reported with the time-out kind.
using DriverNoErrorBitsTest = DriverTest;

TEST_P(DriverNoErrorBitsTest, BoundsThePollWithoutTheTimeOutBit) {
  ASSERT_NO_FATAL_FAILURE(Connect({"--fault", "program@0x10"}));
  ASSERT_EQ(SetNoErrorBits(host.c().link, 1), 1);
  Bytes zeros(kBlockSize + kLzssSlack, 0x00);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0, zeros.data(), false, &s), 1);
  s = Settle(1);
  EXPECT_EQ(s.errorCount, 1u);
  Activity a = LastActivity();
  EXPECT_EQ(a.kind, Wide());
  EXPECT_EQ(a.offset, 0x10u);
}

INSTANTIATE_TEST_SUITE_P(Amd, DriverNoErrorBitsTest,
                         ::testing::Values(DriverCase{true, 16, 0x20}, DriverCase{true, 32, 0x20}),
                         [](const ::testing::TestParamInfo<DriverCase>& i) {
                           return "amd" + std::to_string(i.param.bus);
                         });

// generic.bin with the faster program sequences of command 96: through the write buffer a
// line at a time (an erased line skipped, the erased words at the start of a line not loaded,
// those after its first data loaded as they are), or in unlock bypass mode. The chip is left
// in read mode either way: the sector erase that begins each round works, and so does plain
// word programming in the last.
using DriverProgramMethodTest = DriverTest;

TEST_P(DriverProgramMethodTest, ProgramsThroughTheBufferOrInBypassAndLeavesReadMode) {
  ASSERT_NO_FATAL_FAILURE(Connect({"--flash-timing", "buffer=16:100"}));
  Bytes data = Pattern(kBlockSize + kLzssSlack, 5);
  std::fill(data.begin() + 64, data.begin() + 134, 0xFF);
  std::fill(data.begin() + 250, data.begin() + 256, 0xFF);
  std::fill(data.begin() + 300, data.begin() + 304, 0xFF);
  Bytes want(data.begin(), data.begin() + kBlockSize);
  want.insert(want.end(), want.begin(), want.end());
  struct Method {
    uint8_t bypass;
    uint16_t words;
  };
  AgentStatus s{};
  uint32_t written = 0;
  for (Method m : {Method{1, 0}, Method{0, 16}, Method{0, 2}, Method{1, 16}, Method{0, 0}}) {
    SCOPED_TRACE("bypass " + std::to_string(m.bypass) + ", buffer " + std::to_string(m.words));
    ASSERT_EQ(SetProgramMethod(host.c().link, m.bypass, m.words), 1);
    ASSERT_EQ(EraseSector(host.c().link, 0, sector, &s), 1);
    for (uint32_t at : {0u, kBlockSize}) ASSERT_EQ(DownloadAndWriteBlock(host.c().link, at, data.data(), false, &s), 1);
    s = Settle(written += 2);
    ASSERT_EQ(s.errorCount, 0u);
    ASSERT_EQ(s.blocksWritten, written);
    ExpectFlash(0, want);
  }
}

// A chip without the sequence asked for does not program: the failure is the time-out at the
// word polled, the first word in bypass mode and a line's last word through the buffer.
class DriverMissingMethodTest : public DriverTest {
 protected:
  void ExpectTheFirstWriteFails(uint8_t bypass, uint16_t words, uint32_t polled) {
    ASSERT_EQ(SetProgramMethod(host.c().link, bypass, words), 1);
    Bytes zeros(kBlockSize + kLzssSlack, 0x00);
    AgentStatus s{};
    ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x400, zeros.data(), false, &s), 1);
    s = Settle(1);
    EXPECT_EQ(s.errorCount, 1u);
    Activity a = LastActivity();
    EXPECT_EQ(a.kind, Wide());
    EXPECT_EQ(a.offset, polled);
    ExpectFlash(0x400, Bytes(kBlockSize, 0xFF));
  }
};

TEST_P(DriverMissingMethodTest, FailsInBypassModeOnAChipWithoutIt) {
  amdPart = "amd:0xBF:0x2780";  // SST39VF400A: no unlock bypass
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectTheFirstWriteFails(1, 0, 0x400);
}

TEST_P(DriverMissingMethodTest, FailsThroughABufferTheChipLacks) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ExpectTheFirstWriteFails(0, 16, 0x400 + 15 * step);
}

INSTANTIATE_TEST_SUITE_P(Amd, DriverMissingMethodTest,
                         ::testing::Values(DriverCase{true, 16, 0x20}, DriverCase{true, 32, 0x20}),
                         [](const ::testing::TestParamInfo<DriverCase>& i) {
                           return "amd" + std::to_string(i.param.bus);
                         });

INSTANTIATE_TEST_SUITE_P(Amd, DriverProgramMethodTest,
                         ::testing::Values(DriverCase{true, 16, 0x20}, DriverCase{true, 32, 0x20}),
                         [](const ::testing::TestParamInfo<DriverCase>& i) {
                           return "amd" + std::to_string(i.param.bus);
                         });

// The driver on every baseband chip code (its serial port, interrupt controller, time base
// and pool for that chip): it starts, writes a compressed block, and ends the session with the
// chip's reset, after which a second session loads and runs everything again.
using DriverChipTest = DriverTest;

TEST_P(DriverChipTest, RunsAndEndsWithAReset) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  EXPECT_GT(initial.freeBlocks, 0u);
  EXPECT_EQ(initial.errorCount, 0u);
  Bytes data(kBlockSize + kLzssSlack);
  for (uint32_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * i >> 4);
  RequestCompressorRestart(host.c().link.encoder);
  AgentStatus s{};
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x400, data.data(), true, &s), 1);
  s = Settle(1);
  EXPECT_EQ(s.errorCount, 0u);
  EXPECT_EQ(s.blocksWritten, 1u);
  ExpectFlash(0x400, Bytes(data.begin(), data.begin() + kBlockSize));
  ASSERT_EQ(EndSession(host.c().link), 1);
  EXPECT_EQ(host.Drain(), Bytes{});
  // A second session runs the programs loaded anew, not code left from the first.
  ASSERT_NO_FATAL_FAILURE(StartSession());
  Bytes again = Pattern(kBlockSize + kLzssSlack, 5);
  ASSERT_EQ(DownloadAndWriteBlock(host.c().link, 0x800, again.data(), false, &s), 1);
  s = Settle(1);
  EXPECT_EQ(s.errorCount, 0u);
  ExpectFlash(0x800, Bytes(again.begin(), again.begin() + kBlockSize));
}

// Test names of the cases that differ by flash kind, bus width and chip: "amd16_chip20".
std::string KindBusChipName(const ::testing::TestParamInfo<DriverCase>& i) {
  char b[32];
  std::snprintf(b, sizeof b, "%s%d_chip%02X", i.param.amd ? "amd" : "intel", i.param.bus,
                i.param.chip);
  return std::string(b);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, DriverChipTest,
    ::testing::Values(DriverCase{true, 16, 0x20}, DriverCase{false, 16, 0x21},
                      DriverCase{true, 16, 0x22}, DriverCase{false, 16, 0x23},
                      DriverCase{true, 16, 0x25}, DriverCase{false, 16, 0x26},
                      DriverCase{true, 16, 0x30}, DriverCase{false, 16, 0x35},
                      DriverCase{true, 16, 0x36}, DriverCase{false, 32, 0x30}),
    KindBusChipName);

// The CRC over flash (command 34) against the host's, on receivers that take it a byte a step
// (16 KB of RAM: chips 0x21, 0x25) and two bytes a step (the others), from the tables the
// driver makes at start-up: the whole flash, and ranges whose start, whole words (groups of
// four and the rest) and last bytes take every combination; a range continued from the result
// of the one before it.
using DriverCrcTest = DriverTest;

TEST_P(DriverCrcTest, MatchesTheHostsCrcOverAnyRange) {
  const uint32_t size = 0x40000u << Wide();
  Bytes content = Pattern(size, 0xC0DE);
  ASSERT_NO_FATAL_FAILURE(Connect({"--flash-in", FlashFile(content)}));
  ASSERT_EQ(Upload(size - kBlockSize, kBlockSize), Bytes(content.end() - kBlockSize, content.end()))
      << "the flash holds the file as the CRC below assumes";
  ExpectFlash(0, content);
  const uint16_t seeds[] = {0xFFFF, 0x0000, 0xA55A};
  const uint32_t lengths[] = {0, 1, 2, 3, 4, 5, 8, 15, 16, 17, 19, 20, 28, 31, 1021, 4096 + 12};
  int k = 0;
  for (uint32_t start = 0x3FC; start < 0x400; start++) {
    for (uint32_t length : lengths) {
      uint16_t seed = seeds[k++ % 3], crc = 0;
      ASSERT_EQ(GetCrc16(host.c().link, start, length, seed, &crc), 1);
      EXPECT_EQ(crc, Crc16(&content[start], length, seed)) << start << "+" << length;
    }
  }
  uint16_t first = 0, second = 0;
  ASSERT_EQ(GetCrc16(host.c().link, 7, 999, 0xFFFF, &first), 1);
  ASSERT_EQ(GetCrc16(host.c().link, 1006, 0x10003, first, &second), 1);
  EXPECT_EQ(second, Crc16(&content[7], 999 + 0x10003, 0xFFFF));
}

INSTANTIATE_TEST_SUITE_P(
    Chips, DriverCrcTest,
    ::testing::Values(DriverCase{true, 16, 0x25}, DriverCase{false, 16, 0x21},
                      DriverCase{true, 32, 0x30}, DriverCase{false, 32, 0x20}),
    KindBusChipName);

// The erase time comes from each chip family's time base (real-time clock, counter of the BX3
// chips, timer of chip 0x25): a 64 KiB sector that takes about 0.5 s to erase.
using DriverTimeTest = DriverTest;

TEST_P(DriverTimeTest, MeasuresTheEraseTime) {
  ASSERT_NO_FATAL_FAILURE(
      Connect({"--timing", "real", "--flash-in", FlashFile(Bytes(0x40000, 0x00))}, 3000));
  AgentStatus s{};
  ASSERT_EQ(EraseSector(host.c().link, 0, sector, &s), 1);
  s = Settle(0);
  ASSERT_EQ(s.errorCount, 0u);
  EXPECT_GT(s.eraseTime, 32768u / 5);
  EXPECT_LT(s.eraseTime, 32768u * 3);
  ExpectFlash(0, Bytes(sector, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(
    TimeBases, DriverTimeTest,
    ::testing::Values(DriverCase{true, 16, 0x20}, DriverCase{true, 16, 0x25},
                      DriverCase{true, 16, 0x35}),
    [](const ::testing::TestParamInfo<DriverCase>& i) {
      char b[16];
      std::snprintf(b, sizeof b, "chip%02X", i.param.chip);
      return std::string(b);
    });

// Command 48 on a receiver with few block buffers and flash that takes real time: the reply
// waits until a write job has freed its block. The erase and write times come from the
// receiver's time base.
using DriverWaitTest = DriverTest;

TEST_P(DriverWaitTest, AnswersWaitFreeBlocksWhenABlockFrees) {
  layout = "0x100000:8*0x20000";
  chipSector = 0x20000;
  ASSERT_NO_FATAL_FAILURE(Connect(
      {"--timing", "real", "--flash-in", FlashFile(Bytes(0x100000, 0x00))}, 8000, false));
  // Queued before the parameters, so that nothing runs yet: up to four 128 KiB sector erases
  // (about 1 s each), as many as leave a job slot for every block buffer (there may be none
  // to spare), and write jobs until no block buffer is free.
  uint32_t erases = std::min(4u, initial.freeSlots - initial.freeBlocks);
  AgentStatus s = initial;  // with no erase to queue, the block count starts from here
  for (uint32_t i = 0; i < erases; i++)
    ASSERT_EQ(EraseSector(host.c().link, i * sector, sector, &s), 1);
  Bytes data = Pattern(16 * kBlockSize + kLzssSlack, 17);
  uint32_t sent = 0;
  while (s.freeBlocks > 0 && sent < 16) {
    ASSERT_EQ(DownloadAndWriteBlock(host.c().link, sent * kBlockSize, &data[sent * kBlockSize], false,
                                    &s), 1);
    sent++;
  }
  ASSERT_EQ(s.freeBlocks, 0u);
  ASSERT_EQ(SetDriverParameters(host.c().link, kBase, 16), 1);
  ASSERT_EQ(WaitFreeBlocks(host.c().link, 1, &s), 1);
  EXPECT_GE(s.freeBlocks, 1u);
  EXPECT_GE(s.blocksWritten, 1u);
  if (erases > 0) {
    EXPECT_GT(s.eraseTime, erases * 32768u / 2) << "the reply waited for the erases";
  }
  EXPECT_LE(s.blocksWritten, sent);
  EXPECT_LT(s.eraseTime, 32768u * 20);
  s = Settle(sent);
  EXPECT_EQ(s.errorCount, 0u);
  EXPECT_EQ(s.blocksWritten, sent);
  EXPECT_GT(s.programTime, 0u);
  Bytes want(data.begin(), data.begin() + sent * kBlockSize);
  want.resize(sector, 0xFF);
  ExpectFlash(0, want);
}

// Duplex: the host answers a spoilt acknowledgement of command 48 with NAK, long before a
// block frees. No reply exists yet to send again: the one frame that comes is the reply 49
// sent once a block has freed, with the status it then has.
TEST_P(DriverWaitTest, ANakBeforeTheDeferredReplyGetsOnlyThatReply) {
  jobBaud = 460800;
  layout = "0x100000:8*0x20000";
  chipSector = 0x20000;
  ASSERT_NO_FATAL_FAILURE(Connect(
      {"--timing", "real", "--flash-in", FlashFile(Bytes(0x100000, 0x00))}, 8000, false));
  AgentStatus s = initial;
  if (initial.freeSlots > initial.freeBlocks) {
    ASSERT_EQ(EraseSector(host.c().link, 0, sector, &s), 1);
  }
  Bytes data = Pattern(16 * kBlockSize + kLzssSlack, 19);
  uint32_t sent = 0;
  for (; s.freeBlocks > 0 && sent < 16; sent++)
    ASSERT_EQ(DownloadAndWriteBlock(host.c().link, sent * kBlockSize, &data[sent * kBlockSize], false,
                                    &s), 1);
  ASSERT_EQ(s.freeBlocks, 0u);
  ASSERT_EQ(GetStatus(host.c().link, &s), 1);  // a 12-byte reply before, which must not come again
  ASSERT_EQ(SetDuplexMode(host.c().link, 1), 1);
  ASSERT_EQ(SetDriverParameters(host.c().link, kBase, 16), 1);
  Bytes frame(2 + 2 + 1);
  Bytes payload = {CMD_WAIT_FREE_BLOCKS, 1};
  BuildFrame(payload.data(), 2, frame.data(), frame.size());
  ASSERT_TRUE(host.Write(frame));
  ASSERT_EQ(host.Read(1), Bytes{LINK_ACK});
  ASSERT_TRUE(host.Write({LINK_NAK}));
  Bytes reply = host.Read(15);
  ASSERT_EQ(reply.size(), 15u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 3), (Bytes{0x00, REPLY_LEN_STATUS, REPLY_CODE(CMD_WAIT_FREE_BLOCKS)}));
  EXPECT_EQ(PacketChecksum(reply.data(), 15), 0);
  EXPECT_GE(DecodeAgentStatus(&reply[2]).freeBlocks, 1u);
  ASSERT_TRUE(host.Write({LINK_ACK}));
  s = Settle(sent);
  EXPECT_EQ(s.errorCount, 0u);
  EXPECT_EQ(s.blocksWritten, sent);
  EXPECT_EQ(host.Drain(), Bytes{});
}

INSTANTIATE_TEST_SUITE_P(
    SmallRam, DriverWaitTest,
    ::testing::Values(DriverCase{true, 16, 0x21}, DriverCase{false, 16, 0x21}),
    [](const ::testing::TestParamInfo<DriverCase>& i) {
      return std::string(i.param.amd ? "amd" : "intel") + "_chip21";
    });

// An LZSS stream that decodes to `bytes` bytes (cut at the block's end): literals at
// `literalPercent` per cent, else matches of 2..17 bytes from anywhere in the window.
Bytes Stream(std::mt19937& rng, uint32_t bytes, uint32_t literalPercent, uint32_t* bits) {
  Bytes b(kBlockSize, 0);
  uint32_t bit = 0;
  auto put = [&](uint32_t token, uint32_t width) {
    for (uint32_t k = 0; k < width; k++, bit++)
      if (token >> k & 1) b[bit / 8] |= uint8_t(1u << (bit % 8));
  };
  for (uint32_t n = 0; n < bytes;) {
    uint32_t count = std::min<uint32_t>(2 + rng() % 16, bytes - n);
    if (count < 2 || rng() % 100 < literalPercent) {
      put(1u | (rng() & 0xFFu) << 1, 9);
      n++;
    } else {
      put((rng() & 0x3FFu) << 1 | (count - 2) << 11, 15);
      n += count;
    }
  }
  *bits = bit;
  b.resize((bit + 7) / 8);
  return b;
}

// Blocks decoded while the block before them programs. The first goes to one sector, the
// others to the next one, sent while that sector's erase runs, so that each waits in the pool
// behind the one being programmed (on a small receiver as many as its pool holds, the next
// one into the first one's buffer: round the ring, then each as a buffer frees): LZSS
// blocks of every mix, one that decodes to a few bus words only (too few program waits to
// decode the next block in: that one is finished before it programs), window and raw blocks
// between them. The flash must hold what the shared decoder makes of the same blocks in the
// same order, on every bus and command set, with page writes too.
using DriverAheadTest = DriverTest;

TEST_P(DriverAheadTest, DecodesEachBlockWhileTheOneBeforeItPrograms) {
  const DriverCase& c = GetParam();
  uint32_t flashBytes = 0x40000u << Wide();
  jobBaud = 460800;
  ASSERT_NO_FATAL_FAILURE(
      Connect({"--timing", "real", "--flash-in", FlashFile(Bytes(flashBytes, 0x00))}, 3000));
  if (c.page) {
    ASSERT_EQ(SetWritePageSize(host.c().link, c.page), 1);
  }
  // The short block fills whole pages, or a few bus words.
  uint32_t shortBytes = c.page ? c.page << Wide() : 64;
  struct Block {
    uint8_t code;              // 42 LZSS, 90 through the window, 30 raw
    uint32_t bytes, literals;  // LZSS: bytes it decodes to, per cent literals
  };
  constexpr uint8_t kLzss = CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS;
  constexpr uint8_t kUnpacked = CMD_DOWNLOAD_AND_WRITE_BLOCK_UNPACKED;
  constexpr uint8_t kPlain = CMD_DOWNLOAD_AND_WRITE_BLOCK;
  const Block plan[] = {{kLzss, kBlockSize, 80}, {kLzss, shortBytes, 30}, {kLzss, kBlockSize, 60},
                        {kUnpacked, 0, 0},       {kPlain, 0, 0},          {kLzss, kBlockSize, 10},
                        {kLzss, kBlockSize, 40}, {kUnpacked, 0, 0},       {kLzss, kBlockSize, 50}};
  const uint32_t n = sizeof plan / sizeof plan[0];

  AgentStatus s{};
  ASSERT_EQ(EraseSector(host.c().link, 0, sector, &s), 1);
  std::mt19937 rng(2026);
  auto reference = std::make_unique<LzssDecoder>();
  LzssDecoderInit(reference.get());
  Bytes want(2 * sector, 0xFF);
  for (uint32_t k = 0; k < n; k++) {
    SCOPED_TRACE(k);
    if (k == 1) {
      ASSERT_EQ(EraseSector(host.c().link, sector, sector, &s), 1);
    }
    uint32_t address = k == 0 ? 0 : sector + (k - 1) * kBlockSize;
    Bytes request = {plan[k].code};
    PutBe32(request, address);
    uint8_t* at = &want[address];
    if (plan[k].code == kLzss) {
      uint32_t bits = 0;
      Bytes stream = Stream(rng, plan[k].bytes, plan[k].literals, &bits);
      request.push_back(uint8_t(stream.size() * 8 - bits));
      request.insert(request.end(), stream.begin(), stream.end());
      ASSERT_EQ(LzssDecodeBlock(reference.get(), LZSS_KIND_CODED, stream.data(), bits, at),
                plan[k].bytes);
    } else {
      Bytes data = Pattern(kBlockSize, 100 + k);
      request.insert(request.end(), data.begin(), data.end());
      if (plan[k].code == kUnpacked) {
        ASSERT_EQ(LzssDecodeBlock(reference.get(), LZSS_KIND_WINDOW, data.data(), 0, at),
                  kBlockSize);
      } else {
        std::copy(data.begin(), data.end(), at);
      }
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s.freeBlocks == 0 && std::chrono::steady_clock::now() < end) {
      usleep(5000);
      ASSERT_EQ(GetStatus(host.c().link, &s), 1);
    }
    ASSERT_GT(s.freeBlocks, 0u) << "no buffer freed";
    Bytes reply;
    ASSERT_EQ(Exchange(host, request, &reply, REPLY_LEN_STATUS), 1);
    s.freeBlocks = reply[1];
  }
  s = Settle(n);
  ASSERT_EQ(s.errorCount, 0u);
  EXPECT_EQ(s.blocksWritten, n);
  ExpectFlash(0, want);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DriverAheadTest,
    ::testing::Values(DriverCase{true, 16, 0x20}, DriverCase{true, 32, 0x20},
                      DriverCase{false, 16, 0x20}, DriverCase{false, 32, 0x20},
                      DriverCase{false, 16, 0x20, 256}, DriverCase{false, 32, 0x20, 256},
                      DriverCase{true, 16, 0x21}, DriverCase{false, 16, 0x21}),
    [](const ::testing::TestParamInfo<DriverCase>& i) {
      return std::string(i.param.amd ? "amd" : "intel") + std::to_string(i.param.bus) +
             (i.param.page ? "_pages" : "") + (i.param.chip == 0x21 ? "_chip21" : "");
    });

}  // namespace
}  // namespace agentstest
