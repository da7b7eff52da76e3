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

int CaptureFirstSector(EngineContext& ctx, char* text) {
  FlashOpState& f = ctx.flash;
  uint32_t s = f.firstSectorSize;
  f.firstSectorImage = static_cast<uint8_t*>(calloc(s + (s + 7) / 8 + (s / 1024 + 7) / 8, 1));
  if (f.firstSectorImage == nullptr) {
    SetText(text, "Failed to allocate first sector buffer\n");
    return 0;
  }
  for (uint32_t offset = 0; offset < s; offset += kBlockSize) {
    if (!WaitUntilIdle(ctx, &f.flashStatus) ||
        !UploadBlock(ctx, offset, kBlockSize, f.firstSectorImage + offset)) {
      SetText(text, "Upload flash block request failed\n");
      return 0;
    }
  }
  SetMapBits(f.firstSectorImage + s, 0, s, 1);
  SetMapBits(f.firstSectorImage + s + (s + 7) / 8, 0, s / 1024, 1);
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
  if (!ProgramRange(ctx, 0, j, kBlockSize, j + 1024, 0, j + 1024 + 128, 0, text, 1)) return 0;
  LogText(ctx, kLogChannel, "Programmed jump block successfully\n");
  return 1;
}

void Log(EngineContext& ctx, const char* line) { LogText(ctx, kLogChannel, line); }

// Erasing and rewriting the sector the receiver boots from: a receiver stopped in between could
// not boot, so a stop request waits until the driver has written the sector again.
template <typename Pass>
int RewriteBootSector(EngineContext& ctx, Pass pass) {
  StopHold hold(ctx);
  return pass() && WaitUntilIdle(ctx, &ctx.flash.flashStatus);
}

int Run(EngineContext& ctx, const ChipEntry& chip, const uint8_t* image, uint32_t length,
        const uint8_t* byteMap, const uint8_t* blockMap, char* text) {
  FlashOpState& f = ctx.flash;
  if (!BeginProgramming(ctx, chip, text)) return 0;
  int32_t index = 0;
  uint32_t start = 0, s = 0;
  FindSector(ctx.chips, 0, &index, &start, &s);
  f.firstSectorSize = s;
  const uint32_t e = length;
  uint32_t endStart = 0, endSize = 0;
  FindSector(ctx.chips, e - 1, &index, &endStart, &endSize);
  const uint32_t endOfImageSector = endStart + endSize;
  const uint32_t chipSize = chip.sizeBytes;

  auto upperPass = [&]() {
    if (!ProgramRange(ctx, s, image + s, length - s, byteMap, s, blockMap, s / 1024, text, 0)) return 0;
    Log(ctx, "Programmed data into second and higher sectors successfully\n");
    return 1;
  };
  auto groupPass = [&](const uint8_t* src, uint32_t n, const uint8_t* bytes, const uint8_t* blocks,
                       const char* line) {
    if (!RewriteBootSector(ctx, [&] { return ProgramRange(ctx, 0, src, n, bytes, 0, blocks, 0, text, 1); }))
      return 0;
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

  if (ctx.updateSectors) {
    f.expectedBlocks = static_cast<int32_t>(endOfImageSector / kBlockSize);
    if (e <= s) {
      return RewriteBootSector(ctx, [&] { return ProgramRange(ctx, 0, image, length, byteMap, 0, blockMap, 0, text, 1); });
    }
    f.expectedBlocks++;
    if (!CaptureFirstSector(ctx, text)) return 0;
    Log(ctx, "Created first sector info.\n");
    if (!BuildJumpBlock(text, &f.jumpBlock)) return 0;
    Log(ctx, "Created jump block info.\n");
    ctx.updateSectors = 0;
    int ok = jumpPass();
    ctx.updateSectors = 1;
    if (!ok || !upperPass()) return 0;
    uint8_t* first = f.firstSectorImage;
    for (uint32_t i = 0; i < s; i++)
      if (TestMapBit(byteMap, i)) first[i] = image[i];
    Log(ctx, "Merged old and new data within the first sector\n");
    ctx.updateSectors = 0;
    ok = groupPass(first, s, first + s, first + s + (s + 7) / 8, "Programmed first sector successfully\n");
    ctx.updateSectors = 1;
    return ok;
  }

  int32_t marked = 0;
  for (uint32_t i = 0; i < length / kBlockSize; i++) marked += TestMapBit(blockMap, i);
  f.expectedBlocks = marked;
  // L: the first sector up to its last block with data
  uint32_t l = s;
  while (l > kBlockSize && !TestMapBit(blockMap, l / kBlockSize - 1)) l -= kBlockSize;

  if (ctx.eraseWholeChips) {
    ctx.eraseWholeChips = 0;
    f.expectedBlocks++;
    if (!BuildJumpBlock(text, &f.jumpBlock)) return 0;
    Log(ctx, "Created jump block info\n");
    if (!jumpPass()) return 0;
    if (e > s) {
      return upperPass() && eraseAbove() &&
             groupPass(image, l, byteMap, blockMap, "Programmed data into the first sector successfully\n");
    }
    return eraseAbove() &&
           groupPass(image, length, byteMap, blockMap, "Programmed image fully in the first sector successfully\n");
  }
  if (e > s) {
    f.expectedBlocks++;
    if (!BuildJumpBlock(text, &f.jumpBlock)) return 0;
    Log(ctx, "Created jump block info\n");
    return jumpPass() && upperPass() &&
           groupPass(image, l, byteMap, blockMap, "Programmed data into the first sector successfully\n");
  }
  return groupPass(image, length, byteMap, blockMap, "Programmed whole image into the first sector successfully\n");
}

}  // namespace

int ProgramImageExternalBoot(EngineContext& ctx, const ChipEntry& chip, uint32_t a,
                             const uint8_t* image, uint32_t length, const uint8_t* byteMap,
                             const uint8_t* blockMap, char* text) {
  int ok = Run(ctx, chip, image, length, byteMap, blockMap, text) &&
           FinishProgramming(ctx, a, image, byteMap, length, text);
  return EndProgramming(ctx, ok, text);
}
