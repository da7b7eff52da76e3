// The loader on hand-made files: record rules, malformed input, executables in both byte
// orders, and the bounds of the second pass.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "image/bitmap.h"
#include "image/loader.h"
#include "tests/loader/image_files.h"

namespace {

struct TextCase {
  const char* name;
  std::string content;
  int ok;
  uint32_t low, high;
  std::vector<uint8_t> bytesAtLow;  // checked when ok
};

std::string S1Line(uint32_t address, size_t dataBytes, const char* tail) {
  char head[16];
  snprintf(head, sizeof head, "S1%02X%04X", static_cast<unsigned>(dataBytes + 3), address);
  std::string line = head;
  for (size_t i = 0; i < dataBytes; i++) line += "5A";
  return line + tail;
}

std::vector<TextCase> TextCases() {
  const std::string srec = "S00600004844521B\nS107010001020304ED\nS9030000FC\n";
  std::string longOk = S1Line(0x200, 122, "00X");  // 255 characters: the longest line read whole
  std::string tooLong = S1Line(0x200, 122, "00XY");
  return {
      {"srec_basic", srec, 1, 0x100, 0x103, {1, 2, 3, 4}},
      {"srec_checksum_ignored", "S00600004844521B\nS10701000102030400\nS9030000FC\n", 1, 0x100, 0x103, {1, 2, 3, 4}},
      {"srec_crlf", "S107010001020304ED\r\nS9030000FC\r\n", 1, 0x100, 0x103, {1, 2, 3, 4}},
      {"srec_cr_line_ends", "S107010001020304ED\rS10701040506070800\rS9030000FC\r", 1, 0x100, 0x107, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"srec_cr_cr_lf_line_ends", "S107010001020304ED\r\r\nS10701040506070800\r\r\nS9\r\r\n", 1, 0x100, 0x107, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"srec_no_final_newline", "S107010001020304ED", 1, 0x100, 0x103, {1, 2, 3, 4}},
      {"srec_s2_s3", "S2070123450A0B0C00\nS30800ABCDEF0D0E0F00\nS70500000000FA\n", 1, 0x12345, 0xABCDF1, {0xA, 0xB, 0xC}},
      {"srec_lower_case", "S1070100aabbccdd00\nS9030000FC\n", 1, 0x100, 0x103, {0xAA, 0xBB, 0xCC, 0xDD}},
      {"srec_after_end_ignored", srec + "S5030003F9\nnot a record\n", 1, 0x100, 0x103, {1, 2, 3, 4}},
      {"srec_end_record_alone", "S107010001020304ED\nS8\n\n", 1, 0x100, 0x103, {1, 2, 3, 4}},
      {"srec_trailing_chars_ignored", "S107010001020304EDjunk\n", 1, 0x100, 0x103, {1, 2, 3, 4}},
      {"srec_empty_data_skipped", "S1030400F8\nS1040100AB00\n", 1, 0x100, 0x100, {0xAB}},
      {"srec_longest_line", longOk + "\n", 1, 0x200, 0x200 + 121, {0x5A, 0x5A}},
      {"srec_longest_line_crlf", longOk + "\r\nS9\r\n", 1, 0x200, 0x200 + 121, {0x5A, 0x5A}},
      {"srec_over_long_line", tooLong + "\n", 0, 0, 0, {}},
      {"srec_over_long_line_crlf", tooLong + "\r\n", 0, 0, 0, {}},
      {"srec_s5", "S107010001020304ED\nS5030003F9\nS9030000FC\n", 0, 0, 0, {}},
      {"srec_s4_s6", "S6030003F9\n", 0, 0, 0, {}},
      {"srec_type_not_digit", "SX030003F9\n", 0, 0, 0, {}},
      {"srec_blank_line", "S107010001020304ED\n\nS9030000FC\n", 0, 0, 0, {}},
      {"srec_blank_crlf_line", "S107010001020304ED\r\n\r\nS9030000FC\n", 0, 0, 0, {}},
      {"srec_not_a_record", "S107010001020304ED\nXYZ\n", 0, 0, 0, {}},
      {"srec_G_in_count", "S1G7010001020304ED\n", 0, 0, 0, {}},
      {"srec_G_in_address", "S10701G001020304ED\n", 0, 0, 0, {}},
      {"srec_G_in_data", "S107010001020G04ED\n", 0, 0, 0, {}},
      {"srec_count_below_address", "S1020100\n", 0, 0, 0, {}},
      {"srec_s3_count_below_address", "S30400000100\n", 0, 0, 0, {}},
      {"srec_data_past_line_end", "S10701000102\n", 0, 0, 0, {}},
      {"srec_address_cut", "S107\n", 0, 0, 0, {}},
      {"srec_type_only", "S1\n", 0, 0, 0, {}},
      {"srec_wraps_4g", "S308FFFFFFFE01020300\n", 0, 0, 0, {}},
      {"srec_last_byte_at_4g", "S306FFFFFFFF0100\n", 1, 0xFFFFFFFF, 0xFFFFFFFF, {1}},
      {"srec_no_data", "S00600004844521B\nS9030000FC\n", 0, 0, 0, {}},
      {"srec_only_S", "S", 0, 0, 0, {}},
      {"hex_basic", ":020000040001F9\n:040000001122334452\n:00000001FF\n", 1, 0x10000, 0x10003, {0x11, 0x22, 0x33, 0x44}},
      {"hex_crlf", ":020000040001F9\r\n:040000001122334452\r\n:00000001FF\r\n", 1, 0x10000, 0x10003, {0x11, 0x22, 0x33, 0x44}},
      {"hex_cr_line_ends", ":020000040001F9\r:040000001122334452\r:00000001FF\r", 1, 0x10000, 0x10003, {0x11, 0x22, 0x33, 0x44}},
      {"hex_segment_base", ":020000021000EC\n:02F0F000A1B200\n:00000001FF\n", 1, 0x1F0F0, 0x1F0F1, {0xA1, 0xB2}},
      {"hex_type_03_ignored", ":0400000300001000E9\n:0200100055AA00\n:00000001FF\n", 1, 0x10, 0x11, {0x55, 0xAA}},
      {"hex_type_05_fails", ":0200100055AA00\n:0400000500000000F7\n:00000001FF\n", 0, 0, 0, {}},
      {"hex_type_06_fails", ":0200100055AA00\n:00000006FA\n", 0, 0, 0, {}},
      {"hex_type_first_char_not_examined", ":020010X0AABB00\n:00000001FF\n", 1, 0x10, 0x11, {0xAA, 0xBB}},
      {"hex_crosses_64k", ":04FFFE00010203040A\n", 1, 0xFFFE, 0x10001, {1, 2, 3, 4}},
      {"hex_lower_case", ":02001000abcd00\n", 1, 0x10, 0x11, {0xAB, 0xCD}},
      {"hex_after_end_ignored", ":0200100055AA00\n:00000001FF\n:0400000500000000F7\n", 1, 0x10, 0x11, {0x55, 0xAA}},
      {"hex_blank_line", ":0200100055AA00\n\n:00000001FF\n", 0, 0, 0, {}},
      {"hex_G_in_count", ":0G00100055AA00\n", 0, 0, 0, {}},
      {"hex_G_in_address", ":02001G0055AA00\n", 0, 0, 0, {}},
      {"hex_G_in_data", ":0200100055AG00\n", 0, 0, 0, {}},
      {"hex_G_in_base", ":020000040G01F9\n:0200100055AA00\n", 0, 0, 0, {}},
      {"hex_data_past_line_end", ":0400100055AA\n", 0, 0, 0, {}},
      {"hex_base_without_data", ":00000004FC\n:0200100055AA00\n", 0, 0, 0, {}},
      {"hex_short_line", ":020010\n", 0, 0, 0, {}},
      {"hex_wraps_4g", ":02000004FFFFFC\n:04FFFE00010203040A\n", 0, 0, 0, {}},
      {"hex_no_data", ":00000001FF\n", 0, 0, 0, {}},
      {"hex_only_empty_records", ":00001000F0\n:00000001FF\n", 0, 0, 0, {}},
  };
}

class TextFiles : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFiles, LoadOrFail) {
  const TextCase& c = GetParam();
  ScratchDir dir;
  LoadResult r = LoadImageFile(dir.Write("image", c.content));
  ASSERT_EQ(r.ok, c.ok);
  EXPECT_EQ(r.type, c.content[0] == ':' ? kImageIntelHex : kImageSRecord);
  if (!c.ok) return;
  EXPECT_EQ(r.low, c.low);
  EXPECT_EQ(r.high, c.high);
  size_t pos = c.low - r.imageStart;
  ASSERT_LE(pos + c.bytesAtLow.size(), r.buffer.size());
  EXPECT_EQ(std::vector<uint8_t>(r.buffer.begin() + pos, r.buffer.begin() + pos + c.bytesAtLow.size()), c.bytesAtLow);
  EXPECT_EQ(TestMapBit(r.byteMap.data(), static_cast<uint32_t>(pos)), 1);
  if (pos > 0) {
    EXPECT_EQ(TestMapBit(r.byteMap.data(), static_cast<uint32_t>(pos - 1)), 0);
    EXPECT_EQ(r.buffer[pos - 1], 0xFF);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, TextFiles, ::testing::ValuesIn(TextCases()),
                         [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.name); });

