#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/context.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/log.h"
#include "tests/support/temp_dir.h"

namespace {

uint32_t Tid() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

std::string LastError() {
  char text[512];
  GetLastErrorText(text);
  return text;
}

std::string Message(int code, const ErrorArgs& args) {
  char out[512];
  strcpy(out, "untouched");
  FormatErrorMessage(out, code, args);
  return out;
}

ErrorArgs Numbers(std::initializer_list<uint32_t> v, const char* text = nullptr, int variant = 0) {
  ErrorArgs a;
  int i = 0;
  for (uint32_t x : v) a.v[i++] = x;
  a.text = text;
  a.variant = variant;
  return a;
}

// Every test starts with a freshly attached engine on the test thread.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EngineThreadControl(ProcessAttach), 1); }
  void TearDown() override { EngineThreadControl(ProcessDetach); }
};

TEST(Catalogue, TextsWithTheirArguments) {
  struct Case {
    int code;
    ErrorArgs args;
    const char* text;
  };
  const Case cases[] = {
      {1, Numbers({9600}), "Baud rate 9600 is not valid\n"},
      {1, Numbers({static_cast<uint32_t>(-5)}), "Baud rate -5 is not valid\n"},
      {2, Numbers({}, "COM3"), "Cannot open port COM3\n"},
      {3, Numbers({8}), "Invalid chip select 8; should be 0 to 7\n"},
      {4, Numbers({0x8000}), "Invalid chip offset 0x8000; should be at 64K boundary\n"},
      {5, Numbers({}, "/x/chiplist.txt"), "Cannot open chiplist file /x/chiplist.txt\n"},
      {6, {}, "Error while processing chiplist file\n"},
      {9, {}, "Unsupported combination of baseband and RF chip found on the target\n"},
      {16, {}, "Target communication failure\n"},
      {23, {}, "RAM found at specified chip select/offset\n"},
      {24, Numbers({0x2249}, "AMD", 1), "Unknown flash found: manufacturer name: AMD, model id: 0x2249\n"},
      {24, Numbers({0x1F, 0xFFFF}, nullptr, 2), "Unknown flash found: manufacturer id: 0x1f, model id: 0xffff\n"},
      {24, Numbers({0x227E, 0xFFFF2210, 0x2200}, "AMD", 3),
       "Unknown flash found: manufacturer name: AMD, model id: 0x227e/0x2210/0x2200\n"},
      {24, Numbers({0x89, 0x227E, 0xFFFFFFFF, 0x0001}, nullptr, 4),
       "Unknown flash found: manufacturer id: 0x89, model id: 0x227e/0xffff/0x1\n"},
      {24, Numbers({1, 2}, "AMD", 5), "untouched"},
      {25, Numbers({}, "input data byte map"), "Internal memory allocation error during input data byte map processing\n"},
      {27, Numbers({}, "flash.bin"), "Invalid flash driver name: flash.bin\n"},
      {28, Numbers({}, "a.hex"), "Can not open input file a.hex\n"},
      {29, Numbers({}, "a.hex"), "Error reading input file a.hex\n"},
      {30, Numbers({0x40000000, 0x40FFFFFF, 0, 0x1FFFFF, 0x40000000, 0x401FFFFF}),
       "AXF data area [0x40000000, 0x40ffffff] not fully within\nlow chip range [0x0, 0x1fffff] or\nhigh chip range "
       "[0x40000000, 0x401fffff]\n"},
      {31, Numbers({0x200000, 0x1FFFFF}), "Highest data address 0x200000 above chip highest address 0x1fffff\n"},
      {32, Numbers({}, "out.bin"), "Can not create output file out.bin\n"},
      {33, {}, "untouched"},
      {36, {}, "Invalid flashing option specified\n"},
      {37, {}, "untouched"},
      {38, Numbers({EraseDone}, "EraseFlash"),
       "Invalid operation requested (VarnFlashEngine_EraseFlash) in target state: erase flash done\n"},
      {39, {}, "Invalid thread id\n"},
      {40, {}, "untouched"},
      {43, {}, "Target is not in specified boot mode\n"},
      {0, {}, "untouched"},
      {44, {}, "Job stopped on request\n"},
      {45, Numbers({921600, 307200}, "BX20"),
       "Baud rate 921600 is not supported by the BX20 baseband chip; the fastest rate it supports is 307200\n"},
      {46, {}, "untouched"},
      {-1, {}, "untouched"},
  };
  for (const Case& c : cases) EXPECT_EQ(Message(c.code, c.args), c.text) << "code " << c.code;
}

