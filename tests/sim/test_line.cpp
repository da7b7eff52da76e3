// varnsim as a process: its command line, its pseudo-terminal, the boot ROM protocols over
// the line, rate mismatch and line noise, sessions and stopping.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "sim/adapter.h"
#include "sim/flash.h"
#include "sim/hostline.h"
#include "sim/lineutil.h"
#include "simtest.h"
#include "tests/support/temp_dir.h"

using namespace simtest;

namespace {

// Starts varnsim with `args` in the background, waits (at most 10 s) for its ready line, reads
// where `link` points while it serves, and stops it. Files in `dir`: out and target, removed.
std::string LinkWhileServing(const std::string& args, const std::string& dir,
                             const std::string& link) {
  std::string cmd = std::string(VARNSIM_PATH) + " " + args + " >" + dir + "/out 2>&1 & " +
                    "for i in $(seq 200); do grep -q '^ready' " + dir + "/out && break; " +
                    "sleep 0.05; done; readlink " + link + " >" + dir + "/target; kill $!; wait";
  std::string target;
  if (system(cmd.c_str()) == 0) {
    std::ifstream t(dir + "/target");
    t >> target;
  }
  unlink((dir + "/out").c_str());
  unlink((dir + "/target").c_str());
  return target;
}

TEST(SimOptions, RejectsBadValuesWithExitCode2) {
  const std::vector<std::vector<std::string>> bad = {
      {"--baseband", "0x24"},
      {"--baseband", "0x20", "--bus", "8"},
      {"--baseband", "0x25", "--bus", "32"},
      {"--baseband", "0x20", "--boot", "sideways"},
      {"--baseband", "0x20", "--firmware-baud", "12345"},
      {"--baseband", "0x20", "--firmware", "xml"},
      {"--baseband", "0x20", "--boot-frame", "both"},
      {"--baseband", "0x20", "--timing", "slow"},
      {"--baseband", "0x20", "--cs", "8=ram"},
      {"--baseband", "0x20", "--cs", "0=rom:1:2"},
      {"--baseband", "0x20", "--cs", "0=amd:0x01:0x22DA:0x100000:8*0x2000"},
      {"--baseband", "0x20", "--fault", "melt@0x10"},
      {"--baseband", "0x20", "--line-noise", "0"},
      {"--baseband", "0x20", "--chip-config", "0x10000"},
      {"--baseband", "0x20", "--bx32"},
      {"--baseband", "0x20", "--frobnicate"},
      {"--baseband"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> all = {VARNSIM_PATH, "--port-dir", "/tmp", "--port", "9"};
    all.insert(all.end(), args.begin(), args.end());
    std::string cmd;
    for (const auto& a : all) cmd += "'" + a + "' ";
    int st = system((cmd + "2>/dev/null >/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << cmd;
  }
  varnsim::SimOptions o;
  std::string err;
  ASSERT_TRUE(varnsim::ParseSimOptions(
      {"--port-dir", "/x", "--port", "3", "--baseband", "0x30", "--bus", "32", "--boot",
       "external", "--firmware", "binary", "--firmware-baud", "57600", "--boot-frame", "alt",
       "--cs", "1=amd:0x01:0x22DA:0x400000:8*0x2000+63*0x10000", "--cs=2=ram", "--timing",
       "real", "--fault", "erase@0x10000", "--line-noise", "7", "--sessions", "2", "--rf", "1"},
      &o, &err)) << err;
  EXPECT_EQ(o.baseband, 0x30);
  EXPECT_EQ(o.bus, 32);
  EXPECT_TRUE(o.externalBoot && o.binaryFirmware && o.realTiming);
  EXPECT_EQ(o.firmwareBaud, 57600u);
  EXPECT_EQ(o.bootFrame, 1);
  EXPECT_EQ(o.cs[1].kind, 2);
  EXPECT_EQ(o.cs[1].chips.size(), 2u);  // the same part on both halves of a 32-bit bus
  EXPECT_EQ(o.cs[2].kind, 1);
  EXPECT_EQ(o.faults.size(), 1u);
  EXPECT_EQ(o.faults[0].offset, 0x10000u);
  EXPECT_EQ(o.lineNoise, 7u);
  EXPECT_EQ(o.sessions, 2);
}

TEST(SimProcessLine, ReadyLineLinkAndStopBySignal) {
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x20"}, 7));
  EXPECT_EQ(p.readyLine.rfind("ready COM7 /dev/pts/", 0), 0u) << p.readyLine;
  struct stat st;
  EXPECT_EQ(lstat(p.link.c_str(), &st), 0);
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_NE(lstat(p.link.c_str(), &st), 0);
  // A stale link is replaced; a file that is not a link is never touched.
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const char* dir = temp.path().c_str();
  std::string com = std::string(dir) + "/COM8";
  ASSERT_EQ(symlink("/nonexistent", com.c_str()), 0);
  std::string target =
      LinkWhileServing(std::string("--port-dir ") + dir + " --port 8 --baseband 0x20", dir, com);
  EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;
  unlink(com.c_str());
  { std::ofstream f(com); f << "keep"; }
  std::string cmd = std::string(VARNSIM_PATH) + " --port-dir " + dir + " --port 8 --baseband 0x20 2>/dev/null";
  int rc = system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1);
  std::ifstream f(com);
  std::string kept;
  f >> kept;
  EXPECT_EQ(kept, "keep");
}

// A port is served by one simulator at a time: a second one started on it is refused before it
// writes anything, and the first keeps its line. Once the first has stopped, the port is free.
TEST(SimProcessLine, ASecondSimulatorOnAPortInUseIsRefused) {
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x20"}, 4));
  std::string ptyPath = p.readyLine.substr(p.readyLine.rfind(' ') + 1);
  std::string second = "--port-dir " + p.dir + " --port 4 --baseband 0x20 --trace " + p.dir + "/trace";
  std::string err = p.dir + "/err";
  int rc = system(
      ("timeout -s KILL 20 " + std::string(VARNSIM_PATH) + " " + second + " >/dev/null 2>" + err).c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 1) << rc;
  {
    std::ifstream f(err);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("COM4 in " + p.dir + " is in use by another varnsim (process " +
                        std::to_string(p.pid) + ")"),
              std::string::npos)
        << text;
  }
  struct stat st;
  EXPECT_NE(stat((p.dir + "/trace").c_str(), &st), 0) << "the refused one wrote its trace";
  char target[256] = {0};
  ASSERT_GT(readlink(p.link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), ptyPath);
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_NE(lstat((p.link + ".lock").c_str(), &st), 0) << "lock file left behind";
  // Free again: a new simulator takes the port and shows its own line.
  std::string now = LinkWhileServing(second, p.dir, p.link);
  EXPECT_EQ(now.rfind("/dev/pts/", 0), 0u) << now;
  for (const char* f : {"/err", "/trace"}) unlink((p.dir + f).c_str());
}

class SProtocol : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SProtocol, LoadsAndStartsAtTheRateChosen) {
  uint32_t baud = GetParam();
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x22"}));
  // Bytes before a command, and a pair with an unknown command byte, are skipped.
  ASSERT_TRUE(p.Send({0x11, BOOT_LOADER_COMMAND, 0x07}));
  if (baud == 115200) {
    ASSERT_TRUE(p.Send({BOOT_LOADER_COMMAND, BOOT_LOADER_TO_115200}));
    usleep(20000);
    ASSERT_TRUE(p.Baud(115200));
  }
  ASSERT_TRUE(p.Send(SLoad(Program("echo20"))));
  EXPECT_EQ(p.Read(1), Bytes{BOOT_ACK});
  ASSERT_TRUE(p.Send(B("ping")));
  EXPECT_EQ(p.Read(4), B("ping"));
  // The program's port runs at the rate the boot ROM left: another rate at the host turns
  // every byte into another one, both ways.
  ASSERT_TRUE(p.Baud(baud == 115200 ? 38400 : 19200));
  ASSERT_TRUE(p.Send(B("abc")));
  Bytes g = p.Read(3, 1000);
  for (size_t i = 0; i < g.size(); i++) EXPECT_NE(g[i], "abc"[i]);
}

INSTANTIATE_TEST_SUITE_P(Sim, SProtocol, ::testing::Values(38400u, 115200u));

TEST(Rom25, ProbeEchoChecksumStartAndResetEndsSession) {
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x25", "--sessions", "2"}));
  Bytes prog = Program("echo25");
  ASSERT_FALSE(prog.empty());
  for (int session = 0; session < 2; session++) {
    ASSERT_TRUE(p.Send({BOOT_ROM_PROBE, 0x00}));
    ASSERT_EQ(p.Read(1), Bytes{BOOT_ACK});
    ASSERT_TRUE(p.Send({BOOT_ACK}));
    Bytes all = {(uint8_t)prog.size(), (uint8_t)(prog.size() >> 8)};
    all.insert(all.end(), prog.begin(), prog.end());
    for (uint8_t b : all) {  // every byte comes back before the next is sent
      ASSERT_TRUE(p.Send({b}));
      ASSERT_EQ(p.Read(1), Bytes{b});
    }
    Bytes sum = p.Read(4);
    ASSERT_EQ(sum.size(), 4u);
    uint32_t target = sum[0] | sum[1] << 8 | sum[2] << 16 | (uint32_t)sum[3] << 24;
    EXPECT_EQ(target, varnsim::WordSum(prog.data(), prog.size()));
    ASSERT_TRUE(p.Send({BOOT_ACK}));
    EXPECT_EQ(p.Read(1), Bytes{BOOT_ACK});  // the program's own ACK
    ASSERT_TRUE(p.Send(B("hi")));
    EXPECT_EQ(p.Read(2), B("hi"));
    ASSERT_TRUE(p.Send(B("R")));  // the chip's reset: back to the boot ROM
    usleep(100000);
  }
  EXPECT_EQ(p.Wait(5000), 0);  // two sessions ended with a reset
}

TEST(Rom25, IgnoresTheSProtocolAndOtherBytes) {
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x25"}));
  ASSERT_TRUE(p.Send({BOOT_LOADER_COMMAND, BOOT_LOADER_TO_115200, BOOT_LOADER_COMMAND, BOOT_LOADER_DOWNLOAD, 0, 0, 0, 4,
                      0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0}));
  ASSERT_TRUE(p.Send({BOOT_ROM_PROBE, 0x01}));
  EXPECT_EQ(p.Read(1, 300), Bytes{});
  ASSERT_TRUE(p.Send({BOOT_ROM_PROBE, 0x00}));
  EXPECT_EQ(p.Read(1), Bytes{BOOT_ACK});
}

TEST(SimProcessLine, NoiseFlipsOneBitInEveryNthByte) {
  Bytes load = SLoad(Program("echo20"));
  Bytes sent = B("abcdef");
  for (bool in : {false, true}) {
    // Out: the ACK is the receiver's byte 1, so "abcdef" are bytes 2..7 and every third
    // byte is hit: 'b' and 'e'. In: the first hit is the third byte after the load: 'c'.
    uint32_t n = in ? (uint32_t)load.size() + 3 : 3;
    std::vector<size_t> hit = in ? std::vector<size_t>{2} : std::vector<size_t>{1, 4};
    SimProcess p;
    ASSERT_TRUE(p.Start({"--baseband", "0x20", in ? "--line-noise-in" : "--line-noise",
                         std::to_string(n)}));
    ASSERT_TRUE(p.Send(load));
    ASSERT_EQ(p.Read(1), Bytes{BOOT_ACK});
    ASSERT_TRUE(p.Send(sent));
    Bytes got = p.Read(6);
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
      uint8_t d = got[i] ^ sent[i];
      bool expectHit = std::find(hit.begin(), hit.end(), i) != hit.end();
      EXPECT_EQ(d != 0, expectHit) << i;
      EXPECT_EQ(d & (d - 1), 0) << i;  // one bit at most
    }
  }
}

