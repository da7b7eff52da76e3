/* LZSS block decoder shared by the host tests and the flash drivers.
 *
 * The stream is a sequence of tokens read least significant bit first (bit k is bit k mod 8
 * of byte k / 8):
 *   literal, 9 bits: bit 0 = 1, bits 1-8 the byte;
 *   match,  15 bits: bit 0 = 0, bits 1-10 a window position s, bits 11-14 a count c;
 *                    c + 2 bytes (2..17) are copied one at a time from s, s + 1, ... (mod 1024),
 *                    so a copy may read bytes it has just produced.
 * Every produced byte goes to the output and into the 1024-byte window at the write
 * position, which then advances modulo 1024. The window and its position live for the whole
 * session: blocks are coded against the blocks before them. The write position becomes 1 at
 * the first block decoded and is never reset; since every block holds 1024 bytes it is 1 at
 * the start of every block.
 *
 * Freestanding C and C++: only <stdint.h>, no library calls, no division. A decoder in
 * zero-initialised storage (.bss) is ready to use; LzssDecoderInit is for other storage.
 * The decoder never reads more than 1024 data bytes nor writes more than 1024 output bytes,
 * whatever the length it is given: a malformed stream yields fewer bytes, never an overrun. */
#ifndef VARN_AGENTS_COMMON_LZSS_DECODE_H
#define VARN_AGENTS_COMMON_LZSS_DECODE_H

#include <stdint.h>

#define LZSS_BLOCK_BYTES 1024u
#define LZSS_WINDOW_MASK 1023u
#define LZSS_KIND_WINDOW 1u /* 1024 raw bytes that pass through the window */
#define LZSS_KIND_CODED 2u  /* LZSS bit stream */

typedef struct LzssDecoder {
  uint8_t window[1024];
  uint32_t windowPos;  /* where the next byte is written */
  uint32_t blockCount; /* blocks decoded since the start */
} LzssDecoder;

static inline void LzssDecoderInit(LzssDecoder* d) {
  volatile uint8_t* w = d->window; /* volatile: keeps the compiler from calling memset */
  uint32_t i;
  for (i = 0; i < LZSS_BLOCK_BYTES; ++i) w[i] = 0;
  d->windowPos = 0;
  d->blockCount = 0;
}

/* count (at most 32) bits of the stream from bit position `bit`, first bit lowest. */
static inline uint32_t LzssGetBits(const uint8_t* data, uint32_t bit, uint32_t count) {
  uint32_t value = 0, i;
  for (i = 0; i < count; ++i, ++bit) value |= (uint32_t)((data[bit >> 3] >> (bit & 7u)) & 1u) << i;
  return value;
}

/* Decodes one block into out (room for 1024 bytes) and returns the number of bytes produced
 * (1024 for a well-formed block). kind LZSS_KIND_WINDOW: data holds 1024 bytes, length is
 * not used. kind LZSS_KIND_CODED: data holds the stream and length is its number of valid
 * bits; a token that does not fit entirely within them is not decoded. Any other kind
 * produces nothing and leaves the decoder as it was. */
static inline uint32_t LzssDecodeBlock(LzssDecoder* d, uint32_t kind, const uint8_t* data,
                                       uint32_t length, uint8_t* out) {
  uint8_t* w = d->window;
  uint32_t pos, n = 0, bit = 0;
  if (kind != LZSS_KIND_WINDOW && kind != LZSS_KIND_CODED) return 0;
  if (d->blockCount++ == 0) d->windowPos = 1;
  pos = d->windowPos;
  if (kind == LZSS_KIND_WINDOW) {
    for (; n < LZSS_BLOCK_BYTES; ++n) {
      out[n] = w[pos] = data[n];
      pos = (pos + 1) & LZSS_WINDOW_MASK;
    }
  } else {
    if (length > LZSS_BLOCK_BYTES * 8u) length = LZSS_BLOCK_BYTES * 8u;
    while (bit + 9u <= length && n < LZSS_BLOCK_BYTES) {
      if (LzssGetBits(data, bit, 1)) {
        out[n++] = w[pos] = (uint8_t)LzssGetBits(data, bit + 1u, 8);
        pos = (pos + 1) & LZSS_WINDOW_MASK;
        bit += 9u;
      } else {
        uint32_t src, count;
        if (bit + 15u > length) break;
        src = LzssGetBits(data, bit + 1u, 10);
        count = LzssGetBits(data, bit + 11u, 4) + 2u;
        for (; count != 0 && n < LZSS_BLOCK_BYTES; --count) {
          out[n++] = w[pos] = w[src];
          pos = (pos + 1) & LZSS_WINDOW_MASK;
          src = (src + 1) & LZSS_WINDOW_MASK;
        }
        bit += 15u;
      }
    }
  }
  d->windowPos = pos;
  return n;
}

#endif
