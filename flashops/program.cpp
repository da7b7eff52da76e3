// Writing an image through the flash driver: erase mode (only blocks with data, each sector
// erased with its first block), update mode (touched sectors rewritten whole, keeping the
// bytes the image does not supply) and group mode (a range in one sector after one erase).
#include <cstdlib>
#include <cstring>

#include "chiplist/chiplist.h"
#include "engine/context.h"
#include "engine/internal.h"
#include "engine/log.h"
#include "flashops/flashops.h"
#include "flashops/program_internal.h"
#include "flashops/poll_pace.h"
#include "flashops/stall_watch.h"
#include "flashops/text.h"
#include "image/bitmap.h"
#include "protocol/commands.h"

namespace {

AgentStatus& Status(EngineContext& ctx) { return ctx.flash.flashStatus; }
bool Compress(EngineContext& ctx) { return ctx.compressionEnabled != 0; }

int DownloadToBufferWhenReady(EngineContext& ctx, uint32_t offset, const uint8_t* block,
                              uint8_t* index) {
  return WaitUntilReady(ctx, &Status(ctx)) &&
         DownloadToBuffer(ctx, offset, block, Compress(ctx), &Status(ctx), index);
}

int DownloadAndWriteWhenReady(EngineContext& ctx, uint32_t offset, const uint8_t* block) {
  return WaitUntilReady(ctx, &Status(ctx)) && WaitForSlots(ctx, &Status(ctx), 1) &&
         DownloadAndWriteBlock(ctx, offset, block, Compress(ctx), &Status(ctx));
}

int EraseSectorDownloadAndWriteWhenReady(EngineContext& ctx, uint32_t sector, uint32_t size,
                                         uint32_t offset, const uint8_t* block) {
  return WaitUntilReady(ctx, &Status(ctx)) && WaitForSlots(ctx, &Status(ctx), 2) &&
         EraseSectorDownloadAndWrite(ctx, sector, size, offset, block, Compress(ctx), &Status(ctx));
}

int WriteBlockGroupWhenFree(EngineContext& ctx, uint8_t first, uint32_t count) {
  return WaitForSlots(ctx, &Status(ctx), count) &&
         WriteBlockGroup(ctx, first, static_cast<uint8_t>(count), &Status(ctx));
}

int EraseSectorThenWriteBlocksWhenFree(EngineContext& ctx, uint32_t sector, uint32_t size,
                                       uint8_t first, uint32_t count) {
  return WaitForSlots(ctx, &Status(ctx), count + 1) &&
         EraseSectorThenWriteBlocks(ctx, sector, size, first, static_cast<uint8_t>(count),
                                    &Status(ctx));
}

int ReadBlockToBufferWhenIdle(EngineContext& ctx, uint32_t offset, uint8_t* index) {
  return WaitUntilReady(ctx, &Status(ctx)) && WaitUntilIdle(ctx, &Status(ctx)) &&
         ReadBlockToBuffer(ctx, offset, kBlockSize, &Status(ctx), index);
}

int UploadBlockWhenIdle(EngineContext& ctx, uint32_t offset, uint8_t* destination) {
  return WaitUntilIdle(ctx, &Status(ctx)) && UploadBlock(ctx, offset, kBlockSize, destination);
}

bool TargetError(EngineContext& ctx) { return Status(ctx).errorCount != 0; }

CachedBlock& CacheEntry(EngineContext& ctx, int32_t position) {
  return ctx.flash.blockCache[position];
}

void AdvanceCacheIn(EngineContext& ctx) {
  if (++ctx.flash.cacheIn == ctx.chips.maxSectorKiB) ctx.flash.cacheIn = 0;
}

// Reads the old content of block b into a driver buffer (buffered) or the block cache.
int KeepOldBlock(EngineContext& ctx, uint32_t b, bool buffered, uint32_t progressBytes,
                 uint8_t* index, int32_t* cachePosition, char* text) {
  if (buffered) {
    if (!ReadBlockToBufferWhenIdle(ctx, b, index)) {
      SetText(text, "Read flash block request failed\n");
      return 0;
    }
    UpdateProgress(ctx, progressBytes);
    if (TargetError(ctx)) return 0;
    return 1;
  }
  CachedBlock& entry = CacheEntry(ctx, ctx.flash.cacheIn);
  if (!UploadBlockWhenIdle(ctx, b, entry.data)) {
    SetText(text, "Upload flash block request failed\n");
    return 0;
  }
  entry.length = kBlockSize;
  entry.offset = b;
  *cachePosition = ctx.flash.cacheIn;
  AdvanceCacheIn(ctx);
  return 1;
}

}  // namespace

