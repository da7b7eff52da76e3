// Writing an image through the flash driver: erase mode (only blocks with data, each sector
// erased with its first block), update mode (touched sectors rewritten whole, keeping the
// bytes the image does not supply) and group mode (a range in one sector after one erase).
#include <cstdlib>
#include <cstring>

#include "chiplist/chiplist.h"
#include "flashops/flashops_state.h"
#include "link/clock.h"
#include "link/log_sink.h"
#include "flashops/flashops.h"
#include "flashops/program_internal.h"
#include "flashops/poll_pace.h"
#include "flashops/stall_watch.h"
#include "flashops/text.h"
#include "image/bitmap.h"
#include "protocol/commands.h"

namespace {

AgentStatus& Status(FlashOpState& flash) { return flash.flashStatus; }
bool Compress(FlashOpState& flash) { return flash.compressionEnabled != 0; }

int DownloadToBufferWhenReady(FlashOpState& flash, uint32_t offset, const uint8_t* block,
                              uint8_t* index) {
  return WaitUntilReady(flash, &Status(flash)) &&
         DownloadToBuffer(*flash.link, offset, block, Compress(flash), &Status(flash), index);
}

int DownloadAndWriteWhenReady(FlashOpState& flash, uint32_t offset, const uint8_t* block) {
  return WaitUntilReady(flash, &Status(flash)) && WaitForSlots(flash, &Status(flash), 1) &&
         DownloadAndWriteBlock(*flash.link, offset, block, Compress(flash), &Status(flash));
}

int EraseSectorDownloadAndWriteWhenReady(FlashOpState& flash, uint32_t sector, uint32_t size,
                                         uint32_t offset, const uint8_t* block) {
  return WaitUntilReady(flash, &Status(flash)) && WaitForSlots(flash, &Status(flash), 2) &&
         EraseSectorDownloadAndWrite(*flash.link, sector, size, offset, block, Compress(flash), &Status(flash));
}

int WriteBlockGroupWhenFree(FlashOpState& flash, uint8_t first, uint32_t count) {
  return WaitForSlots(flash, &Status(flash), count) &&
         WriteBlockGroup(*flash.link, first, static_cast<uint8_t>(count), &Status(flash));
}

int EraseSectorThenWriteBlocksWhenFree(FlashOpState& flash, uint32_t sector, uint32_t size,
                                       uint8_t first, uint32_t count) {
  return WaitForSlots(flash, &Status(flash), count + 1) &&
         EraseSectorThenWriteBlocks(*flash.link, sector, size, first, static_cast<uint8_t>(count),
                                    &Status(flash));
}

int ReadBlockToBufferWhenIdle(FlashOpState& flash, uint32_t offset, uint8_t* index) {
  return WaitUntilReady(flash, &Status(flash)) && WaitUntilIdle(flash, &Status(flash)) &&
         ReadBlockToBuffer(*flash.link, offset, kBlockSize, &Status(flash), index);
}

int UploadBlockWhenIdle(FlashOpState& flash, uint32_t offset, uint8_t* destination) {
  return WaitUntilIdle(flash, &Status(flash)) && UploadBlock(*flash.link, offset, kBlockSize, destination);
}

bool TargetError(FlashOpState& flash) { return Status(flash).errorCount != 0; }

constexpr const char* kBlockWriteFailed = "Download and write flash block request failed\n";

// Sends a block write (with its sector's erase when size is not 0) ahead of the replies to
// those before it, once the driver has room for it: a free block buffer and its job slots,
// counted from the last status received less what the requests on their way take. Replies are
// taken until it has; with none on its way and still no room it waits as a single request
// would. 0 on a failed request (with its text), or on a driver error that a reply shows.
int SendBlockWhenRoom(FlashOpState& flash, uint32_t sector, uint32_t size, uint32_t offset,
                      const uint8_t* block, char* text) {
  PacketState& link = *flash.link;
  const uint32_t jobs = size != 0 ? 2 : 1;
  for (;;) {
    const AgentStatus& s = Status(flash);
    const uint32_t ahead = RequestsAhead(link);
    if (RoomAhead(link) && s.freeBlocks > ahead && s.freeSlots >= JobsAhead(link) + jobs) break;
    if (ahead == 0) {
      if (!WaitUntilReady(flash, &Status(flash)) || !WaitForSlots(flash, &Status(flash), jobs)) {
        SetText(text, kBlockWriteFailed);
        return 0;
      }
      break;
    }
    if (!ReceiveStatusAhead(link, &Status(flash))) {
      SetText(text, kBlockWriteFailed);
      return 0;
    }
    if (TargetError(flash)) return 0;
  }
  if (SendBlockWriteAhead(link, sector, size, offset, block, Compress(flash))) return 1;
  SetText(text, kBlockWriteFailed);
  return 0;
}

// Takes the replies to the block writes still on their way.
int ReceiveBlocksAhead(FlashOpState& flash, char* text) {
  while (RequestsAhead(*flash.link) != 0) {
    if (!ReceiveStatusAhead(*flash.link, &Status(flash))) {
      SetText(text, kBlockWriteFailed);
      return 0;
    }
    if (TargetError(flash)) return 0;
  }
  return 1;
}

CachedBlock& CacheEntry(FlashOpState& flash, int32_t position) {
  return flash.blockCache[position];
}

void AdvanceCacheIn(FlashOpState& flash) {
  if (++flash.cacheIn == flash.chips->maxSectorKiB) flash.cacheIn = 0;
}

// Reads the old content of block b into a driver buffer (buffered) or the block cache.
int KeepOldBlock(FlashOpState& flash, uint32_t b, bool buffered, uint32_t progressBytes,
                 uint8_t* index, int32_t* cachePosition, char* text) {
  if (buffered) {
    if (!ReadBlockToBufferWhenIdle(flash, b, index)) {
      SetText(text, "Read flash block request failed\n");
      return 0;
    }
    UpdateProgress(flash, progressBytes);
    if (TargetError(flash)) return 0;
    return 1;
  }
  CachedBlock& entry = CacheEntry(flash, flash.cacheIn);
  if (!UploadBlockWhenIdle(flash, b, entry.data)) {
    SetText(text, "Upload flash block request failed\n");
    return 0;
  }
  entry.length = kBlockSize;
  entry.offset = b;
  *cachePosition = flash.cacheIn;
  AdvanceCacheIn(flash);
  return 1;
}

}  // namespace

