// varnflashcl as a process: what it prints, the files it writes, its exit codes and the frames
// it sends to a parent. Every run gets VARNFLASH_PORT_DIR set to a directory of our own, so
// no real serial port of the machine is ever touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/command_line.h"
#include "cli/report.h"
#include "engine/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/pipe_parent.h"
#include "tests/support/pty_peer.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::Frame;
using testsupport::PipeParent;

const std::string kProgram = VARNFLASHCL_PATH;
const std::string kProgramDir = kProgram.substr(0, kProgram.rfind('/') + 1);

struct Outcome {
  std::string out, err;
  int exitCode = -1;
};

// Runs the program with args; portDir becomes VARNFLASH_PORT_DIR; env is set besides; prepare,
// when given, runs in the child just before the program starts; with a parent, the program
// keeps the parent's descriptors (args name them where the test wants them). Killed after 30 s.
Outcome Run(const std::vector<std::string>& args, const std::string& portDir, void (*prepare)() = nullptr,
            const std::vector<std::pair<std::string, std::string>>& env = {},
            const testsupport::PipeParent* parent = nullptr) {
  testsupport::Launch launch;
  launch.argv = {kProgram};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.env = {{"VARNFLASH_PORT_DIR", portDir}};
  launch.env.insert(launch.env.end(), env.begin(), env.end());
  launch.captureStderr = true;
  launch.prepare = prepare;
  if (parent != nullptr) launch.keepFds = parent->Fds();
  testsupport::Child child;
  Outcome o;
  if (!child.Start(launch)) return o;
  child.Finish(30000);
  o.out = child.out();
  o.err = child.err();
  o.exitCode = child.exitCode();
  return o;
}

std::string ReadFile(const std::string& path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<missing>";
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) s.append(buffer, static_cast<size_t>(n));
  close(fd);
  return s;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Removes the result file of a port before and after a test.
struct ResultFile {
  explicit ResultFile(int port) : path(kProgramDir + "RESCOM" + std::to_string(port)) { unlink(path.c_str()); }
  ~ResultFile() { unlink(path.c_str()); }
  std::string path;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// args followed by the parent's pipe-mode options.
std::vector<std::string> With(std::vector<std::string> args, const PipeParent& parent) {
  for (const std::string& option : parent.Options()) args.push_back(option);
  return args;
}

const std::string kOneFailure = "\nSummary: 0 successes, 1 failure\n";

// A small valid image (four bytes at 0x100), so that a job gets past its checks to the ports.
class ImageFile {
 public:
  ImageFile() : path_("/tmp/varn_cli_image_" + std::to_string(getpid()) + ".s19") {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char text[] = "S107010001020304ED\nS9030000FC\n";
    if (fd >= 0 && write(fd, text, sizeof text - 1) > 0) close(fd);
  }
  ~ImageFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
const ImageFile kImageFile;
const std::string& kImage = kImageFile.path();

class Program : public ::testing::Test {
 protected:
  TempDir ports;  // holds no COMn: every port is missing
  Outcome Run(const std::vector<std::string>& args, const PipeParent* parent = nullptr) {
    return ::Run(args, ports.path(), nullptr, {}, parent);
  }
};

TEST_F(Program, Usage) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"-h"}, {"-H"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.out, UsageText());
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exitCode, 1);
  }
  // --help and --version alone are asked for: exit code 0
  Outcome o = Run({"--help"});
  EXPECT_EQ(o.out, UsageText());
  EXPECT_EQ(o.exitCode, 0);
  o = Run({"--version"});
  EXPECT_EQ(o.out, VersionText());
  EXPECT_EQ(o.exitCode, 0);
  // -h with another argument is a file name
  o = Run({"-h", "-l", "47"});
  EXPECT_EQ(o.out, "\nCOM47: Can not open input file -h\nNo such file or directory\n" + kOneFailure);
  EXPECT_EQ(o.exitCode, 1);
}

