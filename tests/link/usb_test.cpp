// USB adapter recognition over a fixture sysfs tree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "link/usb.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class UsbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = temp_.path();
    ASSERT_FALSE(top_.empty());
    sys_ = top_ + "/sys";
    fs::create_directories(top_ + "/dev");
    fs::create_directories(top_ + "/ports");
    fs::create_directories(sys_ + "/class/tty");
    const std::string usb = sys_ + "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    // A two-port adapter: interface 00 and interface 01; a USB modem (ACM) whose tty
    // device is the interface itself; a platform UART; a tty without a device.
    AddTty("ttyUSB0", usb + "/1-2:1.0/ttyUSB0", 1);
    Attribute(usb + "/1-2:1.0/bInterfaceNumber", "00\n");
    AddTty("ttyUSB1", usb + "/1-2:1.1/ttyUSB1", 2);
    Attribute(usb + "/1-2:1.1/bInterfaceNumber", "01\n");
    AddTty("ttyACM0", usb + "/1-2:1.2", 3);
    Attribute(usb + "/1-2:1.2/bInterfaceNumber", "00\n");
    AddTty("ttyS0", sys_ + "/devices/platform/serial8250/tty/ttyS0", 4);
    // FTDI-type adapters carry their latency timer on the tty's device; a platform UART
    // with a file of that name is still no adapter.
    Attribute(usb + "/1-2:1.0/ttyUSB0/latency_timer", "16\n");
    Attribute(sys_ + "/devices/platform/serial8250/tty/ttyS0/latency_timer", "16\n");
    std::ofstream(top_ + "/dev/ttyX9").put('\n');
    fs::create_symlink(top_ + "/dev/ttyX9", top_ + "/ports/COM5");
    setenv("VARNFLASH_PORT_DIR", (top_ + "/ports").c_str(), 1);
  }
  void TearDown() override { unsetenv("VARNFLASH_PORT_DIR"); }
  void Attribute(const std::string& path, const char* text) { std::ofstream(path) << text; }
  // Device directory, class entry, a /dev node stand-in and the COM link to it.
  void AddTty(const std::string& name, const std::string& deviceDir, int com) {
    fs::create_directories(deviceDir);
    fs::create_directories(sys_ + "/class/tty/" + name);
    fs::create_symlink(deviceDir, sys_ + "/class/tty/" + name + "/device");
    std::ofstream(top_ + "/dev/" + name).put('\n');
    fs::create_symlink(top_ + "/dev/" + name, top_ + "/ports/COM" + std::to_string(com));
  }
  TempDir temp_;
  std::string top_, sys_;
};

TEST_F(UsbFixture, OnlyInterfaceZeroOfAUsbDeviceCounts) {
  const char* sys = sys_.c_str();
  EXPECT_EQ(IsUsbSerialPort("COM1", sys), 1);  // adapter, interface 00
  EXPECT_EQ(IsUsbSerialPort("COM2", sys), 0);  // same adapter, interface 01
  EXPECT_EQ(IsUsbSerialPort("COM3", sys), 1);  // the interface is the device itself
  EXPECT_EQ(IsUsbSerialPort("COM4", sys), 0);  // platform UART
  EXPECT_EQ(IsUsbSerialPort("COM5", sys), 0);  // no class entry
  EXPECT_EQ(IsUsbSerialPort("COM6", sys), 0);  // no such port
  EXPECT_EQ(IsUsbSerialPort("COM1", (top_ + "/nosys").c_str()), 0);
  EXPECT_EQ(IsUsbSerialPort("bad", sys), 0);
}

TEST_F(UsbFixture, LatencyTimerOnlyOfAUsbTtyThatHasOne) {
  const char* sys = sys_.c_str();
  char path[4096];
  ASSERT_EQ(UsbLatencyTimerPath((top_ + "/ports/COM1").c_str(), sys, path, sizeof path), 1);
  // The class entry's link leads to the very file the adapter's device holds.
  EXPECT_EQ(std::string(path), fs::canonical(sys_) .string() + "/class/tty/ttyUSB0/device/latency_timer");
  EXPECT_EQ(fs::canonical(path), fs::canonical(sys_ + "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0/latency_timer"));
  EXPECT_EQ(UsbLatencyTimerPath((top_ + "/ports/COM2").c_str(), sys, path, sizeof path), 0);  // none
  EXPECT_EQ(UsbLatencyTimerPath((top_ + "/ports/COM4").c_str(), sys, path, sizeof path), 0);  // UART
  EXPECT_EQ(UsbLatencyTimerPath((top_ + "/ports/COM1").c_str(), sys, path, 20), 0);  // too long
  EXPECT_EQ(IsUsbTty((top_ + "/ports/COM2").c_str(), sys), 1);  // any interface is USB
  EXPECT_EQ(IsUsbTty((top_ + "/ports/COM4").c_str(), sys), 0);
}

TEST_F(UsbFixture, SetLatencyTimerWritesOnlyAnotherValueAndReportsTheOldOne) {
  const std::string timer = top_ + "/timer";
  auto content = [&] {
    std::ifstream f(timer);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  Attribute(timer, "16\n");
  uint32_t previous = 0;
  EXPECT_EQ(SetLatencyTimer(timer.c_str(), 1, &previous), 1);
  EXPECT_EQ(previous, 16u);
  EXPECT_EQ(content(), "1\n");
  EXPECT_EQ(SetLatencyTimer(timer.c_str(), 1, &previous), 1);
  EXPECT_EQ(previous, 1u);
  EXPECT_EQ(SetLatencyTimer(timer.c_str(), 16, nullptr), 1);  // putting the old value back
  EXPECT_EQ(content(), "16\n");
  for (const char* bad : {"", "x\n", "300\n"}) {
    Attribute(timer, bad);
    EXPECT_EQ(SetLatencyTimer(timer.c_str(), 1, &previous), 0) << bad;
    EXPECT_EQ(content(), bad);  // left alone
  }
  EXPECT_EQ(SetLatencyTimer((top_ + "/none").c_str(), 1, &previous), 0);
}

}  // namespace