void UpdateProgress(EngineContext& ctx, uint32_t bytes) {
  FlashOpState& f = ctx.flash;
  if (f.expectedBlocks > 0) {
    uint32_t sum = bytes + static_cast<uint32_t>(f.bytesHandedOver);
    double percent = static_cast<double>(sum) * 100.0 / (static_cast<double>(f.expectedBlocks) * 1024.0);
    ctx.progress.percentTransferred = static_cast<int32_t>(percent);
    ctx.progress.percentProgrammed =
        static_cast<int32_t>(static_cast<double>(f.flashStatus.blocksWritten) * 100.0 / f.expectedBlocks);
  }
  uint32_t erase = 0, program = 0;
  GetTimes(ctx, &erase, &program);
  ctx.progress.eraseTimeTenths = static_cast<int32_t>(static_cast<uint64_t>(erase) * 10 / 32768);
  ctx.progress.programTimeTenths = static_cast<int32_t>(static_cast<uint64_t>(program) * 10 / 32768);
}

int PrepareSectorUpdate(EngineContext& ctx, uint32_t sectorStart, uint32_t sectorSize,
                        uint32_t dataAt, const ImagePiece& piece, char* text, uint8_t* firstIndex,
                        uint32_t* buffered, uint32_t* cached) {
  FlashOpState& f = ctx.flash;
  *buffered = *cached = 0;
  uint32_t i = 0;
  for (uint32_t b = sectorStart; b < sectorStart + sectorSize; b += kBlockSize, i++) {
    bool toBuffer = i < static_cast<uint32_t>(f.startFreeBlocks);
    uint8_t index = 0;
    int32_t cachePosition = -1;
    const uint32_t progress = dataAt + kBlockSize - f.passFirst;
    if (b < f.passFirst || b >= f.passLast) {
      if (!KeepOldBlock(ctx, b, toBuffer, progress, &index, &cachePosition, text)) return 0;
    } else {
      const uint8_t* src = piece.source + (b - f.passFirst);
      int32_t runs = FindSetRuns(ctx.image, piece.byteMap, piece.byteBit + (b - f.passFirst), kBlockSize);
      MapRun whole = GetRun(ctx.image, 0);
      if (runs == 1 && whole.offset == 0 && whole.length == static_cast<int32_t>(kBlockSize)) {
        if (toBuffer) {
          if (!DownloadToBufferWhenReady(ctx, dataAt, src, &index)) {
            SetText(text, "Download buffer block request failed\n");
            return 0;
          }
          UpdateProgress(ctx, progress);
          if (TargetError(ctx)) return 0;
        } else {
          CachedBlock& entry = CacheEntry(ctx, f.cacheIn);
          memcpy(entry.data, src, kBlockSize);
          entry.length = kBlockSize;
          entry.offset = dataAt;
          cachePosition = f.cacheIn;
          AdvanceCacheIn(ctx);
        }
      } else {
        // The image supplies part of the block (a block of 1024 bits has at most 512 runs):
        // keep the old block and patch the image's runs into it.
        MapRun patch[kMaxRuns];
        int32_t count = runs < 0 ? 0 : runs;
        for (int32_t r = 0; r < count; r++) patch[r] = GetRun(ctx.image, r);
        if (!KeepOldBlock(ctx, dataAt, toBuffer, progress, &index, &cachePosition, text)) return 0;
        for (int32_t r = 0; r < count; r++) {
          uint32_t offset = static_cast<uint32_t>(patch[r].offset);
          uint32_t length = static_cast<uint32_t>(patch[r].length);
          if (toBuffer) {
            if (!UpdateBufferBlock(ctx, index, static_cast<uint16_t>(offset), src + offset, length,
                                   &Status(ctx))) {
              SetText(text, "Update buffer block request failed\n");
              return 0;
            }
            if (TargetError(ctx)) return 0;
          } else {
            memcpy(CacheEntry(ctx, cachePosition).data + offset, src + offset, length);
          }
        }
      }
    }
    if (toBuffer) (*buffered)++;
    else (*cached)++;
    if (b == sectorStart) *firstIndex = toBuffer ? index : static_cast<uint8_t>(cachePosition);
    if (b >= f.passFirst && b < f.passLast) dataAt += kBlockSize;
  }
  return 1;
}

