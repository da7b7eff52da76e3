// The per-port memory of what a run left on the receiver: where it is kept and what it reads.
#include "engine/port_memory.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PortMemory, PathUnderTheStateDirectoryNamedAfterTheDevice) {
  char path[256];
  ASSERT_TRUE(PortMemoryPath("/dev/ttyUSB0", "/var/state", "/home/op", path, sizeof path));
  EXPECT_STREQ(path, "/var/state/varnflash/_dev_ttyUSB0");
  // A relative XDG_STATE_HOME is not to be used; home's own state directory is.
  ASSERT_TRUE(PortMemoryPath("/tmp/line/COM3", "state", "/home/op", path, sizeof path));
  EXPECT_STREQ(path, "/home/op/.local/state/varnflash/_tmp_line_COM3");
  EXPECT_FALSE(PortMemoryPath("/dev/ttyS0", nullptr, nullptr, path, sizeof path));
  EXPECT_FALSE(PortMemoryPath("/dev/ttyS0", "/var/state", nullptr, path, 20));  // does not fit
}

TEST(PortMemory, ParsesOnlyWhatItWrites) {
  const struct {
    const char* text;
    bool ok;
    int32_t rate, running;
  } cases[] = {
      {"921600 1\n", true, 921600, 1}, {"38400 0", true, 38400, 0}, {"115200 2\n", false, 0, 0},
      {"0 1\n", false, 0, 0},          {"abc", false, 0, 0},         {"57600 1 extra", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    PortMemory m{-1, -1};
    EXPECT_EQ(ParsePortMemory(c.text, &m) != 0, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(m.baudRate, c.rate) << c.text;
      EXPECT_EQ(m.running, c.running) << c.text;
    }
  }
}

}  // namespace
