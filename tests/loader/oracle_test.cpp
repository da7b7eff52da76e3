// Files written by other tools (binutils objcopy and ld, srec_cat) from the same random data
// must load to exactly the bytes and maps that data implies; the same files damaged as files
// get damaged must fail, saying where and what.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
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
    ASSERT_EQ(r.ok, 1) << r.failure;
    EXPECT_EQ(r.type, want.type);
    EXPECT_EQ(r.low, want.low);
    EXPECT_EQ(r.high, want.high);
    EXPECT_EQ(r.imageStart, want.imageStart);
    ASSERT_EQ(r.buffer.size(), want.buffer.size());
    EXPECT_TRUE(r.buffer == want.buffer);
    EXPECT_TRUE(r.byteMap == want.byteMap);
    EXPECT_EQ(r.blockMap, want.blockMap);
  }

  // Links chunk<i>.o, made from the chunks, into <endian>.axf (see LinkedExecutablesAtTheirLoadAddresses).
  void Link(const std::vector<Chunk>& chunks, const std::string& endian) {
    WriteChunks(chunks);
    dir_.Write("image.ld",
               "ENTRY(_start)\n_start = 0x40001000;\n"
               "PHDRS { p0 PT_LOAD; p1 PT_LOAD; p2 PT_LOAD; }\n"
               "SECTIONS {\n"
               "  .c0 0x40001000 : { chunk0.o(.c0) } :p0\n"
               "  .c1 0x40000000 : { chunk1.o(.c1) } :p1\n"
               "  .c2 0x00000400 : AT(0x40002400) { chunk2.o(.c2) } :p2\n"
               "  /DISCARD/ : { *(*) }\n}\n");
    std::string bfd = "elf32-" + endian + "arm";
    for (int i = 0; i < 3; i++) {
      std::string c = std::to_string(i);
      Run(std::string(VARN_ARM_OBJCOPY) + " -I binary -O " + bfd + " -B arm --rename-section .data=.c" + c +
          ",alloc,load,contents chunk" + c + ".bin chunk" + c + ".o");
    }
    Run(std::string(VARN_ARM_LD) + (endian[0] == 'b' ? " -EB" : " -EL") + " -T image.ld chunk0.o chunk1.o chunk2.o -o " +
        endian + ".axf");
  }

  // How often `what` occurs in the file.
  size_t Count(const std::string& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

  ScratchDir dir_;
};

