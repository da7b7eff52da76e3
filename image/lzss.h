#pragma once
// LZSS block encoder: 1024-byte window, 17-byte look-ahead, binary search tree for match
// finding. The dictionary carries over from block to block while consecutive blocks follow
// each other in content. The matching decoder is agents/common/lzss_decode.h.
//
// Buffer contract: CompressBlock reads the block and up to 17 bytes after it (the
// look-ahead that reaches into the next block, and the byte after it, read ahead for the
// search of the next position). Every buffer a block is taken from must therefore hold
// kLzssSlack readable bytes after its last block; 0xFF is the natural filler. Their values
// only steer the match search at the end of the block and the continuation test of the
// next block: the stream stays decodable whatever they are.
#include <cstdint>

constexpr uint32_t kLzssWindowMirror = 16;

struct CompressorState {
  // Ring buffer of the last 1024 bytes taken in; bytes 1024..1039 repeat bytes 0..15 so that
  // the 17 bytes of a string can be read at any position without wrapping.
  uint8_t window[1024 + kLzssWindowMirror];
  uint32_t restartPending;   // 1: the next block starts a fresh dictionary
  uint32_t codePos;          // window position of the next byte to code
  uint32_t lookAheadCount;   // 17 after every restart
  uint32_t matchLength;      // longest match for the string at codePos (0..17)
  uint32_t matchPos;         // where that match starts
  uint32_t lastMatchLength;  // bytes covered by the last token: how far the window advances
  uint32_t pendingPos;       // where the unsent rest of a match split at a block end goes on
  uint32_t pendingLength;    // bytes of that rest; 0 when none
  uint32_t readAhead;        // bytes already taken from beyond the end of the last block
  // Binary search tree over window positions ordered by their 17-byte strings: node numbers
  // 1..1023 are window positions, 1024 is the header (its right child is the root), 0 means
  // none. key holds the first 8 bytes of each node's string, most significant first, so that
  // one integer comparison orders two strings unless they share those 8 bytes; a search step
  // loads a node's key and both children at once.
  uint64_t key[1025];
  uint16_t child[2][1025];  // [0]: left, [1]: right
  uint16_t parent[1025];
  // The same nodes as a list in sorted order (0: none), [0] the node before, [1] the node
  // after: a deletion finds the node that takes the place of one with two children (its
  // predecessor), and a search the new string's second neighbour, without a walk.
  uint16_t neighbour[2][1025];
};

constexpr uint32_t kLzssBlockSize = 1024;
constexpr uint32_t kLzssSlack = 17;       // readable bytes every source buffer needs after its end
constexpr uint32_t kLzssMaxOutput = 1152; // 1024 literals of 9 bits

// Makes the next block start a fresh dictionary.
void RequestCompressorRestart(CompressorState& st);

// Codes one block of `length` bytes from source into output, from bit 0 of output[0].
// length must be kLzssBlockSize; any other length is refused: nothing is read or written, the
// state is left as it was and the result is 0. Reads source[0 .. 1024 + 16] (see the buffer
// contract above); output must hold kLzssMaxOutput bytes. Bits of the last output byte above
// the last token keep what the output held. Returns the number of bits written.
uint32_t CompressBlock(CompressorState& st, const uint8_t* source, uint32_t length, uint8_t* output);
