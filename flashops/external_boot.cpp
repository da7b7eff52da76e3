// Programming an image that begins in the sector a target boots from: that sector is written
// last, and while the rest is written it holds a jump block that sends a restarting target
// to its boot ROM instead of into half-written code.
#include <cstdlib>
#include <cstring>

#include "chiplist/chiplist.h"
#include "engine/context.h"
#include "engine/log.h"
#include "engine/stop.h"
#include "flashops/flashops.h"
#include "flashops/program_internal.h"
#include "flashops/text.h"
#include "image/bitmap.h"
#include "protocol/commands.h"

namespace {

constexpr uint32_t kJumpBlockBytes = 1024 + 128 + 1;

// Reads the first sector into firstSectorImage, followed by its byte map and block map, every
// bit set.
int CaptureFirstSector(EngineContext& ctx, char* text) {
  FlashOpState& f = ctx.flash;
  const uint32_t size = f.firstSectorSize;
  f.firstSectorImage = static_cast<uint8_t*>(calloc(size + (size + 7) / 8 + (size / 1024 + 7) / 8, 1));
  if (f.firstSectorImage == nullptr) {
    SetText(text, "Failed to allocate first sector buffer\n");
    return 0;
  }
  for (uint32_t offset = 0; offset < size; offset += kBlockSize) {
    if (!WaitUntilIdle(ctx, &f.flashStatus) ||
        !UploadBlock(ctx, offset, kBlockSize, f.firstSectorImage + offset)) {
      SetText(text, "Upload flash block request failed\n");
      return 0;
    }
  }
  SetMapBits(f.firstSectorImage + size, 0, size, 1);
  SetMapBits(f.firstSectorImage + size + (size + 7) / 8, 0, size / 1024, 1);
  return 1;
}

int BuildJumpBlock(char* text, uint8_t** out) {
  uint8_t* b = static_cast<uint8_t*>(malloc(kJumpBlockBytes));
  if (b == nullptr) {
    SetText(text, "Failed to allocate jump block buffer\n");
    return 0;
  }
  memset(b, 0xFF, kJumpBlockBytes);  // data after the jump, all map bits set
  static const uint8_t kJumpToBootRom[4] = {0x02, 0xF2, 0xA0, 0xE3};  // MOV PC, #0x20000000
  memcpy(b, kJumpToBootRom, sizeof kJumpToBootRom);
  *out = b;
  return 1;
}

int JumpPass(EngineContext& ctx, char* text) {
  const uint8_t* j = ctx.flash.jumpBlock;
  if (!ProgramSectorAsGroup(ctx, {0, j, kBlockSize, j + 1024, 0, j + 1024 + 128, 0}, text)) return 0;
  LogText(ctx, kLogChannel, "Programmed jump block successfully\n");
  return 1;
}

void Log(EngineContext& ctx, const char* line) { LogText(ctx, kLogChannel, line); }

// Erasing and rewriting the sector the receiver boots from: a receiver stopped in between could
// not boot, so a stop request waits until the driver has written the sector again.
template <typename Pass>
int RewriteBootSector(EngineContext& ctx, Pass pass) {
  StopHold hold(ctx.serial);
  return pass() && WaitUntilIdle(ctx, &ctx.flash.flashStatus);
}

int Run(EngineContext& ctx, const ChipEntry& chip, const uint8_t* image, uint32_t length,
        const uint8_t* byteMap, const uint8_t* blockMap, char* text) {
  FlashOpState& f = ctx.flash;
  if (!BeginProgramming(ctx, chip, text)) return 0;
  const bool update = ctx.updateSectors != 0;
  int32_t index = 0;
  uint32_t ignored = 0, firstSize = 0;
  FindSector(ctx.chips, 0, &index, &ignored, &firstSize);
  f.firstSectorSize = firstSize;
  uint32_t endStart = 0, endSize = 0;
  FindSector(ctx.chips, length - 1, &index, &endStart, &endSize);
  const uint32_t endOfImageSector = endStart + endSize;
  const uint32_t chipSize = chip.sizeBytes;
  const bool beyondFirstSector = length > firstSize;

  // The image above the first sector, in the job's mode (its sectors erased one by one).
  auto upperPass = [&]() {
    const ImagePiece upper{firstSize, image + firstSize, length - firstSize, byteMap, firstSize,
                           blockMap, firstSize / 1024};
    if (!(update ? ProgramByUpdatingSectors(ctx, upper, text)
                 : ProgramByErasingSectors(ctx, upper, true, text)))
      return 0;
    Log(ctx, "Programmed data into second and higher sectors successfully\n");
    return 1;
  };
  auto groupPass = [&](const ImagePiece& piece, const char* line) {
    if (!RewriteBootSector(ctx, [&] { return ProgramSectorAsGroup(ctx, piece, text); })) return 0;
    Log(ctx, line);
    return 1;
  };
  auto jumpPass = [&] { return RewriteBootSector(ctx, [&] { return JumpPass(ctx, text); }); };
  auto eraseAbove = [&]() {
    if (endOfImageSector == chipSize) return 1;
    if (!EraseSectorRange(ctx, endOfImageSector, chipSize, text)) return 0;
    Log(ctx, "Erase sectors above the image\n");
    return 1;
  };

  if (update) {
    f.expectedBlocks = static_cast<int32_t>(endOfImageSector / kBlockSize);
    if (!beyondFirstSector) {
      return RewriteBootSector(
          ctx, [&] { return ProgramByUpdatingSectors(ctx, {0, image, length, byteMap, 0, blockMap, 0}, text); });
    }
    f.expectedBlocks++;
    if (!CaptureFirstSector(ctx, text)) return 0;
    Log(ctx, "Created first sector info.\n");
    if (!BuildJumpBlock(text, &f.jumpBlock)) return 0;
    Log(ctx, "Created jump block info.\n");
    if (!jumpPass() || !upperPass()) return 0;
    uint8_t* first = f.firstSectorImage;
    for (uint32_t i = 0; i < firstSize; i++)
      if (TestMapBit(byteMap, i)) first[i] = image[i];
    Log(ctx, "Merged old and new data within the first sector\n");
    const uint8_t* firstBytes = first + firstSize;
    const uint8_t* firstBlocks = firstBytes + (firstSize + 7) / 8;
    return groupPass({0, first, firstSize, firstBytes, 0, firstBlocks, 0},
                     "Programmed first sector successfully\n");
  }

  int32_t marked = 0;
  for (uint32_t i = 0; i < length / kBlockSize; i++) marked += TestMapBit(blockMap, i);
  f.expectedBlocks = marked;
  // The first sector up to its last block with data.
  uint32_t firstDataEnd = firstSize;
  while (firstDataEnd > kBlockSize && !TestMapBit(blockMap, firstDataEnd / kBlockSize - 1))
    firstDataEnd -= kBlockSize;
  const ImagePiece firstData{0, image, firstDataEnd, byteMap, 0, blockMap, 0};
  const ImagePiece whole{0, image, length, byteMap, 0, blockMap, 0};

  if (ctx.eraseWholeChips) {
    f.expectedBlocks++;
    if (!BuildJumpBlock(text, &f.jumpBlock)) return 0;
    Log(ctx, "Created jump block info\n");
    if (!jumpPass()) return 0;
    if (beyondFirstSector) {
      return upperPass() && eraseAbove() &&
             groupPass(firstData, "Programmed data into the first sector successfully\n");
    }
    return eraseAbove() && groupPass(whole, "Programmed image fully in the first sector successfully\n");
  }
  if (beyondFirstSector) {
    f.expectedBlocks++;
    if (!BuildJumpBlock(text, &f.jumpBlock)) return 0;
    Log(ctx, "Created jump block info\n");
    return jumpPass() && upperPass() &&
           groupPass(firstData, "Programmed data into the first sector successfully\n");
  }
  return groupPass(whole, "Programmed whole image into the first sector successfully\n");
}

}  // namespace

int ProgramImageExternalBoot(EngineContext& ctx, const ChipEntry& chip, uint32_t a,
                             const uint8_t* image, uint32_t length, const uint8_t* byteMap,
                             const uint8_t* blockMap, char* text) {
  int ok = Run(ctx, chip, image, length, byteMap, blockMap, text) &&
           FinishProgramming(ctx, a, image, byteMap, length, text);
  return EndProgramming(ctx, ok, text);
}