TEST_F(ToolFiles, ContiguousDataAcross64KBoundaries) {
  std::vector<Chunk> chunks = {{0xF0F0, RandomBytes(70000, 21)}};
  WriteChunks(chunks);
  std::string at = Hex(chunks[0].address);
  Run(std::string(VARN_OBJCOPY) + " -I binary -O srec --change-addresses " + at + " chunk0.bin objcopy.srec");
  Run(std::string(VARN_OBJCOPY) + " -I binary -O ihex --change-addresses " + at + " chunk0.bin objcopy.hex");
  // srec_cat writes an S5 record count unless told not to, and no end record.
  Run(std::string(VARN_SREC_CAT) + " chunk0.bin -binary -offset " + at + " -o with_s5.srec -motorola");
  Run(std::string(VARN_SREC_CAT) + " chunk0.bin -binary -offset " + at + " -o srec_cat.srec -motorola -disable=data-count");
  Run(std::string(VARN_SREC_CAT) + " chunk0.bin -binary -offset " + at +
      " -o srec_cat_s3.srec -motorola -address-length=4 -disable=data-count");
  Run(std::string(VARN_SREC_CAT) + " chunk0.bin -binary -offset " + at + " -o srec_cat.hex -intel");
  // The same files with CR LF line ends.
  Run("sed 's/$/\\r/' objcopy.srec > crlf.srec && sed 's/$/\\r/' srec_cat.hex > crlf.hex");
  LoadResult srec = ExpectedImage(kImageSRecord, chunks), hex = ExpectedImage(kImageIntelHex, chunks);
  for (const char* name : {"objcopy.srec", "srec_cat.srec", "with_s5.srec", "srec_cat_s3.srec", "crlf.srec"})
    ExpectLoads(name, srec);
  for (const char* name : {"objcopy.hex", "srec_cat.hex", "crlf.hex"}) ExpectLoads(name, hex);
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

// Linked as the ARM linker links firmware: program headers out of address order, and
// initialised data that runs in RAM at 0x400 but is stored in the flash at 0x40002400.
TEST_F(ToolFiles, LinkedExecutablesAtTheirLoadAddresses) {
  std::vector<Chunk> chunks = {
      {0x40001000, RandomBytes(0x200, 24)}, {0x40000000, RandomBytes(0x100, 25)}, {0x40002400, RandomBytes(0x400, 26)}};
  Link(chunks, "little");
  LoadResult want = ExpectedImage(kImageAxf, chunks);
  ExpectLoads("little.axf", want);
  EXPECT_EQ(want.low, 0x40000000u);
  EXPECT_EQ(want.high, 0x400027FFu);
  // The same executable as S-records and Intel HEX, converted by objcopy (Intel HEX with the
  // entry point as a start-address record, type 05).
  Run(std::string(VARN_ARM_OBJCOPY) + " -O srec little.axf little.srec");
  Run(std::string(VARN_ARM_OBJCOPY) + " -O ihex little.axf little.hex");
  ASSERT_EQ(Count(In("little.hex"), ":04000005"), 1u);
  ExpectLoads("little.srec", ExpectedImage(kImageSRecord, chunks));
  ExpectLoads("little.hex", ExpectedImage(kImageIntelHex, chunks));
}

// Each file is made by a tool and then damaged; the load must fail with `failure` in its reason.
TEST_F(ToolFiles, DamagedFilesFailSayingWhereAndWhat) {
  std::vector<Chunk> chunks = {
      {0x40001000, RandomBytes(0x200, 27)}, {0x40000000, RandomBytes(0x100, 28)}, {0x40002400, RandomBytes(0x400, 29)}};
  Link(chunks, "big");
  Link(chunks, "little");  // leaves chunk<i>.o little-endian
  Run(std::string(VARN_ARM_OBJCOPY) + " -O srec little.axf objcopy.srec");
  Run(std::string(VARN_ARM_OBJCOPY) + " -O ihex little.axf objcopy.hex");
  Run(std::string(VARN_ARM_OBJCOPY) + " -O binary --gap-fill 0xFF little.axf little.bin");
  Run(std::string(VARN_SREC_CAT) + " little.bin -binary -o srec_cat.srec -motorola");  // with an S5 count
  Run(std::string(VARN_SREC_CAT) + " little.bin -binary -o srec_cat.hex -intel");
  for (const char* name : {"objcopy.srec", "objcopy.hex", "srec_cat.srec", "srec_cat.hex"})
    ASSERT_EQ(LoadImageFile(In(name)).ok, 1) << name << " undamaged";

  enum Damage { FlipDigit, DropLine, CutInLine, CutAtLine, AppendLine, Truncate, AsIs };
  struct Case {
    const char* file;
    Damage damage;
    int line;  // the line damaged (from 1), or for Truncate the bytes kept
    std::string failure;
  };
  const Case cases[] = {
      {"objcopy.srec", FlipDigit, 3, "line 3: checksum 0x"},
      {"objcopy.hex", FlipDigit, 2, "line 2: checksum 0x"},
      {"srec_cat.srec", FlipDigit, 5, "line 5: checksum 0x"},
      {"srec_cat.hex", FlipDigit, 4, "line 4: checksum 0x"},
      {"srec_cat.srec", DropLine, 4, "S5 counts "},
      {"objcopy.srec", CutInLine, 6, "line 6: "},
      {"objcopy.hex", CutAtLine, 5, "the file ends without its end record (:00000001FF)"},
      {"srec_cat.hex", AppendLine, 0, "text after the end record of line "},
      {"objcopy.srec", AppendLine, 0, "text after the end record of line "},
      {"little.axf", Truncate, 0x200, "has data beyond the end of the file"},
      {"big.axf", AsIs, 0, "a 32-bit big-endian ELF executable for ARM, not a 32-bit little-endian ARM executable"},
      {"chunk0.o", AsIs, 0, "a 32-bit little-endian ELF relocatable object for ARM, not"},
      {VARN_OBJCOPY, AsIs, 0, "a 64-bit little-endian ELF "},  // a program of this machine given by mistake
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " damage " + std::to_string(c.damage) + " at " + std::to_string(c.line));
    std::string source = c.file[0] == '/' ? c.file : In(c.file);
    std::ifstream in(source, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(content.empty());
    std::vector<std::string> lines;
    std::istringstream split(content);
    for (std::string l; std::getline(split, l);) lines.push_back(l);
    std::string damaged;
    auto join = [&] {
      for (const std::string& l : lines) damaged += l + "\n";
    };
    switch (c.damage) {
      case FlipDigit: {
        char& digit = lines[c.line - 1][10];
        digit = digit == '0' ? '1' : '0';
        join();
        break;
      }
      case DropLine: lines.erase(lines.begin() + c.line - 1), join(); break;
      case CutInLine: lines.resize(c.line), lines.back().resize(lines.back().size() / 2), join(); break;
      case CutAtLine: lines.resize(c.line), join(); break;
      case AppendLine: lines.push_back(lines[1]), join(); break;
      case Truncate: damaged = content.substr(0, c.line); break;
      case AsIs: damaged = content; break;
    }
    LoadResult r = LoadImageFile(dir_.Write("damaged", damaged));
    EXPECT_EQ(r.ok, 0);
    EXPECT_NE(r.failure.find(c.failure), std::string::npos) << r.failure;
  }
}

}  // namespace
