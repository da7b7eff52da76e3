#include "cli/worker.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "cli/report.h"
#include "engine/detect_tables.h"
#include "engine/engine.h"

std::mutex g_engineAttachLock;

namespace {

thread_local int32_t workerPort = 0;

uint32_t OwnThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void Attach(int32_t reason) {
  std::lock_guard<std::mutex> hold(g_engineAttachLock);
  EngineThreadControl(reason);
}

// The status thread's pause between two passes: 100 ms, or less when the worker is done
// (returns 0 then), so that the worker, which waits for this thread before its final report,
// does not sit out the rest of a pause.
int PauseUnlessDone(const StatusThreadArgs& args) {
  return args.jobDone->try_acquire_for(std::chrono::milliseconds(100)) ? 0 : 1;
}

void RunStatusThread(StatusThreadArgs args) {
  Attach(ThreadAttach);
  args.statusReady->release();

  int pass = 0, step = 0;
  while (args.phase->load() == Detecting) {
    if (!PauseUnlessDone(args)) break;
    if (!g_settings.consoleMode) {
      ReportValues v{};
      v.n[1] = ElapsedTenths(args.startTime);
      Report(args.port, kReportTransferProgress, v);
    }
    if (pass % 10 == 0 && !args.detected->load()) {
      step %= kSpinnerSteps;
      char window[13];
      SpinnerWindow(step, window);
      ReportValues v{};
      v.text[0] = window;
      v.text[1] = window;
      Report(args.port, kReportFlashFound, v);
      step++;
    }
    pass++;
  }

  while (args.phase->load() == Transferring) {
    if (!PauseUnlessDone(args) || args.phase->load() == Done) break;
    ProgressInfo info{};
    if (GetProgress(args.workerThreadId, &info) != 0) continue;
    ReportValues v{};
    v.n[0] = static_cast<int32_t>(info.percentTransferred);
    if (args.operation == kOpProgram) {
      v.n[1] = static_cast<int32_t>(info.percentProgrammed);
      v.n[2] = static_cast<int32_t>(info.eraseSeconds * 10);
      v.n[3] = static_cast<int32_t>(info.programSeconds * 10);
      v.n[4] = ElapsedTenths(args.startTime);
      Report(args.port, kReportProgramProgress, v);
    } else if (args.operation == kOpRead) {
      v.n[1] = ElapsedTenths(args.startTime);
      Report(args.port, kReportTransferProgress, v);
    }
  }
  Attach(ThreadDetach);
}

const char* FileTypeName(int32_t type) {
  static const char* const kNames[] = {"BINARY", "S_MOTOROLA", "HEX_INTEL", "AXF"};
  return type >= 0 && type < 4 ? kNames[type] : nullptr;
}

}  // namespace

int64_t ClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int32_t ElapsedTenths(int64_t startTime) { return static_cast<int32_t>((ClockMs() - startTime) * 10 / 1000); }

int PrintLogLine(const char* text) {
  if (!g_settings.consoleMode) return 0;
  char prefix[32];
  snprintf(prefix, sizeof prefix, "COM%-2d: ", workerPort);
  WriteOut(std::string(prefix) + text + "\n");
  return 0;
}

