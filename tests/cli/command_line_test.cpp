#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

CommandLine Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "varnflashcl");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

std::vector<int32_t> Ports(const CommandLine& cl) { return {cl.ports, cl.ports + cl.portCount}; }

TEST(CommandLine, UsageOnlyWithoutArgumentsOrALoneH) {
  EXPECT_EQ(Parse({}).verdict, CommandLineVerdict::Usage);
  EXPECT_EQ(Parse({"-h"}).verdict, CommandLineVerdict::Usage);
  EXPECT_EQ(Parse({"-H"}).verdict, CommandLineVerdict::Usage);
  EXPECT_EQ(Parse({"--help"}).verdict, CommandLineVerdict::Help);
  EXPECT_EQ(Parse({"--version"}).verdict, CommandLineVerdict::Version);
  CommandLine cl = Parse({"-h", "-l", "3"});  // -h is then the file name
  ASSERT_EQ(cl.verdict, CommandLineVerdict::Run);
  EXPECT_STREQ(cl.job.fileName, "-h");
  EXPECT_EQ(Ports(cl), std::vector<int32_t>{3});
  EXPECT_EQ(cl.job.operation, 1);
  EXPECT_EQ(Parse({"--version", "-l", "3"}).verdict, CommandLineVerdict::Run);  // a file name too
  EXPECT_EQ(VersionText(), UsageText().substr(0, VersionText().size()));
}

TEST(CommandLine, UsageTextCarriesBothVersions) {
  std::string text = UsageText();
  EXPECT_EQ(text.rfind("Fast in-circuit flash programmer for BX2/BX3, Version 3.21\n"
                       "based on VarnflashEngine version 2.21\n"
                       "Usage: Varnflashcl <filename> [<option>...]\n",
                       0),
            0u);
  EXPECT_NE(text.find("    -mrt N - minimal read timeout in millisec / default is 2000\n"), std::string::npos);
  EXPECT_EQ(text.find("-nc"), std::string::npos);
}