TEST(Records, RecordCrossingABlockSetsBothBlockBits) {
  ScratchDir dir;
  LoadResult r = LoadImageFile(dir.Write("x.srec", "S11303F8000102030405060708090A0B0C0D0E0F79\nS9030000FC\n"));
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.imageStart, 0u);
  ASSERT_EQ(r.buffer.size(), 2048u);
  EXPECT_EQ(r.blockMap[0], 0x03);
  for (uint32_t i = 0; i < 2048; i++) EXPECT_EQ(TestMapBit(r.byteMap.data(), i), i >= 0x3F8 && i < 0x408) << i;
  EXPECT_EQ(r.buffer[0x407], 0x0F);
}

TEST(Records, LaterRecordOverwritesEarlierAndGapsStayErased) {
  ScratchDir dir;
  LoadResult r = LoadImageFile(dir.Write("x.hex", ":04000000AABBCCDD00\n:0200010011220000\n:01080000EE00\n"));
  ASSERT_EQ(r.ok, 1);
  LoadResult want = ExpectedImage(kImageIntelHex, {{0, {0xAA, 0xBB, 0xCC, 0xDD}}, {1, {0x11, 0x22}}, {0x800, {0xEE}}});
  EXPECT_EQ(r.buffer, want.buffer);
  EXPECT_EQ(r.byteMap, want.byteMap);
  EXPECT_EQ(r.blockMap, want.blockMap);
}

