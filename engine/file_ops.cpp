// The operations a host calls after connecting: output file, erase, program, read, close and
// disconnect. Each checks the state, prepares what the flash operation needs, runs it and
// moves the state on; every failure goes through ReportError.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "chiplist/chiplist.h"
#include "engine/context.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/internal.h"
#include "engine/log.h"
#include "engine/recovery.h"
#include "engine/stop.h"
#include "flashops/flashops.h"
#include "image/loader.h"
#include "image/lzss.h"
#include "link/serial.h"
#include "protocol/commands.h"

namespace {

void ClearProgress(EngineContext& ctx) {
  ctx.progress.percentTransferred = 0;
  ctx.progress.percentProgrammed = 0;
  ctx.progress.eraseTimeTenths = 0;
  ctx.progress.programTimeTenths = 0;
}

int32_t Tenths(uint32_t ticks) { return static_cast<int32_t>(static_cast<uint64_t>(ticks) * 10 / 32768); }

// How long EraseFlash waits for the driver to report its block written after the program
// operation ended (which already waited for that block): a bound, not a pace.
constexpr uint32_t kEraseConfirmLimitMs = 120000;

// An output file that did not reach CloseFile: its temporary file goes, and what the path held
// before stays as it was.
void DiscardOutput(EngineContext& ctx) {
  if (ctx.file != nullptr) {
    fclose(ctx.file);
    ctx.file = nullptr;
  }
  if (ctx.outputTemp[0] != '\0') unlink(ctx.outputTemp);
  ctx.outputTemp[0] = '\0';
}

// How often a job that failed on the link is resumed on a new connection.
constexpr int kJobResumes = 3;

// Whether the attempt of a job that just failed may be resumed: on a port that a connection
// opened, an exchange with the driver failed during it (failures counts them), not the flash
// or a check, and no stop is due.
bool LinkFailed(const EngineContext& ctx, uint32_t failuresBefore) {
  return ctx.serial.fd != 0 && ctx.connection.baudRate != 0 && !StopDue(ctx) &&
         ctx.flash.flashStatus.errorCount == 0 && ctx.link.failures != failuresBefore;
}

// After an attempt of a job failed with `code` and the text in messageText: when it failed on
// the link and resumptions are left, resets the receiver, connects again and lets `goOn` say
// where the job goes on (1), each resumption counted in *resumes and in the job's retries.
// 0 when the job can go on from there; otherwise the error code, reported.
template <typename GoOn>
int ResumeJob(EngineContext& ctx, uint32_t failuresBefore, int code, int* resumes, int32_t state, GoOn goOn) {
  if (!LinkFailed(ctx, failuresBefore)) return ReportError(ctx, code);
  char failure[sizeof ctx.messageText];
  snprintf(failure, sizeof failure, "%s", ctx.messageText);
  if (failure[0] == '\0') FormatErrorMessage(failure, code, {});
  const char* newline = strchr(failure, '\n');
  const int firstLine = newline != nullptr ? static_cast<int>(newline - failure) : static_cast<int>(strlen(failure));
  while (*resumes < kJobResumes) {
    ++*resumes;
    ctx.retries++;
    LogF(ctx, "The link failed during the job (%.*s); connecting again to resume it, retry %d of %d", firstLine,
         failure, *resumes, kJobResumes);
    const uint32_t before = ctx.link.failures;
    if (int rc = ReconnectTarget(ctx)) {
      // Connecting again failed on the line: tried again, within the same count. Silence
      // counts too, since this receiver answered earlier in the job (a cut line, a noisy
      // stretch); anything else (the port gone, another flash) ends the job at once.
      if (rc != kErrTargetCommunication && rc != kErrDetectionDownload && rc != kErrDriverDownload &&
          rc != kErrTargetNotResponding)
        return rc;
      continue;
    }
    ctx.state = state;
    ctx.messageText[0] = '\0';
    if (goOn()) return 0;
    if (!LinkFailed(ctx, before)) return ReportError(ctx, code);
  }
  // The last failure's text (kept by the codes that have none of their own) and why it ends.
  char gaveUp[80];
  snprintf(gaveUp, sizeof gaveUp, "The link failed again after the job was resumed %d times\n", kJobResumes);
  snprintf(ctx.messageText, sizeof ctx.messageText, "%s%s", failure, gaveUp);
  ErrorArgs args;
  args.detail = gaveUp;
  return ReportError(ctx, code, args);
}

}  // namespace

void ReleaseConnection(EngineContext& ctx) {
  ClearResume(ctx.flash);
  ResetTargetProgram(ctx);
  ReleaseImageBuffers(ctx.image);
  ReleaseLoaderState(ctx.image);
  DiscardOutput(ctx);
  FreeChipList(ctx.chips);
  CloseComm(ctx.serial);
}

