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
  std::string failure;              // the loader's reason, when not ok
};

// An S-record or Intel HEX record ("S1".."S9" or ":") with a correct checksum: for S-records
// `fields` are the address and data bytes, for Intel HEX the offset, type and data bytes.
std::string Record(const std::string& kind, const std::vector<uint8_t>& fields) {
  bool hex = kind == ":";
  std::vector<uint8_t> bytes{static_cast<uint8_t>(hex ? fields.size() - 3 : fields.size() + 1)};
  bytes.insert(bytes.end(), fields.begin(), fields.end());
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  bytes.push_back(hex ? static_cast<uint8_t>(-sum) : static_cast<uint8_t>(~sum));
  std::string line = kind;
  char digits[3];
  for (uint8_t b : bytes) snprintf(digits, sizeof digits, "%02X", b), line += digits;
  return line;
}

std::vector<TextCase> TextCases() {
  const std::string srec = "S00600004844521B\nS107010001020304ED\nS9030000FC\n";
  const std::string hex = ":020000040001F9\n:040000001122334452\n:00000001FF\n";
  std::vector<uint8_t> longest{0, 0, 2, 0};  // S3: 4 address bytes and 250 data bytes, count 0xFF
  longest.resize(254, 0x5A);
  std::string longLine = Record("S3", longest);  // 514 characters
  std::string tooLong = "S1" + std::string(1100, '0');
  return {
      {"srec_basic", srec, 1, 0x100, 0x103, {1, 2, 3, 4}, ""},
      {"srec_checksum_wrong", "S00600004844521B\nS10701000102030400\nS9030000FC\n", 0, 0, 0, {},
       "line 2: checksum 0x00 does not match the record (0xED)"},
      {"srec_crlf", "S107010001020304ED\r\nS9030000FC\r\n", 1, 0x100, 0x103, {1, 2, 3, 4}, ""},
      {"srec_cr_line_ends", "S107010001020304ED\rS10701040506070800\rS9030000FC\r", 0, 0, 0, {},
       "line 2: checksum 0x00 does not match the record (0xD9)"},
      {"srec_cr_cr_lf_line_ends", "S107010001020304ED\r\r\nS10701040506070800\r\r\nS9\r\r\n", 0, 0, 0, {},
       "line 2: checksum 0x00 does not match the record (0xD9)"},
      {"srec_no_final_newline", "S107010001020304ED\nS9030000FC", 1, 0x100, 0x103, {1, 2, 3, 4}, ""},
      {"srec_no_end_record", "S107010001020304ED\n", 1, 0x100, 0x103, {1, 2, 3, 4}, ""},
      {"srec_s2_s3", "S2070123450A0B0C6E\nS30800ABCDEF0D0E0F66\nS70500000000FA\n", 1, 0x12345, 0xABCDF1, {0xA, 0xB, 0xC}, ""},
      {"srec_lower_case", "s1070100aabbccdde9\ns9030000fc\n", 1, 0x100, 0x103, {0xAA, 0xBB, 0xCC, 0xDD}, ""},
      {"srec_bom_blank_lines_and_spaces", "\xEF\xBB\xBF\n\r\n  S107010001020304ED \t\n\nS9030000FC\n\n", 1, 0x100, 0x103,
       {1, 2, 3, 4}, ""},
      {"srec_s5_count", "S107010001020304ED\nS5030001FB\nS9030000FC\n", 1, 0x100, 0x103, {1, 2, 3, 4}, ""},
      {"srec_s6_count", "S107010001020304ED\nS604000001FA\nS9030000FC\n", 1, 0x100, 0x103, {1, 2, 3, 4}, ""},
      {"srec_s5_count_wrong", "S107010001020304ED\nS5030002FA\nS9030000FC\n", 0, 0, 0, {},
       "line 2: S5 counts 2 data records, the file has 1 before it"},
      {"srec_after_end", srec + "S5030001FB\n", 0, 0, 0, {}, "line 4: text after the end record of line 3"},
      {"srec_trailing_junk", "S107010001020304EDjunk\nS9030000FC\n", 0, 0, 0, {},
       "line 1: 'j' (column 19) is not a hexadecimal digit"},
      {"srec_empty_data_skipped", "S1030400F8\nS1040100AB4F\nS9030000FC\n", 1, 0x100, 0x100, {0xAB}, ""},
      {"srec_longest_line", longLine + "\nS9030000FC\n", 1, 0x200, 0x200 + 249, {0x5A, 0x5A}, ""},
      {"srec_over_long_line", tooLong + "\n", 0, 0, 0, {}, "line 1: longer than 1023 characters"},
      {"srec_s4", "S107010001020304ED\nS4030000FC\n", 0, 0, 0, {}, "line 2: S4 is not an S-record type"},
      {"srec_type_not_digit", "SX030003F9\n", 0, 0, 0, {}, "line 1: SX is not an S-record type"},
      {"srec_not_a_record", "S107010001020304ED\nXYZ\n", 0, 0, 0, {}, "line 2: not an S-record (it does not begin with S)"},
      {"srec_G_in_count", "S1G7010001020304ED\n", 0, 0, 0, {}, "line 1: 'G' (column 3) is not a hexadecimal digit"},
      {"srec_G_in_data", "S107010001020G04ED\n", 0, 0, 0, {}, "line 1: 'G' (column 14) is not a hexadecimal digit"},
      {"srec_odd_digits", "S107010001020304E\n", 0, 0, 0, {}, "line 1: odd number of hexadecimal digits"},
      {"srec_shorter_than_count", "S10701000102ED\n", 0, 0, 0, {}, "line 1: 6 bytes, but its byte count 0x07 makes 8"},
      {"srec_count_below_address", "S10201FC\n", 0, 0, 0, {}, "line 1: byte count 2 is too small for S1's 2 address bytes"},
      {"srec_wraps_4g", "S308FFFFFFFE010203F6\nS70500000000FA\n", 0, 0, 0, {},
       "line 1: data at 0xFFFFFFFE runs past the end of the 32-bit address space"},
      {"srec_last_byte_at_4g", "S306FFFFFFFF01FC\nS70500000000FA\n", 1, 0xFFFFFFFF, 0xFFFFFFFF, {1}, ""},
      {"srec_no_data", "S00600004844521B\nS9030000FC\n", 0, 0, 0, {}, "the file holds no data records"},
      {"srec_only_S", "S", 0, 0, 0, {}, "line 1: too short for an S-record"},
      {"hex_basic", hex, 1, 0x10000, 0x10003, {0x11, 0x22, 0x33, 0x44}, ""},
      {"hex_checksum_wrong", ":020000040001F9\n:040000001122334453\n:00000001FF\n", 0, 0, 0, {},
       "line 2: checksum 0x53 does not match the record (0x52)"},
      {"hex_crlf_bom_spaces", "\xEF\xBB\xBF :020000040001F9\r\n\r\n:040000001122334452 \r\n:00000001FF\r\n", 1, 0x10000,
       0x10003, {0x11, 0x22, 0x33, 0x44}, ""},
      {"hex_cr_line_ends", ":020000040001F9\r:040000001122334452\r:00000001FF\r", 1, 0x10000, 0x10003, {0x11, 0x22, 0x33, 0x44}, ""},
      {"hex_segment_base", ":020000021000EC\n:02F0F000A1B2CB\n:00000001FF\n", 1, 0x1F0F0, 0x1F0F1, {0xA1, 0xB2}, ""},
      {"hex_start_addresses_ignored", ":0400000300001000E9\n:0200100055AAEF\n:0400000500000000F7\n:00000001FF\n", 1, 0x10,
       0x11, {0x55, 0xAA}, ""},
      {"hex_type_06", ":0200100055AAEF\n:00000006FA\n", 0, 0, 0, {}, "line 2: record type 06 is not an Intel HEX type"},
      {"hex_address_record_size", ":00000004FC\n:0200100055AAEF\n", 0, 0, 0, {},
       "line 1: a type 04 record holds 2 data bytes, this one 0"},
      {"hex_crosses_64k", ":04FFFE0001020304F5\n:00000001FF\n", 1, 0xFFFE, 0x10001, {1, 2, 3, 4}, ""},
      {"hex_lower_case", ":02001000abcd76\n:00000001ff\n", 1, 0x10, 0x11, {0xAB, 0xCD}, ""},
      {"hex_after_end", ":0200100055AAEF\n:00000001FF\n:0400000500000000F7\n", 0, 0, 0, {},
       "line 3: text after the end record of line 2"},
      {"hex_no_end_record", ":0200100055AAEF\n", 0, 0, 0, {},
       "the file ends without its end record (:00000001FF): it may have been cut short"},
      {"hex_G_in_address", ":02001G0055AAEF\n", 0, 0, 0, {}, "line 1: 'G' (column 7) is not a hexadecimal digit"},
      {"hex_data_past_line_end", ":0400100055AA\n", 0, 0, 0, {}, "line 1: 6 bytes, but its byte count 0x04 makes 9"},
      {"hex_short_line", ":020010\n", 0, 0, 0, {}, "line 1: too short for an Intel HEX record"},
      {"hex_not_a_record", ":0200100055AAEF\nS9030000FC\n", 0, 0, 0, {},
       "line 2: not an Intel HEX record (it does not begin with ':')"},
      {"hex_wraps_4g", ":02000004FFFFFC\n:04FFFE0001020304F5\n", 0, 0, 0, {},
       "line 2: data at 0xFFFFFFFE runs past the end of the 32-bit address space"},
      {"hex_only_empty_records", ":00001000F0\n:00000001FF\n", 0, 0, 0, {}, "the file holds no data records"},
  };
}