namespace {

// Marks the piece as the pass under way; returns the index of its first sector.
int32_t BeginPass(EngineContext& ctx, const ImagePiece& piece) {
  FlashOpState& f = ctx.flash;
  f.passFirst = piece.address;
  f.passLast = piece.address + piece.length - 1;
  int32_t lastIndex = 0, firstIndex = 0;
  uint32_t ignored = 0;
  FindSector(ctx.chips, f.passLast, &lastIndex, &ignored, &ignored);
  f.passLastSector = lastIndex;
  FindSector(ctx.chips, piece.address, &firstIndex, &ignored, &ignored);
  return firstIndex;
}

}  // namespace

int ProgramByUpdatingSectors(EngineContext& ctx, const ImagePiece& piece, char* text) {
  FlashOpState& f = ctx.flash;
  uint32_t dataAt = piece.address;
  for (int32_t index = BeginPass(ctx, piece); index <= f.passLastSector; index++) {
    const uint32_t start = ctx.chips.sectorMap[index].start;
    const uint32_t size = ctx.chips.sectorMap[index].size;
    uint8_t firstIndex = 0;
    uint32_t buffered = 0, cached = 0;
    if (!PrepareSectorUpdate(ctx, start, size, dataAt, piece, text, &firstIndex, &buffered, &cached))
      return 0;
    if (!EraseSectorWhenFree(ctx, start, size)) {
      SetText(text, "Failed requesting sector erase\n");
      return 0;
    }
    if (buffered > 0 && !WriteBlockGroupWhenFree(ctx, firstIndex, buffered)) {
      SetText(text, "Write block group request failed\n");
      return 0;
    }
    while (f.cacheOut != f.cacheIn) {
      CachedBlock& entry = CacheEntry(ctx, f.cacheOut);
      if (!DownloadAndWriteWhenReady(ctx, entry.offset, entry.data)) {
        SetText(text, "Download and write flash block request failed\n");
        return 0;
      }
      if (TargetError(ctx)) return 0;
      UpdateProgress(ctx, entry.offset - f.passFirst + kBlockSize);
      if (++f.cacheOut == ctx.chips.maxSectorKiB) f.cacheOut = 0;
    }
    dataAt = start + size;
  }
  f.bytesHandedOver += static_cast<int32_t>(dataAt - piece.address);
  return 1;
}

