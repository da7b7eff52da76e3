#pragma once
// Flash-operation group of the engine context.
#include <cstdint>

#include "protocol/packet_state.h"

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
};