TEST(AdapterHold, HoldsUntilTheTimerRunsOrAPacketIsFull) {
  constexpr uint64_t ms = 1000000;
  auto seq = [](size_t from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(from + i);
    return b;
  };
  {  // A short reply waits the whole timer, counted from its first byte.
    varnsim::AdapterHold a(16);
    EXPECT_EQ(a.NextReleaseNs(), ~0ull);
    a.Add(seq(0, 10), 100 * ms);
    a.Add(seq(10, 3), 110 * ms);
    EXPECT_EQ(a.Release(116 * ms - 1), Bytes{});
    EXPECT_EQ(a.NextReleaseNs(), 116 * ms);
    EXPECT_EQ(a.Release(116 * ms), seq(0, 13));
    EXPECT_EQ(a.NextReleaseNs(), ~0ull);
  }
  {  // A full packet goes at once; the bytes behind it start their own timer.
    varnsim::AdapterHold a(16);
    a.Add(seq(0, 30), 0);
    a.Add(seq(30, 40), 5 * ms);
    EXPECT_EQ(a.NextReleaseNs(), 0u);
    EXPECT_EQ(a.Release(5 * ms), seq(0, 62));
    EXPECT_EQ(a.NextReleaseNs(), 21 * ms);
    EXPECT_EQ(a.Release(20 * ms), Bytes{});
    a.Add(seq(70, 200), 20 * ms);  // three more packets fill; 22 bytes stay
    EXPECT_EQ(a.Release(20 * ms), seq(62, 186));
    EXPECT_EQ(a.Release(36 * ms), seq(248, 22));
  }
  {  // No adapter: nothing is held.
    varnsim::AdapterHold a(0);
    a.Add(seq(0, 5), 7 * ms);
    EXPECT_EQ(a.Release(7 * ms), seq(0, 5));
  }
}