TEST(Records, ParsersReadOneLineAtATime) {
  ScratchDir dir;
  std::string path = dir.Write("x", "S0030000FC\r\nS1050010ABCD\nS5\nS9\n");
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto st = std::make_unique<ImageState>();
  RecordKind kind;
  uint32_t address = 0, length = 0;
  ASSERT_EQ(ParseSRecordLine(*st, f, &kind, &address, &length), 1);
  EXPECT_EQ(kind, kRecordSkip);
  ASSERT_EQ(ParseSRecordLine(*st, f, &kind, &address, &length), 1);
  EXPECT_EQ(kind, kRecordData);
  EXPECT_EQ(address, 0x10u);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(st->recordData[0], 0xAB);
  EXPECT_EQ(st->recordData[1], 0xCD);
  EXPECT_EQ(ParseSRecordLine(*st, f, &kind, &address, &length), 0);
  ASSERT_EQ(ParseSRecordLine(*st, f, &kind, &address, &length), 1);
  EXPECT_EQ(kind, kRecordEnd);
  ASSERT_EQ(ParseSRecordLine(*st, f, &kind, &address, &length), 1);  // end of the file
  EXPECT_EQ(kind, kRecordEnd);
  fclose(f);
}

// A minimal ELF32 executable: header, program header table, then segment data.
struct Segment {
  uint32_t vaddr;
  std::vector<uint8_t> data;
};

std::vector<uint8_t> MakeElf(bool little, const std::vector<Segment>& segments, uint16_t entrySize = 32,
                             uint16_t machine = 40, uint16_t type = 2) {
  std::vector<uint8_t> f(52 + entrySize * segments.size(), 0);
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) f[at + (little ? i : bytes - 1 - i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = little ? 1 : 2, f[6] = 1;
  put(16, type, 2), put(18, machine, 2), put(28, 52, 4), put(42, entrySize, 2), put(44, segments.size(), 2);
  for (size_t i = 0; i < segments.size(); i++) {
    size_t e = 52 + i * entrySize;
    put(e, 1, 4), put(e + 4, f.size(), 4), put(e + 8, segments[i].vaddr, 4);
    put(e + 16, segments[i].data.size(), 4), put(e + 20, segments[i].data.size(), 4);
    f.insert(f.end(), segments[i].data.begin(), segments[i].data.end());
  }
  return f;
}

TEST(Executable, OutOfOrderSegmentsInBothByteOrders) {
  std::vector<Segment> segs = {{0x40001000, RandomBytes(0x200, 1)}, {0x40000000, RandomBytes(0x100, 2)},
                               {0x40000800, {}}, {0x40002400, RandomBytes(0x400, 3)}};
  LoadResult want = ExpectedImage(kImageAxf, {{segs[0].vaddr, segs[0].data}, {segs[1].vaddr, segs[1].data},
                                              {segs[3].vaddr, segs[3].data}});
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    ScratchDir dir;
    LoadResult r = LoadImageFile(dir.Write("x.axf", MakeElf(little, segs)));
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.type, kImageAxf);
    EXPECT_EQ(r.low, 0x40000000u);
    EXPECT_EQ(r.high, 0x400027FFu);
    EXPECT_EQ(r.buffer, want.buffer);
    EXPECT_EQ(r.byteMap, want.byteMap);
    EXPECT_EQ(r.blockMap, want.blockMap);
    EXPECT_EQ(r.blockMap[0], 0x11);
    EXPECT_EQ(r.blockMap[1], 0x02);  // the block-aligned 0x400-byte segment sets exactly block 9
  }
}

