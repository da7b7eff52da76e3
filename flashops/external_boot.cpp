// Programming an image that begins in the sector a target boots from: that sector is written
// last, and while the rest is written it holds a jump block that sends a restarting target
// to its boot ROM instead of into half-written code.
#include <cstdlib>
#include <cstring>

#include "chiplist/chiplist.h"
#include "flashops/flashops_state.h"
#include "link/log_sink.h"
#include "link/stop_request.h"
#include "flashops/flashops.h"
#include "flashops/program_internal.h"
#include "flashops/text.h"
#include "image/bitmap.h"
#include "protocol/commands.h"

namespace {

constexpr uint32_t kJumpBlockBytes = 1024 + 128 + 1;

// Reads the first sector into firstSectorImage, followed by its byte map and block map, every
// bit set.
int CaptureFirstSector(FlashOpState& flash, char* text) {
  const uint32_t size = flash.firstSectorSize;
  if (flash.firstSectorImage != nullptr) return 1;  // taken by the attempt this one resumes
  flash.firstSectorImage = static_cast<uint8_t*>(calloc(size + (size + 7) / 8 + (size / 1024 + 7) / 8, 1));
  if (flash.firstSectorImage == nullptr) {
    SetText(text, "Failed to allocate first sector buffer\n");
    return 0;
  }
  for (uint32_t offset = 0; offset < size; offset += kBlockSize) {
    if (!WaitUntilIdle(flash, &flash.flashStatus) ||
        !UploadBlock(*flash.link, offset, kBlockSize, flash.firstSectorImage + offset)) {
      SetText(text, "Upload flash block request failed\n");
      return 0;
    }
  }
  SetMapBits(flash.firstSectorImage + size, 0, size, 1);
  SetMapBits(flash.firstSectorImage + size + (size + 7) / 8, 0, size / 1024, 1);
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

int JumpPass(FlashOpState& flash, char* text) {
  const uint8_t* j = flash.jumpBlock;
  if (!ProgramSectorAsGroup(flash, {0, j, kBlockSize, j + 1024, 0, j + 1024 + 128, 0}, text)) return 0;
  LogText(flash.link->port->log, kLogChannel, "Programmed jump block successfully\n");
  return 1;
}

void Log(FlashOpState& flash, const char* line) { LogText(flash.link->port->log, kLogChannel, line); }

// Erasing and rewriting the sector the receiver boots from: a receiver stopped in between could
// not boot, so a stop request waits until the driver has written the sector again.
template <typename Pass>
int RewriteBootSector(FlashOpState& flash, Pass pass) {
  StopHold hold(*flash.link->port);
  return pass() && WaitUntilIdle(flash, &flash.flashStatus);
}

int Run(FlashOpState& flash, const ChipEntry& chip, const uint8_t* image, uint32_t length,
        const uint8_t* byteMap, const uint8_t* blockMap, char* text) {
  if (!BeginProgramming(flash, chip, text)) return 0;
  const bool update = flash.updateSectors != 0;
  int32_t index = 0;
  uint32_t ignored = 0, firstSize = 0;
  FindSector(*flash.chips, 0, &index, &ignored, &firstSize);
  flash.firstSectorSize = firstSize;
  uint32_t endStart = 0, endSize = 0;
  FindSector(*flash.chips, length - 1, &index, &endStart, &endSize);
  const uint32_t endOfImageSector = endStart + endSize;
  const uint32_t chipSize = chip.sizeBytes;
  const bool beyondFirstSector = length > firstSize;

  // The image above the first sector, in the job's mode (its sectors erased one by one); a
  // resumed job from the sector it goes on from. The first sector is always written again.
  const ImagePiece upper = PieceFrom({0, image, length, byteMap, 0, blockMap, 0},
                                     flash.resumeAt > firstSize && beyondFirstSector ? flash.resumeAt : firstSize);
  auto upperPass = [&]() {
    if (upper.address >= length) return 1;
    if (!(update ? ProgramByUpdatingSectors(flash, upper, text)
                 : ProgramByErasingSectors(flash, upper, true, text)))
      return 0;
    Log(flash, "Programmed data into second and higher sectors successfully\n");
    return 1;
  };
  // What the upper pass leaves out of the job's count when it resumes above its start.
  const ImagePiece skipped{firstSize, image + firstSize, upper.address - firstSize, byteMap, firstSize,
                           blockMap, firstSize / 1024};
  auto groupPass = [&](const ImagePiece& piece, const char* line) {
    if (!RewriteBootSector(flash, [&] { return ProgramSectorAsGroup(flash, piece, text); })) return 0;
    Log(flash, line);
    return 1;
  };
  auto jumpPass = [&] { return RewriteBootSector(flash, [&] { return JumpPass(flash, text); }); };
  auto eraseAbove = [&]() {
    if (endOfImageSector == chipSize) return 1;
    if (!EraseSectorRange(flash, endOfImageSector, chipSize, text)) return 0;
    Log(flash, "Erase sectors above the image\n");
    return 1;
  };

  if (update) {
    flash.expectedBlocks = static_cast<int32_t>((endOfImageSector - skipped.length) / kBlockSize);
    if (!beyondFirstSector) {
      return RewriteBootSector(
          flash, [&] { return ProgramByUpdatingSectors(flash, {0, image, length, byteMap, 0, blockMap, 0}, text); });
    }
    flash.expectedBlocks++;
    if (!CaptureFirstSector(flash, text)) return 0;
    Log(flash, "Created first sector info.\n");
    if (!BuildJumpBlock(text, &flash.jumpBlock)) return 0;
    Log(flash, "Created jump block info.\n");
    if (!jumpPass() || !upperPass()) return 0;
    uint8_t* first = flash.firstSectorImage;
    for (uint32_t i = 0; i < firstSize; i++)
      if (TestMapBit(byteMap, i)) first[i] = image[i];
    Log(flash, "Merged old and new data within the first sector\n");
    const uint8_t* firstBytes = first + firstSize;
    const uint8_t* firstBlocks = firstBytes + (firstSize + 7) / 8;
    return groupPass({0, first, firstSize, firstBytes, 0, firstBlocks, 0},
                     "Programmed first sector successfully\n");
  }

  flash.expectedBlocks = MarkedBlocks({0, image, length, byteMap, 0, blockMap, 0}) - MarkedBlocks(skipped);
  // The first sector up to its last block with data.
  uint32_t firstDataEnd = firstSize;
  while (firstDataEnd > kBlockSize && !TestMapBit(blockMap, firstDataEnd / kBlockSize - 1))
    firstDataEnd -= kBlockSize;
  const ImagePiece firstData{0, image, firstDataEnd, byteMap, 0, blockMap, 0};
  const ImagePiece whole{0, image, length, byteMap, 0, blockMap, 0};

  if (flash.eraseWholeChips) {
    flash.expectedBlocks++;
    if (!BuildJumpBlock(text, &flash.jumpBlock)) return 0;
    Log(flash, "Created jump block info\n");
    if (!jumpPass()) return 0;
    if (beyondFirstSector) {
      return upperPass() && eraseAbove() &&
             groupPass(firstData, "Programmed data into the first sector successfully\n");
    }
    return eraseAbove() && groupPass(whole, "Programmed image fully in the first sector successfully\n");
  }
  if (beyondFirstSector) {
    flash.expectedBlocks++;
    if (!BuildJumpBlock(text, &flash.jumpBlock)) return 0;
    Log(flash, "Created jump block info\n");
    return jumpPass() && upperPass() &&
           groupPass(firstData, "Programmed data into the first sector successfully\n");
  }
  return groupPass(whole, "Programmed whole image into the first sector successfully\n");
}

}  // namespace

int ProgramImageExternalBoot(FlashOpState& flash, const ChipEntry& chip, uint32_t a,
                             const uint8_t* image, uint32_t length, const uint8_t* byteMap,
                             const uint8_t* blockMap, char* text) {
  int ok = Run(flash, chip, image, length, byteMap, blockMap, text) &&
           FinishProgramming(flash, a, image, byteMap, length, text);
  return EndProgramming(flash, ok, text);
}
