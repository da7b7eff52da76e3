// The programmer against simulated receivers, through the real program as a process: every
// job ends with the simulator's flash compared byte for byte with what it must hold.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chiplist/chipfacts.h"
#include "cli/report.h"
#include "tests/e2e/harness.h"
#include "tests/support/pipe_parent.h"

using namespace e2e;

namespace {

// Am29LV160DB (bottom boot) and 28F160C3B as the shipped chip list has them.
const std::string kAmdLayout = "1*0x4000+2*0x2000+1*0x8000+31*0x10000";
const std::string kAmd = "amd:0x01:0x2249:0x200000:" + kAmdLayout;
const std::string kIntelLayout = "8*0x2000+31*0x10000";
const std::string kIntel = "intel:0x89:0x88C3:0x200000:" + kIntelLayout;
constexpr uint32_t kChipSize = 0x200000;
// SST39VF1601, the first part of its family in the chip facts.
const std::string kSst1601 = [] {
  char text[32];
  std::snprintf(text, sizeof text, "amd:0x%X:0x%X", kManufacturerSst,
                FirstChipOf(FlashFamily::kSstSector50).device);
  return std::string(text);
}();

enum class Format { kBinary, kSRecord, kIntelHex, kElf };

struct Case {
  const char* name;
  std::vector<std::string> sim;     // besides the port and the flash files; --timing fast unless given
  std::vector<std::string> options; // besides the file and -l
  std::string layout = kAmdLayout;
  int bus = 16;
  uint32_t at = 0x10000;            // flash offset of the image
  uint32_t size = 0x5432;           // image bytes
  Format format = Format::kSRecord;
  Mode mode = Mode::kErase;
  std::string chipList = "";        // empty: the shipped one
  std::string expect = "";          // a line the console must show
  uint32_t chipOffset = 0;          // where the host's flash offset 0 lies in the chip (-o)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Image file for data at flash offset at; ELF images are linked at the bus address of the
// flash at chip select 0.
std::string WriteImage(const TempDir& d, Format format, const Bytes& data, uint32_t at) {
  switch (format) {
    case Format::kBinary: {
      Bytes padded(at, 0xFF);
      padded.insert(padded.end(), data.begin(), data.end());
      WriteFile(d / "image.bin", padded);
      return d / "image.bin";
    }
    case Format::kSRecord: {
      std::string s = SRecords(data, at);
      WriteFile(d / "image.s19", Bytes(s.begin(), s.end()));
      return d / "image.s19";
    }
    case Format::kIntelHex: {
      std::string s = IntelHex(data, at);
      WriteFile(d / "image.hex", Bytes(s.begin(), s.end()));
      return d / "image.hex";
    }
    case Format::kElf:
      WriteFile(d / "image.axf", ArmElf(data, 0x40000000 + at));
      return d / "image.axf";
  }
  return "";
}

bool SwitchesTo115200(const std::vector<std::string>& options) {
  for (size_t i = 0; i + 1 < options.size(); i++)
    if (options[i] == "-b") return std::stoul(options[i + 1]) >= 115200;
  return true;  // the default rate is 115200
}

// One job on one simulated receiver whose flash starts as `before`; returns the flash after
// it. At 115200 baud and above the host moves the loader's link with 53 02 and switches its
// own rate 25 ms after its transmit queue has emptied. A pseudo-terminal hands the two bytes
// over whenever the simulator's reader thread runs, and the simulator takes the host's rate
// at that moment; on a machine loaded beyond that pause the bytes arrive at the new rate and
// the loader never switches. Such a job is a failure like any other (a note says why), never
// run again.
struct JobResult {
  Outcome outcome;
  Bytes flash;
};

JobResult RunJob(const TempDir& d, const Programmer& p, const std::vector<std::string>& simArgs,
                 const Bytes& before, const std::vector<std::string>& args) {
  JobResult r;
  WriteFile(d / "before.bin", before);
  std::vector<std::string> all = simArgs;
  if (std::find(all.begin(), all.end(), "--timing") == all.end()) {
    all.push_back("--timing");
    all.push_back("fast");
  }
  all.push_back("--flash-in");
  all.push_back(d / "before.bin");
  all.push_back("--flash-out");
  all.push_back(d / "after.bin");
  Sim sim(d.path(), 1, all);
  if (!sim.ok()) {
    ADD_FAILURE() << "simulator did not start";
    return r;
  }
  r.outcome = p.Run(args, d.path());
  sim.Stop();
  r.flash = ReadFile(d / "after.bin");
  if (r.outcome.exitCode != 0 && SwitchesTo115200(args) &&
      r.outcome.out.find("Flash detection software download failed") != std::string::npos)
    std::printf("note: the agent download failed after the switch to 115200 baud: was the "
                "machine loaded beyond the host's 25 ms pause before the switch?\n");
  return r;
}

class Program : public testing::TestWithParam<Case> {};

TEST_P(Program, FlashHoldsTheImage) {
  const Case& c = GetParam();
  TempDir d;
  Programmer p(c.chipList);
  uint32_t flashSize = 0;
  for (const Sector& sector : ParseLayout(c.layout, c.bus / 16)) flashSize += sector.size;
  Bytes before = FirmwareLike(flashSize, 11);
  Bytes image = FirmwareLike(c.size, 5);
  std::vector<std::string> args{WriteImage(d, c.format, image, c.at), "-l", "1"};
  uint32_t at = c.at;
  if (c.format == Format::kBinary) {  // a binary file holds every byte from offset 0
    image.insert(image.begin(), at, 0xFF);
    at = 0;
  }
  args.insert(args.end(), c.options.begin(), c.options.end());
  std::vector<std::string> sim = c.sim;
  sim.push_back("--bus");
  sim.push_back(std::to_string(c.bus));
  JobResult r = RunJob(d, p, sim, before, args);
  ASSERT_EQ(r.outcome.exitCode, 0) << r.outcome.out;
  EXPECT_NE(r.outcome.out.find("Flash successfully programmed"), std::string::npos) << r.outcome.out;
  if (!c.expect.empty()) {
    EXPECT_NE(r.outcome.out.find(c.expect), std::string::npos) << r.outcome.out;
  }
  Bytes expected = Expected(before, image, c.chipOffset + at, ParseLayout(c.layout, c.bus / 16), c.mode);
  EXPECT_EQ(FirstDifference(r.flash, expected), -1);
}

std::vector<std::string> Cs(const std::string& spec) { return {"--cs", "0=" + spec}; }
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string kPageChipList =
    "28F160C3B Intel 0x88C3 0x89 0x200000(8*0x2000+31*0x10000) generica.bin SOFT_LOCK_UNLOCK USE_PAGE256_WRITE\n";

// A small set that shows the main road works: the quick label.
INSTANTIATE_TEST_SUITE_P(Quick, Program, testing::Values(
    Case{"SRecordInternalBoot", Join({"--baseband", "0x20"}, Cs(kAmd)), {"-b", "57600"},
         kAmdLayout, 16, 0x10000, 0x5432, Format::kSRecord, Mode::kErase, "",
         "Target configuration: BX20 baseband with RX20 RF chip"},
    Case{"UpdateKeepsOtherBytes", Join({"--baseband", "0x30"}, Cs(kAmd)), {"-b", "57600", "-u"},
         kAmdLayout, 16, 0x12345, 0x4321, Format::kIntelHex, Mode::kUpdate}),
    [](const auto& info) { return std::string(info.param.name); });

// Every baseband code, its boot path and a rate it supports.
INSTANTIATE_TEST_SUITE_P(Basebands, Program, testing::Values(
    Case{"BX21old", Join({"--baseband", "0x21"}, Cs(kAmd)), {"-b", "57600"}, kAmdLayout, 16, 0x10000, 0x3000,
         Format::kBinary, Mode::kErase, "", "BX21(old) baseband"},
    Case{"BX22", Join({"--baseband", "0x23"}, Cs(kAmd)), {"-b", "230400"}, kAmdLayout, 16, 0x10000, 0x3000,
         Format::kBinary, Mode::kErase, "", "BX22 baseband"},
    Case{"BX23", Join({"--baseband", "0x22"}, Cs(kAmd)), {"-b", "307200"}, kAmdLayout, 16, 0x10000, 0x3000,
         Format::kBinary, Mode::kErase, "", "BX23 baseband"},
    Case{"BX21ThroughBootLoader", Join({"--baseband", "0x25"}, Cs(kAmd)), {"-b", "460800"}, kAmdLayout, 16,
         0x10000, 0x3000, Format::kBinary, Mode::kErase, "", "BX21 baseband"},
    Case{"BX24", Join({"--baseband", "0x26", "--chip-config", "0x1000"}, Cs(kAmd)), {"-b", "115200"},
         kAmdLayout, 16, 0x10000, 0x3000, Format::kBinary, Mode::kErase, "", "BX24 baseband"},
    Case{"BX3At921600WithoutBootLoader", Join({"--baseband", "0x30", "--rf", "1"}, Cs(kAmd)), {"-b", "921600"},
         kAmdLayout, 16, 0x10000, 0x3000, Format::kBinary, Mode::kErase, "", "BX3 baseband"},
    Case{"BX31", Join({"--baseband", "0x35"}, Cs(kAmd)), {"-b", "460800"}, kAmdLayout, 16, 0x10000, 0x3000,
         Format::kBinary, Mode::kErase, "", "BX31 baseband"},
    Case{"BX32", Join({"--baseband", "0x35", "--bx32"}, Cs(kAmd)), {"-b", "57600"}, kAmdLayout, 16, 0x10000,
         0x3000, Format::kBinary, Mode::kErase, "", "BX32 baseband with RX31 RF chip"},
    Case{"BX33", Join({"--baseband", "0x36"}, Cs(kAmd)), {"-b", "921600"}, kAmdLayout, 16, 0x10000, 0x3000,
         Format::kBinary, Mode::kErase, "", "BX33 baseband"}),
    [](const auto& info) { return std::string(info.param.name); });

// Buses, command sets, formats, modes and the external-boot orders.
INSTANTIATE_TEST_SUITE_P(Full, Program, testing::Values(
    Case{"Amd32BitBusElf", Join({"--baseband", "0x20"}, Cs(kAmd)), {"-b", "57600"}, kAmdLayout, 32, 0x20000,
         0x9000, Format::kElf, Mode::kErase, "", "Two AMD Am29LV160DB chips will be programmed"},
    Case{"MirrorBitByExtendedIds", Join({"--baseband", "0x30"}, Cs("amd:0x01:0x227E:0x221A:0x2200:0x400000:8*0x2000+63*0x10000")),
         {"-b", "57600"}, "8*0x2000+63*0x10000", 16, 0x3F0000, 0x4800, Format::kIntelHex, Mode::kErase, "",
         "One AMD Am29LV320MB chip will be programmed"},
    // The shipped list's Am29LV640MB programs through its 16-word write buffer, two chips side
    // by side, from an offset that starts and ends inside buffer lines. S-records: a binary
    // file would hold every byte from offset 0, and erasing the 16 MiB below the image takes
    // over half an hour at the slowest sector erase the datasheets allow.
    Case{"MirrorBitWriteBuffer32Bit", Join({"--baseband", "0x20", "--bus", "32", "--flash-timing", "buffer=16:94"},
                                           Cs("amd:0x01:0x227E:0x2210:0x2200:0x800000:8*0x2000+127*0x10000")),
         {"-b", "115200"}, "8*0x2000+127*0x10000", 32, 0xFE1234, 0x4800, Format::kSRecord, Mode::kErase, "",
         "Two AMD Am29LV640MB chips will be programmed"},
    Case{"IntelLockedSoftUnlock", Join({"--baseband", "0x30", "--locked"}, Cs(kIntel)), {"-b", "57600"},
         kIntelLayout, 16, 0x3000, 0x6000, Format::kSRecord, Mode::kErase, "", "Intel 28F160C3B"},
    Case{"IntelPageWrites32Bit", Join({"--baseband", "0x20", "--locked"}, Cs(kIntel)), {"-b", "57600"},
         kIntelLayout, 32, 0x8000, 0x5000, Format::kBinary, Mode::kErase, kPageChipList},
    Case{"IntelUpdate", Join({"--baseband", "0x20"}, Cs(kIntel)), {"-b", "57600", "-u"}, kIntelLayout, 16,
         0x1F00, 0x4400, Format::kIntelHex, Mode::kUpdate},
    // An update inside one 64 KiB block of an SST39VF1601, whose sector erase command (0x30)
    // clears the whole block: every byte around the image must survive.
    Case{"SstUpdateByTheUnitItsEraseClears", Join({"--baseband", "0x30"}, Cs(kSst1601 + ":0x200000:32*0x10000")),
         {"-b", "57600", "-u"}, "32*0x10000", 16, 0x12345, 0x5000, Format::kSRecord, Mode::kUpdate, "",
         "One SST SST39VF1601 chip will be programmed"},
    Case{"WholeErase", Join({"--baseband", "0x30"}, Cs(kAmd)), {"-b", "57600", "-e"}, kAmdLayout, 16, 0x30000,
         0x2000, Format::kSRecord, Mode::kWhole},
    Case{"NoCompression", Join({"--baseband", "0x30"}, Cs(kAmd)), {"-b", "57600", "-nc"}, kAmdLayout, 16,
         0x4400, 0x7000, Format::kSRecord, Mode::kErase},
    Case{"ExternalNmeaJumpBlock",
         Join({"--baseband", "0x30", "--boot", "external", "--firmware", "nmea", "--firmware-baud", "9600"}, Cs(kAmd)),
         {"-b", "57600", "-xb"}, kAmdLayout, 16, 0, 0x9000, Format::kBinary, Mode::kErase},
    Case{"ExternalBinaryUpdateFirstSector",
         Join({"--baseband", "0x20", "--boot", "external", "--firmware", "binary", "--firmware-baud", "57600"},
              Cs(kAmd)),
         {"-b", "57600", "-xb", "-u"}, kAmdLayout, 16, 0, 0x7100, Format::kSRecord, Mode::kUpdate},
    Case{"ExternalWholeEraseInFirstSector",
         Join({"--baseband", "0x35", "--boot", "external", "--firmware", "nmea", "--firmware-baud", "38400"}, Cs(kAmd)),
         {"-b", "115200", "-xb", "-e"}, kAmdLayout, 16, 0, 0x2100, Format::kSRecord, Mode::kWhole},
    Case{"ExternalWholeEraseBeyondFirstSector",
         Join({"--baseband", "0x36", "--boot", "external", "--firmware", "binary", "--firmware-baud", "38400"},
              Cs(kAmd)),
         {"-b", "57600", "-xb", "-e"}, kAmdLayout, 16, 0, 0x11400, Format::kSRecord, Mode::kWhole},
    // A driver with fewer block buffers than a sector has blocks (16 KiB of RAM): the host
    // keeps the sector's blocks that the image leaves as they were.
    Case{"UpdateThroughHostBlockCacheAmd", Join({"--baseband", "0x21"}, Cs(kAmd)), {"-b", "57600", "-u"},
         kAmdLayout, 16, 0x1E123, 0x14321, Format::kSRecord, Mode::kUpdate},
    Case{"UpdateThroughHostBlockCacheIntel", Join({"--baseband", "0x25"}, Cs(kIntel)), {"-b", "57600", "-u"},
         kIntelLayout, 16, 0x3456, 0x15000, Format::kIntelHex, Mode::kUpdate},
    // The flash at chip select 2, the host's offset 0 at 0x130000 in it (a top-boot chip, so
    // the host's 64 KiB sectors are the chip's).
    Case{"ChipSelectAndOffset",
         {"--baseband", "0x20", "--cs", "2=amd:0x01:0x22F6:0x400000:63*0x10000+8*0x2000"},
         {"-b", "57600", "-c", "2", "-o", "0x130000"}, "63*0x10000+8*0x2000", 16, 0x12345, 0x14000,
         Format::kSRecord, Mode::kErase, "", "One AMD Am29LV320DT chip will be programmed", 0x130000},
    Case{"ExternalImageAboveFirstSector",
         Join({"--baseband", "0x30", "--boot", "external", "--firmware", "binary", "--firmware-baud", "115200"},
              Cs(kAmd)),
         {"-b", "57600", "-xb"}, kAmdLayout, 16, 0x8000, 0x3000, Format::kSRecord, Mode::kErase}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Read and erase -------------------------------------------------------------------

TEST(Read, UnalignedRangeComesBackExactly) {
  TempDir d;
  Programmer p;
  Bytes before = FirmwareLike(kChipSize, 3);
  JobResult r = RunJob(d, p, Join({"--baseband", "0x20"}, Cs(kAmd)), before,
                       {d / "read.bin", "-l", "1", "-b", "57600", "-r", "-f", "0x1235", "-t", "0x4A66"});
  ASSERT_EQ(r.outcome.exitCode, 0) << r.outcome.out;
  EXPECT_NE(r.outcome.out.find("Flash successfully read"), std::string::npos);
  EXPECT_EQ(ReadFile(d / "read.bin"), Bytes(before.begin() + 0x1235, before.begin() + 0x4A67));
  EXPECT_EQ(r.flash, before);
}

TEST(Read, UpToTheChipsLastByteButNotBeyond) {
  TempDir d;
  Programmer p;
  Bytes before = FirmwareLike(kChipSize, 5);
  JobResult r = RunJob(d, p, Join({"--baseband", "0x30"}, Cs(kAmd)), before,
                       {d / "read.bin", "-l", "1", "-b", "57600", "-r", "-f", "0x1FFBFF", "-t", "0x1FFFFF"});
  ASSERT_EQ(r.outcome.exitCode, 0) << r.outcome.out;
  EXPECT_EQ(ReadFile(d / "read.bin"), Bytes(before.end() - 0x401, before.end()));
  r = RunJob(d, p, Join({"--baseband", "0x30"}, Cs(kAmd)), before,
             {d / "beyond.bin", "-l", "1", "-b", "57600", "-r", "-f", "0x1FFC00", "-t", "0x200000"});
  EXPECT_EQ(r.outcome.exitCode, 1);
  EXPECT_NE(r.outcome.out.find("COM1 : Highest data address 0x200000 above chip highest address 0x1fffff\n"),
            std::string::npos)
      << r.outcome.out;
}

TEST(Erase, WholeFlashErased) {
  TempDir d;
  Programmer p;
  JobResult r = RunJob(d, p, Join({"--baseband", "0x25"}, Cs(kAmd)), FirmwareLike(kChipSize, 4),
                       {"-e", "-l", "1", "-b", "57600"});
  ASSERT_EQ(r.outcome.exitCode, 0) << r.outcome.out;
  EXPECT_NE(r.outcome.out.find("Flash successfully erased"), std::string::npos);
  EXPECT_EQ(r.flash, Bytes(kChipSize, 0xFF));
}

// ---- Inputs refused before the receiver is touched; result files ------------------------

// A bad image, chip list or option fails the job before its port is opened: the receiver's
// line carries not one byte.
TEST(Inputs, RefusedBeforeTheReceiverIsTouched) {
  TempDir d;
  std::string damaged = d / "damaged.hex";
  WriteFile(damaged, Bytes{':', '0', '2', '0', '0', '1', '0', '0', '0', '5', '5', 'A', 'A', '0', '0', '\n'});
  // Linked where no flash of the list can be, at chip select 0 or its alias.
  WriteFile(d / "elsewhere.axf", ArmElf(FirmwareLike(0x100, 7), 0x30000000));
  struct Case {
    std::vector<std::string> args;
    std::string chipList;
    std::string message;
  };
  const Case cases[] = {
      {{damaged}, "", "COM1 : Error reading input file " + damaged + "\nline 1: checksum 0x00 does not match the record (0xEF)\n"},
      {{d / "missing.s19"}, "", "COM1 : Can not open input file " + d / "missing.s19" + "\nNo such file or directory\n"},
      {{d / "elsewhere.axf"}, "",
       "COM1 : AXF data area [0x30000000, 0x300000ff] not fully within\nlow chip range [0x0, 0x1ffffff] or\n"
       "high chip range [0x40000000, 0x41ffffff]\n(no flash in "},
      {{"-e", "-c", "8"}, "", "Chip select 8 is out of range (0 .. 7)\n"},
      {{"-e", "-o", "0x1000"}, "", "COM1 : Invalid chip offset 0x1000; should be at 64K boundary\n"},
      {{"-e"}, "; a comment\nAm29LV160DB AMD 0x2249 0x01 0x200000(1*0x4000+2*0x2000) generic.bin\n",
       "COM1 : Error while processing chiplist file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Programmer p(c.chipList);
    std::string trace = d / "trace.txt";
    {
      Sim sim(d.path(), 1, Join({"--baseband", "0x20", "--trace", trace}, Cs(kAmd)));
      ASSERT_TRUE(sim.ok());
      std::vector<std::string> args = c.args;
      for (const char* option : {"-l", "1"}) args.push_back(option);
      Outcome o = p.Run(args, d.path());
      EXPECT_EQ(o.exitCode, 1);
      EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
      sim.Stop();
    }
    std::string traced = ReadText(trace);
    EXPECT_EQ(traced.find("host>"), std::string::npos) << traced;  // not one byte from the host
  }
}

// -sr whose result file cannot be written fails a job that otherwise succeeded.
TEST(Inputs, AResultFileThatCannotBeWrittenFailsTheRun) {
  TempDir d;
  Programmer p;
  ASSERT_EQ(mkdir((p.dir() + "/RESCOM1").c_str(), 0755), 0);  // a directory where the file should go
  JobResult r = RunJob(d, p, Join({"--baseband", "0x20"}, Cs(kAmd)), FirmwareLike(kChipSize, 4),
                       {"-e", "-l", "1", "-b", "57600", "-sr"});
  EXPECT_NE(r.outcome.out.find("Flash successfully erased"), std::string::npos) << r.outcome.out;
  EXPECT_NE(r.outcome.out.find("COM1 : Cannot write result file " + p.dir() + "/RESCOM1: Is a directory\n"),
            std::string::npos)
      << r.outcome.out;
  EXPECT_EQ(r.outcome.exitCode, 1);
  rmdir((p.dir() + "/RESCOM1").c_str());
}

// ---- What connect finds, and flash faults: the job fails with its message ----------------

struct FailCase {
  const char* name;
  std::vector<std::string> sim;
  std::string message;  // the port's failure text
  bool blank = false;   // the flash starts erased (no sector erase runs)
  std::string chipList = "";  // empty: the shipped one
  uint32_t imageSize = 0x3000;
  const char* rate = "57600";
  uint32_t erasedBelow = 0;   // the flash starts erased below this offset
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class Fails : public testing::TestWithParam<FailCase> {};

TEST_P(Fails, WithItsMessage) {
  const FailCase& c = GetParam();
  TempDir d;
  Programmer p(c.chipList);
  Bytes before = c.blank ? Bytes(kChipSize, 0xFF) : FirmwareLike(kChipSize, 9);
  std::fill(before.begin(), before.begin() + c.erasedBelow, 0xFF);
  Bytes image = FirmwareLike(c.imageSize, 1);
  WriteFile(d / "image.bin", image);
  JobResult r = RunJob(d, p, c.sim, before, {d / "image.bin", "-l", "1", "-b", c.rate});
  EXPECT_EQ(r.outcome.exitCode, 1) << r.outcome.out;
  EXPECT_NE(r.outcome.out.find(c.message), std::string::npos) << r.outcome.out;
}

INSTANTIATE_TEST_SUITE_P(Verdicts, Fails, testing::Values(
    FailCase{"Ram", {"--baseband", "0x20", "--cs", "0=ram"}, "COM1 : RAM found at specified chip select/offset\n"},
    FailCase{"Nothing", {"--baseband", "0x20"}, "COM1 : Unpopulated area found at specified chip select\n"},
    FailCase{"NotInChipList", Join({"--baseband", "0x20"}, Cs("amd:0x01:0x1234:0x200000:" + kAmdLayout)),
             "COM1 : Unknown flash found: manufacturer name: AMD, model id: 0x1234\n"},
    FailCase{"ProgramFault", Join({"--baseband", "0x20", "--fault", "program@0x1102"}, Cs(kAmd)),
             "COM1 : Last operation: block write at 0x"},
    FailCase{"EraseFault", Join({"--baseband", "0x20", "--fault", "erase@0x0"}, Cs(kAmd)),
             "COM1 : Last operation: sector erase at 0x0\nLast activity: waiting for write or erase completion\n"
             "Address:       0x00000000\n"},
    // A receiver with five block buffers: the sectors below 0x10000 need no erase, so the
    // host fills every buffer while the sector at 0x10000 erases, and it is waiting for one
    // when that erase fails. The failed step's text, then the diagnosis.
    FailCase{"EraseFaultWhileTheHostWaits",
             Join({"--baseband", "0x21", "--timing", "real", "--fault", "erase@0x10000"}, Cs(kAmd)),
             "COM1 : Download and write flash block request failed\nLast operation: sector erase at 0x10000\n"
             "Last activity: waiting for write or erase completion\nAddress:       0x00010000\n",
             false, "", 0x12000, "115200", 0x10000},
    FailCase{"StuckFlash", Join({"--baseband", "0x20", "--fault", "stuck@0x2100"}, Cs(kAmd)),
             "COM1 : Last operation: block write at 0x2000\nLast activity: waiting for write or erase completion\n"
             "Address:       0x00002100\n",
             true},
    // A protected sector takes the program command, shows status briefly and keeps its data:
    // the driver's wait for DQ7 runs out without DQ5 and reports the erased word it reads.
    FailCase{"ProtectedSector", Join({"--baseband", "0x20", "--fault", "protect@0x0"}, Cs(kAmd)),
             "COM1 : Last operation: block write at 0x0\nLast activity: waiting for write or erase completion\n"
             "Address:       0x00000000\nExpected data: 0x9d54\nStatus:        0x00ff\n",
             true},
    FailCase{"TwoDifferentChips", {"--baseband", "0x30", "--bus", "32", "--cs", "0=" + kAmd + ",amd:0x04:0x2249:0x200000:" + kAmdLayout},
             "COM1 : Incompatible chips found\n"},
    FailCase{"UnknownExtendedIds", Join({"--baseband", "0x30"}, Cs("amd:0x01:0x227E:0x2222:0x2201:0x400000:64*0x10000")),
             "COM1 : Unknown flash found: manufacturer name: AMD, model id: 0x227e/0x2222/0x2201\n"},
    FailCase{"ClockNotDecodable", Join({"--baseband", "0x35", "--chip-config", "0xFE3F"}, Cs(kAmd)),
             "COM1 : RF chip clock can not be automatically detected\n"},
    FailCase{"UnknownDriverName", Join({"--baseband", "0x20"}, Cs(kAmd)), "COM1 : Invalid flash driver name: other.bin\n",
             false, "Am29LV160DB AMD 0x2249 0x01 0x200000(1*0x4000+2*0x2000+1*0x8000+31*0x10000) other.bin\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A spoilt line, a vanishing receiver ------------------------------------------------

// Noise on the line: the simulator flips a bit in every Nth byte towards the host and in
// every Mth towards the receiver. Once the driver runs, every spoilt request is refused and
// sent again, every spoilt reply asked for again, and no request is carried out twice: each
// job ends right, in both duplex modes. The noise counts bytes from the simulator's start and
// the connection before the driver cannot recover, so the periods leave the connection's
// bytes alone (about 12.1 KB towards the receiver and 110 bytes towards the host) and fall on
// the job's. The log shows that both kinds of repair happened.
enum class Job { kProgram, kErase, kRead };
struct NoiseCase {
  const char* name;
  Job job;
  bool halfDuplex;
  const char* toHost;
  const char* toReceiver;
  bool receiverHit;  // the job sends enough to meet noise towards the receiver
};
void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

class Noise : public testing::TestWithParam<NoiseCase> {};

TEST_P(Noise, JobEndsRight) {
  const NoiseCase& c = GetParam();
  TempDir d;
  Programmer p;
  Bytes before = FirmwareLike(kChipSize, 2);
  Bytes image = FirmwareLike(0x30000, 8);
  WriteFile(d / "image.s19", [&] { std::string s = SRecords(image, 0x20000); return Bytes(s.begin(), s.end()); }());
  std::vector<std::string> args = {"-l", "1", "-b", "57600", "-v"};
  if (c.job == Job::kProgram) args.insert(args.begin(), d / "image.s19");
  if (c.job == Job::kErase) args.insert(args.begin(), "-e");
  if (c.job == Job::kRead) args.insert(args.begin(), {d / "read.bin", "-r", "-f", "0x1235", "-t", "0x4FFFF"});
  if (c.halfDuplex) args.push_back("-hd");
  JobResult r = RunJob(d, p, Join({"--baseband", "0x20", "--line-noise", c.toHost, "--line-noise-in", c.toReceiver},
                                  Cs(kAmd)), before, args);
  ASSERT_EQ(r.outcome.exitCode, 0) << r.outcome.out;
  const std::string& log = r.outcome.out;
  EXPECT_TRUE(log.find("Bad checksum") != std::string::npos || log.find("Collected") != std::string::npos)
      << "no reply was spoilt";
  if (c.receiverHit) {
    EXPECT_NE(log.find("Received NAK"), std::string::npos) << "no request was spoilt";
  }
  switch (c.job) {
    case Job::kProgram:
      EXPECT_EQ(FirstDifference(r.flash, Expected(before, image, 0x20000, ParseLayout(kAmdLayout), Mode::kErase)), -1);
      break;
    case Job::kErase:
      EXPECT_EQ(r.flash, Bytes(kChipSize, 0xFF));
      break;
    case Job::kRead:
      EXPECT_EQ(ReadFile(d / "read.bin"), Bytes(before.begin() + 0x1235, before.begin() + 0x50000));
      EXPECT_EQ(r.flash, before);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(BothWays, Noise, testing::Values(
    NoiseCase{"ProgramFullDuplex", Job::kProgram, false, "211", "13001", true},
    NoiseCase{"ProgramHalfDuplex", Job::kProgram, true, "211", "13001", true},
    NoiseCase{"EraseFullDuplex", Job::kErase, false, "127", "13001", false},
    NoiseCase{"EraseHalfDuplex", Job::kErase, true, "127", "13001", false},
    NoiseCase{"ReadFullDuplex", Job::kRead, false, "3001", "13001", false},
    NoiseCase{"ReadHalfDuplex", Job::kRead, true, "3001", "13001", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests ahead of their replies through a line that goes dead for a moment, several times
// in a job: requests on their way and replies to them are lost in the middle of a window. The
// host sends them again in order once the line is quiet, and the driver carries none out
// twice: the flash holds the image byte for byte (a block written twice would also put the
// LZSS window out of step and the driver's count of blocks written off), and a read brings the
// flash back as it is. The cuts fall on the job's bytes (the connection sends about 12 KB).
struct CutCase {
  const char* name;
  Job job;
  const char* cut;  // --line-cut N:MS:TIMES
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutsInAWindow : public testing::TestWithParam<CutCase> {};

TEST_P(CutsInAWindow, JobEndsRight) {
  const CutCase& c = GetParam();
  TempDir d;
  Programmer p;
  Bytes before = FirmwareLike(kChipSize, 6);
  Bytes image = FirmwareLike(0x40000, 7);
  WriteFile(d / "image.s19", [&] { std::string s = SRecords(image, 0x20000); return Bytes(s.begin(), s.end()); }());
  std::vector<std::string> args = {"-l", "1", "-b", "921600", "-v"};
  if (c.job == Job::kProgram) args.insert(args.begin(), d / "image.s19");
  if (c.job == Job::kRead) args.insert(args.begin(), {d / "read.bin", "-r", "-f", "0", "-t", "0x7FFFF"});
  JobResult r = RunJob(d, p, Join({"--baseband", "0x30", "--line-cut", c.cut}, Cs(kAmd)), before, args);
  ASSERT_EQ(r.outcome.exitCode, 0) << r.outcome.out;
  const std::string& log = r.outcome.out;
  EXPECT_NE(log.find("Sending requests"), std::string::npos) << "no window was sent again: " << log;
  if (c.job == Job::kProgram) {
    EXPECT_EQ(FirstDifference(r.flash, Expected(before, image, 0x20000, ParseLayout(kAmdLayout), Mode::kErase)), -1);
  } else {
    EXPECT_EQ(ReadFile(d / "read.bin"), Bytes(before.begin(), before.begin() + 0x80000));
    EXPECT_EQ(r.flash, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Pipelined, CutsInAWindow, testing::Values(
    CutCase{"Program", Job::kProgram, "20011:30:4"},
    CutCase{"Read", Job::kRead, "14011:30:3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Vanish, ReceiverGoneMidJobEndsWithAClearError) {
  TempDir d;
  Programmer p;
  Bytes image = FirmwareLike(0x100000, 12);
  WriteFile(d / "image.bin", image);
  Sim sim(d.path(), 1, Join({"--baseband", "0x30", "--timing", "real"}, Cs(kAmd)));
  ASSERT_TRUE(sim.ok());
  std::thread killer([&sim] {
    std::this_thread::sleep_for(std::chrono::seconds(6));
    sim.Kill();
  });
  auto start = std::chrono::steady_clock::now();
  Outcome o = p.Run({d / "image.bin", "-l", "1", "-b", "57600"}, d.path(), 90);
  killer.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(o.timedOut);
  EXPECT_EQ(o.exitCode, 1) << o.out;
  EXPECT_NE(o.out.find("Summary: 0 successes, 1 failure"), std::string::npos) << o.out;
  EXPECT_LT(seconds, 60.0);
}

// ---- Sixteen ports at once ---------------------------------------------------------------

TEST(Ports, SixteenAtOnceWithResultFilesAndPipeFrames) {
  TempDir d;
  Programmer p;
  Bytes image = FirmwareLike(0x2400, 21);
  std::string s = SRecords(image, 0x8000);
  WriteFile(d / "image.s19", Bytes(s.begin(), s.end()));
  std::vector<std::unique_ptr<Sim>> sims;
  for (int port = 1; port <= 16; port++) {
    sims.push_back(std::make_unique<Sim>(
        d.path(), port,
        Join({"--baseband", port % 2 ? "0x20" : "0x30", "--timing", "fast", "--flash-out",
              d / ("flash" + std::to_string(port) + ".bin")},
             Cs(port % 3 ? kAmd : kIntel))));
    ASSERT_TRUE(sims.back()->ok()) << port;
  }
  testsupport::PipeParent parent;
  Outcome o = p.Run(Join({d / "image.s19", "-l", "1-16", "-b", "57600", "-sr"}, parent.Options()), d.path(), 300,
                    parent.Fds());
  EXPECT_EQ(o.exitCode, 0) << o.out;
  std::vector<testsupport::Frame> frames;
  ASSERT_TRUE(parent.Frames(&frames));  // each whole, with its terminating zero
  EXPECT_EQ(parent.Releases(), frames.size());
  std::vector<int> passed(17, 0);
  bool summary = false;
  for (const testsupport::Frame& f : frames) {
    if (f.code == kReportResult && f.port >= 1 && f.port <= 16 && f.text == "0") passed[f.port]++;
    if (f.code == kReportResult && f.port == 0) summary = f.text == "0";
    EXPECT_FALSE(f.code < kReportFlashFound) << "port " << f.port << ": " << f.text;
  }
  EXPECT_TRUE(summary);
  for (int port = 1; port <= 16; port++) {
    EXPECT_EQ(passed[port], 1) << port;
    EXPECT_EQ(ReadText(p.dir() + "/RESCOM" + std::to_string(port)), "PASS\r\n") << port;
  }
  for (int port = 1; port <= 16; port++) {
    sims[port - 1]->Stop();
    Bytes flash = ReadFile(d / ("flash" + std::to_string(port) + ".bin"));
    ASSERT_EQ(flash.size(), kChipSize) << port;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + 0x8000)) << port;
  }
}

}  // namespace
