#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/report.h"
#include "tests/support/temp_dir.h"

namespace {

ReportValues Values(std::initializer_list<int32_t> n, const char* a = nullptr, const char* b = nullptr) {
  ReportValues v{};
  int i = 0;
  for (int32_t x : n) v.n[i++] = x;
  v.text[0] = a;
  v.text[1] = b;
  return v;
}

TEST(Reports, ConsoleTexts) {
  EXPECT_EQ(FormatConsoleReport(kReportFlashFound, Values({1}, "AMD", "AM29LV160B"), 1),
            "One AMD AM29LV160B chip will be programmed\n");
  EXPECT_EQ(FormatConsoleReport(kReportFlashFound, Values({2}, "AMD", "AM29LV160B"), 2), "Two AMD AM29LV160B chips will be read\n");
  EXPECT_EQ(FormatConsoleReport(kReportFlashFound, Values({1}, "X", "Y"), 3), "One X Y chip will be erased\n");
  EXPECT_EQ(FormatConsoleReport(kReportFlashFound, Values({0}, "Detecting...", "Detecting..."), 1), "Detecting...\r");
  EXPECT_EQ(FormatConsoleReport(kReportFileLoaded, Values({0x100, static_cast<int32_t>(0xFFFFFFFF)}, "HEX_INTEL"), 1),
            "Input file type: HEX_INTEL Lowest offset: 0x100 Highest offset: 0xffffffff\n");
  EXPECT_EQ(FormatConsoleReport(kReportProgrammed, Values({123, 45, 67}), 1), "Flash successfully programmed in 12.3 sec\n");
  EXPECT_EQ(FormatConsoleSecondLine(kReportProgrammed, Values({123, 45, 67})), "Erase time: 4.5 sec, Program time: 6.7 sec\n");
  EXPECT_EQ(FormatConsoleReport(kReportRead, Values({7}), 2), "Flash successfully read in 0.7 sec\n");
  EXPECT_EQ(FormatConsoleReport(kReportProgramProgress, Values({50, 25}), 1), "50% transferred, 25% programmed\r");
  EXPECT_EQ(FormatConsoleReport(kReportTransferProgress, Values({99}), 2), "99% transferred\r");
  EXPECT_EQ(FormatConsoleReport(kReportErased, Values({10}), 3), "Flash successfully erased in 1.0 sec\n");
  EXPECT_EQ(FormatConsoleReport(kReportTarget, Values({}, "BX32", "RX31"), 1),
            "Target configuration: BX32 baseband with RX31 RF chip\n");
}

TEST(Reports, SummaryWording) {
  EXPECT_EQ(FormatConsoleReport(kReportResult, Values({1, 0, 1}), 1), "\nSummary: 0 successes, 1 failure\n");
  EXPECT_EQ(FormatConsoleReport(kReportResult, Values({0, 1, 0}), 1), "\nSummary: 1 success, 0 failures\n");
  EXPECT_EQ(FormatConsoleReport(kReportResult, Values({1, 2, 2}), 1), "\nSummary: 2 successes, 2 failures\n");
}

TEST(Reports, PipeTexts) {
  EXPECT_EQ(FormatPipeReport(kReportFlashFound, Values({2}, "AMD", "X")), "2 AMD X");
  EXPECT_EQ(FormatPipeReport(kReportFlashFound, Values({0}, "  Detecting.", "  Detecting.")), "?   Detecting.   Detecting.");
  EXPECT_EQ(FormatPipeReport(kReportFileLoaded, Values({0x10, 0x2F}, "BINARY")), "BINARY 0x10 0x2f");
  EXPECT_EQ(FormatPipeReport(kReportProgrammed, Values({123, 45, 67})), "12.3 4.5 6.7");
  EXPECT_EQ(FormatPipeReport(kReportRead, Values({5})), "0.5");
  EXPECT_EQ(FormatPipeReport(kReportProgramProgress, Values({1, 2, 3, 4, 5})), "1 2 0.3 0.4 0.5");
  EXPECT_EQ(FormatPipeReport(kReportTransferProgress, Values({0, 21})), "0 2.1");
  EXPECT_EQ(FormatPipeReport(kReportResult, Values({1, 0, 1})), "1");
  EXPECT_EQ(FormatPipeReport(kReportErased, Values({5})), "");
  EXPECT_EQ(FormatPipeReport(kReportTarget, Values({}, "BX3", "RX30")), "BX3 RX30");
}

TEST(Reports, FrameLayout) {
  std::string f = BuildFrame(3, kReportResult, "1");
  ASSERT_EQ(f.size(), 14u);
  const unsigned char expected[] = {10, 0, 0, 0, 3, 0, 0, 0, 0xEE, 0x03, 0, 0, '1', 0};  // code 1006: EE 03
  EXPECT_EQ(memcmp(f.data(), expected, sizeof expected), 0);
  std::string empty = BuildFrame(0, kReportErased, "");
  EXPECT_EQ(empty.size(), 13u);
  EXPECT_EQ(empty[0], 9);
}

TEST(Reports, SpinnerSlidesOutAndBack) {
  const char* frames[kSpinnerSteps] = {
      "Detecting...", " Detecting..", "  Detecting.", "   Detecting", "    Detectin", "     Detecti",
      "      Detect", "       Detec", "        Dete", "         Det", "          De", "           D",
      "          De", "         Det", "        Dete", "       Detec", "      Detect", "     Detecti",
      "    Detectin", "   Detecting", "  Detecting.", " Detecting..", "Detecting..."};
  for (int step = 0; step < kSpinnerSteps; step++) {
    char window[13];
    memset(window, '#', sizeof window);
    SpinnerWindow(step, window);
    EXPECT_STREQ(window, frames[step]) << step;
  }
  char again[13];
  SpinnerWindow(kSpinnerSteps + 1, again);
  EXPECT_STREQ(again, frames[1]);
}

// A port named twice in the port list runs two workers that both report a result for it: the
// file must say FAIL when either failed, whichever finished last.
TEST(Reports, ResultFileKeepsAFailureOfAPortNamedTwice) {
  TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  const char* dir = temp.path().c_str();
  FrontEndSettings saved = g_settings;
  g_settings.consoleMode = 1;
  g_settings.quiet = 1;
  g_settings.saveResult = 1;
  snprintf(g_settings.resultDir, sizeof g_settings.resultDir, "%s/", dir);
  auto file = [&](int port) {
    std::ifstream in(std::string(dir) + "/RESCOM" + std::to_string(port), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const ReportValues pass = Values({0}), fail = Values({1});
  Report(7, kReportResult, fail);
  Report(7, kReportResult, pass);  // the other worker on port 7 succeeds afterwards
  Report(8, kReportResult, pass);
  Report(8, kReportResult, pass);
  Report(9, kReportResult, pass);
  Report(9, kReportResult, fail);
  EXPECT_EQ(file(7), "FAIL\r\n");
  EXPECT_EQ(file(8), "PASS\r\n");
  EXPECT_EQ(file(9), "FAIL\r\n");
  g_settings = saved;
}

}  // namespace