class TextFiles : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFiles, LoadOrFail) {
  const TextCase& c = GetParam();
  ScratchDir dir;
  LoadResult r = LoadImageFile(dir.Write("image", c.content));
  EXPECT_EQ(r.type, std::string(c.name).starts_with("hex") ? kImageIntelHex : kImageSRecord);
  EXPECT_EQ(r.failure, c.failure);
  ASSERT_EQ(r.ok, c.ok);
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
  LoadResult r = LoadImageFile(dir.Write("x.hex", ":04000000AABBCCDDEE\n:020001001122CA\n:01080000EE09\n:00000001FF\n"));
  ASSERT_EQ(r.ok, 1) << r.failure;
  LoadResult want = ExpectedImage(kImageIntelHex, {{0, {0xAA, 0xBB, 0xCC, 0xDD}}, {1, {0x11, 0x22}}, {0x800, {0xEE}}});
  EXPECT_EQ(r.buffer, want.buffer);
  EXPECT_EQ(r.byteMap, want.byteMap);
  EXPECT_EQ(r.blockMap, want.blockMap);
}

TEST(Records, ParsersReadOneLineAtATime) {
  ScratchDir dir;
  std::string path = dir.Write("x", "S0030000FC\r\nS1050010ABCD72\nS5\nS9030000FC\n");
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
  ASSERT_EQ(ParseSRecordLine(*st, f, &kind, &address, &length), 1);
  EXPECT_EQ(kind, kRecordEof);
  fclose(f);
}

