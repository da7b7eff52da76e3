#pragma once
// Reports of the front end: console lines, pipe frames to a parent process, result files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/command_line.h"
#include "engine/log.h"

// Report codes: what a console line or a pipe frame tells. A failure is reported under the
// engine's error code instead (ReportFailure).
enum ReportCode : int {
  kReportFlashFound = 1000,        // count, manufacturer, chip (or the spinner while detecting)
  kReportFileLoaded = 1001,        // type, lowest and highest offset
  kReportProgrammed = 1002,        // elapsed, erase and program time
  kReportRead = 1003,              // elapsed
  kReportProgramProgress = 1004,   // transferred %, programmed %, erase, program, elapsed
  kReportTransferProgress = 1005,  // transferred %, elapsed
  kReportResult = 1006,            // a port's result, or with port 0 the summary
  kReportLog = kLogChannel,        // the engine's log lines (1007)
  kReportErased = 1008,            // no values
  kReportTarget = 1009,            // baseband and RF chip
  // Added: how many times the port's connection was begun again or its job resumed after a
  // communication failure; sent before the port's result when it is not 0.
  kReportRetries = 1010,           // retries
};

// Set by the main thread before any worker starts; read-only afterwards.
extern FrontEndSettings g_settings;

// Values of a report; each code reads only what it uses (see FormatConsoleReport).
struct ReportValues {
  int32_t n[5];
  const char* text[2];
};

// Console text of a report without the "COM%-2d: " prefix (for kReportProgrammed its
// first line), or empty
// when the code shows nothing. `operation` is the run's operation.
std::string FormatConsoleReport(int code, const ReportValues& v, int32_t operation);
std::string FormatConsoleSecondLine(int code, const ReportValues& v);
std::string FormatPipeReport(int code, const ReportValues& v);

// A pipe frame: 32-bit little-endian length (text length + 9), port, code, text, zero byte.
std::string BuildFrame(int32_t port, int32_t code, const std::string& text);

// Writes the whole buffer to a descriptor (retrying short writes); errors are ignored.
void WriteAll(int fd, const void* data, size_t size);
inline void WriteOut(const std::string& s) { WriteAll(1, s.data(), s.size()); }

// `summary` marks the main thread's kReportResult (port 0) as opposed to a worker's port result.
void Report(int32_t port, int code, const ReportValues& v, bool summary = false);
void ReportFailure(int32_t port, int errorCode, const char* text);

// True when a result file (-sr) could not be written in this run: the run then fails.
bool ResultFilesFailed();

// The status display's spinner: frame `step` (0..22) is a 12-character window of
// "           Detecting..." that slides from "Detecting..." to a lone "D" at the right and back.
constexpr int kSpinnerSteps = 23;
void SpinnerWindow(int step, char window[13]);