TEST_F(Program, RejectedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"x", "-b", "9600"}, "Speed 9600 not recognized\n" + kOneFailure},
      {{"x", "-b", "115200 "}, "Speed 115200  not recognized\n" + kOneFailure},
      {{"x", "-o", "ten"}, "Chip offset ten is not recognized\n" + kOneFailure},
      {{"x", "-l", "1x"}, "Invalid port list\n" + kOneFailure},
      {{"x", "-l", "1-17"}, "Too many ports specified, maximum is 16\n" + kOneFailure},
      {{"x", "-l"}, "Invalid port list\n" + kOneFailure},
      {{"x", "-mrt", "soon"}, "Minimum read timeout soon is not recognized\n" + kOneFailure},
      {{"x", "-l", "3,,4"}, "Invalid port list\n3,,4: an entry is empty\n" + kOneFailure},
      {{"x", "-c", "1x"}, "Chip select 1x is not recognized\n" + kOneFailure},
      {{"-e", "-l", "3", "-r", "-f", "0", "-t", "0xff"}, "When read requested -e is not allowed\n" + kOneFailure},
      {{"x", "-what"}, "Option -what not recognized\n" + kOneFailure},
      {{"x", "-q", "-what"}, "Option -what not recognized\n"},
      {{"x", "-what", "-q"}, "Option -what not recognized\n" + kOneFailure},
      {{"x", "-r", "-f", "0"}, "When read requested -f and -t must be specified\n" + kOneFailure},
      {{"x", "-r", "-f", "0", "-t", "1", "-q", "-e"}, "When read requested -e is not allowed\n"},
      {{"x", "-e", "-u"}, "Conflicting options -u (update) and -e (erase)\n" + kOneFailure},
      {{"-e", "-u", "-e"}, "Conflicting options -u (update) and -e (erase)\n" + kOneFailure},
      {{"x", "-r", "-f", "1", "-t", "0"}, "From address must be lower than To address\n" + kOneFailure},
      {{"x", "-r", "-f", "0", "-t", "0", "-l", "1,2"},
       "For read operation, only one port should be specified\n" + kOneFailure},
      {{std::string(300, 'n')}, "File name is too long (at most 259 characters)\n" + kOneFailure},
  };
  for (const Case& c : cases) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.out, c.out) << c.args.back();
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.exitCode, 1) << c.args.back();
  }
}