// A minimal ELF32 executable: header, program header table, then segment data.
struct Segment {
  uint32_t load;  // p_paddr: where the data is stored
  std::vector<uint8_t> data;
  uint32_t run = 0;        // p_vaddr, when it differs from the load address
  uint32_t type = 1;       // PT_LOAD
};

std::vector<uint8_t> MakeElf(const std::vector<Segment>& segments, uint16_t entrySize = 32, uint16_t machine = 40,
                             uint16_t type = 2, bool little = true) {
  std::vector<uint8_t> f(52 + entrySize * segments.size(), 0);
  auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) f[at + (little ? i : bytes - 1 - i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = little ? 1 : 2, f[6] = 1;
  put(16, type, 2), put(18, machine, 2), put(28, 52, 4), put(42, entrySize, 2), put(44, segments.size(), 2);
  for (size_t i = 0; i < segments.size(); i++) {
    size_t e = 52 + i * entrySize;
    const Segment& s = segments[i];
    put(e, s.type, 4), put(e + 4, f.size(), 4), put(e + 8, s.run != 0 ? s.run : s.load, 4), put(e + 12, s.load, 4);
    put(e + 16, s.data.size(), 4), put(e + 20, s.data.size(), 4);
    f.insert(f.end(), s.data.begin(), s.data.end());
  }
  return f;
}

TEST(Executable, LoadSegmentsAtTheirLoadAddressesInAddressOrder) {
  // Listed out of address order; initialised data that runs in RAM at 0x100 but is stored at
  // 0x40002000; a note segment and a segment without file data, which load nothing.
  std::vector<Segment> segs = {{0x40001000, RandomBytes(0x200, 1)},
                               {0x40000000, RandomBytes(0x100, 2)},
                               {0x40000800, {}},
                               {0x40002400, RandomBytes(0x400, 3)},
                               {0x40002000, RandomBytes(0x30, 4), 0x100},
                               {0x40003000, RandomBytes(0x20, 5), 0, 4}};
  LoadResult want = ExpectedImage(kImageAxf, {{segs[0].load, segs[0].data}, {segs[1].load, segs[1].data},
                                              {segs[3].load, segs[3].data}, {segs[4].load, segs[4].data}});
  ScratchDir dir;
  LoadResult r = LoadImageFile(dir.Write("x.axf", MakeElf(segs)));
  ASSERT_EQ(r.ok, 1) << r.failure;
  EXPECT_EQ(r.type, kImageAxf);
  EXPECT_EQ(r.low, 0x40000000u);
  EXPECT_EQ(r.high, 0x400027FFu);
  EXPECT_EQ(r.buffer, want.buffer);
  EXPECT_EQ(r.byteMap, want.byteMap);
  EXPECT_EQ(r.blockMap, want.blockMap);
  EXPECT_EQ(r.blockMap[0], 0x11);
  EXPECT_EQ(r.blockMap[1], 0x03);  // block 8 (the data) and the block-aligned 0x400-byte segment: block 9
}

TEST(Executable, HighestAddressIsTheFurthestSegmentEnd) {
  // The second-lowest segment ends beyond the highest-addressed one.
  std::vector<Segment> segs = {{0x2000, RandomBytes(0x10, 4)}, {0x1000, RandomBytes(0x3000, 5)}};
  ScratchDir dir;
  LoadResult r = LoadImageFile(dir.Write("x.axf", MakeElf(segs)));
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.high, 0x3FFFu);
  EXPECT_EQ(r.buffer, ExpectedImage(kImageAxf, {{0x1000, segs[1].data}, {0x2000, segs[0].data}}).buffer);
}

