/* LZSS block decoder shared by the host tests and the flash drivers.
 *
 * The stream is a sequence of tokens read least significant bit first (bit k is bit k mod 8
 * of byte k / 8):
 *   literal, 9 bits: bit 0 = 1, bits 1-8 the byte;
 *   match,  15 bits: bit 0 = 0, bits 1-10 a window position s, bits 11-14 a count c;
 *                    c + 2 bytes (2..17) are copied one at a time from s, s + 1, ... (mod 1024),
 *                    so a copy may read bytes it has just produced.
 * Every produced byte goes to the output (when there is one) and into the 1024-byte window
 * at the write position, which then advances modulo 1024. The window and its position live for the whole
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

/* Decodes one block into the window and, unless out is 0, into out (room for 1024 bytes);
 * returns the number of bytes produced (1024 for a well-formed block). kind LZSS_KIND_WINDOW:
 * data holds 1024 bytes, length is not used. kind LZSS_KIND_CODED: data holds the stream and
 * length is its number of valid bits; a token that does not fit entirely within them is not
 * decoded. Any other kind produces nothing and leaves the decoder as it was.
 *
 * The stream is read a byte at a time into a bit buffer (`acc`, `have` bits, lowest first)
 * that always holds a whole token when one is left: on the receiver's CPU the working set then
 * stays in registers, with no call per field. Only bytes that hold valid bits are read. */
static inline __attribute__((always_inline)) uint32_t LzssDecodeInto(LzssDecoder* d,
    uint32_t kind, const uint8_t* data, uint32_t length, uint8_t* out) {
  uint8_t* w = d->window;
  uint32_t pos, n = 0;
  if (kind != LZSS_KIND_WINDOW && kind != LZSS_KIND_CODED) return 0;
  if (d->blockCount++ == 0) d->windowPos = 1;
  pos = d->windowPos;
  if (kind == LZSS_KIND_WINDOW) {
    for (; n < LZSS_BLOCK_BYTES; ++n) {
      w[pos] = data[n];
      if (out) out[n] = data[n];
      pos = (pos + 1) & LZSS_WINDOW_MASK;
    }
  } else {
    const uint8_t *in = data, *inEnd;
    uint32_t acc = 0, have = 0, pad;
    if (length > LZSS_BLOCK_BYTES * 8u) length = LZSS_BLOCK_BYTES * 8u;
    inEnd = data + ((length + 7u) >> 3);
    pad = ((length + 7u) & ~7u) - length; /* bits of the last byte beyond the stream */
    while (n != LZSS_BLOCK_BYTES) {
      /* Fill to more than 24 bits while bytes are left; once all are in, `have` less the
       * padding is exactly what is left of the stream. */
      while (have <= 24u && in != inEnd) {
        acc |= (uint32_t)*in++ << have;
        have += 8u;
      }
      if (in == inEnd && have < pad + 9u) break;
      if (acc & 1u) {
        uint8_t b = (uint8_t)(acc >> 1);
        w[pos] = b;
        if (out) out[n] = b;
        ++n;
        pos = (pos + 1) & LZSS_WINDOW_MASK;
        acc >>= 9;
        have -= 9u;
      } else {
        uint32_t src, count, stop;
        if (in == inEnd && have < pad + 15u) break;
        src = (acc >> 1) & LZSS_WINDOW_MASK;
        count = ((acc >> 11) & 15u) + 2u;
        acc >>= 15;
        have -= 15u;
        stop = LZSS_BLOCK_BYTES - n < count ? LZSS_BLOCK_BYTES : n + count;
        do {
          uint8_t b = w[src];
          w[pos] = b;
          if (out) out[n] = b;
          pos = (pos + 1) & LZSS_WINDOW_MASK;
          src = (src + 1) & LZSS_WINDOW_MASK;
        } while (++n != stop);
      }
    }
  }
  d->windowPos = pos;
  return n;
}

/* Decodes one block into out (room for 1024 bytes): LzssDecodeInto with an output. */
static inline uint32_t LzssDecodeBlock(LzssDecoder* d, uint32_t kind, const uint8_t* data,
                                       uint32_t length, uint8_t* out) {
  return LzssDecodeInto(d, kind, data, length, out);
}

/* Decodes one block into the window only: the n bytes produced are then
 * window[(windowPos - n + i) mod 1024] for i < n. */
static inline uint32_t LzssDecodeToWindow(LzssDecoder* d, uint32_t kind, const uint8_t* data,
                                          uint32_t length) {
  return LzssDecodeInto(d, kind, data, length, 0);
}