TEST(CommandLine, PortLists) {
  struct Case {
    const char* list;
    std::vector<int32_t> ports;
  };
  const Case cases[] = {
      {"1-4,7", {1, 2, 3, 4, 7}}, {"3,1", {3, 1}}, {"1,", {1}}, {"2,2", {2, 2}}, {"3-3", {3}}, {"16", {16}},
      {"1-16", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const Case& c : cases) {
    int32_t ports[kMaxPorts];
    int32_t count = -1;
    std::string message;
    ASSERT_TRUE(ParsePortList(c.list, ports, &count, &message)) << c.list;
    EXPECT_EQ(std::vector<int32_t>(ports, ports + count), c.ports) << c.list;
  }
  // A list that would yield no port, or other ports than the ones written, is refused.
  const struct {
    const char* list;
    const char* why;
  } bad[] = {
      {"", "an entry is empty"},           {",3", "an entry is empty"},
      {"3,,4", "an entry is empty"},       {"abc", "an entry is not a number"},
      {"5-3", "a range runs backwards"},   {"5-3,9", "a range runs backwards"},
      {"3-", "a range has no end"},        {"1-3-5", "a range has more than two ends"},
      {"0", "there is no port 0 (COM1 is the first)"}, {"0-3", "there is no port 0 (COM1 is the first)"},
  };
  for (const auto& c : bad) {
    int32_t ports[kMaxPorts];
    int32_t count = 0;
    std::string message;
    EXPECT_FALSE(ParsePortList(c.list, ports, &count, &message)) << c.list;
    EXPECT_EQ(message, std::string("Invalid port list\n") + c.list + ": " + c.why + "\n");
  }
  for (const char* separator : {"1x", "1;2", "3,4a", "1 2"}) {
    int32_t ports[kMaxPorts];
    int32_t count = 0;
    std::string message;
    EXPECT_FALSE(ParsePortList(separator, ports, &count, &message)) << separator;
    EXPECT_EQ(message, "Invalid port list\n") << separator;
  }
  for (const char* many : {"1-17", "1-16,1", "99999999999999999999-99999999999999999999,1-16"}) {
    int32_t ports[kMaxPorts];
    int32_t count = 0;
    std::string message;
    EXPECT_FALSE(ParsePortList(many, ports, &count, &message)) << many;
    EXPECT_EQ(message, "Too many ports specified, maximum is 16\n") << many;
    EXPECT_EQ(count, 16);
  }
}

TEST(CommandLine, OptionMessages) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"f", "-l"}, "Invalid port list\n"},
      {{"f", "-l", "1/2"}, "Invalid port list\n"},
      {{"f", "-l", "1-17"}, "Too many ports specified, maximum is 16\n"},
      {{"f", "-b"}, "Invalid baud rate\n"},
      {{"f", "-b", "9600"}, "Speed 9600 not recognized\n"},
      {{"f", "-b", "115200x"}, "Speed 115200x not recognized\n"},
      {{"f", "-b", " 115200"}, "Speed  115200 not recognized\n"},
      {{"f", "-o"}, "Invalid chip offset\n"},
      {{"f", "-o", "x1"}, "Chip offset x1 is not recognized\n"},
      {{"f", "-o", "0x1000zz"}, "Chip offset 0x1000zz is not recognized\n"},
      {{"f", "-o", "0x100000000"}, "Chip offset 0x100000000 is out of range (0 .. 0xffffffff)\n"},
      {{"f", "-o", "-1"}, "Chip offset -1 is out of range (0 .. 0xffffffff)\n"},
      {{"f", "-c", "1x"}, "Chip select 1x is not recognized\n"},
      {{"f", "-c", "8"}, "Chip select 8 is out of range (0 .. 7)\n"},
      {{"f", "-f", "0x1g"}, "From address 0x1g is not recognized\n"},
      {{"f", "-f", "08"}, "From address 08 is not recognized\n"},
      {{"f", "-c"}, "Invalid chip select\n"},
      {{"f", "-C", "cs"}, "Chip select cs is not recognized\n"},
      {{"f", "-r", "-f"}, "Invalid from address\n"},
      {{"f", "-f", ""}, "From address  is not recognized\n"},
      {{"f", "-t"}, "Invalid to address\n"},
      {{"f", "-t", "-"}, "To address - is not recognized\n"},
      {{"f", "-rp"}, "Invalid read pipe handle\n"},
      {{"f", "-wp"}, "Invalid write pipe handle\n"},
      {{"f", "-wps"}, "Invalid write pipe semaphore handle\n"},
      {{"f", "-mrt"}, "Invalid minimum read timeout\n"},
      {{"f", "-rp", "x"}, "Read pipe handle x is not recognized\n"},
      {{"f", "-wp", "abc"}, "Write pipe handle abc is not recognized\n"},
      {{"f", "-wps", "-3"}, "Write pipe semaphore handle -3 is out of range (0 .. 2147483647)\n"},
      {{"f", "-mrt", "abc"}, "Minimum read timeout abc is not recognized\n"},
      {{"f", "-mrt", "0"}, "Minimum read timeout 0 is out of range (1 .. 600000 ms)\n"},
      {{"f", "-mrt", "-5"}, "Minimum read timeout -5 is out of range (1 .. 600000 ms)\n"},
      {{"f", "-mrt", "600001"}, "Minimum read timeout 600001 is out of range (1 .. 600000 ms)\n"},
      {{"f", "-l", "4-3"}, "Invalid port list\n4-3: a range runs backwards\n"},
      {{"f", "-x"}, "Option -x not recognized\n"},
      {{"f", "-h"}, "Option -h not recognized\n"},
      {{"f", "%s%n"}, "Option %s%n not recognized\n"},
      // the first failure ends the walk
      {{"f", "-z", "-b", "1"}, "Option -z not recognized\n"},
      // the checks after the walk, in their order
      {{"f", "-r"}, "When read requested -f and -t must be specified\n"},
      {{"f", "-r", "-f", "0"}, "When read requested -f and -t must be specified\n"},
      {{"f", "-r", "-f", "0", "-t", "1", "-e", "-u"}, "When read requested -e is not allowed\n"},
      {{"f", "-r", "-f", "0", "-t", "1", "-u"}, "When read requested -u is not allowed\n"},
      {{"f", "-t", "1"}, "When programming requested -f and -t should not be specified\n"},
      {{"f", "-e", "-u", "-f", "1"}, "When programming requested -f and -t should not be specified\n"},
      {{"f", "-e", "-u"}, "Conflicting options -u (update) and -e (erase)\n"},
      {{"-e", "-e", "-u"}, "Conflicting options -u (update) and -e (erase)\n"},
      {{"f", "-r", "-f", "2", "-t", "1", "-l", "1,2"}, "From address must be lower than To address\n"},
      {{"f", "-r", "-f", "0xFFFFFFFF", "-t", "0"}, "From address must be lower than To address\n"},
      {{"f", "-r", "-f", "0", "-t", "1", "-l", "1,2"}, "For read operation, only one port should be specified\n"},
      // the erase job and a read
      {{"-e", "-l", "3", "-r", "-f", "0", "-t", "0xff"}, "When read requested -e is not allowed\n"},
  };
  for (const Case& c : cases) {
    CommandLine cl = Parse(c.args);
    std::string where = c.args.back();
    EXPECT_EQ(cl.verdict, CommandLineVerdict::Rejected) << where;
    EXPECT_EQ(cl.message, c.message) << where;
  }
}

