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

}  // namespace

void ReleaseConnection(EngineContext& ctx) {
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
  ctx.state = EraseInProgress;
  if (!ProgramImage(ctx.flash, *ctx.chips.chosen, 0, block, kBlockSize, byteMap, blockMap, ctx.messageText))
    return ReportError(ctx, kErrEraseFailed);

  AgentStatus status{};
  for (uint32_t since = NowMs();;) {
    if (!GetStatusCached(ctx.link, &status)) return ReportError(ctx, kErrTargetCommunication);
    if (status.blocksWritten != 0) break;
    if (NowMs() - since > kEraseConfirmLimitMs) return ReportError(ctx, kErrTargetCommunication);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  ctx.state = CopyToFlashInProgress;

  const ImageState& im = ctx.image;
  const ChipEntry& chip = *ctx.chips.chosen;
  const uint32_t size = static_cast<uint32_t>(im.imageSize);
  int ok;
  if (ctx.internalBootFlag != 0 || im.imageStart != 0) {
    ok = ProgramImage(ctx.flash, chip, im.imageStart, im.imageBuffer, size, im.byteMap, im.blockMap, ctx.messageText);
  } else {
    // The target boots from this flash and the image rewrites its first sector.
    ctx.fullDuplex = 1;
    if (!SetDuplexMode(ctx.link, 1)) return ReportError(ctx, kErrTargetCommunication);
    ok = ProgramImageExternalBoot(ctx.flash, chip, im.imageStart, im.imageBuffer, size, im.byteMap, im.blockMap,
                                  ctx.messageText);
  }
  if (!ok) return ReportError(ctx, kErrProgramFailed);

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
  ctx.state = CopyFromFlashInProgress;
  if (!ReadFlashRange(ctx.flash, static_cast<uint32_t>(start), buffer, static_cast<uint32_t>(span))) {
    free(buffer);
    return ReportError(ctx, kErrFlashRead);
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