TEST(Catalogue, LongTextIsCutAt511Characters) {
  std::string path(2000, 'p');
  char out[600];
  memset(out, 'x', sizeof out);
  ASSERT_TRUE(FormatErrorMessage(out, 28, Numbers({}, path.c_str())));
  EXPECT_EQ(strlen(out), 511u);
  EXPECT_EQ(out[512], 'x');  // nothing written past the 512-byte field
}

TEST(Catalogue, StateNames) {
  const char* names[] = {"not connected",
                         "connected",
                         "connected and input file opened",
                         "connected and output file created",
                         "copy to flash in progress and input file opened",
                         "copy to flash done and input file opened",
                         "copy from flash in progress and output file opened",
                         "copy from flash done and output file opened",
                         "erase flash in progress",
                         "erase flash done",
                         "connected and flash input/output file closed"};
  for (int s = 0; s <= 10; s++) EXPECT_STREQ(TargetStateName(s), names[s]);
}

// A byte dump longer than the log buffer ends with its last whole item, never half of one.
TEST_F(Engine, ByteDumpCutToTheLogBufferKeepsWholeItems) {
  static std::string seen;
  SetLogCallback([](const char* text) {
    seen = text;
    return 0;
  });
  std::vector<uint8_t> bytes(2000, 0xAB);
  for (const char* item : {" %02x", "%02x "}) {
    LogBytes(*CurrentContext(), "Sending:", bytes.data(), bytes.size(), item);
    ASSERT_GT(seen.size(), 4090u - 3);
    EXPECT_LT(seen.size(), 4096u);
    EXPECT_EQ((seen.size() - strlen("Sending:")) % 3, 0u) << item;
  }
}

TEST_F(Engine, EveryOperationChecksItsState) {
  struct Op {
    const char* name;
    std::function<int()> call;
    std::vector<int32_t> allowed;
  };
  TargetConfig config{0, 1, 1, 0, 0};
  FlashInfo info{};
  const Op ops[] = {
      {"ConnectTargetAndDetectFlash",
       [&] { return ConnectTargetAndDetectFlash(1, 9600, 0, 0, "none", &config, &info); },
       {NotConnected}},
      {"CreateOutputFile", [] { return CreateOutputFile("/nonexistent-dir/out.bin"); }, {Connected}},
      {"EraseFlash", [] { return EraseFlash(); }, {Connected}},
      {"CopyFileToFlash", [] { return CopyFileToFlash(7); }, {InputFileOpened}},
      {"CopyFlashToFile", [] { return CopyFlashToFile(0, 0x100); }, {OutputFileCreated}},
      {"CloseFile", [] { return CloseFile(); }, {CopyToFlashDone, CopyFromFlashDone}},
      {"DisconnectTarget", [] { return DisconnectTarget(); }, {EraseDone, FileClosed}},
  };
  EngineContext* ctx = CurrentContext();
  for (const Op& op : ops) {
    for (int32_t state = NotConnected; state <= FileClosed; state++) {
      bool allowed = false;
      for (int32_t a : op.allowed) allowed |= a == state;
      if (allowed) continue;
      ctx->state = state;
      EXPECT_EQ(op.call(), 38) << op.name << " in " << state;
      EXPECT_EQ(LastError(), std::string("Invalid operation requested (VarnFlashEngine_") + op.name +
                                 ") in target state: " + TargetStateName(state) + "\n");
      EXPECT_EQ(ctx->state, state);
    }
  }
}

