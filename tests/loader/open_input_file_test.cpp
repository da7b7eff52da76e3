// OpenInputFile on the calling thread's context: the mapping into flash offsets, the chip
// range checks, the error texts, and that a failure leaves nothing allocated or open.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/engine.h"
#include "image/bitmap.h"
#include "image/loader.h"
#include "image/lzss.h"
#include "tests/loader/image_files.h"

namespace {

std::vector<std::string> logLines;
int CollectLog(const char* text) {
  logLines.emplace_back(text);
  return 0;
}

// ELF32 little-endian ARM executable with one segment, loaded and run at `vaddr`.
std::vector<uint8_t> Executable(uint32_t vaddr, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f(52 + 32, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[16] = 2, f[18] = 40;
  put(28, 52), f[42] = 32, f[44] = 1;
  put(52, 1), put(56, 84), put(60, vaddr), put(64, vaddr), put(68, static_cast<uint32_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// The header of an x86 executable (ELF32, little-endian, machine 3) with an empty table.
std::string X86Executable() {
  std::string f(84, '\0');
  f[0] = 0x7F, f[1] = 'E', f[2] = 'L', f[3] = 'F', f[4] = 1, f[5] = 1, f[16] = 2, f[18] = 3;
  return f;
}

class OpenInputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = CurrentContext();
    ASSERT_NE(ctx_, nullptr);
    chip_ = ChipEntry{};
    chip_.sizeBytes = 0x100000;  // 1 MiB
    ctx_->state = Connected;
    ctx_->flashBase = 0x41000000;  // chip select 1, offset 0
    ctx_->chips.chosen = &chip_;
    ctx_->log.callback = nullptr;
    logLines.clear();
  }

  void TearDown() override {
    ReleaseImageBuffers(ctx_->image);
    ctx_->chips.chosen = nullptr;
    ctx_->state = NotConnected;
    ctx_->log.callback = nullptr;
  }

  int Open(const std::string& name, const std::string& content) {
    path_ = dir_.Write(name, content);
    return OpenInputFile(path_.c_str(), &info_);
  }
  int Open(const std::string& name, const std::vector<uint8_t>& content) {
    return Open(name, std::string(content.begin(), content.end()));
  }

  void ExpectFailedCleanly(int rc, int code, const std::string& message) {
    EXPECT_EQ(rc, code);
    EXPECT_STREQ(ctx_->messageText, message.c_str());
    EXPECT_EQ(ctx_->state, Connected);
    EXPECT_EQ(ctx_->file, nullptr);
    EXPECT_EQ(ctx_->image.imageBuffer, nullptr);
    EXPECT_EQ(ctx_->image.byteMap, nullptr);
    EXPECT_EQ(ctx_->image.blockMap, nullptr);
    EXPECT_EQ(ctx_->image.segmentList, nullptr);
  }

  EngineContext* ctx_ = nullptr;
  ChipEntry chip_{};
  ScratchDir dir_;
  std::string path_;
  ImageInfo info_{};
};

TEST_F(OpenInputFileTest, ImageIsAlignedToWholeBlocksWithErasedSlack) {
  ctx_->flash.compressionEnabled = 1;
  ctx_->link.encoder.restartPending = 0;
  ASSERT_EQ(Open("x.srec", "S1061234AABBCC82\nS9030000FC\n"), 0);
  EXPECT_EQ(ctx_->state, InputFileOpened);
  EXPECT_EQ(ctx_->file, nullptr);
  EXPECT_EQ(info_.fileType, kImageSRecord);
  EXPECT_EQ(info_.lowAddress, 0x1234u);
  EXPECT_EQ(info_.highAddress, 0x1236u);
  const ImageState& im = ctx_->image;
  EXPECT_EQ(im.imageStart, 0x1000u);
  ASSERT_EQ(im.imageSize, 0x400);
  for (uint32_t i = 0; i < 0x400; i++) EXPECT_EQ(TestMapBit(im.byteMap, i), i >= 0x234 && i <= 0x236) << i;
  EXPECT_EQ(im.blockMap[0], 0x01);
  EXPECT_EQ(im.imageBuffer[0x235], 0xBB);
  EXPECT_EQ(im.imageBuffer[0x233], 0xFF);
  for (uint32_t i = 0; i < kLzssSlack; i++) EXPECT_EQ(im.imageBuffer[0x400 + i], 0xFF);
  EXPECT_EQ(ctx_->link.encoder.restartPending, 1u);
}

TEST_F(OpenInputFileTest, LogLinesOnlyWithACallback) {
  ASSERT_EQ(Open("x.hex", ":020000040001F9\n:040000001122334452\n:00000001FF\n"), 0);
  EXPECT_TRUE(logLines.empty());
  ReleaseImageBuffers(ctx_->image);
  ctx_->state = Connected;
  ctx_->log.callback = CollectLog;
  ASSERT_EQ(OpenInputFile(path_.c_str(), &info_), 0);
  std::vector<std::string> want = {
      "Input file successfully opened",
      "Input file is in Intel-Hex format.\n",
      "Input file preprocessed. LowAddr = 0x00010000 HiAddr = 0x00010003\n",
      "Block boundary adjusted image limits: LowAddr = 0x00010000 HiAddr = 0x000103ff\n",
      "Read buffer successfully allocated.\n",
      "Read buffer successfully filled.\n",
  };
  EXPECT_EQ(logLines, want);
}

TEST_F(OpenInputFileTest, BinaryUpToTheChipsLastByte) {
  std::vector<uint8_t> bytes = RandomBytes(chip_.sizeBytes, 31);
  bytes[0] = 0;  // neither "S" nor ":"
  ASSERT_EQ(Open("full.bin", bytes), 0);
  EXPECT_EQ(info_.fileType, kImageBinary);
  EXPECT_EQ(info_.highAddress, chip_.sizeBytes - 1);
  EXPECT_EQ(ctx_->image.imageSize, static_cast<int32_t>(chip_.sizeBytes));
  EXPECT_EQ(ctx_->image.imageBuffer[chip_.sizeBytes - 1], bytes.back());
  ReleaseImageBuffers(ctx_->image);
  ctx_->state = Connected;
  bytes.push_back(0);
  ExpectFailedCleanly(Open("over.bin", bytes), 31, "Highest data address 0x100000 above chip highest address 0xfffff\n");
}

TEST_F(OpenInputFileTest, ExecutableInEitherWindowBecomesFlashOffsets) {
  std::vector<uint8_t> data = RandomBytes(0x300, 32);
  for (uint32_t base : {0x41000000u, 0x01000000u}) {
    SCOPED_TRACE(base);
    ctx_->state = Connected;
    ReleaseImageBuffers(ctx_->image);
    ASSERT_EQ(Open("x.axf", Executable(base + 0x20100, data)), 0);
    EXPECT_EQ(info_.fileType, kImageAxf);
    EXPECT_EQ(info_.lowAddress, base + 0x20100);
    EXPECT_EQ(info_.highAddress, base + 0x203FF);
    EXPECT_EQ(ctx_->image.imageStart, 0x20000u);
    EXPECT_EQ(ctx_->image.imageSize, 0x400);
    EXPECT_EQ(ctx_->image.imageBuffer[0x100], data[0]);
    EXPECT_EQ(ctx_->image.blockMap[0], 0x01);
  }
}

TEST_F(OpenInputFileTest, ExecutableOutsideBothWindows) {
  ExpectFailedCleanly(Open("x.axf", Executable(0x410FFFF0, RandomBytes(0x20, 33))), 30,
                      "AXF data area [0x410ffff0, 0x4110000f] not fully within\n"
                      "low chip range [0x1000000, 0x10fffff] or\n"
                      "high chip range [0x41000000, 0x410fffff]\n");
}

TEST_F(OpenInputFileTest, MalformedFilesAreError29WithWhatIsWrong) {
  struct {
    const char* name;
    std::string content;
    std::string detail;
  } cases[] = {
      {"checksum.srec", "S107010001020304ED\nS10701040506070800\nS9030000FC\n",
       "line 2: checksum 0x00 does not match the record (0xD9)"},
      {"type6.hex", ":0200100055AAEF\n:00000006FA\n:00000001FF\n", "line 2: record type 06 is not an Intel HEX type"},
      {"nodata.srec", "S00600004844521B\nS9030000FC\n", "the file holds no data records"},
      {"notrecords.srec", "Some text that starts with S\n", "line 1: 'm' (column 3) is not a hexadecimal digit"},
      {"empty.bin", "", "the file is empty"},
      {"x86.elf", X86Executable(),
       "a 32-bit little-endian ELF executable for x86, not a 32-bit little-endian ARM executable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx_->state = Connected;
    ctx_->chips.chosen = &chip_;
    int rc = Open(c.name, c.content);
    ExpectFailedCleanly(rc, 29, "Error reading input file " + path_ + "\n" + c.detail + "\n");
  }
}

TEST_F(OpenInputFileTest, OnlyARegularFileIsOpened) {
  std::string missing = dir_.path() + "/none.srec";
  ExpectFailedCleanly(OpenInputFile(missing.c_str(), &info_), 28,
                      "Can not open input file " + missing + "\nNo such file or directory\n");
  std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct {
    std::string path;
    const char* kind;
  } cases[] = {{dir_.path(), "a directory"}, {fifo, "a FIFO"}, {"/dev/null", "a character device"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    ctx_->state = Connected;
    ExpectFailedCleanly(OpenInputFile(c.path.c_str(), &info_), 28,
                        "Can not open input file " + c.path + "\nIt is " + c.kind + ", not a regular file\n");
  }
  ctx_->state = InputFileOpened;
  EXPECT_EQ(OpenInputFile(missing.c_str(), &info_), 38);
  EXPECT_EQ(ctx_->state, InputFileOpened);
}

}  // namespace