int CreateOutputFile(const char* path) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "CreateOutputFile", {Connected})) return rc;
  ctx.fileIsInput = 0;
  DiscardOutput(ctx);
  ErrorArgs args;
  args.text = path;
  snprintf(ctx.outputPath, sizeof ctx.outputPath, "%s", path);
  // A regular file (or a new one) is written beside itself and replaced only when the read has
  // succeeded; anything else (a device, a FIFO, /dev/null) is written in place.
  struct stat st;
  bool exists = stat(path, &st) == 0;
  int fd = -1;
  if (!exists || S_ISREG(st.st_mode)) {
    const char* slash = strrchr(path, '/');
    int dirLength = slash != nullptr ? static_cast<int>(slash - path + 1) : 0;
    static std::atomic<uint32_t> serial{0};
    snprintf(ctx.outputTemp, sizeof ctx.outputTemp, "%.*s.%s.%d-%u.part", dirLength, path, path + dirLength,
             static_cast<int>(getpid()), serial++);
    fd = open(ctx.outputTemp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 && exists) fchmod(fd, st.st_mode & 07777);
    if (fd < 0) ctx.outputTemp[0] = '\0';
  } else {
    fd = open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
  }
  if (fd >= 0) ctx.file = fdopen(fd, "wb");
  if (ctx.file == nullptr) {
    args.detail = strerror(errno);
    if (fd >= 0) close(fd);
    DiscardOutput(ctx);
    return ReportError(ctx, kErrCreateOutput, args);
  }
  ctx.state = OutputFileCreated;
  return 0;
}

int CloseFile() {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "CloseFile", {CopyToFlashDone, CopyFromFlashDone})) return rc;
  if (ctx.fileIsInput) {
    ReleaseImageBuffers(ctx.image);
  } else if (ctx.file != nullptr) {
    // What is still buffered is written now, and a file system that writes back late (a
    // network share, a full quota) reports a lost write only here: the read did not reach
    // its file. Only a complete file replaces what the path held.
    int closed = fflush(ctx.file) != 0 || (ctx.outputTemp[0] != '\0' && fsync(fileno(ctx.file)) != 0);
    closed |= fclose(ctx.file) != 0;
    ctx.file = nullptr;
    if (closed == 0 && ctx.outputTemp[0] != '\0' && rename(ctx.outputTemp, ctx.outputPath) != 0) closed = 1;
    if (closed != 0) {
      DiscardOutput(ctx);
      return ReportError(ctx, kErrWriteOutput);
    }
    ctx.outputTemp[0] = '\0';
  }
  ctx.state = FileClosed;
  return 0;
}

