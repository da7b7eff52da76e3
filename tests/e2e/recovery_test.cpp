// However a job ends, the receiver is left restartable: the next job on the same simulated
// receiver, run at once, works without a power cycle. A failed job resets the receiver on its
// way out; a stop signal ends the job cleanly; a killed programmer's next run finds our program
// still running on the receiver and resets it first.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/report.h"
#include "engine/errors.h"
#include "tests/e2e/harness.h"
#include "tests/support/pipe_parent.h"

using namespace e2e;

namespace {

const std::string kLayout = "1*0x4000+2*0x2000+1*0x8000+31*0x10000";
const std::string kAmd = "0=amd:0x01:0x2249:0x200000:" + kLayout;
constexpr uint32_t kChipSize = 0x200000;

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string WriteSRecords(const TempDir& d, const std::string& name, const Bytes& data, uint32_t at) {
  std::string s = SRecords(data, at);
  WriteFile(d / name, Bytes(s.begin(), s.end()));
  return d / name;
}

// A short read on a receiver whose flash holds `flash`: it must come back right, and must not
// have needed to find a program left running (the job before reset the receiver itself).
void ExpectCleanRead(const TempDir& d, const Programmer& p, const Bytes& flash, const char* rate = "57600") {
  Outcome o = p.Run({d / "check.bin", "-l", "1", "-b", rate, "-r", "-f", "0x2000", "-t", "0x2FFF", "-v"}, d.path());
  EXPECT_EQ(o.exitCode, 0) << o.out;
  EXPECT_EQ(ReadFile(d / "check.bin"), Bytes(flash.begin() + 0x2000, flash.begin() + 0x3000));
  EXPECT_EQ(o.out.find("still running our program"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("may have left our program running"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("retr"), std::string::npos) << o.out;
}

// ---- Every failure resets the receiver on its way out ----------------------------------------

struct FailCase {
  const char* name;
  std::vector<std::string> sim;      // besides the port and the flash file
  std::vector<std::string> options;  // besides the file and -l 1
  std::string file;                  // the job's file in the test directory; "-e" for an erase
  std::string message;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailureThenNextJob : public testing::TestWithParam<FailCase> {};

TEST_P(FailureThenNextJob, RunsAtOnceOnTheSameReceiver) {
  const FailCase& c = GetParam();
  TempDir d;
  Programmer p;
  Bytes flash = FirmwareLike(kChipSize, 7);
  WriteFile(d / "flash.bin", flash);
  WriteSRecords(d, "image.s19", FirmwareLike(0x3000, 2), 0x10000);
  WriteFile(d / "bad.s19", Bytes{'S', '9', 'x', '\n'});
  Sim sim(d.path(), 1, With({"--timing", "fast", "--flash-in", d / "flash.bin"}, c.sim));
  ASSERT_TRUE(sim.ok());
  std::vector<std::string> args{c.file == "-e" ? "-e" : d / c.file, "-l", "1"};
  Outcome o = p.Run(With(args, c.options), d.path());
  EXPECT_EQ(o.exitCode, 1) << o.out;
  EXPECT_NE(o.out.find("COM1 : " + c.message), std::string::npos) << o.out;
  ExpectCleanRead(d, p, flash);
}

INSTANTIATE_TEST_SUITE_P(Recovery, FailureThenNextJob, testing::Values(
    FailCase{"MistypedImageName", {"--baseband", "0x20", "--cs", kAmd}, {"-b", "115200"}, "missing.s19",
             "Can not open input file"},
    FailCase{"BadImage", {"--baseband", "0x30", "--cs", kAmd}, {"-b", "460800"}, "bad.s19", "Error reading input file"},
    FailCase{"ReadBeyondTheChip", {"--baseband", "0x20", "--cs", kAmd},
             {"-b", "230400", "-r", "-f", "0x1FFC00", "-t", "0x200000"}, "read.bin",
             "Highest data address 0x200000 above chip highest address 0x1fffff\n"},
    FailCase{"EraseFault", {"--baseband", "0x20", "--cs", kAmd, "--fault", "erase@0x10000"}, {"-b", "115200"},
             "image.s19", "Last operation: sector erase at 0x10000\n"},
    FailCase{"WholeEraseFault", {"--baseband", "0x35", "--cs", kAmd, "--fault", "erase@0x0"}, {"-b", "57600"}, "-e",
             "Last operation:"},
    // Rates a chip's serial port cannot run: refused once the chip is known, naming the fastest.
    FailCase{"BX20At921600", {"--baseband", "0x20", "--cs", kAmd}, {"-b", "921600"}, "image.s19",
             "Baud rate 921600 is not supported by the BX20 baseband chip; the fastest rate it supports is 307200\n"},
    FailCase{"BX24At460800", {"--baseband", "0x26", "--chip-config", "0x1000", "--cs", kAmd}, {"-b", "460800"},
             "image.s19", "Baud rate 460800 is not supported by the BX24 baseband chip; the fastest rate it supports is 307200\n"},
    FailCase{"BX21At921600ThroughItsBootLoader", {"--baseband", "0x25", "--cs", kAmd}, {"-b", "921600"}, "image.s19",
             "Baud rate 921600 is not supported by the BX21 baseband chip; the fastest rate it supports is 460800\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Stop signals --------------------------------------------------------------------------

class StopSignal : public testing::TestWithParam<int> {};

// A long job on a receiver with datasheet timing, stopped while it transfers: the port fails
// with the stop's own code, the run still ends with its summary and result file, and the
// receiver takes the next job at once.
TEST_P(StopSignal, EndsTheJobCleanly) {
  const int signal = GetParam();
  const bool pipeMode = signal == SIGTERM;  // the way a parent process stops a run
  TempDir d;
  Programmer p;
  Bytes flash = FirmwareLike(kChipSize, 4);
  WriteFile(d / "flash.bin", flash);
  std::string image = WriteSRecords(d, "image.s19", FirmwareLike(0x80000, 6), 0x40000);
  Sim sim(d.path(), 1, {"--baseband", "0x30", "--cs", kAmd, "--timing", "real", "--flash-in", d / "flash.bin"});
  ASSERT_TRUE(sim.ok());
  testsupport::PipeParent parent;
  std::vector<std::string> args{image, "-l", "1", "-b", "115200", "-sr"};
  if (pipeMode) args = With(args, parent.Options());
  Programmer::Started run = p.Start(args, d.path(), pipeMode ? parent.Fds() : std::vector<int>{});
  if (pipeMode) {
    // No console output: the first progress frame shows the transfer under way.
    auto progress = [&parent] {
      std::vector<testsupport::Frame> frames;
      parent.Frames(&frames);
      for (const testsupport::Frame& f : frames)
        if (f.code == kReportProgramProgress) return true;
      return false;
    };
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!progress() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(progress()) << "no progress frame within 60 s";
  } else {
    ASSERT_TRUE(Programmer::WaitForOutput(run, "transferred", 60)) << run.early;
  }
  kill(run.pid, signal);
  auto stopped = std::chrono::steady_clock::now();
  Outcome o = p.Finish(run, 60);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_FALSE(o.signalled);
  EXPECT_EQ(o.exitCode, 1) << o.out;
  EXPECT_LT(seconds, 10.0) << "a stop must not wait for the job";
  EXPECT_EQ(ReadText(p.dir() + "/RESCOM1"), "FAIL\r\n");
  if (pipeMode) {
    std::vector<testsupport::Frame> got;
    ASSERT_TRUE(parent.Frames(&got));
    ASSERT_GE(got.size(), 3u);
    const testsupport::Frame* failure = nullptr;
    for (const testsupport::Frame& f : got)
      if (f.code < kReportFlashFound) failure = &f;
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->code, static_cast<uint32_t>(kErrStoppedOnRequest));
    EXPECT_EQ(failure->text, "Job stopped on request\n");
    EXPECT_EQ(got.back().port, 0u);
    EXPECT_EQ(got.back().code, static_cast<uint32_t>(kReportResult));
    EXPECT_EQ(got.back().text, "1");
  } else {
    EXPECT_NE(o.out.find("COM1 : Job stopped on request\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Summary: 0 successes, 1 failure"), std::string::npos) << o.out;
  }
  ExpectCleanRead(d, p, flash, "115200");  // the range read lies below the image
}

INSTANTIATE_TEST_SUITE_P(Recovery, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "Interrupt" : "Terminate"); });

// ---- A programmer that could not reset the receiver ------------------------------------------

// kKilledForgotten: killed, and the port's memory lost with it (another PC, another user),
// the next run at another rate.
enum class Ending { kKilled, kKilledForgotten, kSecondInterrupt };

class LeftRunning : public testing::TestWithParam<Ending> {};

// The programmer ends mid-job without resetting the receiver, which goes on running the flash
// driver at the job's rate. The next run finds it there from the port's memory, resets it
// and does the job.
TEST_P(LeftRunning, NextRunResetsItAndDoesTheJob) {
  const Ending ending = GetParam();
  TempDir d;
  Programmer p;
  Bytes flash = FirmwareLike(kChipSize, 9);
  WriteFile(d / "flash.bin", flash);
  Bytes data = FirmwareLike(0x60000, 3);
  std::string image = WriteSRecords(d, "image.s19", data, 0x20000);
  Sim sim(d.path(), 1,
          {"--baseband", "0x20", "--cs", kAmd, "--timing", "real", "--flash-in", d / "flash.bin", "--flash-out",
           d / "after.bin"});
  ASSERT_TRUE(sim.ok());
  Programmer::Started run = p.Start({image, "-l", "1", "-b", "230400"}, d.path());
  ASSERT_TRUE(Programmer::WaitForOutput(run, "transferred", 60)) << run.early;
  if (ending == Ending::kSecondInterrupt) {
    kill(run.pid, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(run.pid, SIGINT);
  } else {
    kill(run.pid, SIGKILL);
  }
  Outcome first = p.Finish(run, 30);
  EXPECT_FALSE(first.timedOut);
  if (ending == Ending::kSecondInterrupt) {
    EXPECT_EQ(first.exitCode, 1);
  }
  const bool forgotten = ending == Ending::kKilledForgotten;
  if (forgotten) std::filesystem::remove_all(p.dir() + "/state");

  Outcome o = p.Run({image, "-l", "1", "-b", forgotten ? "115200" : "230400", "-v"}, d.path());
  ASSERT_EQ(o.exitCode, 0) << o.out;
  // Two interrupts in a row may or may not leave it running: the first one's reset may be out.
  if (ending != Ending::kSecondInterrupt) {
    EXPECT_NE(o.out.find("still running our program at 230400 baud"), std::string::npos) << o.out;
  }
  // Without the memory, the wake-up meets the driver first, and the connection begins again.
  if (!forgotten) {
    EXPECT_EQ(o.out.find("retr"), std::string::npos) << o.out;
  }
  sim.Stop();
  Bytes expected = Expected(flash, data, 0x20000, ParseLayout(kLayout), Mode::kErase);
  EXPECT_EQ(FirstDifference(ReadFile(d / "after.bin"), expected), -1);
}

INSTANTIATE_TEST_SUITE_P(Recovery, LeftRunning,
                         testing::Values(Ending::kKilled, Ending::kKilledForgotten, Ending::kSecondInterrupt),
                         [](const auto& info) {
                           return std::string(info.param == Ending::kKilled            ? "Killed"
                                              : info.param == Ending::kKilledForgotten ? "KilledAndForgotten"
                                                                                       : "SecondInterrupt");
                         });

// A run killed mid-job, then the receiver powered off and on: the next run's search for the
// program it remembers finds nothing at the remembered rate, which lasts seconds. A stop
// request cuts that search short, and the run after does the job.
TEST(StopWhileSearching, EndsAtOnceAndTheNextRunDoesTheJob) {
  TempDir d;
  Programmer p;
  Bytes flash = FirmwareLike(kChipSize, 8);
  WriteFile(d / "flash.bin", flash);
  Bytes data = FirmwareLike(0x40000, 5);
  std::string image = WriteSRecords(d, "image.s19", data, 0x20000);
  const std::vector<std::string> args{image, "-l", "1", "-b", "230400", "-v"};
  {
    Sim killedOn(d.path(), 1,
                 {"--baseband", "0x20", "--cs", kAmd, "--timing", "real", "--flash-in", d / "flash.bin",
                  "--flash-out", d / "mid.bin"});
    ASSERT_TRUE(killedOn.ok());
    Programmer::Started run = p.Start(args, d.path());
    ASSERT_TRUE(Programmer::WaitForOutput(run, "transferred", 60)) << run.early;
    kill(run.pid, SIGKILL);
    p.Finish(run, 30);
  }
  Sim sim(d.path(), 1,
          {"--baseband", "0x20", "--cs", kAmd, "--timing", "fast", "--flash-in", d / "mid.bin", "--flash-out",
           d / "after.bin"});
  ASSERT_TRUE(sim.ok());
  Programmer::Started run = p.Start(args, d.path());
  ASSERT_TRUE(Programmer::WaitForOutput(run, "may have left our program running", 30)) << run.early;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(run.pid, SIGINT);
  auto stopped = std::chrono::steady_clock::now();
  Outcome o = p.Finish(run, 60);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  EXPECT_EQ(o.exitCode, 1) << o.out;
  EXPECT_NE(o.out.find("COM1 : Job stopped on request\n"), std::string::npos) << o.out;
  EXPECT_LT(seconds, 3.0) << "the search for a program left running must not hold a stop back";

  o = p.Run(args, d.path());
  ASSERT_EQ(o.exitCode, 0) << o.out;
  sim.Stop();
  Bytes expected = Expected(flash, data, 0x20000, ParseLayout(kLayout), Mode::kErase);
  EXPECT_EQ(FirstDifference(ReadFile(d / "after.bin"), expected), -1);
}

// ---- A job resumed after the line went dead --------------------------------------------------

// The simulator cuts the line once (nothing crosses it either way for 4 s) at the Nth byte from
// the host, which falls on the job, after the flash driver started. The job notices,
// resets the receiver, connects again, finds by CRC the first sector that is not right and
// goes on from there: it passes with the flash right, and its log and final line show the
// resumption.
struct ResumeCase {
  const char* name;
  std::vector<std::string> sim;      // besides the port, the chip select and the flash files
  std::vector<std::string> options;  // besides the file and -l 1 -v
  bool read;                         // a read of 0x1235..0x3FFFF, else a program job
  uint32_t at, size;                 // the image
  Mode mode;
  const char* cut;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class LineCut : public testing::TestWithParam<ResumeCase> {};

TEST_P(LineCut, JobResumesAndEndsRight) {
  const ResumeCase& c = GetParam();
  TempDir d;
  Programmer p;
  Bytes flash = FirmwareLike(kChipSize, 5);
  WriteFile(d / "flash.bin", flash);
  Bytes data = FirmwareLike(c.size, 11);
  std::string image = WriteSRecords(d, "image.s19", data, c.at);
  Sim sim(d.path(), 1,
          With(c.sim, {"--cs", kAmd, "--timing", "fast", "--line-cut", c.cut, "--flash-in", d / "flash.bin",
                       "--flash-out", d / "after.bin"}));
  ASSERT_TRUE(sim.ok());
  std::vector<std::string> args{c.read ? d / "read.bin" : image, "-l", "1", "-v"};
  Outcome o = p.Run(With(args, c.options), d.path());
  ASSERT_EQ(o.exitCode, 0) << o.out;
  EXPECT_NE(o.out.find("connecting again to resume it, retry 1 of 3"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("COM1 : Needed "), std::string::npos) << o.out;
  sim.Stop();
  if (c.read) {
    EXPECT_EQ(ReadFile(d / "read.bin"), Bytes(flash.begin() + 0x1235, flash.begin() + 0x40000));
    EXPECT_EQ(ReadFile(d / "after.bin"), flash);
  } else {
    EXPECT_NE(o.out.find("Resuming the job at flash offset"), std::string::npos) << o.out;
    Bytes expected = Expected(flash, data, c.at, ParseLayout(kLayout), c.mode);
    EXPECT_EQ(FirstDifference(ReadFile(d / "after.bin"), expected), -1);
  }
}

const std::vector<std::string> kBx3{"--baseband", "0x30"};

INSTANTIATE_TEST_SUITE_P(Recovery, LineCut, testing::Values(
    ResumeCase{"EraseMode", kBx3, {"-b", "115200"}, false, 0x20000, 0x60000, Mode::kErase, "60000:4000:1"},
    // Sectors the image covers whole: no old bytes to lose, whatever the cut interrupted.
    ResumeCase{"UpdateMode", kBx3, {"-b", "115200", "-u"}, false, 0x20000, 0x60000, Mode::kUpdate, "60000:4000:1"},
    ResumeCase{"WholeChip", kBx3, {"-b", "115200", "-e"}, false, 0x20000, 0x60000, Mode::kWhole, "60000:4000:1"},
    ResumeCase{"ExternalBoot",
               {"--baseband", "0x30", "--boot", "external", "--firmware", "binary", "--firmware-baud", "115200"},
               {"-b", "115200", "-xb"}, false, 0, 0x60000, Mode::kErase, "60000:4000:1"},
    ResumeCase{"Read", kBx3, {"-b", "115200", "-r", "-f", "0x1235", "-t", "0x3FFFF"}, true, 0, 0, Mode::kErase,
               "13500:4000:1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Cuts too close together for any attempt to finish: after three resumptions the port fails,
// saying so.
TEST(LineCut, ResumedThreeTimesThenTheJobFails) {
  TempDir d;
  Programmer p;
  std::string image = WriteSRecords(d, "image.s19", FirmwareLike(0x60000, 11), 0x20000);
  Sim sim(d.path(), 1, With(kBx3, {"--cs", kAmd, "--timing", "fast", "--line-cut", "40000:4000"}));
  ASSERT_TRUE(sim.ok());
  Outcome o = p.Run({image, "-l", "1", "-b", "115200", "-v"}, d.path());
  EXPECT_EQ(o.exitCode, 1) << o.out;
  EXPECT_NE(o.out.find("retry 3 of 3"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("COM1 : Needed "), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nThe link failed again after the job was resumed 3 times\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Summary: 0 successes, 1 failure"), std::string::npos) << o.out;
}

}  // namespace