int ProgramSectorAsGroup(EngineContext& ctx, const ImagePiece& piece, char* text) {
  FlashOpState& f = ctx.flash;
  BeginPass(ctx, piece);
  int32_t index = 0;
  uint32_t sectorStart = 0, sectorSize = 0;
  FindSector(ctx.chips, piece.address, &index, &sectorStart, &sectorSize);
  const uint32_t blocks = piece.length / kBlockSize;
  const uint32_t buffered = blocks < static_cast<uint32_t>(f.startFreeBlocks)
                                ? blocks
                                : static_cast<uint32_t>(f.startFreeBlocks);
  // Every block of a group is written, with or without data: count those without data too,
  // so that the completion wait expects exactly the blocks sent.
  for (uint32_t i = 0; i < blocks; i++)
    if (!TestMapBit(piece.blockMap, piece.blockBit + i)) f.expectedBlocks++;
  uint32_t sent = 0;
  uint8_t firstIndex = 0;
  for (uint32_t i = 0; i < buffered; i++) {
    uint8_t bufferIndex = 0;
    if (!DownloadToBufferWhenReady(ctx, piece.address + i * kBlockSize, piece.source + i * kBlockSize,
                                   &bufferIndex)) {
      SetText(text, "Download buffer block request failed\n");
      return 0;
    }
    if (i == 0) firstIndex = bufferIndex;
    sent++;
    UpdateProgress(ctx, sent * kBlockSize);
    if (TargetError(ctx)) return 0;
  }
  if (!EraseSectorThenWriteBlocksWhenFree(ctx, sectorStart, sectorSize, firstIndex, buffered)) {
    SetText(text, "Failed requesting sector erase then writing block group\n");
    return 0;
  }
  for (uint32_t i = buffered; i < blocks; i++) {
    if (!DownloadAndWriteWhenReady(ctx, piece.address + i * kBlockSize, piece.source + i * kBlockSize)) {
      SetText(text, "Download and write flash block request failed\n");
      return 0;
    }
    sent++;
    UpdateProgress(ctx, sent * kBlockSize);
    if (TargetError(ctx)) return 0;
  }
  f.bytesHandedOver += static_cast<int32_t>(sent * kBlockSize);
  return 1;
}

int ProgramByErasingSectors(EngineContext& ctx, const ImagePiece& piece, bool eraseSectors, char* text) {
  FlashOpState& f = ctx.flash;
  uint32_t sent = 0;
  for (int32_t index = BeginPass(ctx, piece); index <= f.passLastSector; index++) {
    const uint32_t start = ctx.chips.sectorMap[index].start;
    const uint32_t size = ctx.chips.sectorMap[index].size;
    bool eraseFirst = eraseSectors;
    for (uint32_t b = start; b < start + size; b += kBlockSize) {
      if (b < f.passFirst || b >= f.passLast) continue;
      if (!TestMapBit(piece.blockMap, piece.blockBit + (b - f.passFirst) / kBlockSize)) continue;
      const uint8_t* block = piece.source + (b - f.passFirst);
      int ok;
      if (eraseFirst) {
        ok = EraseSectorDownloadAndWriteWhenReady(ctx, start, size, b, block);
        eraseFirst = false;
      } else {
        ok = DownloadAndWriteWhenReady(ctx, b, block);
      }
      if (!ok) {
        SetText(text, "Download and write flash block request failed\n");
        return 0;
      }
      sent++;
      if (TargetError(ctx)) return 0;
      UpdateProgress(ctx, sent * kBlockSize);
    }
  }
  f.bytesHandedOver += static_cast<int32_t>(sent * kBlockSize);
  return 1;
}

int BeginProgramming(EngineContext& ctx, const ChipEntry& chip, char* text) {
  FlashOpState& f = ctx.flash;
  text[0] = '\0';
  f.bytesHandedOver = 0;
  f.expectedBlocks = 0;
  f.cacheIn = f.cacheOut = 0;
  if (!GetStatusCached(ctx, &f.flashStatus)) {
    SetText(text, "Failed to get target status\n");
    return 0;
  }
  f.startFreeBlocks = static_cast<int32_t>(f.flashStatus.freeBlocks);
  f.idleFreeSlots = static_cast<int32_t>(f.flashStatus.freeSlots);
  if (GetSoftLockUnlock(chip) && !UnlockAllSectors(ctx, text)) return 0;
  if (ctx.updateSectors) {
    // one entry more than the sector needs: the compressor reads past the last block
    f.blockCache = static_cast<CachedBlock*>(calloc(ctx.chips.maxSectorKiB + 1, sizeof(CachedBlock)));
    if (f.blockCache == nullptr) {
      SetText(text, "Failed to allocate local buffers\n");
      return 0;
    }
  }
  return 1;
}