int EraseFlash() {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "EraseFlash", {Connected})) return rc;

  // One erased block at offset 0, every byte present; the compressor reads past its end.
  uint8_t block[kBlockSize + kLzssSlack];
  uint8_t byteMap[kBlockSize / 8];
  uint8_t blockMap[1] = {1};
  memset(block, 0xFF, sizeof block);
  memset(byteMap, 0xFF, sizeof byteMap);

  ctx.flash.eraseWholeChips = 1;
  ctx.link.retransmit = 1;
  ClearProgress(ctx);
  ClearResume(ctx.flash);
  ctx.state = EraseInProgress;
  // The erase and the written block confirmed; a resumed erase begins again.
  auto attempt = [&ctx, &block, &byteMap, &blockMap](int* code) {
    *code = kErrEraseFailed;
    if (!ProgramImage(ctx.flash, *ctx.chips.chosen, 0, block, kBlockSize, byteMap, blockMap, ctx.messageText)) return 0;
    *code = kErrTargetCommunication;
    AgentStatus status{};
    for (uint32_t since = NowMs();;) {
      if (!GetStatusCached(ctx.link, &status)) return 0;
      if (status.blocksWritten != 0) return 1;
      if (NowMs() - since > kEraseConfirmLimitMs) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  for (int resumes = 0;;) {
    const uint32_t failures = ctx.link.failures;
    int code = 0;
    if (attempt(&code)) break;
    if (int rc = ResumeJob(ctx, failures, code, &resumes, EraseInProgress, [] { return 1; })) return rc;
  }
  LogF(ctx, "Flash erased successfully");
  ctx.state = EraseDone;
  return 0;
}

int CopyFileToFlash(int32_t mode) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "CopyFileToFlash", {InputFileOpened})) return rc;
  switch (mode) {
    case kEraseSectors: ctx.flash.updateSectors = 0; ctx.flash.eraseWholeChips = 0; break;
    case kEraseWholeChips: ctx.flash.updateSectors = 0; ctx.flash.eraseWholeChips = 1; break;
    case kUpdateSectors: ctx.flash.updateSectors = 1; ctx.flash.eraseWholeChips = 0; break;
    default: return ReportError(ctx, kErrFlashingOption);
  }
  ctx.link.retransmit = 1;
  ClearProgress(ctx);
  ClearResume(ctx.flash);
  ctx.state = CopyToFlashInProgress;

  const ImageState& im = ctx.image;
  const uint32_t size = static_cast<uint32_t>(im.imageSize);
  // The target boots from this flash and the image rewrites its first sector: that sector is
  // written last, and a resumed job always writes it again.
  const bool bootSector = ctx.internalBootFlag == 0 && im.imageStart == 0;
  auto attempt = [&ctx, &im, size, bootSector](int* code) {
    const ChipEntry& chip = *ctx.chips.chosen;
    *code = kErrProgramFailed;
    if (!bootSector)
      return ProgramImage(ctx.flash, chip, im.imageStart, im.imageBuffer, size, im.byteMap, im.blockMap, ctx.messageText);
    ctx.fullDuplex = 1;
    if (!SetDuplexMode(ctx.link, 1)) {
      *code = kErrTargetCommunication;
      return 0;
    }
    return ProgramImageExternalBoot(ctx.flash, chip, im.imageStart, im.imageBuffer, size, im.byteMap, im.blockMap,
                                    ctx.messageText);
  };
  auto findResumePoint = [&ctx, &im, size, bootSector] {
    uint32_t firstSize = 0, ignored = 0;
    int32_t index = 0;
    FindSector(ctx.chips, 0, &index, &ignored, &firstSize);
    const uint32_t checkFrom = bootSector && size > firstSize ? firstSize : im.imageStart;
    return FindResumePoint(ctx.flash, im.imageStart, im.imageBuffer, im.byteMap, size, checkFrom, ctx.messageText);
  };
  for (int resumes = 0;;) {
    const uint32_t failures = ctx.link.failures;
    int code = 0;
    if (attempt(&code)) break;
    if (int rc = ResumeJob(ctx, failures, code, &resumes, CopyToFlashInProgress, findResumePoint)) {
      ClearResume(ctx.flash);
      return rc;
    }
  }
  ClearResume(ctx.flash);

  uint32_t eraseTime = 0, programTime = 0;
  GetTimes(ctx.link, &eraseTime, &programTime);
  ctx.progress.eraseTimeTenths = Tenths(eraseTime);
  ctx.progress.programTimeTenths = Tenths(programTime);
  ctx.state = CopyToFlashDone;
  return 0;
}

int CopyFlashToFile(uint32_t offset, uint32_t length) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "CopyFlashToFile", {OutputFileCreated})) return rc;
  // Whole 1024-byte blocks covering offset .. offset + length - 1, in 64-bit arithmetic so that
  // a range near the top of the address space cannot wrap around. A length of 0 is what the
  // whole 4 GiB address range wraps to: it is beyond every chip.
  uint64_t start = offset & ~uint64_t{1023};
  uint64_t span = (uint64_t{length} + (offset % 1024) + 1023) & ~uint64_t{1023};
  uint64_t chipSize = ctx.chips.chosen != nullptr ? ctx.chips.chosen->sizeBytes : 0;
  if (length == 0 || start + span > chipSize) {
    ErrorArgs args;
    args.v[0] = offset + length - 1;
    args.v[1] = static_cast<uint32_t>(chipSize - 1);
    return ReportError(ctx, kErrAboveChip, args);
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(span));
  if (buffer == nullptr) {
    ErrorArgs args;
    args.text = "output data buffer";
    return ReportError(ctx, kErrAllocation, args);
  }
  ClearProgress(ctx);
  ClearResume(ctx.flash);
  ctx.state = CopyFromFlashInProgress;
  // A read resumed on a new connection goes on from the block it had reached.
  for (int resumes = 0;;) {
    const uint32_t failures = ctx.link.failures;
    if (ReadFlashRange(ctx.flash, static_cast<uint32_t>(start), buffer, static_cast<uint32_t>(span))) break;
    if (int rc = ResumeJob(ctx, failures, kErrFlashRead, &resumes, CopyFromFlashInProgress, [] { return 1; })) {
      free(buffer);
      return rc;
    }
  }
  size_t written = fwrite(buffer + (offset - start), 1, length, ctx.file);
  free(buffer);
  if (written != length || fflush(ctx.file) != 0) return ReportError(ctx, kErrWriteOutput);
  ctx.state = CopyFromFlashDone;
  return 0;
}

int DisconnectTarget() {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "DisconnectTarget", {EraseDone, FileClosed})) return rc;
  (void)ResetTargetProgram(ctx);  // command 46; its outcome does not change the job's
  FreeChipList(ctx.chips);
  CloseComm(ctx.serial);
  ctx.state = NotConnected;
  return 0;
}