void UpdateProgress(FlashOpState& flash, uint32_t bytes) {
  if (flash.expectedBlocks > 0) {
    uint32_t sum = bytes + static_cast<uint32_t>(flash.bytesHandedOver);
    double percent = static_cast<double>(sum) * 100.0 / (static_cast<double>(flash.expectedBlocks) * 1024.0);
    flash.progress->percentTransferred = static_cast<int32_t>(percent);
    flash.progress->percentProgrammed =
        static_cast<int32_t>(static_cast<double>(flash.flashStatus.blocksWritten) * 100.0 / flash.expectedBlocks);
  }
  uint32_t erase = 0, program = 0;
  GetTimes(*flash.link, &erase, &program);
  flash.progress->eraseTimeTenths = static_cast<int32_t>(static_cast<uint64_t>(erase) * 10 / 32768);
  flash.progress->programTimeTenths = static_cast<int32_t>(static_cast<uint64_t>(program) * 10 / 32768);
}

int PrepareSectorUpdate(FlashOpState& flash, uint32_t sectorStart, uint32_t sectorSize,
                        uint32_t dataAt, const ImagePiece& piece, char* text, uint8_t* firstIndex,
                        uint32_t* buffered, uint32_t* cached) {
  *buffered = *cached = 0;
  uint32_t i = 0;
  for (uint32_t b = sectorStart; b < sectorStart + sectorSize; b += kBlockSize, i++) {
    bool toBuffer = i < static_cast<uint32_t>(flash.startFreeBlocks);
    uint8_t index = 0;
    int32_t cachePosition = -1;
    const uint32_t progress = dataAt + kBlockSize - flash.passFirst;
    if (b < flash.passFirst || b >= flash.passLast) {
      if (!KeepOldBlock(flash, b, toBuffer, progress, &index, &cachePosition, text)) return 0;
    } else {
      const uint8_t* src = piece.source + (b - flash.passFirst);
      int32_t runs = FindSetRuns(*flash.image, piece.byteMap, piece.byteBit + (b - flash.passFirst), kBlockSize);
      MapRun whole = GetRun(*flash.image, 0);
      if (runs == 1 && whole.offset == 0 && whole.length == static_cast<int32_t>(kBlockSize)) {
        if (toBuffer) {
          if (!DownloadToBufferWhenReady(flash, dataAt, src, &index)) {
            SetText(text, "Download buffer block request failed\n");
            return 0;
          }
          UpdateProgress(flash, progress);
          if (TargetError(flash)) return 0;
        } else {
          CachedBlock& entry = CacheEntry(flash, flash.cacheIn);
          memcpy(entry.data, src, kBlockSize);
          entry.length = kBlockSize;
          entry.offset = dataAt;
          cachePosition = flash.cacheIn;
          AdvanceCacheIn(flash);
        }
      } else {
        // The image supplies part of the block (a block of 1024 bits has at most 512 runs):
        // keep the old block and patch the image's runs into it.
        MapRun patch[kMaxRuns];
        int32_t count = runs < 0 ? 0 : runs;
        for (int32_t r = 0; r < count; r++) patch[r] = GetRun(*flash.image, r);
        if (!KeepOldBlock(flash, dataAt, toBuffer, progress, &index, &cachePosition, text)) return 0;
        for (int32_t r = 0; r < count; r++) {
          uint32_t offset = static_cast<uint32_t>(patch[r].offset);
          uint32_t length = static_cast<uint32_t>(patch[r].length);
          if (toBuffer) {
            if (!UpdateBufferBlock(*flash.link, index, static_cast<uint16_t>(offset), src + offset, length,
                                   &Status(flash))) {
              SetText(text, "Update buffer block request failed\n");
              return 0;
            }
            if (TargetError(flash)) return 0;
          } else {
            memcpy(CacheEntry(flash, cachePosition).data + offset, src + offset, length);
          }
        }
      }
    }
    if (toBuffer) (*buffered)++;
    else (*cached)++;
    if (b == sectorStart) *firstIndex = toBuffer ? index : static_cast<uint8_t>(cachePosition);
    if (b >= flash.passFirst && b < flash.passLast) dataAt += kBlockSize;
  }
  return 1;
}