TEST(SimProcessLine, AdapterLatencyHoldsTheReceiversBytes) {
  // The boot ROM answers its probe with one byte at once; the adapter holds it for 250 ms.
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x25", "--adapter-latency", "250"}));
  ASSERT_TRUE(p.Send({0xE5, 0x00}));
  EXPECT_EQ(p.Read(1, 150), Bytes{});
  EXPECT_EQ(p.Read(1, 3000), Bytes{0x06});
  varnsim::SimOptions o;
  std::string err;
  EXPECT_FALSE(varnsim::ParseSimOptions(
      {"--port-dir", "/x", "--port", "3", "--baseband", "0x20", "--adapter-latency", "256"}, &o,
      &err));
}

TEST(SimProcessLine, FlashFileInAndOutAfterEverySessionAndAtExit) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const char* dir = temp.path().c_str();
  std::string in = std::string(dir) + "/in.bin", out = std::string(dir) + "/out.bin";
  Bytes content(0x30000);
  for (size_t i = 0; i < content.size(); i++) content[i] = (uint8_t)(i * 13 + (i >> 9));
  {
    std::ofstream f(in, std::ios::binary);
    f.write((const char*)content.data(), content.size());
  }
  auto readOut = [&]() {
    std::ifstream f(out, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  // 32-bit bus: two 1 MiB chips, the file holds the whole 2 MiB as the host addresses it.
  SimProcess p;
  ASSERT_TRUE(p.Start({"--baseband", "0x20", "--bus", "32", "--cs",
                       "0=amd:0x01:0x22DA:0x100000:8*0x2000+15*0x10000", "--flash-in", in,
                       "--flash-out", out, "--sessions", "1"}));
  unlink(out.c_str());
  ASSERT_TRUE(p.Send(SLoad(Program("echo20"))));
  ASSERT_EQ(p.Read(1), Bytes{BOOT_ACK});
  ASSERT_TRUE(p.Send(B("P")));  // reset: the session ends, the flash is saved, varnsim exits
  EXPECT_EQ(p.Wait(5000), 0);
  Bytes saved = readOut();
  ASSERT_EQ(saved.size(), 0x200000u);
  EXPECT_TRUE(std::equal(content.begin(), content.end(), saved.begin()));
  EXPECT_TRUE(std::all_of(saved.begin() + content.size(), saved.end(),
                          [](uint8_t b) { return b == 0xFF; }));
  // A file longer than the flash is refused.
  Bytes big(0x200001, 0);
  {
    std::ofstream f(in, std::ios::binary);
    f.write((const char*)big.data(), big.size());
  }
  SimProcess q;
  EXPECT_FALSE(q.Start({"--baseband", "0x20", "--bus", "32", "--cs",
                        "0=amd:0x01:0x22DA:0x100000:8*0x2000+15*0x10000", "--flash-in", in}));
}

// StrataFlash J3 lock bits are non-volatile: they come from FILE.locks beside --flash-in
// and go to FILE.locks beside --flash-out; a lock file of the wrong size is refused.
TEST(SimProcessLine, J3LockBitsTravelBesideTheFlashFile) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const char* dir = temp.path().c_str();
  std::string in = std::string(dir) + "/in.bin", out = std::string(dir) + "/out.bin";
  auto put = [](const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char*)b.data(), b.size());
  };
  auto get = [](const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  std::vector<std::string> args = {"--baseband", "0x20", "--cs", "0=intel:0x89:0x0016:0x400000:32*0x20000",
                                   "--flash-in", in, "--flash-out", out};
  put(in, Bytes(0x1000, 0xFF));
  Bytes bits(32, 0);
  bits[3] = bits[31] = 1;
  put(LockBitsPath(in), bits);
  SimProcess p;
  ASSERT_TRUE(p.Start(args));
  EXPECT_EQ(p.Stop(), 0);
  EXPECT_EQ(get(LockBitsPath(out)), bits);
  put(LockBitsPath(in), Bytes(31, 0));
  SimProcess q;
  EXPECT_FALSE(q.Start(args));
}