TEST_F(Engine, OutputFileIsCreatedAndClosed) {
  EngineContext* ctx = CurrentContext();
  char path[] = "/tmp/varn_engine_outXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(CurrentContext()->state, NotConnected);
  ctx->state = Connected;
  ASSERT_EQ(CreateOutputFile(path), 0);
  EXPECT_EQ(ctx->state, OutputFileCreated);
  EXPECT_EQ(ctx->fileIsInput, 0u);
  ASSERT_NE(ctx->file, nullptr);
  fputs("data", ctx->file);
  ctx->state = CopyFromFlashDone;
  ASSERT_EQ(CloseFile(), 0);
  EXPECT_EQ(ctx->state, FileClosed);
  EXPECT_EQ(ctx->file, nullptr);
  FILE* f = fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  char back[8] = {};
  EXPECT_EQ(fread(back, 1, sizeof back, f), 4u);
  fclose(f);
  unlink(path);

  ctx->state = Connected;
  EXPECT_EQ(CreateOutputFile("/nonexistent-dir/out.bin"), 32);
  EXPECT_EQ(LastError(), "Can not create output file /nonexistent-dir/out.bin\nNo such file or directory\n");
  EXPECT_EQ(ctx->state, Connected);

  // Bytes that cannot be written when the file is closed (here a device that is always full)
  // fail the close: the read's data did not reach the file.
  ctx->state = Connected;
  ASSERT_EQ(CreateOutputFile("/dev/full"), 0);
  fputs("data", ctx->file);
  ctx->state = CopyFromFlashDone;
  EXPECT_EQ(CloseFile(), 35);
  EXPECT_EQ(LastError(), "Write to output file failed\n");
  EXPECT_EQ(ctx->file, nullptr);
  EXPECT_NE(ctx->state, FileClosed);
}

// A read into a regular file writes beside it: the file keeps what it held until the read has
// succeeded (its mode too), and a read that never closes its file leaves nothing behind.
TEST_F(Engine, AReadReplacesARegularFileOnlyWhenItSucceeded) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string path = dir / "out.bin";
  auto content = [&] {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    for (int c; f != nullptr && (c = getc(f)) != EOF;) s.push_back(static_cast<char>(c));
    if (f != nullptr) fclose(f);
    return s;
  };
  auto entries = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) n += e.is_regular_file();
    return n;
  };
  FILE* earlier = fopen(path.c_str(), "wb");
  ASSERT_NE(earlier, nullptr);
  fputs("earlier", earlier);
  fclose(earlier);
  chmod(path.c_str(), 0640);

  EngineContext* ctx = CurrentContext();
  ctx->state = Connected;
  ASSERT_EQ(CreateOutputFile(path.c_str()), 0);
  fputs("half a read", ctx->file);
  fflush(ctx->file);
  EXPECT_EQ(content(), "earlier");
  EXPECT_EQ(entries(), 2);
  EngineThreadControl(ProcessDetach);  // the worker ends after a failed read
  ASSERT_EQ(EngineThreadControl(ProcessAttach), 1);
  EXPECT_EQ(content(), "earlier");
  EXPECT_EQ(entries(), 1);

  ctx = CurrentContext();
  ctx->state = Connected;
  ASSERT_EQ(CreateOutputFile(path.c_str()), 0);
  fputs("whole read", ctx->file);
  ctx->state = CopyFromFlashDone;
  ASSERT_EQ(CloseFile(), 0);
  EXPECT_EQ(content(), "whole read");
  EXPECT_EQ(entries(), 1);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Engine, CloseFileReleasesTheImage) {
  EngineContext* ctx = CurrentContext();
  ctx->fileIsInput = 1;
  ctx->image.imageBuffer = static_cast<uint8_t*>(malloc(1024));
  ctx->image.byteMap = static_cast<uint8_t*>(calloc(128, 1));
  ctx->image.blockMap = static_cast<uint8_t*>(calloc(1, 1));
  ctx->state = CopyToFlashDone;
  ASSERT_EQ(CloseFile(), 0);
  EXPECT_EQ(ctx->state, FileClosed);
  EXPECT_EQ(ctx->image.imageBuffer, nullptr);
  EXPECT_EQ(ctx->image.byteMap, nullptr);
  EXPECT_EQ(ctx->image.blockMap, nullptr);
}