TEST(CommandLine, QuietCountsOnlyWhenItCameBeforeTheFailure) {
  EXPECT_EQ(Parse({"f", "-q", "-x"}).settings.quiet, 1u);
  EXPECT_EQ(Parse({"f", "-x", "-q"}).settings.quiet, 0u);
}

TEST(CommandLine, ValuesReachTheJob) {
  CommandLine cl = Parse({"img.s19", "-L", "2,5", "-b", "307200", "-o", "0x10000", "-c", "07", "-mrt", "600000",
                          "-V", "-nc", "-sr", "-q", "-e"});
  ASSERT_EQ(cl.verdict, CommandLineVerdict::Run) << cl.message;
  const PortJob& j = cl.job;
  EXPECT_STREQ(j.fileName, "img.s19");
  EXPECT_EQ(Ports(cl), (std::vector<int32_t>{2, 5}));
  EXPECT_EQ(j.baudRate, 307200);
  EXPECT_EQ(j.chipOffset, 65536u);
  EXPECT_EQ(j.chipSelect, 7u);
  EXPECT_EQ(j.minReadTimeoutMs, 600000);
  EXPECT_EQ(j.minReadTimeoutGiven, 1u);
  EXPECT_EQ(j.verbose, 1u);
  EXPECT_EQ(j.compression, 0u);
  EXPECT_EQ(j.eraseWholeChips, 1u);
  EXPECT_EQ(j.fullDuplex, 1u);
  EXPECT_EQ(j.operation, 1);
  EXPECT_EQ(cl.settings.saveResult, 1u);
  EXPECT_EQ(cl.settings.quiet, 1u);
  EXPECT_EQ(cl.settings.consoleMode, 1u);

  CommandLine d = Parse({"f"});
  EXPECT_EQ(d.verdict, CommandLineVerdict::Run);
  EXPECT_EQ(Ports(d), std::vector<int32_t>{1});
  EXPECT_EQ(d.job.baudRate, 115200);
  EXPECT_EQ(d.job.fullDuplex, 1u);
  EXPECT_EQ(d.job.compression, 1u);
  EXPECT_EQ(d.job.minReadTimeoutGiven, 0u);
  EXPECT_EQ(Parse({"f", "-xb"}).job.fullDuplex, 0u);
  EXPECT_EQ(Parse({"f", "-hd"}).job.fullDuplex, 0u);
  EXPECT_EQ(Parse({"f", "-hd"}).job.externalBoot, 0u);
}