// Flash files that cannot be read or written end varnsim before its port appears: a
// directory given as the flash content, a flash file in a directory that does not exist.
TEST(SimProcessLine, BadFlashFilesAreRefusedBeforeThePortAppears) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const char* dir = temp.path().c_str();
  std::string link = std::string(dir) + "/COM6";
  for (std::vector<std::string> args : {std::vector<std::string>{"--flash-in", dir},
                                        {"--flash-out", std::string(dir) + "/none/out.bin"}}) {
    std::string cmd = std::string(VARNSIM_PATH) + " --port-dir " + dir +
                      " --port 6 --baseband 0x20 --cs 0=amd:0x01:0x22DA:0x100000:16*0x10000";
    for (const std::string& a : args) cmd += " " + a;
    // Bounded: a simulator that wrongly starts serving is killed and fails the check.
    int st = system(("timeout -s KILL 20 " + cmd + " >/dev/null 2>&1").c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << cmd;
    struct stat sb;
    EXPECT_NE(lstat(link.c_str(), &sb), 0) << cmd;
    unlink(link.c_str());
  }
}

// Every way of stopping it saves the flash and removes the port's link; a flash file that can
// no longer be written at the end makes the exit code say so.
TEST(SimProcessLine, StopSignalsSaveTheFlashAndRemoveTheLink) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const char* dir = temp.path().c_str();
  std::string sub = std::string(dir) + "/out", out = sub + "/flash.bin";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  struct Case { int sig; bool removeDir; int exitCode; };
  for (Case c : {Case{SIGTERM, false, 0}, Case{SIGINT, false, 0}, Case{SIGHUP, false, 0},
                 Case{SIGTERM, true, 1}}) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.removeDir ? " flash file gone" : ""));
    SimProcess p;
    ASSERT_TRUE(p.Start({"--baseband", "0x20", "--cs", "0=amd:0x01:0x22DA:0x100000:16*0x10000",
                         "--flash-out", out}));
    ASSERT_EQ(unlink(out.c_str()), 0) << "written at the start";
    if (c.removeDir) {
      ASSERT_EQ(rmdir(sub.c_str()), 0);
    }
    kill(p.pid, c.sig);
    EXPECT_EQ(p.Wait(5000), c.exitCode);
    struct stat sb;
    EXPECT_NE(lstat(p.link.c_str(), &sb), 0) << "link removed";
    if (c.removeDir) continue;
    EXPECT_EQ(stat(out.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0x100000);
  }
}