TEST(Executable, HighestAddressIsTheFurthestSegmentEnd) {
  // The second-lowest segment ends beyond the highest-addressed one.
  std::vector<Segment> segs = {{0x2000, RandomBytes(0x10, 4)}, {0x1000, RandomBytes(0x3000, 5)}};
  ScratchDir dir;
  LoadResult r = LoadImageFile(dir.Write("x.axf", MakeElf(true, segs)));
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.high, 0x3FFFu);
  EXPECT_EQ(r.buffer, ExpectedImage(kImageAxf, {{0x1000, segs[1].data}, {0x2000, segs[0].data}}).buffer);
}

TEST(Executable, MalformedExecutablesFail) {
  std::vector<Segment> one = {{0x1000, RandomBytes(0x40, 6)}};
  std::vector<uint8_t> wideEntries = MakeElf(true, one, 40);
  std::vector<uint8_t> shortTable = MakeElf(true, one);
  shortTable[44] = 200;  // 200 entries: the table runs past the end of the file
  std::vector<uint8_t> farOffset = MakeElf(false, one);
  farOffset[52 + 4] = 0x10;  // p_offset 0x10000000: the segment read comes up short
  std::vector<uint8_t> noHeaders = MakeElf(true, {});
  noHeaders.resize(64);  // long enough to be recognised
  std::vector<uint8_t> cutData = MakeElf(true, one);
  cutData.resize(cutData.size() - 1);
  struct {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"entry size 31", MakeElf(true, one, 31)},
      {"no program headers", noHeaders},
      {"no segment with file data", MakeElf(false, {{0x1000, {}}})},
      {"table past the end of the file", shortTable},
      {"segment past 4 GiB", MakeElf(true, {{0xFFFFFFF0, RandomBytes(0x20, 7)}})},
      {"segment offset past the end", farOffset},
      {"segment data cut short", cutData},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    LoadResult r = LoadImageFile(dir.Write("x.axf", c.file));
    EXPECT_EQ(r.type, kImageAxf);
    EXPECT_EQ(r.ok, 0);
  }
  ScratchDir dir;  // larger entries are walked at their own stride
  LoadResult r = LoadImageFile(dir.Write("x.axf", wideEntries));
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.buffer, ExpectedImage(kImageAxf, {{0x1000, one[0].data}}).buffer);
}

TEST(FormatRecognition, BinaryUnlessAnArmExecutable) {
  std::vector<uint8_t> elf = MakeElf(true, {{0x1000, RandomBytes(4, 8)}});
  std::vector<uint8_t> header52(elf.begin(), elf.begin() + 52);
  std::vector<uint8_t> otherMachine = MakeElf(true, {{0x1000, RandomBytes(4, 8)}}, 32, 3);
  std::vector<uint8_t> relocatable = MakeElf(false, {{0x1000, RandomBytes(4, 8)}}, 32, 40, 1);
  std::vector<uint8_t> class64 = elf;
  class64[4] = 2;
  std::vector<uint8_t> noEncoding = elf;
  noEncoding[5] = 0;
  struct {
    const char* name;
    std::vector<uint8_t> file;
    int32_t type;
  } cases[] = {
      {"12 bytes", RandomBytes(12, 9), kImageBinary},
      {"ELF header alone (52 bytes)", header52, kImageBinary},
      {"not ARM", otherMachine, kImageBinary},
      {"not an executable", relocatable, kImageBinary},
      {"64-bit class", class64, kImageBinary},
      {"no data encoding", noEncoding, kImageBinary},
      {"ARM executable", elf, kImageAxf},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file[0] == 'S' || c.file[0] == ':') c.file[0] = 0;
    ScratchDir dir;
    LoadResult r = LoadImageFile(dir.Write("x", c.file));
    EXPECT_EQ(r.type, c.type);
    ASSERT_EQ(r.ok, 1);
    if (c.type == kImageBinary) {
      EXPECT_EQ(r.low, 0u);
      EXPECT_EQ(r.high, c.file.size() - 1);
      EXPECT_EQ(r.buffer, ExpectedImage(kImageBinary, {{0, c.file}}).buffer);
      EXPECT_EQ(r.blockMap[0], 0x01);
    }
  }
}