TEST(CommandLine, OperationAndReadRange) {
  EXPECT_EQ(Parse({"-e", "-l", "1"}).job.operation, 3);
  EXPECT_EQ(Parse({"-e", "-l", "1"}).job.eraseWholeChips, 0u);
  EXPECT_EQ(Parse({"-E"}).job.operation, 1);
  CommandLine r = Parse({"out.bin", "-r", "-f", "0", "-t", "0xFFFF"});
  ASSERT_EQ(r.verdict, CommandLineVerdict::Run);
  EXPECT_EQ(r.job.operation, 2);
  EXPECT_EQ(r.job.toAddress - r.job.fromAddress + 1, 65536u);
  EXPECT_EQ(Parse({"out.bin", "-r", "-f", "0x100", "-t", "256"}).verdict, CommandLineVerdict::Run);
  EXPECT_EQ(Parse({"out.bin", "-r", "-f", "0x101", "-t", "256"}).verdict, CommandLineVerdict::Rejected);
  EXPECT_EQ(Parse({"out.bin", "-r", "-f", "0", "-t", "0xFFFFFFFF"}).job.toAddress, 0xFFFFFFFFu);
}

TEST(CommandLine, PipeModeNeedsAllThreeHandles) {
  EXPECT_EQ(Parse({"f", "-rp", "3", "-wp", "4", "-wps", "5"}).settings.consoleMode, 0u);
  EXPECT_EQ(Parse({"f", "-rp", "3", "-wp", "4"}).settings.consoleMode, 1u);
  EXPECT_EQ(Parse({"f", "-rp", "3", "-wp", "4", "-wps", "0"}).settings.consoleMode, 1u);
  CommandLine cl = Parse({"f", "-rp", "3", "-wp", "0x4", "-wps", "5"});
  EXPECT_EQ(cl.settings.readPipe, 3);
  EXPECT_EQ(cl.settings.writePipe, 4);
  EXPECT_EQ(cl.settings.writePipeSemaphore, 5);
  // pipe mode is chosen before the later checks, so their summary goes to the pipe
  CommandLine rejected = Parse({"f", "-rp", "3", "-wp", "4", "-wps", "5", "-t", "1"});
  EXPECT_EQ(rejected.verdict, CommandLineVerdict::Rejected);
  EXPECT_EQ(rejected.settings.consoleMode, 0u);
}

TEST(CommandLine, NumbersReadLikePercentI) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {{"10", true, 10},   {"0x1F", true, 31}, {"017", true, 15},     {"-1", true, -1},
                        {"+7", true, 7},    {" 5", true, 5},    {"12abc", false, 0},   {"", false, 0},
                        {"abc", false, 0},  {"-", false, 0},    {"0xFFFFFFFF", true, 0xFFFFFFFF},
                        {"5 ", false, 0},   {"09", false, 0},   {"0x", false, 0},
                        {"99999999999999999999", false, 0}};
  for (const Case& c : cases) {
    int64_t v = 12345;
    EXPECT_EQ(ParseNumber(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(CommandLine, FileNameNeverOverrunsItsField) {
  std::string fits(kFileNameSize - 1, 'a');
  CommandLine ok = Parse({fits});
  ASSERT_EQ(ok.verdict, CommandLineVerdict::Run);
  EXPECT_EQ(std::string(ok.job.fileName), fits);
  for (size_t length : {size_t{kFileNameSize}, size_t{5000}}) {
    CommandLine cl = Parse({std::string(length, 'b'), "-l", "2"});
    EXPECT_EQ(cl.verdict, CommandLineVerdict::Rejected);
    EXPECT_EQ(cl.message, "File name is too long (at most 259 characters)\n");
  }
  // an erase never uses the file name
  EXPECT_EQ(Parse({"-e", "-l", "2"}).verdict, CommandLineVerdict::Run);
}

}  // namespace