/* The same decoding a few bytes at a time, so that a block can be decoded in short steps
 * between other work (the flash drivers decode the next block while the flash programs the
 * current one). Between steps the record holds the bit buffer, the bytes produced so far and
 * a match whose copy is not finished; the window and its position stay in the decoder.
 * LzssResumeStart begins a block as LzssDecodeInto does; LzssResumeStep then produces at most
 * `budget` more bytes and returns 1 once the block is complete, with `n` bytes produced: the
 * bytes LzssDecodeInto would have produced, in the same window. The decoder must decode no
 * other block until then. */
typedef struct LzssResume {
  const uint8_t *in, *inEnd; /* the next byte to read; the end of the bytes with valid bits */
  uint32_t acc, have;        /* bit buffer and its bits; once all bytes are in, `have` counts
                                only the stream's bits (the padding is taken off) */
  uint32_t pad;              /* bits of the last byte beyond the stream, until taken off */
  uint32_t n;                /* bytes produced */
  uint32_t src, left;        /* a match being copied: next source position, bytes left */
  uint32_t kind;             /* LZSS_KIND_WINDOW or LZSS_KIND_CODED; 0 once complete */
} LzssResume;

static inline void LzssResumeStart(LzssDecoder* d, LzssResume* r, uint32_t kind,
                                   const uint8_t* data, uint32_t length) {
  if (length > LZSS_BLOCK_BYTES * 8u) length = LZSS_BLOCK_BYTES * 8u;
  r->in = data;
  r->inEnd = data + ((length + 7u) >> 3);
  r->pad = ((length + 7u) & ~7u) - length;
  r->acc = r->have = r->n = r->left = 0;
  r->kind = 0;
  if (kind != LZSS_KIND_WINDOW && kind != LZSS_KIND_CODED) return;
  if (d->blockCount++ == 0) d->windowPos = 1;
  r->kind = kind;
}

static inline __attribute__((always_inline)) uint32_t LzssResumeStep(LzssDecoder* d,
    LzssResume* r, uint32_t budget) {
  uint8_t* w = d->window;
  uint32_t pos = d->windowPos, n = r->n, stop;
  if (r->kind == 0) return 1;
  stop = budget < LZSS_BLOCK_BYTES - n ? n + budget : LZSS_BLOCK_BYTES;
  if (r->kind == LZSS_KIND_WINDOW) {
    const uint8_t* in = r->in;
    for (; n != stop; ++n) {
      w[pos] = in[n];
      pos = (pos + 1) & LZSS_WINDOW_MASK;
    }
  } else {
    const uint8_t *in = r->in, *inEnd = r->inEnd;
    uint32_t acc = r->acc, have = r->have, src = r->src, left = r->left, end;
    do {
      if (left) {
        /* a match's copy, as far as the budget allows */
        end = stop - n < left ? stop : n + left;
        left -= end - n;
        while (n != end) {
          w[pos] = w[src];
          pos = (pos + 1) & LZSS_WINDOW_MASK;
          src = (src + 1) & LZSS_WINDOW_MASK;
          ++n;
        }
      }
      /* tokens up to the budget or the next match */
      while (n != stop) {
        /* A token takes at most 15 bits. Below that, two more bytes while more than two
         * are left (all their bits belong to the stream); else the last ones, and the
         * padding comes off: `have` is then exactly what is left of the stream. */
        if (have < 15u) {
          if (inEnd - in > 2) {
            acc |= (uint32_t)(in[0] | in[1] << 8) << have;
            in += 2;
            have += 16u;
          } else {
            for (; in != inEnd; have += 8u) acc |= (uint32_t)*in++ << have;
            have -= r->pad;
            r->pad = 0;
            if (have < 9u || (!(acc & 1u) && have < 15u)) {
              r->kind = 0;  /* no whole token left: the stream has ended */
              break;
            }
          }
        }
        if (!(acc & 1u)) {
          src = (acc >> 1) & LZSS_WINDOW_MASK;
          left = ((acc >> 11) & 15u) + 2u;
          acc >>= 15;
          have -= 15u;
          break;
        }
        w[pos] = (uint8_t)(acc >> 1);
        pos = (pos + 1) & LZSS_WINDOW_MASK;
        ++n;
        acc >>= 9;
        have -= 9u;
      }
    } while (left && n != stop);
    r->in = in;
    r->acc = acc;
    r->have = have;
    r->src = src;
    r->left = left;
  }
  r->n = n;
  d->windowPos = pos;
  if (n == LZSS_BLOCK_BYTES) r->kind = 0;
  return r->kind == 0;
}

#endif
