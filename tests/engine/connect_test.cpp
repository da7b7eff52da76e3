#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/context.h"
#include "engine/engine.h"
#include "tests/support/pty_peer.h"

namespace {

std::vector<std::string> logLines;
int Collect(const char* text) {
  logLines.push_back(text);
  return 0;
}

std::string LastError() {
  char text[512];
  GetLastErrorText(text);
  return text;
}

// A chip list with one valid entry, in a temporary file.
class ChipListFile {
 public:
  explicit ChipListFile(const char* content) {
    char name[] = "/tmp/varn_chiplistXXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      if (write(fd, content, strlen(content)) < 0) path_.clear();
      close(fd);
    }
  }
  ~ChipListFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

constexpr char kGoodList[] =
    "; test chips\n"
    "AM29LV160DB AMD 0x2249 0x01 0x200000(1*0x4000+2*0x2000+1*0x8000+31*0x10000) generic.bin\n";

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EngineThreadControl(ProcessAttach), 1);
    ASSERT_TRUE(peer.ok());
    peer.UsePortDir();
    logLines.clear();
  }
  void TearDown() override {
    EngineThreadControl(ProcessDetach);
    unsetenv("VARNFLASH_PORT_DIR");
  }
  int Run(int32_t port, int32_t baud, uint32_t cs, uint32_t offset, const char* list, TargetConfig config) {
    FlashInfo info{};
    return ConnectTargetAndDetectFlash(port, baud, cs, offset, list, &config, &info);
  }
  PtyPeer peer{3};
  ChipListFile chips{kGoodList};
  TargetConfig internal{0, 1, 1, 0, 0};
};

TEST_F(Connect, FailuresBeforeAndAfterThePortIsOpen) {
  ChipListFile broken{"AM29LV160DB AMD 0x2249 0x01 0x200000(1*0x4000) generic.bin\n"};
  struct Case {
    int32_t port, baud;
    uint32_t cs, offset;
    const char* list;
    TargetConfig config;
    int code;
    std::string text;
    int logLinesExpected;
  };
  const std::string portDir = getenv("VARNFLASH_PORT_DIR");
  const Case cases[] = {
      {3, 9600, 0, 0, chips.path(), internal, 1, "Baud rate 9600 is not valid\n", 0},
      {4, 115200, 0, 0, chips.path(), internal, 2,
       "Cannot open port COM4\n" + portDir + "/COM4: No such file or directory\n", 0},
      {3, 115200, 8, 0, chips.path(), internal, 3, "Invalid chip select 8; should be 0 to 7\n", 1},
      {3, 115200, 0, 0x8000, chips.path(), internal, 4, "Invalid chip offset 0x8000; should be at 64K boundary\n", 1},
      {3, 115200, 0, 0, "/nonexistent/chiplist.txt", internal, 5,
       "Cannot open chiplist file /nonexistent/chiplist.txt\nNo such file or directory\n", 1},
      {3, 115200, 0, 0, broken.path(), internal, 6,
       "Error while processing chiplist file\n" + std::string(broken.path()) +
           " line 1: the sector layout adds up to 0x4000 bytes, the size is 0x200000\n",
       1},
      {3, 115200, 0, 0, chips.path(), {0, 3, 1, 0, 0}, 10, "User specified unsupported boot mode\n", 2},
      {3, 115200, 0, 0, chips.path(), {0, 1, 5, 0, 0}, 11, "User specified unsupported protocol\n", 2},
      {3, 115200, 0, 0, chips.path(), {0, 2, 1, 0, 0}, 11, "User specified unsupported protocol\n", 2},
      {3, 115200, 0, 0, chips.path(), {11, 2, 5, 0, 0}, 7, "User specified unsupported baseband chip\n", 2},
      {3, 115200, 0, 0, chips.path(), {-1, 1, 1, 0, 0}, 7, "User specified unsupported baseband chip\n", 2},
  };
  SetLogCallback(Collect);
  for (const Case& c : cases) {
    logLines.clear();
    EXPECT_EQ(Run(c.port, c.baud, c.cs, c.offset, c.list, c.config), c.code) << c.text;
    EXPECT_EQ(LastError(), c.text);
    EXPECT_EQ(CurrentContext()->state, NotConnected);
    EXPECT_EQ(CurrentContext()->serial.fd, 0) << "port left open after " << c.text;
    EXPECT_EQ(CurrentContext()->chips.entries, nullptr) << "chip list kept after " << c.text;
    EXPECT_EQ(static_cast<int>(logLines.size()), c.logLinesExpected) << c.text;
  }
}

TEST_F(Connect, LogsItsStepsOnlyToACallback) {
  SetParameter(0, 100);
  SetLogCallback(Collect);
  EXPECT_NE(Run(3, 921600, 0, 0, chips.path(), internal), 0);
  ASSERT_GE(logLines.size(), 2u);
  EXPECT_EQ(logLines[0], "Communication port successfully opened");
  EXPECT_EQ(logLines[1], "Chiplist file found and successfully processed");
  EXPECT_EQ(CurrentContext()->serial.fd, 0);
  EXPECT_EQ(peer.HostBaud(), 9600);  // the pty's settings were restored on close

  logLines.clear();
  SetLogCallback(nullptr);
  EXPECT_NE(Run(3, 921600, 0, 0, chips.path(), internal), 0);
  EXPECT_TRUE(logLines.empty());
}

TEST_F(Connect, ASilentTargetIsNeverConnected) {
  // A request that passes every check up to the chip list, on a line where nothing answers,
  // must fail with the port closed. 921600 baud skips the boot-loader step.
  SetParameter(0, 100);
  int rc = Run(3, 921600, 7, 0x10000, chips.path(), internal);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(CurrentContext()->state, NotConnected);
  EXPECT_EQ(CurrentContext()->serial.fd, 0);
  EXPECT_EQ(CloseFile(), 38);
  EXPECT_EQ(LastError(),
            "Invalid operation requested (VarnFlashEngine_CloseFile) in target state: not connected\n");
}

}  // namespace
