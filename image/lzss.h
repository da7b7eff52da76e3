#pragma once
// LZSS block encoder: 1024-byte window, 17-byte look-ahead, binary search tree, state carried
// from block to block. The matching decoder is agents/common/lzss_decode.h.
#include <cstdint>

struct LzssNode {
  uint32_t parent, left, right;
};

struct CompressorState {
  uint8_t window[1024];
  uint32_t restartPending;
  uint32_t codePos;
  uint32_t lookAheadCount;
  uint32_t matchLength;
  uint32_t matchPos;
  uint32_t lastMatchLength;
  uint32_t pendingPos;
  uint32_t pendingLength;
  uint32_t readAhead;
  LzssNode tree[1025];  // 1..1023 window positions, 1024 the header (right = root), 0 = none
};

// Makes the next block start a fresh dictionary.
void RequestCompressorRestart(CompressorState& st);

// Codes one block of `length` (1024) bytes from source into output (at least 1152 bytes).
// Reads up to 17 bytes beyond the block: the caller's buffer must hold them
// (image buffers carry kLzssSlack bytes of 0xFF slack). Returns the number of bits written.
uint32_t CompressBlock(CompressorState& st, const uint8_t* source, uint32_t length, uint8_t* output);

constexpr uint32_t kLzssSlack = 17;
constexpr uint32_t kLzssMaxOutput = 1152;