namespace {

// Marks the piece as the pass under way; returns the index of its first sector.
int32_t BeginPass(FlashOpState& flash, const ImagePiece& piece) {
  flash.passFirst = piece.address;
  flash.passLast = piece.address + piece.length - 1;
  int32_t lastIndex = 0, firstIndex = 0;
  uint32_t ignored = 0;
  FindSector(*flash.chips, flash.passLast, &lastIndex, &ignored, &ignored);
  flash.passLastSector = lastIndex;
  FindSector(*flash.chips, piece.address, &firstIndex, &ignored, &ignored);
  return firstIndex;
}

}  // namespace

int ProgramByUpdatingSectors(FlashOpState& flash, const ImagePiece& piece, char* text) {
  uint32_t dataAt = piece.address;
  const int32_t firstSector = BeginPass(flash, piece);
  // The driver writes the pass's sectors whole, one after another: its written count tells
  // how far the flash holds them again, should the link fail.
  flash.updatePassBegun = 1;
  flash.updatePassStart = flash.chips->sectorMap[firstSector].start;
  flash.updateWrittenBase = flash.flashStatus.blocksWritten;
  for (int32_t index = firstSector; index <= flash.passLastSector; index++) {
    const uint32_t start = flash.chips->sectorMap[index].start;
    const uint32_t size = flash.chips->sectorMap[index].size;
    uint8_t firstIndex = 0;
    uint32_t buffered = 0, cached = 0;
    if (!PrepareSectorUpdate(flash, start, size, dataAt, piece, text, &firstIndex, &buffered, &cached))
      return 0;
    flash.updateEraseSentEnd = start + size;
    if (!EraseSectorWhenFree(flash, start, size)) {
      SetText(text, "Failed requesting sector erase\n");
      return 0;
    }
    if (buffered > 0 && !WriteBlockGroupWhenFree(flash, firstIndex, buffered)) {
      SetText(text, "Write block group request failed\n");
      return 0;
    }
    while (flash.cacheOut != flash.cacheIn) {
      CachedBlock& entry = CacheEntry(flash, flash.cacheOut);
      if (!DownloadAndWriteWhenReady(flash, entry.offset, entry.data)) {
        SetText(text, "Download and write flash block request failed\n");
        return 0;
      }
      if (TargetError(flash)) return 0;
      UpdateProgress(flash, entry.offset - flash.passFirst + kBlockSize);
      if (++flash.cacheOut == flash.chips->maxSectorKiB) flash.cacheOut = 0;
    }
    dataAt = start + size;
  }
  flash.bytesHandedOver += static_cast<int32_t>(dataAt - piece.address);
  return 1;
}

