#include <cstdio>
#include <cstdlib>

#include "chiplist/chiplist.h"
#include "engine/context.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/internal.h"
#include "image/loader.h"
#include "link/serial.h"

namespace {

void ClearProgress(EngineContext& ctx) {
  ctx.progress.percentTransferred = 0;
  ctx.progress.percentProgrammed = 0;
  ctx.progress.eraseTimeTenths = 0;
  ctx.progress.programTimeTenths = 0;
}

}  // namespace

void ReleaseConnection(EngineContext& ctx) {
  ReleaseImageBuffers(ctx.image);
  ReleaseLoaderState(ctx.image);
  if (ctx.file != nullptr) {
    fclose(ctx.file);
    ctx.file = nullptr;
  }
  FreeChipList(ctx.chips);
  CloseComm(ctx);
}

int CreateOutputFile(const char* path) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "CreateOutputFile", {Connected})) return rc;
  ctx.fileIsInput = 0;
  ctx.file = fopen(path, "wb");
  if (ctx.file == nullptr) {
    ErrorArgs args;
    args.text = path;
    return ReportError(ctx, 32, args);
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
    fclose(ctx.file);
    ctx.file = nullptr;
  }
  ctx.state = FileClosed;
  return 0;
}

int EraseFlash() {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "EraseFlash", {Connected})) return rc;
  ctx.eraseWholeChips = 1;
  ctx.retransmit = 1;
  ClearProgress(ctx);
  ctx.state = EraseInProgress;
  // The flash operations are not part of this build yet.
  return ReportError(ctx, 16);
}

int CopyFileToFlash(int32_t mode) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "CopyFileToFlash", {InputFileOpened})) return rc;
  switch (mode) {
    case 0: ctx.updateSectors = 0; ctx.eraseWholeChips = 0; break;
    case 1: ctx.updateSectors = 0; ctx.eraseWholeChips = 1; break;
    case 2: ctx.updateSectors = 1; ctx.eraseWholeChips = 0; break;
    default: return ReportError(ctx, 36);
  }
  ctx.retransmit = 1;
  ClearProgress(ctx);
  ctx.state = CopyToFlashInProgress;
  // The flash operations are not part of this build yet.
  return ReportError(ctx, 16);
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
    return ReportError(ctx, 31, args);
  }
  uint8_t* buffer = static_cast<uint8_t*>(malloc(span));
  if (buffer == nullptr) {
    ErrorArgs args;
    args.text = "output data buffer";
    return ReportError(ctx, 25, args);
  }
  ClearProgress(ctx);
  ctx.state = CopyFromFlashInProgress;
  // The flash read is not part of this build yet.
  free(buffer);
  return ReportError(ctx, 16);
}

int DisconnectTarget() {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "DisconnectTarget", {EraseDone, FileClosed})) return rc;
  // Ending the session needs the agent commands, which are not part of this build yet.
  return ReportError(ctx, 16);
}