int RunPortWorker(const PortJob& job) {
  Attach(ThreadAttach);
  uint32_t threadId = OwnThreadId();
  workerPort = job.port;
  SetLogCallback(job.verbose ? PrintLogLine : nullptr);
  if (job.minReadTimeoutGiven) SetParameter(kParamMinReadTimeout, job.minReadTimeoutMs);
  if (job.fullDuplex) SetParameter(kParamFullDuplex, 1);
  if (!job.compression) DisableCompression();

  TargetConfig config{};
  config.bootMode = job.externalBoot ? kExternalBoot : kInternalBoot;
  config.protocol = job.externalBoot ? kProtocolExternalLast : kProtocolInternal;

  std::atomic<int32_t> phase{Detecting};
  std::atomic<int32_t> detected{0};
  std::binary_semaphore statusReady{0};
  std::binary_semaphore jobDone{0};
  std::thread statusThread;
  try {
    statusThread = std::thread(RunStatusThread, StatusThreadArgs{&statusReady, &jobDone, threadId, &phase,
                                                                 job.startTime, &detected, job.operation,
                                                                 job.port});
    statusReady.acquire();
  } catch (const std::system_error&) {
    // Without a status thread the job still runs; only the progress display is missing.
  }
  auto endStatus = [&] {
    if (phase.exchange(Done) != Done) jobDone.release();
    if (statusThread.joinable()) statusThread.join();
  };

  int rc = 0;
  int result = 1;
  do {
    FlashInfo flash{};
    if ((rc = ConnectTargetAndDetectFlash(job.port, job.baudRate, job.chipSelect, job.chipOffset,
                                          g_settings.chipListPath, &config, &flash)))
      break;
    detected = 1;
    ReportValues v{};
    v.text[0] = BasebandCodeName(config.basebandChip);
    v.text[1] = RfCodeName(config.rfChip);
    Report(job.port, kReportTarget, v);
    v = ReportValues{};
    v.n[0] = flash.flashCount;
    v.text[0] = flash.manufacturerName;
    v.text[1] = flash.chipName;
    Report(job.port, kReportFlashFound, v);

    if (job.operation == kOpProgram) {
      ImageInfo image{};
      if ((rc = OpenInputFile(job.fileName, &image))) break;
      if (const char* type = FileTypeName(image.fileType)) {
        v = ReportValues{};
        v.text[0] = type;
        v.n[0] = static_cast<int32_t>(image.lowAddress);
        v.n[1] = static_cast<int32_t>(image.highAddress);
        Report(job.port, kReportFileLoaded, v);
      }
      int32_t mode = job.eraseWholeChips ? kEraseWholeChips : (job.updateSectors ? kUpdateSectors : kEraseSectors);
      phase = Transferring;
      rc = CopyFileToFlash(mode);
      endStatus();
      if (rc || (rc = CloseFile())) break;
    } else if (job.operation == kOpRead) {
      if ((rc = CreateOutputFile(job.fileName))) break;
      phase = Transferring;
      rc = CopyFlashToFile(job.fromAddress, job.toAddress - job.fromAddress + 1);
      endStatus();
      if (rc || (rc = CloseFile())) break;
    } else {
      rc = EraseFlash();
      endStatus();
      if (rc) break;
    }

    ProgressInfo info{};
    GetProgress(threadId, &info);
    int32_t elapsed = ElapsedTenths(job.startTime);
    int32_t eraseTenths = static_cast<int32_t>(info.eraseSeconds * 10);
    int32_t programTenths = static_cast<int32_t>(info.programSeconds * 10);
    v = ReportValues{};
    if (job.operation == kOpProgram) {
      v.n[0] = static_cast<int32_t>(info.percentTransferred);
      v.n[1] = static_cast<int32_t>(info.percentProgrammed);
      v.n[2] = eraseTenths;
      v.n[3] = programTenths;
      v.n[4] = elapsed;
      Report(job.port, kReportProgramProgress, v);
      ReportValues done{};
      done.n[0] = elapsed;
      done.n[1] = eraseTenths;
      done.n[2] = programTenths;
      Report(job.port, kReportProgrammed, done);
    } else if (job.operation == kOpRead) {
      v.n[0] = static_cast<int32_t>(info.percentTransferred);
      v.n[1] = elapsed;
      Report(job.port, kReportTransferProgress, v);
      ReportValues done{};
      done.n[0] = elapsed;
      Report(job.port, kReportRead, done);
    } else {
      v.n[0] = elapsed;
      Report(job.port, kReportErased, v);
    }
    if ((rc = DisconnectTarget())) break;
    result = 0;
  } while (false);

  int32_t retries = 0;
  GetRetryCount(&retries);
  if (retries != 0) {
    ReportValues v{};
    v.n[0] = retries;
    Report(job.port, kReportRetries, v);
  }
  if (result == 0) {
    ReportValues v{};
    Report(job.port, kReportResult, v);
  } else {
    endStatus();
    char errorText[512];
    GetLastErrorText(errorText);
    ReportFailure(job.port, rc, errorText);
  }
  Attach(ThreadDetach);
  return result;
}