int ProgramSectorAsGroup(FlashOpState& flash, const ImagePiece& piece, char* text) {
  BeginPass(flash, piece);
  int32_t index = 0;
  uint32_t sectorStart = 0, sectorSize = 0;
  FindSector(*flash.chips, piece.address, &index, &sectorStart, &sectorSize);
  const uint32_t blocks = piece.length / kBlockSize;
  const uint32_t buffered = blocks < static_cast<uint32_t>(flash.startFreeBlocks)
                                ? blocks
                                : static_cast<uint32_t>(flash.startFreeBlocks);
  // Every block of a group is written, with or without data: count those without data too,
  // so that the completion wait expects exactly the blocks sent.
  for (uint32_t i = 0; i < blocks; i++)
    if (!TestMapBit(piece.blockMap, piece.blockBit + i)) flash.expectedBlocks++;
  uint32_t sent = 0;
  uint8_t firstIndex = 0;
  for (uint32_t i = 0; i < buffered; i++) {
    uint8_t bufferIndex = 0;
    if (!DownloadToBufferWhenReady(flash, piece.address + i * kBlockSize, piece.source + i * kBlockSize,
                                   &bufferIndex)) {
      SetText(text, "Download buffer block request failed\n");
      return 0;
    }
    if (i == 0) firstIndex = bufferIndex;
    sent++;
    UpdateProgress(flash, sent * kBlockSize);
    if (TargetError(flash)) return 0;
  }
  if (!EraseSectorThenWriteBlocksWhenFree(flash, sectorStart, sectorSize, firstIndex, buffered)) {
    SetText(text, "Failed requesting sector erase then writing block group\n");
    return 0;
  }
  for (uint32_t i = buffered; i < blocks; i++) {
    if (!DownloadAndWriteWhenReady(flash, piece.address + i * kBlockSize, piece.source + i * kBlockSize)) {
      SetText(text, "Download and write flash block request failed\n");
      return 0;
    }
    sent++;
    UpdateProgress(flash, sent * kBlockSize);
    if (TargetError(flash)) return 0;
  }
  flash.bytesHandedOver += static_cast<int32_t>(sent * kBlockSize);
  return 1;
}