TEST(Executable, MalformedExecutablesFail) {
  std::vector<Segment> one = {{0x1000, RandomBytes(0x40, 6)}};
  std::vector<uint8_t> wideEntries = MakeElf(one, 40);
  std::vector<uint8_t> shortTable = MakeElf(one);
  shortTable[44] = 200;  // 200 entries: the table runs past the end of the file
  std::vector<uint8_t> farOffset = MakeElf(one);
  farOffset[52 + 7] = 0x10;  // p_offset 0x10000054
  std::vector<uint8_t> noHeaders = MakeElf({});
  noHeaders.resize(64);  // long enough to be recognised
  std::vector<uint8_t> cutData = MakeElf(one);
  cutData.resize(cutData.size() - 1);
  struct {
    const char* name;
    std::vector<uint8_t> file;
    std::string failure;
  } cases[] = {
      {"entry size 31", MakeElf(one, 31), "program header entries of 31 bytes (32 at least)"},
      {"no program headers", noHeaders, "the executable has no program headers"},
      {"no loadable segment with file data", MakeElf({{0x1000, {}}, {0x2000, {1, 2}, 0, 4}}),
       "the executable has no loadable segment with data"},
      {"table past the end of the file", shortTable, "the program header table lies outside the file"},
      {"segment past 4 GiB", MakeElf({{0xFFFFFFF0, RandomBytes(0x20, 7)}}),
       "the segment at 0xFFFFFFF0 runs past the end of the 32-bit address space"},
      {"segment offset past the end", farOffset, "the segment at 0x1000 has data beyond the end of the file"},
      {"segment data cut short", cutData, "the segment at 0x1000 has data beyond the end of the file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    LoadResult r = LoadImageFile(dir.Write("x.axf", c.file));
    EXPECT_EQ(r.type, kImageAxf);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.failure, c.failure);
  }
  ScratchDir dir;  // larger entries are walked at their own stride
  LoadResult r = LoadImageFile(dir.Write("x.axf", wideEntries));
  ASSERT_EQ(r.ok, 1);
  EXPECT_EQ(r.buffer, ExpectedImage(kImageAxf, {{0x1000, one[0].data}}).buffer);
}

