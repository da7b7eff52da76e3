#pragma once
// The flash operations' state: the job's options, its progress, the driver's last status and
// the block cache, with the packet link to the driver, the chip list's facts and the image that
// the operations work with. The flash operations (flashops/flashops.h) get only this record.
#include <atomic>
#include <cstdint>

#include "protocol/packet_state.h"

struct ChipListState;
struct ImageState;

// Written only by the owning thread, read by others through GetProgress; each whole.
struct ProgressCounters {
  std::atomic<int32_t> percentTransferred;
  std::atomic<int32_t> percentProgrammed;
  std::atomic<int32_t> eraseTimeTenths;
  std::atomic<int32_t> programTimeTenths;
};

struct CachedBlock {
  uint32_t length;
  uint32_t offset;
  uint8_t data[1024];
};

struct LastActivity {
  uint32_t kind;
  uint32_t offset;
  uint32_t expected;
  uint32_t actual;
};

struct FlashOpState {
  AgentStatus flashStatus;
  int32_t startFreeBlocks;
  int32_t idleFreeSlots;
  int32_t expectedBlocks;
  int32_t bytesHandedOver;
  uint32_t passFirst;
  uint32_t passLast;
  int32_t passLastSector;
  CachedBlock* blockCache;   // maxSectorKiB entries, update mode only
  int32_t cacheIn;
  int32_t cacheOut;
  uint32_t firstSectorSize;
  uint8_t* firstSectorImage;
  uint8_t* jumpBlock;
  LastActivity lastActivity;

  // the job's options
  uint32_t compressionEnabled;
  uint32_t updateSectors;
  uint32_t eraseWholeChips;

  PacketState* link;
  ChipListState* chips;
  ImageState* image;
  ProgressCounters* progress;

  // Resuming a job after the link failed: where a program operation goes on (0: from the
  // start), how much of a read is done, and what the update pass under way has left open:
  // the sector it began with, the driver's written count then, the end of the last sector
  // whose erase it requested, and up to where the driver had reported everything written.
  uint32_t resumeAt;
  uint32_t readDone;
  uint32_t updatePassBegun;
  uint32_t updatePassStart;
  uint32_t updateWrittenBase;
  uint32_t updateEraseSentEnd;
  uint32_t updateConfirmedEnd;
};

// Flash operations over link, with the chip list's facts, the image and the progress counters.
inline FlashOpState FlashOpsOver(PacketState* link, ChipListState* chips, ImageState* image,
                                 ProgressCounters* progress) {
  FlashOpState flash{};
  flash.link = link;
  flash.chips = chips;
  flash.image = image;
  flash.progress = progress;
  return flash;
}
