// OpenInputFile: loads an image file into the context's image buffer and maps, in flash offsets.
// CheckJobInputs: what a job needs from its files, checked before any port is opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "chiplist/chiplist.h"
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

// Opens the image, finds its format and its lowest and highest data address (the first pass),
// leaving it open in ctx.file. 0 or the error reported.
int OpenAndScanImage(EngineContext& ctx, const char* path, int32_t* type, uint32_t* low, uint32_t* high) {
  ImageState& im = ctx.image;
  ErrorArgs pathArgs;
  pathArgs.text = path;
  char reason[160];
  ctx.file = OpenRegularFile(path, reason, sizeof reason);
  if (ctx.file == nullptr) {
    pathArgs.detail = reason;
    return ReportError(ctx, kErrOpenInput, pathArgs);
  }
  LogF(ctx, "Input file successfully opened");

  pathArgs.detail = im.failure;
  if (!DetectImageType(im, ctx.file, type)) return FailLoad(ctx, kErrReadInput, pathArgs);
  LogF(ctx, "Input file is in %s format.\n", ImageTypeName(*type));
  if (!ScanImageLimits(im, *type, ctx.file, low, high)) return FailLoad(ctx, kErrReadInput, pathArgs);
  LogF(ctx, "Input file preprocessed. LowAddr = 0x%08x HiAddr = 0x%08x\n", *low, *high);
  rewind(ctx.file);
  return 0;
}

// The image against a flash of `size` bytes at flashBase: an executable carries bus addresses
// and must lie in the flash's window at flashBase or in its alias 0x40000000 lower (*bias is
// the window's base); the other formats carry flash offsets. 0 or the error reported, with
// `detail` after its message.
int CheckImageRange(EngineContext& ctx, int32_t type, uint32_t low, uint32_t high, uint32_t size, uint32_t* bias,
                    const char* detail) {
  *bias = 0;
  ErrorArgs args;
  args.detail = detail;
  if (type == kImageAxf) {
    uint32_t alias = ctx.flashBase - kBusBase;
    if (low >= ctx.flashBase && high < ctx.flashBase + size) {
      *bias = ctx.flashBase;
    } else if (low >= alias && high < alias + size) {
      *bias = alias;
    } else {
      uint32_t v[6] = {low, high, alias, alias + size - 1, ctx.flashBase, ctx.flashBase + size - 1};
      for (int i = 0; i < 6; i++) args.v[i] = v[i];
      return FailLoad(ctx, kErrElfOutsideChip, args);
    }
  } else if (high >= size) {
    args.v[0] = high;
    args.v[1] = size - 1;
    return FailLoad(ctx, kErrAboveChip, args);
  }
  return 0;
}

}  // namespace

FILE* OpenRegularFile(const char* path, char* reason, size_t size) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    snprintf(reason, size, "%s", strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "of an unknown kind";
    snprintf(reason, size, "It is %s, not a regular file", what);
    close(fd);
    return nullptr;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    snprintf(reason, size, "%s", strerror(errno));
    close(fd);
  }
  return file;
}

int LoadChipListFile(EngineContext& ctx, const char* path) {
  char reason[160];
  ErrorArgs args;
  args.text = path;
  FILE* file = OpenRegularFile(path, reason, sizeof reason);
  if (file == nullptr) {
    args.detail = reason;
    return ReportError(ctx, kErrOpenChipList, args);
  }
  int loaded = LoadChipList(ctx.chips, file);
  fclose(file);
  if (loaded) return 0;
  char detail[sizeof ctx.chips.failure + 32];
  if (ctx.chips.failedLine > 0)
    snprintf(detail, sizeof detail, "%s line %d: %s", path, ctx.chips.failedLine, ctx.chips.failure);
  else
    snprintf(detail, sizeof detail, "%s: %s", path, ctx.chips.failure);
  args.detail = detail;
  return ReportError(ctx, kErrChipList, args);
}

int OpenInputFile(const char* path, ImageInfo* info) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "OpenInputFile", {Connected})) return rc;
  ctx.fileIsInput = 1;
  ImageState& im = ctx.image;

  int32_t type = kImageBinary;
  uint32_t low = 0, high = 0, bias = 0;
  if (int rc = OpenAndScanImage(ctx, path, &type, &low, &high)) return rc;
  uint32_t size = ctx.chips.chosen != nullptr ? ctx.chips.chosen->sizeBytes : 0;
  if (int rc = CheckImageRange(ctx, type, low, high, size, &bias, nullptr)) return rc;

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

  if (!FillImageBuffer(im, type, ctx.file, low, high)) {
    ErrorArgs pathArgs;
    pathArgs.text = path;
    pathArgs.detail = im.failure;
    return FailLoad(ctx, kErrReadInput, pathArgs);
  }
  LogF(ctx, "Read buffer successfully filled.\n");
  fclose(ctx.file);
  ctx.file = nullptr;

  if (ctx.flash.compressionEnabled) RequestCompressorRestart(ctx.link.encoder);
  im.imageStart -= bias;
  if (info != nullptr) {
    info->fileType = type;
    info->lowAddress = low;
    info->highAddress = high;
  }
  ctx.state = InputFileOpened;
  return 0;
}

int CheckJobInputs(const JobInputs& job, ImageInfo* info) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "CheckJobInputs", {NotConnected})) return rc;
  ErrorArgs args;
  args.v[0] = job.chipSelect;
  if (job.chipSelect > 7) return ReportError(ctx, kErrChipSelect, args);
  args.v[0] = job.chipOffset;
  if (job.chipOffset & 0xFFFF) return ReportError(ctx, kErrChipOffset, args);
  if (int rc = LoadChipListFile(ctx, job.chipListPath)) return rc;

  // No flash can be larger than the largest chip of the list, two of them on a 32-bit bus.
  uint64_t largest = 0;
  for (int32_t i = 0; i < ctx.chips.entryCount; i++)
    if (ctx.chips.entries[i].sizeBytes > largest) largest = ctx.chips.entries[i].sizeBytes;
  FreeChipList(ctx.chips);
  largest *= 2;
  uint32_t size = largest > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(largest);
  if (size == 0) return 0;  // an empty list: every flash will be unknown, which detection reports
  char beyond[sizeof job.chipListPath + 64];
  snprintf(beyond, sizeof beyond, "(no flash in %s is larger than 0x%x bytes)", job.chipListPath, size);

  if (job.isRead && job.readTo >= size) {
    args = ErrorArgs{};
    args.v[0] = job.readTo;
    args.v[1] = size - 1;
    args.detail = beyond;
    return ReportError(ctx, kErrAboveChip, args);
  }
  if (job.imagePath[0] == '\0') return 0;
  ctx.flashBase = job.chipSelect * 0x1000000u + job.chipOffset + kBusBase;
  int32_t type = kImageBinary;
  uint32_t low = 0, high = 0, bias = 0;
  if (int rc = OpenAndScanImage(ctx, job.imagePath, &type, &low, &high)) return rc;
  if (int rc = CheckImageRange(ctx, type, low, high, size, &bias, beyond)) return rc;
  fclose(ctx.file);
  ctx.file = nullptr;
  ReleaseLoaderState(ctx.image);
  if (info != nullptr) {
    info->fileType = type;
    info->lowAddress = low;
    info->highAddress = high;
  }
  return 0;
}