TEST(FormatRecognition, ByContent) {
  std::vector<Segment> one = {{0x1000, RandomBytes(4, 8)}};
  std::vector<uint8_t> elf = MakeElf(one);
  std::vector<uint8_t> header52(elf.begin(), elf.begin() + 52);
  std::vector<uint8_t> class64 = elf;
  class64[4] = 2;
  std::vector<uint8_t> noEncoding = elf;
  noEncoding[5] = 0;
  std::vector<uint8_t> sThenBinary = RandomBytes(64, 9);
  sThenBinary[0] = 'S', sThenBinary[1] = '1', sThenBinary[2] = 0;
  const std::string notArm = " not a 32-bit little-endian ARM executable";
  struct {
    const char* name;
    std::vector<uint8_t> file;
    int32_t type;  // -1: refused
    std::string failure;
  } cases[] = {
      {"12 bytes", RandomBytes(12, 9), kImageBinary, ""},
      {"S, then bytes that are not text", sThenBinary, kImageBinary, ""},
      {"ARM executable", elf, kImageAxf, ""},
      {"ELF header alone (52 bytes)", header52, -1, "an ARM executable that ends after its header"},
      {"ELF cut in its header", std::vector<uint8_t>(elf.begin(), elf.begin() + 20), -1,
       "an ELF file too short for its header"},
      {"x86", MakeElf(one, 32, 3), -1, "a 32-bit little-endian ELF executable for x86," + notArm},
      {"ARM relocatable object", MakeElf(one, 32, 40, 1), -1,
       "a 32-bit little-endian ELF relocatable object for ARM," + notArm},
      {"big-endian ARM executable", MakeElf(one, 32, 40, 2, false), -1,
       "a 32-bit big-endian ELF executable for ARM," + notArm},
      {"64-bit class", class64, -1, "a 64-bit little-endian ELF executable for ARM," + notArm},
      {"no data encoding", noEncoding, -1, "a 32-bit unknown-byte-order ELF file for machine 10240," + notArm},
      {"white space only", {'\n', ' ', '\t', '\r', '\n'}, -1, "the file holds nothing but white space"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    LoadResult r = LoadImageFile(dir.Write("x", c.file));
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.failure, c.failure);
    ASSERT_EQ(r.ok, c.type >= 0 ? 1 : 0);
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
  std::string path = dir.Write("x.axf", MakeElf({{0x1000, RandomBytes(4, 10)}}));
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto st = std::make_unique<ImageState>();
  fseek(f, 7, SEEK_SET);
  EXPECT_EQ(IsArmExecutable(*st, f), 1);
  EXPECT_EQ(ftell(f), 7);
  EXPECT_EQ(st->elfHeader[18], 40);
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
      {"srec", "S1050400AABB91\nS9030000FC\n", kImageSRecord},
      {"hex", ":02040000AABB95\n:00000001FF\n", kImageIntelHex},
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
  std::vector<uint8_t> elf = MakeElf({{0x800, RandomBytes(0x900, 11)}});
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
