#pragma once
// The packet link's state: request and reply buffers, the status cache, the LZSS encoder of
// the block transfers, and the serial port the link runs over. The protocol functions
// (protocol/commands.h, protocol/packet.h) get only this record.
#include <cstdint>

#include "image/lzss.h"
#include "link/serial_state.h"

// The flash driver's 12-byte status reply, decoded.
struct AgentStatus {
  uint32_t freeBlocks;
  uint32_t blocksWritten;
  uint32_t errorCount;
  uint32_t freeSlots;
  uint32_t eraseTime;    // 1/32768 s
  uint32_t programTime;  // 1/32768 s
};

// Requests sent ahead of their replies on the sequenced link (protocol/packet.h): the frames
// as written, oldest first from `first`, the oldest under PacketState::sequence and each next
// one under the next number. The flash drivers keep the replies to as many numbers
// (SEQ_KEPT_REPLIES), so that any of them can be asked for again.
constexpr uint32_t kWindowFrames = 8;
constexpr uint32_t kWindowFrameSize = 1048;  // the largest block write's frame, and some room
struct RequestWindow {
  uint8_t frames[kWindowFrames][kWindowFrameSize];
  uint32_t lengths[kWindowFrames];
  uint32_t first;
  uint32_t count;
  uint32_t sent;         // of them, oldest first, on the line since the last trouble
  int64_t lineFreeUs;    // when the last byte written reaches the receiver (steady clock, us)
};

struct PacketState {
  uint8_t requestBuffer[2048];  // request code, then payload
  uint8_t replyBuffer[1280];    // reply code, then payload
  uint32_t replyLength;
  AgentStatus statusCache;
  uint32_t statusCacheValid;
  uint32_t sequenced;  // 1 once the flash driver's sequenced link is on
  uint32_t sequence;   // the number of the next request on it (of the oldest one on its way)
  uint32_t failures;   // exchanges that failed (not counting those a stop cut short)
  uint32_t retransmit; // 1: a refused request or a spoilt reply is asked for again
  uint32_t answerOwed; // the program waits for our answer (ACK) to its last reply
  CompressorState encoder;
  SerialState* port;
  RequestWindow window;
};

// A link with nothing sent yet over port.
inline PacketState LinkOver(SerialState* port) {
  PacketState link{};
  link.port = port;
  return link;
}