// A program that polls a flash erase keeps taking host bytes (by its receive interrupt or by
// polling the port) and answers them while the erase runs, at real timing too: a byte that
// comes while the simulator sleeps on the erase wakes it.
class WhileErasing : public ::testing::TestWithParam<const char*> {};

TEST_P(WhileErasing, HostBytesAreTakenWhileTheFlashIsBusy) {
  SimProcess p;
  // 512 KiB chip: the chip erase takes 4 s.
  ASSERT_TRUE(p.Start({"--baseband", "0x20", "--timing", "real", "--cs",
                       "0=amd:0x01:0x22A3:0x80000:8*0x10000"}));
  ASSERT_TRUE(p.Send(SLoad(Program(GetParam()))));
  ASSERT_EQ(p.Read(1), Bytes{BOOT_ACK});
  ASSERT_TRUE(p.Send(B("E")));
  ASSERT_EQ(p.Read(1), B("e"));
  for (const char* s : {"a", "bc"}) {
    usleep(50000);
    ASSERT_TRUE(p.Send(B(s)));
    EXPECT_EQ(p.Read(strlen(s), 1500), B(s));
  }
}

INSTANTIATE_TEST_SUITE_P(Sim, WhileErasing, ::testing::Values("irq20", "echo20"));


// The host's end of a pseudo-terminal opened as varnsim opens it, read by a HostLine, and a
// host descriptor on the slave.
struct HostLineRig {
  std::string dir, path;
  int master = -1, slave = -1, host = -1;
  varnsim::HostLine line;