int ProgramByErasingSectors(FlashOpState& flash, const ImagePiece& piece, bool eraseSectors, char* text) {
  uint32_t sent = 0;
  // On the sequenced link the block writes go ahead of their replies, so that the line carries
  // blocks while the replies are on their way (through a USB adapter's latency, too).
  const bool ahead = CanSendAhead(*flash.link);
  for (int32_t index = BeginPass(flash, piece); index <= flash.passLastSector; index++) {
    const uint32_t start = flash.chips->sectorMap[index].start;
    const uint32_t size = flash.chips->sectorMap[index].size;
    bool eraseFirst = eraseSectors;
    for (uint32_t b = start; b < start + size; b += kBlockSize) {
      if (b < flash.passFirst || b >= flash.passLast) continue;
      if (!TestMapBit(piece.blockMap, piece.blockBit + (b - flash.passFirst) / kBlockSize)) continue;
      const uint8_t* block = piece.source + (b - flash.passFirst);
      if (ahead) {
        if (!SendBlockWhenRoom(flash, start, eraseFirst ? size : 0, b, block, text)) return 0;
      } else {
        const int ok = eraseFirst ? EraseSectorDownloadAndWriteWhenReady(flash, start, size, b, block)
                                  : DownloadAndWriteWhenReady(flash, b, block);
        if (!ok) {
          SetText(text, kBlockWriteFailed);
          return 0;
        }
        if (TargetError(flash)) return 0;
      }
      eraseFirst = false;
      sent++;
      UpdateProgress(flash, sent * kBlockSize);
    }
  }
  if (ahead && !ReceiveBlocksAhead(flash, text)) return 0;
  flash.bytesHandedOver += static_cast<int32_t>(sent * kBlockSize);
  return 1;
}

ImagePiece PieceFrom(const ImagePiece& piece, uint32_t from) {
  const uint32_t skip = from - piece.address;
  return {from, piece.source + skip, piece.length - skip, piece.byteMap, piece.byteBit + skip,
          piece.blockMap, piece.blockBit + skip / kBlockSize};
}

int32_t MarkedBlocks(const ImagePiece& piece) {
  int32_t n = 0;
  for (uint32_t i = 0; i < piece.length / kBlockSize; i++) n += TestMapBit(piece.blockMap, piece.blockBit + i);
  return n;
}

int32_t UpdatePassBlocks(FlashOpState& flash, const ImagePiece& piece) {
  int32_t first = 0, last = 0;
  uint32_t firstStart = 0, lastStart = 0, lastSize = 0, ignored = 0;
  FindSector(*flash.chips, piece.address, &first, &firstStart, &ignored);
  FindSector(*flash.chips, piece.address + piece.length - 1, &last, &lastStart, &lastSize);
  return static_cast<int32_t>((lastStart + lastSize - firstStart) / kBlockSize);
}

void ReleaseFirstSectorCopy(FlashOpState& flash) {
  free(flash.firstSectorImage);
  flash.firstSectorImage = nullptr;
}

int BeginProgramming(FlashOpState& flash, const ChipEntry& chip, char* text) {
    text[0] = '\0';
  flash.bytesHandedOver = 0;
  flash.expectedBlocks = 0;
  flash.cacheIn = flash.cacheOut = 0;
  if (!GetStatusCached(*flash.link, &flash.flashStatus)) {
    SetText(text, "Failed to get target status\n");
    return 0;
  }
  flash.startFreeBlocks = static_cast<int32_t>(flash.flashStatus.freeBlocks);
  flash.idleFreeSlots = static_cast<int32_t>(flash.flashStatus.freeSlots);
  if (GetSoftLockUnlock(chip) && !UnlockAllSectors(flash, text)) return 0;
  if (flash.updateSectors) {
    // one entry more than the sector needs: the compressor reads past the last block
    flash.blockCache = static_cast<CachedBlock*>(calloc(flash.chips->maxSectorKiB + 1, sizeof(CachedBlock)));
    if (flash.blockCache == nullptr) {
      SetText(text, "Failed to allocate local buffers\n");
      return 0;
    }
  }
  return 1;
}

