// OpenInputFile: loads an image file into the context's image buffer and maps, in flash offsets.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "engine/context.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/internal.h"
#include "engine/log.h"
#include "image/loader.h"
#include "image/lzss.h"

namespace {

constexpr uint32_t kBusBase = 0x40000000;

// Every failure after the file was opened: release what the load holds, close the file, report.
int FailLoad(EngineContext& ctx, int code, const ErrorArgs& args) {
  ReleaseLoaderState(ctx.image);
  ReleaseImageBuffers(ctx.image);
  if (ctx.file != nullptr) {
    fclose(ctx.file);
    ctx.file = nullptr;
  }
  return ReportError(ctx, code, args);
}

}  // namespace

int OpenInputFile(const char* path, ImageInfo* info) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "OpenInputFile", {Connected})) return rc;
  ctx.fileIsInput = 1;
  ImageState& im = ctx.image;
  ErrorArgs pathArgs;
  pathArgs.text = path;

  ctx.file = fopen(path, "r");
  if (ctx.file == nullptr) return ReportError(ctx, kErrOpenInput, pathArgs);
  LogF(ctx, "Input file successfully opened");

  int32_t type = TextTypeFromFirstChar(getc(ctx.file));
  if (type < 0) {
    fclose(ctx.file);
    ctx.file = fopen(path, "rb");
    if (ctx.file == nullptr) return ReportError(ctx, kErrOpenInput, pathArgs);
    type = IsArmExecutable(im, ctx.file) ? kImageAxf : kImageBinary;
  }
  LogF(ctx, "Input file is in %s format.\n", ImageTypeName(type));

  uint32_t low = 0, high = 0;
  if (!ScanImageLimits(im, type, ctx.file, &low, &high)) return FailLoad(ctx, kErrReadInput, pathArgs);
  LogF(ctx, "Input file preprocessed. LowAddr = 0x%08x HiAddr = 0x%08x\n", low, high);
  rewind(ctx.file);

  // An executable carries bus addresses: it must lie in the flash's window at flashBase or in
  // its alias 0x40000000 lower. The other formats carry flash offsets.
  uint32_t size = ctx.chips.chosen != nullptr ? ctx.chips.chosen->sizeBytes : 0;
  uint32_t bias = 0;
  if (type == kImageAxf) {
    uint32_t alias = ctx.flashBase - kBusBase;
    if (low >= ctx.flashBase && high < ctx.flashBase + size) {
      bias = ctx.flashBase;
    } else if (low >= alias && high < alias + size) {
      bias = alias;
    } else {
      ErrorArgs args;
      uint32_t v[6] = {low, high, alias, alias + size - 1, ctx.flashBase, ctx.flashBase + size - 1};
      for (int i = 0; i < 6; i++) args.v[i] = v[i];
      return FailLoad(ctx, kErrElfOutsideChip, args);
    }
  } else if (high >= size) {
    ErrorArgs args;
    args.v[0] = high;
    args.v[1] = size - 1;
    return FailLoad(ctx, kErrAboveChip, args);
  }

  uint32_t top = high | (kImageBlock - 1);
  im.imageStart = low & ~(kImageBlock - 1);
  uint64_t imageSize = uint64_t{top} - im.imageStart + 1;
  LogF(ctx, "Block boundary adjusted image limits: LowAddr = 0x%08x HiAddr = 0x%08x\n", im.imageStart, top);

  // The compressor reads up to kLzssSlack bytes beyond a block: they follow the image as 0xFF.
  ErrorArgs allocArgs;
  allocArgs.text = "input data buffer";
  if (imageSize > INT32_MAX) return FailLoad(ctx, kErrAllocation, allocArgs);
  im.imageSize = static_cast<int32_t>(imageSize);
  const char* failed = AllocateImageBuffers(im, kLzssSlack);
  if (failed == nullptr || strcmp(failed, allocArgs.text) != 0) LogF(ctx, "Read buffer successfully allocated.\n");
  if (failed != nullptr) {
    allocArgs.text = failed;
    return FailLoad(ctx, kErrAllocation, allocArgs);
  }

  if (!FillImageBuffer(im, type, ctx.file, low, high)) return FailLoad(ctx, kErrReadInput, pathArgs);
  LogF(ctx, "Read buffer successfully filled.\n");
  fclose(ctx.file);
  ctx.file = nullptr;

  if (ctx.compressionEnabled) RequestCompressorRestart(ctx.lzss);
  im.imageStart -= bias;
  if (info != nullptr) {
    info->fileType = type;
    info->lowAddress = low;
    info->highAddress = high;
  }
  ctx.state = InputFileOpened;
  return 0;
}