  bool Start(std::string* err) {
    char tmpl[] = "/tmp/varnsim-test-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::string warning;
    if (!varnsim::OpenLine(dir, 1, &master, &slave, &path, err) ||
        !line.Start(master, slave, path, err, &warning))
      return false;
    if (!warning.empty()) *err = warning;
    host = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return warning.empty() && host >= 0 && varnsim::SetRawBaud(host, 38400);
  }
  // The bytes taken within the time, each with the rate it was taken at.
  std::vector<std::pair<uint32_t, uint8_t>> Take(size_t n, int timeoutMs) {
    std::vector<std::pair<uint32_t, uint8_t>> got;
    for (int i = 0; i < timeoutMs / 10 && got.size() < n; i++) {
      pollfd p = {line.Notify(), POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      for (const varnsim::HostChunk& c : line.Take())
        for (uint8_t b : c.bytes) got.push_back({c.baud, b});
    }
    return got;
  }
  ~HostLineRig() {
    line.Stop();
    for (int fd : {host, slave, master})
      if (fd >= 0) close(fd);
    if (!dir.empty()) {
      varnsim::RemoveLine(dir, 1, path);
      rmdir(dir.c_str());
    }
  }
};

// On a loaded machine the kernel may hand the host's bytes to the simulator after the host
// has switched its rate (here 100 ms late; the host switches 25 ms after its write, as the
// programmer does before the loader's new rate). The bytes keep the rate the host had when it
// wrote them, and those written after the switch the new one.
TEST(HostLine, BytesHandedOverLateKeepTheRateTheyWereWrittenAt) {
  HostLineRig rig;
  int wakes = 0;
  rig.line.beforeBytes = [&wakes] {
    if (wakes++ == 0) usleep(100000);
  };
  std::string err;
  ASSERT_TRUE(rig.Start(&err)) << err;
  ASSERT_EQ(write(rig.host, "\x53\x02", 2), 2);
  usleep(25000);
  ASSERT_TRUE(varnsim::SetRawBaud(rig.host, 115200));
  ASSERT_EQ(write(rig.host, "\x53\x05\x00\x00", 4), 4);
  std::vector<std::pair<uint32_t, uint8_t>> want = {
      {38400, 0x53}, {38400, 0x02}, {115200, 0x53}, {115200, 0x05}, {115200, 0}, {115200, 0}};
  EXPECT_EQ(rig.Take(want.size(), 3000), want);
}

// The host's rate at any past moment: a switch is noted when the host makes it (not only when
// the host next writes or the receiver next asks), so that the receiver's bytes are judged by
// the rate the host had while they were on the line.
TEST(HostLine, RateChangesAreNotedWhenTheHostMakesThem) {
  HostLineRig rig;
  std::string err;
  ASSERT_TRUE(rig.Start(&err)) << err;
  for (uint32_t rate : {115200u, 57600u}) {
    uint64_t before = varnsim::MonotonicNs();
    usleep(1000);
    ASSERT_TRUE(varnsim::SetRawBaud(rig.host, rate));
    usleep(50000);
    uint64_t after = varnsim::MonotonicNs();
    EXPECT_EQ(rig.line.RateAt(after - 1), rate);
    EXPECT_NE(rig.line.RateAt(before), rate);
  }
}

}  // namespace