int EndProgramming(EngineContext& ctx, int ok, char* text) {
  FlashOpState& f = ctx.flash;
  // Every wait and transfer leaves its last status in flashStatus: a failure while the driver
  // reports an error, whichever step met it, is a flash failure and gets the diagnosis.
  if (!ok && f.flashStatus.errorCount != 0) DiagnoseFailure(ctx, text);
  free(f.blockCache);
  free(f.firstSectorImage);
  free(f.jumpBlock);
  f.blockCache = nullptr;
  f.firstSectorImage = nullptr;
  f.jumpBlock = nullptr;
  return ok;
}

int FinishProgramming(EngineContext& ctx, uint32_t a, const uint8_t* image, const uint8_t* byteMap,
                      uint32_t length, char* text) {
  FlashOpState& f = ctx.flash;
  if (f.flashStatus.errorCount != 0) return 0;
  // blocksWritten is the low 16 bits of the driver's count
  uint32_t expected = static_cast<uint32_t>(f.expectedBlocks) & 0xFFFF;
  StallWatch watch;
  PollPace pace;
  while (f.flashStatus.blocksWritten != expected) {
    if (f.expectedBlocks < 0x10000 && f.flashStatus.blocksWritten > expected) {
      SetText(text, "Target wrote %u blocks, %d expected\n", f.flashStatus.blocksWritten, f.expectedBlocks);
      return 0;
    }
    if (LogEnabled(ctx)) LogF(ctx, "Programmed %d out of %d", f.flashStatus.blocksWritten, f.expectedBlocks);
    if (!NoMoreBlocks(ctx, &f.flashStatus)) {
      SetText(text, "Failed to inform target about no more blocks to send\n");
      return 0;
    }
    if (f.flashStatus.errorCount != 0) return 0;
    if (watch.Stalled(f.flashStatus)) {
      SetText(text, "Target stopped writing after %u of %d blocks\n", f.flashStatus.blocksWritten,
              f.expectedBlocks);
      return 0;
    }
    UpdateProgress(ctx, 0);
    // Pace the next poll; the reply that shows the last block written goes straight on.
    if (f.flashStatus.blocksWritten != expected)
      pace.Pause(f.flashStatus, (expected - f.flashStatus.blocksWritten) & 0xFFFF);
  }
  if (!VerifyImageCrc(ctx, a, image, byteMap, length, text)) return 0;
  UpdateProgress(ctx, 0);
  return 1;
}

static int RunProgramImage(EngineContext& ctx, const ChipEntry& chip, uint32_t a, const uint8_t* image,
                           uint32_t length, const uint8_t* byteMap, const uint8_t* blockMap, char* text) {
  FlashOpState& f = ctx.flash;
  if (!BeginProgramming(ctx, chip, text)) return 0;
  if (ctx.eraseWholeChips && !EraseWholeFlash(ctx, text)) return 0;
  if (ctx.updateSectors) {
    int32_t first = 0, last = 0;
    uint32_t firstStart = 0, lastStart = 0, lastSize = 0, ignored = 0;
    FindSector(ctx.chips, a, &first, &firstStart, &ignored);
    FindSector(ctx.chips, a + length - 1, &last, &lastStart, &lastSize);
    f.expectedBlocks = static_cast<int32_t>((lastStart + lastSize - firstStart) / kBlockSize);
  } else {
    int32_t n = 0;
    for (uint32_t i = 0; i < length / kBlockSize; i++) n += TestMapBit(blockMap, i);
    f.expectedBlocks = n;
  }
  const ImagePiece piece{a, image, length, byteMap, 0, blockMap, 0};
  const int ok = ctx.updateSectors ? ProgramByUpdatingSectors(ctx, piece, text)
                                   : ProgramByErasingSectors(ctx, piece, !ctx.eraseWholeChips, text);
  if (!ok) return 0;
  return FinishProgramming(ctx, a, image, byteMap, length, text);
}

int ProgramImage(EngineContext& ctx, const ChipEntry& chip, uint32_t a, const uint8_t* image,
                 uint32_t length, const uint8_t* byteMap, const uint8_t* blockMap, char* text) {
  return EndProgramming(ctx, RunProgramImage(ctx, chip, a, image, length, byteMap, blockMap, text), text);
}
