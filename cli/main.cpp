// varnflashcl: programs, reads or erases the flash of receivers on up to 16 serial ports.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "cli/command_line.h"
#include "cli/locations.h"
#include "cli/report.h"
#include "cli/worker.h"
#include "engine/engine.h"
#include "engine/stop.h"

namespace {

// A descriptor that reports are written to but that is not open at the start (a closed standard
// output, a pipe number the parent never opened) would be taken by the first serial port or file
// that the program opens, and console lines or frames would go there. It is pointed at
// /dev/null instead, where its writes go nowhere, as they would have before.
void HoldIfClosed(int fd) {
  if (fd < 0 || fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || null == fd) return;
  dup2(null, fd);
  close(null);
}

// A port whose worker cannot start has failed like any other: its line on the console, its
// result (so that a result file of an earlier run cannot keep saying PASS) and its frame.
void ReportWorkerNotStarted(int32_t port) {
  if (g_settings.consoleMode && !g_settings.quiet) {
    char line[64];
    snprintf(line, sizeof line, "\nCOM%-2d: Cannot start a worker thread\n", port);
    WriteOut(line);
  }
  ReportValues failed{};
  failed.n[0] = 1;
  Report(port, kReportResult, failed);
}

// The first interrupt or terminate signal asks every port to stop at its next safe point, reset
// its receiver and report itself failed, so that the run still ends with its summary and
// result files; a second one ends the program at once.
std::atomic<int> stopSignals{0};

void OnStopSignal(int) {
  if (stopSignals.fetch_add(1) > 0) _exit(1);
  RequestStop();
  if (g_settings.consoleMode && !g_settings.quiet) {
    static const char kNote[] = "\nStopping: every port resets its receiver (a second interrupt exits at once)\n";
    (void)!write(1, kNote, sizeof kNote - 1);
  }
}

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Everything about the job that can be checked without a receiver (CheckJobInputs); 0 or the
// engine's error code.
int CheckJob(const PortJob& job) {
  static JobInputs inputs;  // large; the main thread's only
  inputs = JobInputs{};
  inputs.chipSelect = job.chipSelect;
  inputs.chipOffset = job.chipOffset;
  snprintf(inputs.chipListPath, sizeof inputs.chipListPath, "%s", g_settings.chipListPath);
  if (job.operation == kOpProgram) snprintf(inputs.imagePath, sizeof inputs.imagePath, "%s", job.fileName);
  inputs.isRead = job.operation == kOpRead;
  inputs.readTo = job.toAddress;
  return CheckJobInputs(inputs, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // A parent that closes its pipe must not kill us: write errors are ignored.
  signal(SIGPIPE, SIG_IGN);
  for (int fd : {0, 1, 2}) HoldIfClosed(fd);
  {
    std::lock_guard<std::mutex> hold(g_engineAttachLock);
    EngineThreadControl(ProcessAttach);
  }
  std::string programDir = FindProgramDir(argc > 0 ? argv[0] : nullptr);
  int64_t startTime = ClockMs();

  CommandLine cl = ParseCommandLine(argc, argv);
  if (!cl.settings.consoleMode) {
    HoldIfClosed(cl.settings.writePipe);
    HoldIfClosed(cl.settings.writePipeSemaphore);
  }
  if (cl.verdict == CommandLineVerdict::Usage || cl.verdict == CommandLineVerdict::Help ||
      cl.verdict == CommandLineVerdict::Version) {
    WriteOut(cl.verdict == CommandLineVerdict::Version ? VersionText() : UsageText());
    std::lock_guard<std::mutex> hold(g_engineAttachLock);
    EngineThreadControl(ProcessDetach);
    return cl.verdict == CommandLineVerdict::Usage ? 1 : 0;
  }

  g_settings = cl.settings;
  if (programDir.size() < sizeof g_settings.programDir)
    snprintf(g_settings.programDir, sizeof g_settings.programDir, "%s", programDir.c_str());
  CatchStopSignals();
  snprintf(g_settings.resultDir, sizeof g_settings.resultDir, "%s", ResultDir(g_settings.programDir).c_str());
  snprintf(g_settings.chipListPath, sizeof g_settings.chipListPath, "%s",
           ChipListPath(g_settings.programDir).c_str());

  int32_t combined = 0, successes = 0, failures = 0;
  if (cl.verdict == CommandLineVerdict::Rejected) {
    WriteOut(cl.message);
    combined = 1;
    failures = 1;
  } else if (int rc = CheckJob(cl.job)) {
    // A bad file, chip list or option fails every port at once, before any port is opened.
    char text[512];
    GetLastErrorText(text);
    for (int i = 0; i < cl.portCount; i++) ReportFailure(cl.ports[i], rc, text);
    combined = 1;
    failures = cl.portCount;
  } else {
    static PortJob jobs[kMaxPorts];
    int results[kMaxPorts];
    std::thread workers[kMaxPorts];
    for (int i = 0; i < cl.portCount; i++) {
      jobs[i] = cl.job;
      jobs[i].startTime = startTime;
      jobs[i].port = cl.ports[i];
      results[i] = 1;
      try {
        workers[i] = std::thread([i, &results] { results[i] = RunPortWorker(jobs[i]); });
      } catch (const std::system_error&) {
        ReportWorkerNotStarted(jobs[i].port);
      }
    }
    for (int i = 0; i < cl.portCount; i++) {
      if (workers[i].joinable()) workers[i].join();
      combined |= results[i];
      if (results[i] == 0)
        successes++;
      else
        failures++;
    }
  }

  {
    std::lock_guard<std::mutex> hold(g_engineAttachLock);
    EngineThreadControl(ProcessDetach);
  }
  ReportValues summary{};
  if (ResultFilesFailed()) combined = 1;
  summary.n[0] = combined;
  summary.n[1] = successes;
  summary.n[2] = failures;
  Report(0, kReportResult, summary, true);
  return combined;
}
