#pragma once
// Packet-link group of the engine context: request and reply buffers and the status cache.
#include <cstdint>

// The flash driver's 12-byte status reply, decoded.
struct AgentStatus {
  uint32_t freeBlocks;
  uint32_t blocksWritten;
  uint32_t errorCount;
  uint32_t freeSlots;
  uint32_t eraseTime;    // 1/32768 s
  uint32_t programTime;  // 1/32768 s
};

struct PacketState {
  uint8_t requestBuffer[2048];  // request code, then payload
  uint8_t replyBuffer[1280];    // reply code, then payload
  uint32_t replyLength;
  AgentStatus statusCache;
  uint32_t statusCacheValid;
  uint32_t sequenced;  // 1 once the flash driver's sequenced link is on
  uint32_t sequence;   // the number of the next request on it
  uint32_t failures;   // exchanges that failed (not counting those a stop cut short)
};