TEST_F(Engine, CopyFileToFlashRejectsAnUnknownMode) {
  EngineContext* ctx = CurrentContext();
  for (int32_t mode : {3, -1}) {
    ctx->state = InputFileOpened;
    EXPECT_EQ(CopyFileToFlash(mode), 36);
    EXPECT_EQ(LastError(), "Invalid flashing option specified\n");
    EXPECT_EQ(ctx->state, InputFileOpened);
  }
  // A valid mode goes on to program, which needs the chip that connect chose.
  ChipEntry chip{};
  ctx->chips.chosen = &chip;
  ctx->state = InputFileOpened;
  CopyFileToFlash(2);
  EXPECT_EQ(ctx->flash.updateSectors, 1u);
  EXPECT_EQ(ctx->flash.eraseWholeChips, 0u);
  EXPECT_EQ(ctx->state, CopyToFlashInProgress);
  ctx->chips.chosen = nullptr;
}

TEST_F(Engine, CopyFlashToFileStaysInsideTheChip) {
  EngineContext* ctx = CurrentContext();
  ChipEntry chip{};
  chip.sizeBytes = 0x10000;
  struct Case {
    uint32_t offset, length;
    bool inside;
  };
  const Case cases[] = {{0x10, 0x20, true},       {0xFC00, 0x400, true},       {0xFFFF, 1, true},
                        {0xFC00, 0x401, false},   {0x10000, 1, false},         {0xFFFFFC00, 0x400, false},
                        {0x400, 0xFFFFFC00, false}, {0, 0, false}};
  for (const Case& c : cases) {
    ctx->chips.chosen = &chip;
    ctx->state = OutputFileCreated;
    int rc = CopyFlashToFile(c.offset, c.length);
    if (c.inside) {
      EXPECT_NE(rc, 31) << c.offset << "+" << c.length;
      EXPECT_EQ(ctx->state, CopyFromFlashInProgress);
    } else {
      EXPECT_EQ(rc, 31) << c.offset << "+" << c.length;
      char expected[128];
      snprintf(expected, sizeof expected, "Highest data address 0x%x above chip highest address 0xffff\n",
               c.offset + c.length - 1);
      EXPECT_EQ(LastError(), expected);
      EXPECT_EQ(ctx->state, OutputFileCreated);
    }
  }
  ctx->chips.chosen = nullptr;
}

TEST_F(Engine, SetParameter) {
  EngineContext* ctx = CurrentContext();
  EXPECT_EQ(ctx->serial.minReadTimeoutMs, 2000);
  EXPECT_EQ(SetParameter(0, -5), 0);
  EXPECT_EQ(ctx->serial.minReadTimeoutMs, -5);
  EXPECT_EQ(SetParameter(1, 1), 0);
  EXPECT_EQ(ctx->fullDuplex, 1);
  EXPECT_EQ(SetParameter(1, 0), 0);
  EXPECT_EQ(ctx->fullDuplex, 0);

  ProgressInfo p;
  ASSERT_EQ(GetProgress(0xFFFFFFFF, &p), 39);  // leaves a message behind
  for (auto [number, value] : {std::pair{1, 2}, {1, -1}, {2, 0}, {-1, 0}}) {
    EXPECT_EQ(SetParameter(number, value), 40);
    EXPECT_EQ(LastError(), "Invalid thread id\n");
  }
  EXPECT_EQ(ctx->fullDuplex, 0);
}

TEST_F(Engine, SmallOperations) {
  char version[8] = {};
  EXPECT_EQ(GetEngineVersion(version), 0);
  EXPECT_STREQ(version, "2.21");
  EngineContext* ctx = CurrentContext();
  EXPECT_EQ(ctx->flash.compressionEnabled, 1u);  // attached, not created on first use
  EXPECT_EQ(DisableCompression(), 0);
  EXPECT_EQ(ctx->flash.compressionEnabled, 0u);
  EXPECT_EQ(EngineThreadControl(7), 1);
  EXPECT_EQ(CurrentContext(), ctx);
}

