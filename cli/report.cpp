#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

FrontEndSettings g_settings;

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

double Seconds(int32_t tenths) { return tenths / 10.0; }
const char* Text(const ReportValues& v, int i) { return v.text[i] != nullptr ? v.text[i] : ""; }

void SendFrame(int32_t port, int32_t code, const std::string& text) {
  std::string frame = BuildFrame(port, code, text);
  WriteAll(g_settings.writePipe, frame.data(), frame.size());
  uint64_t one = 1;
  WriteAll(g_settings.writePipeSemaphore, &one, sizeof one);
}

// Ports whose result file said FAIL in this run. A port list may name a port twice; the file
// must not say PASS because the worker that succeeded happened to finish last.
std::mutex g_resultLock;
std::set<int32_t> g_failedPorts;

std::atomic<bool> g_resultFileFailed{false};

// Writes the port's result file; a file that cannot be written is said on the console (on
// standard error in pipe mode) whatever -q says, and fails the run.
void SaveResult(int32_t port, int32_t result) {
  std::lock_guard<std::mutex> hold(g_resultLock);  // one writer of a port's file at a time
  if (result != 0) g_failedPorts.insert(port);
  bool failed = g_failedPorts.count(port) != 0;
  std::string path = std::string(g_settings.resultDir) + "RESCOM" + std::to_string(port);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0 && write(fd, failed ? "FAIL\r\n" : "PASS\r\n", 6) == 6;
  int error = errno;
  if (fd >= 0 && close(fd) != 0 && written) written = false, error = errno;
  if (written) return;
  g_resultFileFailed = true;
  std::string line = Format("COM%-2d: Cannot write result file %s: %s\n", port, path.c_str(), strerror(error));
  WriteAll(g_settings.consoleMode ? 1 : 2, line.data(), line.size());
}

}  // namespace

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

std::string FormatConsoleReport(int code, const ReportValues& v, int32_t operation) {
  switch (code) {
    case kReportFlashFound:
      if (strcmp(Text(v, 0), Text(v, 1)) == 0) return Format("%s\r", Text(v, 0));
      return Format("%s %s %s chip%s will be %s\n", v.n[0] == 1 ? "One" : "Two", Text(v, 0), Text(v, 1),
                    v.n[0] == 1 ? "" : "s", operation == kOpRead ? "read" : (operation == kOpProgram ? "programmed" : "erased"));
    case kReportFileLoaded:
      return Format("Input file type: %s Lowest offset: 0x%x Highest offset: 0x%x\n", Text(v, 0),
                    static_cast<uint32_t>(v.n[0]), static_cast<uint32_t>(v.n[1]));
    case kReportProgrammed:
      return Format("Flash successfully programmed in %.1f sec\n", Seconds(v.n[0]));
    case kReportRead:
      return Format("Flash successfully read in %.1f sec\n", Seconds(v.n[0]));
    case kReportProgramProgress:
      return Format("%d%% transferred, %d%% programmed\r", v.n[0], v.n[1]);
    case kReportTransferProgress:
      return Format("%d%% transferred\r", v.n[0]);
    case kReportResult:
      return Format("\nSummary: %d success%s, %d failure%s\n", v.n[1], v.n[1] == 1 ? "" : "es", v.n[2],
                    v.n[2] == 1 ? "" : "s");
    case kReportErased:
      return Format("Flash successfully erased in %.1f sec\n", Seconds(v.n[0]));
    case kReportTarget:
      return Format("Target configuration: %s baseband with %s RF chip\n", Text(v, 0), Text(v, 1));
    case kReportRetries:
      return Format("Needed %d retr%s after communication failures\n", v.n[0], v.n[0] == 1 ? "y" : "ies");
    default:
      return "";
  }
}

std::string FormatConsoleSecondLine(int code, const ReportValues& v) {
  if (code != kReportProgrammed) return "";
  return Format("Erase time: %.1f sec, Program time: %.1f sec\n", Seconds(v.n[1]), Seconds(v.n[2]));
}

std::string FormatPipeReport(int code, const ReportValues& v) {
  switch (code) {
    case kReportFlashFound:
      if (v.n[0] != 0) return Format("%d %s %s", v.n[0], Text(v, 0), Text(v, 1));
      return Format("? %s %s", Text(v, 0), Text(v, 1));
    case kReportFileLoaded:
      return Format("%s 0x%x 0x%x", Text(v, 0), static_cast<uint32_t>(v.n[0]), static_cast<uint32_t>(v.n[1]));
    case kReportProgrammed:
      return Format("%.1f %.1f %.1f", Seconds(v.n[0]), Seconds(v.n[1]), Seconds(v.n[2]));
    case kReportRead:
      return Format("%.1f", Seconds(v.n[0]));
    case kReportProgramProgress:
      return Format("%d %d %.1f %.1f %.1f", v.n[0], v.n[1], Seconds(v.n[2]), Seconds(v.n[3]), Seconds(v.n[4]));
    case kReportTransferProgress:
      return Format("%d %.1f", v.n[0], Seconds(v.n[1]));
    case kReportResult:
      return Format("%d", v.n[0]);
    case kReportTarget:
      return Format("%s %s", Text(v, 0), Text(v, 1));
    case kReportRetries:
      return Format("%d", v.n[0]);
    default:
      return "";
  }
}

std::string BuildFrame(int32_t port, int32_t code, const std::string& text) {
  std::string frame(12, '\0');
  uint32_t fields[3] = {static_cast<uint32_t>(text.size() + 9), static_cast<uint32_t>(port),
                        static_cast<uint32_t>(code)};
  for (int f = 0; f < 3; f++)
    for (int b = 0; b < 4; b++) frame[f * 4 + b] = static_cast<char>((fields[f] >> (8 * b)) & 0xFF);
  frame += text;
  frame.push_back('\0');
  return frame;
}

void Report(int32_t port, int code, const ReportValues& v, bool summary) {
  bool portResult = code == kReportResult && !summary;
  if (portResult && port != 0 && g_settings.saveResult) SaveResult(port, v.n[0]);
  if (g_settings.consoleMode) {
    if (g_settings.quiet || portResult) return;
    if (summary) {
      WriteOut(FormatConsoleReport(code, v, g_settings.operation));
      return;
    }
    // One write per report (both lines of kReportProgrammed included), so other ports' lines never cut it.
    std::string text = Format("COM%-2d: ", port) + FormatConsoleReport(code, v, g_settings.operation);
    if (code == kReportProgrammed) text += Format("COM%-2d: ", port) + FormatConsoleSecondLine(code, v);
    WriteOut(text);
    return;
  }
  SendFrame(port, code, FormatPipeReport(code, v));
}

bool ResultFilesFailed() { return g_resultFileFailed; }

void ReportFailure(int32_t port, int errorCode, const char* text) {
  if (g_settings.consoleMode) {
    if (!g_settings.quiet) WriteOut(Format("\nCOM%-2d: ", port) + text);  // the text as it is, one write
  } else {
    SendFrame(port, errorCode, text);
  }
  ReportValues v{};
  v.n[0] = 1;
  Report(port, kReportResult, v);
}

void SpinnerWindow(int step, char window[13]) {
  static const char kText[] = "           Detecting...";  // shared, never modified
  step %= kSpinnerSteps;
  int first = step < 12 ? 11 - step : step - 11;
  memcpy(window, kText + first, 12);
  window[12] = '\0';
}