int EndProgramming(FlashOpState& flash, int ok, char* text) {
  // Every wait and transfer leaves its last status in flashStatus: a failure while the driver
  // reports an error, whichever step met it, is a flash failure and gets the diagnosis.
  if (!ok && flash.flashStatus.errorCount != 0) DiagnoseFailure(flash, text);
  if (!ok && flash.updatePassBegun) {
    flash.updateConfirmedEnd =
        flash.updatePassStart + ((flash.flashStatus.blocksWritten - flash.updateWrittenBase) & 0xFFFF) * kBlockSize;
  }
  flash.updatePassBegun = 0;
  free(flash.blockCache);
  free(flash.jumpBlock);
  flash.blockCache = nullptr;
  flash.jumpBlock = nullptr;
  // The first sector's old content is kept for an attempt that resumes the job: the flash
  // may no longer hold it.
  if (ok) ReleaseFirstSectorCopy(flash);
  return ok;
}

int FinishProgramming(FlashOpState& flash, uint32_t a, const uint8_t* image, const uint8_t* byteMap,
                      uint32_t length, char* text) {
  if (flash.flashStatus.errorCount != 0) return 0;
  // blocksWritten is the low 16 bits of the driver's count
  uint32_t expected = static_cast<uint32_t>(flash.expectedBlocks) & 0xFFFF;
  StallWatch watch;
  PollPace pace;
  while (flash.flashStatus.blocksWritten != expected) {
    if (flash.expectedBlocks < 0x10000 && flash.flashStatus.blocksWritten > expected) {
      SetText(text, "Target wrote %u blocks, %d expected\n", flash.flashStatus.blocksWritten, flash.expectedBlocks);
      return 0;
    }
    if (LogEnabled(flash.link->port->log)) LogF(flash.link->port->log, "Programmed %d out of %d", flash.flashStatus.blocksWritten, flash.expectedBlocks);
    if (!NoMoreBlocks(*flash.link, &flash.flashStatus)) {
      SetText(text, "Failed to inform target about no more blocks to send\n");
      return 0;
    }
    if (flash.flashStatus.errorCount != 0) return 0;
    if (watch.Stalled(flash.flashStatus)) {
      SetText(text, "Target stopped writing after %u of %d blocks\n", flash.flashStatus.blocksWritten,
              flash.expectedBlocks);
      return 0;
    }
    UpdateProgress(flash, 0);
    // Pace the next poll; the reply that shows the last block written goes straight on.
    if (flash.flashStatus.blocksWritten != expected)
      pace.Pause(flash.flashStatus, (expected - flash.flashStatus.blocksWritten) & 0xFFFF);
  }
  if (!VerifyImageCrc(flash, a, image, byteMap, length, text)) return 0;
  UpdateProgress(flash, 0);
  return 1;
}

static int RunProgramImage(FlashOpState& flash, const ChipEntry& chip, uint32_t a, const uint8_t* image,
                           uint32_t length, const uint8_t* byteMap, const uint8_t* blockMap, char* text) {
    if (!BeginProgramming(flash, chip, text)) return 0;
  // A resumed job goes on from a sector start above the image's: the flash below is right,
  // so a whole-chip job no longer erases the chip but each sector it goes on writing.
  const uint32_t from = flash.resumeAt > a ? flash.resumeAt : a;
  const bool resumed = from != a;
  if (flash.eraseWholeChips && !resumed && !EraseWholeFlash(flash, text)) return 0;
  if (from < a + length) {
    const ImagePiece piece = PieceFrom({a, image, length, byteMap, 0, blockMap, 0}, from);
    flash.expectedBlocks = flash.updateSectors ? UpdatePassBlocks(flash, piece) : MarkedBlocks(piece);
    const int ok = flash.updateSectors ? ProgramByUpdatingSectors(flash, piece, text)
                                     : ProgramByErasingSectors(flash, piece, !flash.eraseWholeChips || resumed, text);
    if (!ok) return 0;
  }
  return FinishProgramming(flash, a, image, byteMap, length, text);
}

int ProgramImage(FlashOpState& flash, const ChipEntry& chip, uint32_t a, const uint8_t* image,
                 uint32_t length, const uint8_t* byteMap, const uint8_t* blockMap, char* text) {
  return EndProgramming(flash, RunProgramImage(flash, chip, a, image, length, byteMap, blockMap, text), text);
}