TEST_F(Engine, ProgressOfAnotherThread) {
  std::mutex m;
  std::condition_variable cv;
  uint32_t tid = 0;
  bool filled = false, detach = false, detached = false;
  std::thread worker([&] {
    EngineThreadControl(ThreadAttach);
    EngineContext* ctx = CurrentContext();
    ctx->progress.percentTransferred = 42;
    ctx->progress.percentProgrammed = 17;
    ctx->progress.eraseTimeTenths = 35;
    ctx->progress.programTimeTenths = 7;
    std::unique_lock<std::mutex> lock(m);
    tid = Tid();
    filled = true;
    cv.notify_all();
    cv.wait(lock, [&] { return detach; });
    EngineThreadControl(ThreadDetach);
    detached = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return filled; });
  }
  ProgressInfo p{};
  ASSERT_EQ(GetProgress(tid, &p), 0);
  EXPECT_FLOAT_EQ(p.percentTransferred, 42);
  EXPECT_FLOAT_EQ(p.percentProgrammed, 17);
  EXPECT_FLOAT_EQ(p.eraseSeconds, 3.5f);
  EXPECT_FLOAT_EQ(p.programSeconds, 0.7f);
  {
    std::unique_lock<std::mutex> lock(m);
    detach = true;
    cv.notify_all();
    cv.wait(lock, [&] { return detached; });
  }
  worker.join();
  EXPECT_EQ(GetProgress(tid, &p), 39);
  EXPECT_EQ(LastError(), "Invalid thread id\n");
}

TEST_F(Engine, The65thThreadHasAContextButNoSlot) {
  // The test thread holds slot 1 of 64; 64 more threads attach and wait.
  constexpr int kThreads = 64;
  std::mutex m;
  std::condition_variable cv;
  std::vector<uint32_t> tids(kThreads);
  std::vector<int> compressed(kThreads);
  int attached = 0;
  bool release = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      std::unique_lock<std::mutex> lock(m);
      EngineThreadControl(ThreadAttach);  // in order: attach under the lock
      tids[i] = Tid();
      compressed[i] = CurrentContext() != nullptr && CurrentContext()->flash.compressionEnabled;
      attached++;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      lock.unlock();
      EngineThreadControl(ThreadDetach);
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return attached == kThreads; });
  }
  int registered = 0;
  for (int i = 0; i < kThreads; i++) {
    ProgressInfo p;
    if (GetProgress(tids[i], &p) == 0) registered++;
    EXPECT_EQ(compressed[i], 1);
  }
  EXPECT_EQ(registered, 63);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  // the slots are free again
  std::thread late([] {
    EngineThreadControl(ThreadAttach);
    ProgressInfo p;
    EXPECT_EQ(GetProgress(Tid(), &p), 0);
    EngineThreadControl(ThreadDetach);
  });
  late.join();
}

TEST_F(Engine, AThreadThatNeverAttachedGetsAContextWithCompressionOff) {
  uint32_t tid = 0;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false, done = false;
  EngineContext seen{};
  std::thread t([&] {
    EngineContext* ctx = CurrentContext();
    if (ctx == nullptr) std::abort();
    seen.state = ctx->state;
    seen.flash.compressionEnabled = ctx->flash.compressionEnabled;
    seen.serial.minReadTimeoutMs = ctx->serial.minReadTimeoutMs;
    ctx->progress.percentTransferred = 9;
    std::unique_lock<std::mutex> lock(m);
    tid = Tid();
    ready = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
    EngineThreadControl(ThreadDetach);
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready; });
  }
  EXPECT_EQ(seen.state, NotConnected);
  EXPECT_EQ(seen.flash.compressionEnabled, 0u);
  EXPECT_EQ(seen.serial.minReadTimeoutMs, 2000);
  ProgressInfo p{};
  EXPECT_EQ(GetProgress(tid, &p), 0);  // registered like an attached thread
  EXPECT_FLOAT_EQ(p.percentTransferred, 9);
  {
    std::lock_guard<std::mutex> lock(m);
    done = true;
  }
  cv.notify_all();
  t.join();
}

}  // namespace