TEST_F(Program, AMissingPortFailsThatPort) {
  ResultFile result(3);
  Outcome o = Run({kImage, "-l", "3"});
  EXPECT_NE(o.out.find("\nCOM3 : Cannot open port COM3\n" + ports.path() + "/COM3: No such file or directory\n"),
            std::string::npos)
      << o.out;
  EXPECT_TRUE(o.out.ends_with(kOneFailure)) << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_FALSE(Exists(result.path));  // only with -sr

  o = Run({kImage, "-l", "3", "-sr"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(ReadFile(result.path), "FAIL\r\n");
}

TEST_F(Program, PortListsStartOneWorkerPerPort) {
  struct Case {
    const char* list;
    std::vector<int> ports;
    const char* summary;
  };
  const Case cases[] = {
      {"51-54,57", {51, 52, 53, 54, 57}, "\nSummary: 0 successes, 5 failures\n"},
      {"53,51", {53, 51}, "\nSummary: 0 successes, 2 failures\n"},
      {"51,", {51}, kOneFailure.c_str()},
      {"71-86", {71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86},
       "\nSummary: 0 successes, 16 failures\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run({kImage, "-l", c.list});
    EXPECT_TRUE(o.out.ends_with(c.summary)) << c.list << ": " << o.out;
    EXPECT_EQ(Count(o.out, "Cannot open port"), c.ports.size()) << c.list;
    for (int port : c.ports)
      EXPECT_EQ(Count(o.out, "\nCOM" + std::to_string(port) + ": Cannot open port COM" + std::to_string(port) + "\n"),
                1u)
          << c.list;
    EXPECT_EQ(o.exitCode, 1) << c.list;
  }
}

// Everything that can be known without a receiver is checked before any port is opened: a bad
// image fails every port with its message, and no port is tried.
TEST_F(Program, ABadImageFailsEveryPortBeforeAnyPortIsOpened) {
  TempDir dir;
  std::string damaged = dir.path() + "/damaged.s19", missing = dir.path() + "/missing.s19";
  int fd = open(damaged.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(write(fd, "S107010001020304EE\n", 19), 19);  // checksum off by one
  close(fd);
  struct Case {
    std::string image;
    std::string message;
  };
  const Case cases[] = {
      {missing, "Can not open input file " + missing + "\nNo such file or directory\n"},
      {damaged, "Error reading input file " + damaged + "\nline 1: checksum 0xEE does not match the record (0xED)\n"},
      {"/dev/null", "Can not open input file /dev/null\nIt is a character device, not a regular file\n"},
  };
  for (const Case& c : cases) {
    Outcome o = Run({c.image, "-l", "51,52"});
    EXPECT_EQ(o.out, "\nCOM51: " + c.message + "\nCOM52: " + c.message + "\nSummary: 0 successes, 2 failures\n");
    EXPECT_EQ(o.exitCode, 1);
  }
  unlink(damaged.c_str());
}

// A read that fails leaves the file it was to write as it was, and nothing beside it.
TEST_F(Program, AFailedReadKeepsTheFileItWasToReplace) {
  TempDir dir;
  std::string kept = dir.path() + "/kept.bin";
  int fd = open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(write(fd, "earlier read", 12), 12);
  close(fd);
  Outcome o = Run({kept, "-r", "-f", "0", "-t", "0xFF", "-l", "53"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(ReadFile(kept), "earlier read");
  std::string listing;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) listing += entry.path().filename().string() + " ";
  EXPECT_EQ(listing, "kept.bin ");
  unlink(kept.c_str());
}

TEST_F(Program, ResultFilesGoWhereTheEnvironmentSaysOrTheRunFails) {
  TempDir dir;
  Outcome o = ::Run({"-e", "-l", "54", "-sr"}, ports.path(), nullptr, {{"VARNFLASH_RESULT_DIR", dir.path()}});
  EXPECT_EQ(ReadFile(dir.path() + "/RESCOM54"), "FAIL\r\n");
  unlink((dir.path() + "/RESCOM54").c_str());
  const std::string missing = dir.path() + "/missing";
  for (const char* quiet : {"-v", "-q"}) {
    o = ::Run({"-e", "-l", "54", "-sr", quiet}, ports.path(), nullptr, {{"VARNFLASH_RESULT_DIR", missing}});
    EXPECT_NE(o.out.find("COM54: Cannot write result file " + missing + "/RESCOM54: No such file or directory\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.exitCode, 1);
  }
}

TEST_F(Program, QuietRunStillWritesResultFiles) {
  ResultFile a(61), b(62);
  Outcome o = Run({"-e", "-l", "61,62", "-q", "-sr"});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(ReadFile(a.path), "FAIL\r\n");
  EXPECT_EQ(ReadFile(b.path), "FAIL\r\n");
}

TEST_F(Program, VerboseLogLinesEvenWhenQuiet) {
  PtyPeer peer(63);  // the port opens; the run then fails further on
  ASSERT_TRUE(peer.ok());
  Outcome o = ::Run({kImage, "-l", "63", "-v", "-q", "-b", "921600", "-mrt", "100"}, peer.dir());
  EXPECT_TRUE(o.out.starts_with("COM63: Communication port successfully opened\n")) << o.out;
  EXPECT_EQ(Count(o.out, "Summary"), 0u);
  EXPECT_EQ(o.exitCode, 1);

  o = ::Run({kImage, "-l", "63", "-b", "921600", "-mrt", "100"}, peer.dir());
  EXPECT_EQ(Count(o.out, "successfully opened"), 0u) << o.out;
  EXPECT_EQ(Count(o.out, "\nCOM63: "), 1u) << o.out;
  EXPECT_EQ(o.exitCode, 1);

  PipeParent parent;  // log lines are for the console only
  o = ::Run(With({kImage, "-l", "63", "-v", "-b", "921600", "-mrt", "100"}, parent), peer.dir(), nullptr, {},
            &parent);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.exitCode, 1);
}

TEST_F(Program, PipeModeSendsFramesToTheParent) {
  PipeParent parent;
  ResultFile result(64);
  Outcome o = Run(With({kImage, "-l", "64", "-sr"}, parent), &parent);
  EXPECT_EQ(o.out, "");  // nothing on the console in pipe mode
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(ReadFile(result.path), "FAIL\r\n");

  std::vector<Frame> frames;
  ASSERT_TRUE(parent.Frames(&frames));
  EXPECT_EQ(parent.Releases(), frames.size());
  ASSERT_GE(frames.size(), 3u);
  // the status thread's detection frames come first
  for (size_t i = 0; i + 3 < frames.size(); i++) {
    EXPECT_EQ(frames[i].port, 64u);
    EXPECT_TRUE(frames[i].code == kReportTransferProgress || frames[i].code == kReportFlashFound) << frames[i].code;
    if (frames[i].code == kReportFlashFound) {
      EXPECT_EQ(frames[i].text, "? Detecting... Detecting...");
    }
    if (frames[i].code == kReportTransferProgress) {
      EXPECT_TRUE(frames[i].text.starts_with("0 ")) << frames[i].text;
    }
  }
  // The port's failure, its result and the summary.
  EXPECT_EQ(std::vector<Frame>(frames.end() - 3, frames.end()),
            (std::vector<Frame>{
                {64, kErrOpenPort, "Cannot open port COM64\n" + ports.path() + "/COM64: No such file or directory\n"},
                {64, kReportResult, "1"},
                {0, kReportResult, "1"}}));
}

TEST_F(Program, PipeModeDetectionFrames) {
  // A line where nothing answers keeps the port detecting for about two seconds.
  PtyPeer peer(66);
  ASSERT_TRUE(peer.ok());
  PipeParent parent;
  auto start = std::chrono::steady_clock::now();
  Outcome o = ::Run(With({kImage, "-l", "66", "-b", "921600"}, parent), peer.dir(), nullptr, {}, &parent);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(o.exitCode, 1);
  std::vector<Frame> frames;
  ASSERT_TRUE(parent.Frames(&frames));
  EXPECT_EQ(parent.Releases(), frames.size());
  ASSERT_GE(frames.size(), 3u);

  // One progress frame per 100 ms pass, one spinner frame every tenth pass starting with the first.
  int passes = 0, spinners = 0;
  double lastElapsed = 0;
  for (size_t i = 0; i + 3 < frames.size(); i++) {
    const Frame& f = frames[i];
    EXPECT_EQ(f.port, 66u);
    if (f.code == kReportTransferProgress) {
      double elapsed = -1;
      ASSERT_EQ(sscanf(f.text.c_str(), "0 %lf", &elapsed), 1) << f.text;
      EXPECT_GE(elapsed, lastElapsed);
      lastElapsed = elapsed;
      passes++;
    } else {
      ASSERT_EQ(f.code, static_cast<uint32_t>(kReportFlashFound));
      char window[13];
      SpinnerWindow(spinners, window);
      EXPECT_EQ(f.text, std::string("? ") + window + " " + window);
      spinners++;
    }
  }
  EXPECT_GE(passes, 1);
  EXPECT_LE(passes, seconds * 10 + 1);
  EXPECT_EQ(spinners, (passes + 9) / 10);
  EXPECT_LE(lastElapsed, seconds + 0.1);
  // Not one byte came back: the receiver is reported as silent.
  EXPECT_EQ(frames[frames.size() - 3].code, static_cast<uint32_t>(kErrTargetNotResponding));
  EXPECT_TRUE(frames[frames.size() - 3].text.starts_with("Target not responding\nNothing came back at any rate"))
      << frames[frames.size() - 3].text;
}

// Thread stacks of 1 GiB in an address space of 512 MiB: no thread can start.
void NoThreads() {
  rlimit stack{1ull << 30, RLIM_INFINITY}, space{512ull << 20, 512ull << 20};
  setrlimit(RLIMIT_STACK, &stack);
  setrlimit(RLIMIT_AS, &space);
}

// A port whose worker cannot start has failed: its result file must not keep the PASS of an
// earlier run, and the console and a parent learn of that port.
TEST_F(Program, AWorkerThatCannotStartFailsItsPort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot reserve its shadow memory in a limited address space";
#endif
  ResultFile result(68);
  auto writeEarlierPass = [&] {
    int fd = open(result.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(write(fd, "PASS\r\n", 6), 6);
    close(fd);
  };
  writeEarlierPass();
  Outcome o = ::Run({"-e", "-l", "68", "-sr"}, ports.path(), NoThreads);
  EXPECT_EQ(o.out, "\nCOM68: Cannot start a worker thread\n" + kOneFailure);
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(ReadFile(result.path), "FAIL\r\n");

  writeEarlierPass();
  PipeParent parent;
  o = ::Run(With({"-e", "-l", "68", "-sr"}, parent), ports.path(), NoThreads, {}, &parent);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(ReadFile(result.path), "FAIL\r\n");
  std::vector<Frame> frames;
  ASSERT_TRUE(parent.Frames(&frames));
  EXPECT_EQ(frames, (std::vector<Frame>{{68, kReportResult, "1"}, {0, kReportResult, "1"}}));
  EXPECT_EQ(parent.Releases(), 2u);
}

// Only the standard descriptors stay open in the program, so the serial port is the lowest
// free descriptor there.
void OnlyStandardDescriptors() {
  for (int fd = 3; fd < 1024; fd++) close(fd);
}
void StandardOutputClosed() {
  OnlyStandardDescriptors();
  close(1);
}

// A descriptor the program writes reports to that is not open at its start (a closed standard
// output, pipe numbers the parent never opened) must not take the serial port's place: the
// receiver's line would get console lines or frames in the middle of the protocol.
TEST_F(Program, ReportsNeverReachTheSerialLine) {
  struct Case {
    std::vector<std::string> options;
    void (*prepare)();
    std::string foreign;  // what must not reach the line
  };
  const std::string frameStart("\x0e\0\0\0\x45\0\0\0\xed\x03\0\0", 12);  // 1005 from port 69
  const Case cases[] = {
      {{}, StandardOutputClosed, "Detecting"},
      {{"-rp", "9", "-wp", "3", "-wps", "3"}, OnlyStandardDescriptors, frameStart},
  };
  for (const Case& c : cases) {
    PtyPeer peer(69);
    ASSERT_TRUE(peer.ok());
    std::vector<std::string> args{kImage, "-l", "69", "-b", "921600", "-mrt", "600"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome o;
    std::thread run([&] { o = ::Run(args, peer.dir(), c.prepare); });
    std::vector<uint8_t> line = peer.ReadExact(1, 10000);
    std::vector<uint8_t> rest = peer.ReadUntilQuiet(800);
    line.insert(line.end(), rest.begin(), rest.end());
    run.join();
    EXPECT_FALSE(line.empty()) << "the program never talked to the line";
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(std::string(line.begin(), line.end()).find(c.foreign), std::string::npos) << c.foreign;
  }
}

TEST_F(Program, PipeModeSummaryOfARejectedOrEmptyRun) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string summary;
    int exitCode;
  };
  const Case cases[] = {
      {{"x", "-t", "1"}, "When programming requested -f and -t should not be specified\n", "1", 1},
  };
  for (const Case& c : cases) {
    PipeParent parent;
    Outcome o = Run(With(c.args, parent), &parent);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.exitCode, c.exitCode);
    std::vector<Frame> frames;
    ASSERT_TRUE(parent.Frames(&frames));
    EXPECT_EQ(frames, (std::vector<Frame>{{0, kReportResult, c.summary}}));
    EXPECT_EQ(parent.Releases(), 1u);
  }
  // an option that fails during the walk leaves console mode on: the summary is printed
  PipeParent parent;
  std::vector<std::string> args = With({"x"}, parent);
  args.push_back("-bogus");
  Outcome o = Run(args, &parent);
  EXPECT_EQ(o.out, "Option -bogus not recognized\n" + kOneFailure);
  std::vector<Frame> frames;
  ASSERT_TRUE(parent.Frames(&frames));
  EXPECT_TRUE(frames.empty());
}

TEST_F(Program, AParentThatClosedItsPipeDoesNotKillTheRun) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  int event = eventfd(0, 0);
  Outcome o = Run({kImage, "-l", "65", "-rp", std::to_string(event), "-wp", std::to_string(fds[1]), "-wps",
                   std::to_string(event)});
  close(fds[1]);
  close(event);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.exitCode, 1);  // ended normally, not by SIGPIPE
  o = Run({kImage, "-l", "65", "-rp", "1", "-wp", "999", "-wps", "998"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(o.out, "");
}

}  // namespace
