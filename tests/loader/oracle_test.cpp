// Files written by other tools (binutils objcopy and ld, srec_cat) from the same random data
// must load to exactly the bytes and maps that data implies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "image/loader.h"
#include "tests/loader/image_files.h"

namespace {

std::string Hex(uint32_t v) {
  char s[16];
  snprintf(s, sizeof s, "0x%X", v);
  return s;
}

class ToolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {VARN_OBJCOPY, VARN_SREC_CAT, VARN_ARM_LD, VARN_ARM_OBJCOPY})
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: run scripts/setup";
  }

  // Runs a shell command in the scratch directory.
  void Run(const std::string& command) {
    std::string full = "cd '" + dir_.path() + "' && " + command + " 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << full;
  }

  std::string In(const std::string& name) const { return dir_.path() + "/" + name; }

  // Writes each chunk to chunk<i>.bin.
  void WriteChunks(const std::vector<Chunk>& chunks) {
    for (size_t i = 0; i < chunks.size(); i++) dir_.Write("chunk" + std::to_string(i) + ".bin", chunks[i].bytes);
  }

  void ExpectLoads(const std::string& name, const LoadResult& want) {
    SCOPED_TRACE(name);
    LoadResult r = LoadImageFile(In(name));
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(r.type, want.type);
    EXPECT_EQ(r.low, want.low);
    EXPECT_EQ(r.high, want.high);
    EXPECT_EQ(r.imageStart, want.imageStart);
    ASSERT_EQ(r.buffer.size(), want.buffer.size());
    EXPECT_TRUE(r.buffer == want.buffer);
    EXPECT_TRUE(r.byteMap == want.byteMap);
    EXPECT_EQ(r.blockMap, want.blockMap);
  }

  ScratchDir dir_;
};

TEST_F(ToolFiles, ContiguousDataAcross64KBoundaries) {
  std::vector<Chunk> chunks = {{0xF0F0, RandomBytes(70000, 21)}};
  WriteChunks(chunks);
  std::string at = Hex(chunks[0].address);
  Run(std::string(VARN_OBJCOPY) + " -I binary -O srec --change-addresses " + at + " chunk0.bin objcopy.srec");
  Run(std::string(VARN_OBJCOPY) + " -I binary -O ihex --change-addresses " + at + " chunk0.bin objcopy.hex");
  // srec_cat writes an S5 record count unless told not to; an S5 record makes a file invalid.
  Run(std::string(VARN_SREC_CAT) + " chunk0.bin -binary -offset " + at + " -o with_s5.srec -motorola");
  Run(std::string(VARN_SREC_CAT) + " chunk0.bin -binary -offset " + at + " -o srec_cat.srec -motorola -disable=data-count");
  Run(std::string(VARN_SREC_CAT) + " chunk0.bin -binary -offset " + at +
      " -o srec_cat_s3.srec -motorola -address-length=4 -disable=data-count");
  Run(std::string(VARN_SREC_CAT) + " chunk0.bin -binary -offset " + at + " -o srec_cat.hex -intel");
  // The same files with CR LF line ends.
  Run("sed 's/$/\\r/' objcopy.srec > crlf.srec && sed 's/$/\\r/' srec_cat.hex > crlf.hex");
  LoadResult srec = ExpectedImage(kImageSRecord, chunks), hex = ExpectedImage(kImageIntelHex, chunks);
  for (const char* name : {"objcopy.srec", "srec_cat.srec", "srec_cat_s3.srec", "crlf.srec"}) ExpectLoads(name, srec);
  for (const char* name : {"objcopy.hex", "srec_cat.hex", "crlf.hex"}) ExpectLoads(name, hex);
  EXPECT_EQ(LoadImageFile(In("with_s5.srec")).ok, 0);
}

TEST_F(ToolFiles, SparseDataWithGaps) {
  std::vector<Chunk> chunks = {{0x1234, RandomBytes(3000, 22)}, {0x8000, RandomBytes(500, 23)}, {0x30001, {0x5A}}};
  WriteChunks(chunks);
  std::string inputs;
  for (size_t i = 0; i < chunks.size(); i++)
    inputs += " chunk" + std::to_string(i) + ".bin -binary -offset " + Hex(chunks[i].address);
  Run(std::string(VARN_SREC_CAT) + inputs + " -o srec_cat.srec -motorola -disable=data-count");
  Run(std::string(VARN_SREC_CAT) + inputs + " -o srec_cat.hex -intel");
  Run(std::string(VARN_OBJCOPY) + " -I srec -O ihex srec_cat.srec objcopy.hex");
  Run(std::string(VARN_OBJCOPY) + " -I ihex -O srec srec_cat.hex objcopy.srec");
  ExpectLoads("srec_cat.srec", ExpectedImage(kImageSRecord, chunks));
  ExpectLoads("objcopy.srec", ExpectedImage(kImageSRecord, chunks));
  ExpectLoads("srec_cat.hex", ExpectedImage(kImageIntelHex, chunks));
  ExpectLoads("objcopy.hex", ExpectedImage(kImageIntelHex, chunks));
}

TEST_F(ToolFiles, LinkedExecutablesWithSegmentsOutOfAddressOrder) {
  // Program headers list 0x40001000, then 0x40000000, then 0x40002400.
  std::vector<Chunk> chunks = {
      {0x40001000, RandomBytes(0x200, 24)}, {0x40000000, RandomBytes(0x100, 25)}, {0x40002400, RandomBytes(0x400, 26)}};
  WriteChunks(chunks);
  dir_.Write("image.ld",
             "ENTRY(_start)\n_start = 0x40001000;\n"
             "PHDRS { p0 PT_LOAD; p1 PT_LOAD; p2 PT_LOAD; }\n"
             "SECTIONS {\n"
             "  .c0 0x40001000 : { chunk0.o(.c0) } :p0\n"
             "  .c1 0x40000000 : { chunk1.o(.c1) } :p1\n"
             "  .c2 0x40002400 : { chunk2.o(.c2) } :p2\n"
             "  /DISCARD/ : { *(*) }\n}\n");
  LoadResult want = ExpectedImage(kImageAxf, chunks);
  for (const char* endian : {"little", "big"}) {
    std::string bfd = std::string("elf32-") + endian + "arm";
    for (int i = 0; i < 3; i++) {
      std::string c = std::to_string(i);
      Run(std::string(VARN_ARM_OBJCOPY) + " -I binary -O " + bfd + " -B arm --rename-section .data=.c" + c +
          ",alloc,load,contents chunk" + c + ".bin chunk" + c + ".o");
    }
    std::string elf = std::string(endian) + ".axf";
    Run(std::string(VARN_ARM_LD) + (endian[0] == 'b' ? " -EB" : " -EL") + " -T image.ld chunk0.o chunk1.o chunk2.o -o " + elf);
    ExpectLoads(elf, want);
    EXPECT_EQ(want.low, 0x40000000u);
    EXPECT_EQ(want.high, 0x400027FFu);
  }
  // The same executable as S-records and Intel HEX, converted by objcopy. Intel HEX gets no
  // start-address record (type 05), which would make the file invalid.
  Run(std::string(VARN_ARM_OBJCOPY) + " -O srec little.axf little.srec");
  Run(std::string(VARN_ARM_OBJCOPY) + " -O ihex --set-start 0 big.axf big.hex");
  ExpectLoads("little.srec", ExpectedImage(kImageSRecord, chunks));
  ExpectLoads("big.hex", ExpectedImage(kImageIntelHex, chunks));
}

}  // namespace