TEST(FormatRecognition, IsArmExecutableKeepsTheFilePosition) {
  ScratchDir dir;
  std::string path = dir.Write("x.axf", MakeElf(false, {{0x1000, RandomBytes(4, 10)}}));
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto st = std::make_unique<ImageState>();
  fseek(f, 7, SEEK_SET);
  EXPECT_EQ(IsArmExecutable(*st, f), 1);
  EXPECT_EQ(ftell(f), 7);
  EXPECT_EQ(st->elfHeader[5], 2);
  fclose(f);
}

TEST(FormatRecognition, EmptyBinaryFileFails) {
  ScratchDir dir;
  LoadResult r = LoadImageFile(dir.Write("empty", std::string()));
  EXPECT_EQ(r.type, kImageBinary);
  EXPECT_EQ(r.ok, 0);
}

// The second pass never writes outside the buffer, even when the file no longer matches the
// limits of the first pass.
TEST(SecondPass, DataOutsideTheBufferFails) {
  ScratchDir dir;
  struct {
    const char* name;
    std::string content;
    int32_t type;
  } cases[] = {
      {"srec", "S1050400AABB00\n", kImageSRecord},
      {"hex", ":02040000AABB00\n", kImageIntelHex},
      {"binary", std::string(1025, 'x'), kImageBinary},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* f = fopen(dir.Write("x", c.content).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    auto st = std::make_unique<ImageState>();
    st->imageStart = 0;
    st->imageSize = 1024;  // one block short of the data
    ASSERT_EQ(AllocateImageBuffers(*st, 0), nullptr);
    uint32_t high = c.type == kImageBinary ? 1024 : 0x401;
    EXPECT_EQ(FillImageBuffer(*st, c.type, f, c.type == kImageBinary ? 0 : 0x400, high), 0);
    ReleaseImageBuffers(*st);
    fclose(f);
  }
  auto st = std::make_unique<ImageState>();
  std::vector<uint8_t> elf = MakeElf(true, {{0x800, RandomBytes(0x900, 11)}});
  FILE* f = fopen(dir.Write("x.axf", elf).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint32_t low = 0, high = 0;
  ASSERT_EQ(IsArmExecutable(*st, f), 1);
  ASSERT_EQ(ScanImageLimits(*st, kImageAxf, f, &low, &high), 1);
  st->imageSize = 1024;  // too small for the segment
  ASSERT_EQ(AllocateImageBuffers(*st, 0), nullptr);
  EXPECT_EQ(FillImageBuffer(*st, kImageAxf, f, low, high), 0);
  EXPECT_EQ(st->segmentList, nullptr);
  ReleaseImageBuffers(*st);
  fclose(f);
}

// A binary file that shrank after the first pass would otherwise be programmed with erased
// bytes in place of its lost tail, and verification would agree with them.
TEST(SecondPass, ABinaryFileShorterThanItsFirstPassFails) {
  ScratchDir dir;
  FILE* f = fopen(dir.Write("shrunk.bin", std::string(1000, 'x')).c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto st = std::make_unique<ImageState>();
  st->imageStart = 0;
  st->imageSize = 1024;
  ASSERT_EQ(AllocateImageBuffers(*st, 0), nullptr);
  EXPECT_EQ(FillImageBuffer(*st, kImageBinary, f, 0, 1023), 0);  // the first pass saw 1024 bytes
  ReleaseImageBuffers(*st);
  fclose(f);
}

TEST(SecondPass, SlackAfterTheImageIsErased) {
  auto st = std::make_unique<ImageState>();
  st->imageSize = 2048;
  ASSERT_EQ(AllocateImageBuffers(*st, 17), nullptr);
  for (int i = 0; i < 2048 + 17; i++) ASSERT_EQ(st->imageBuffer[i], 0xFF);
  for (int i = 0; i < 256; i++) ASSERT_EQ(st->byteMap[i], 0);
  EXPECT_EQ(st->blockMap[0], 0);
  ReleaseImageBuffers(*st);
  EXPECT_EQ(st->imageBuffer, nullptr);
}

}  // namespace
