// LZSS block encoder. Window positions are 0..1023; the look-ahead is the 17 bytes from
// codePos on. The tree holds the strings of the last 1007 positions coded (never position
// 0, whose node number means "none"), ordered by their 17 bytes, for longest-match search.
#include "image/lzss.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint32_t kMask = 1023;
constexpr uint32_t kLookAhead = 17;
constexpr uint32_t kHeader = 1024;  // right[kHeader] is the root

// Stores a byte at window position pos, keeping the mirror of positions 0..15.
inline void PutWindow(CompressorState& st, uint32_t pos, uint8_t byte) {
  st.window[pos] = byte;
  if (pos < kLzssWindowMirror) st.window[1024 + pos] = byte;
}

// The 8 bytes from p as one number whose order is the order of the bytes as a string.
inline uint64_t StringKey(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Number of equal leading bytes of two different keys.
inline uint32_t CommonBytes(uint64_t a, uint64_t b) { return uint32_t(std::countl_zero(a ^ b)) / 8; }

// Token writer: bits go in least significant bit first, from bit 0 of out[0].
struct BitWriter {
  uint8_t* out;
  uint64_t acc = 0;
  uint32_t accBits = 0;
  uint32_t bits = 0;

  void Put(uint32_t value, uint32_t width) {
    acc |= uint64_t(value) << accBits;
    accBits += width;
    bits += width;
    while (accBits >= 8) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      accBits -= 8;
    }
  }
  void Literal(uint8_t byte) { Put(byte * 2u + 1u, 9); }
  void Match(uint32_t pos, uint32_t length) { Put((length - 2) * 2048u + pos * 2u, 15); }
  // The bits of the last byte above the last token keep what the output held.
  void Finish() {
    if (accBits != 0) {
      uint8_t keep = uint8_t(0xFFu << accBits);
      *out = uint8_t((*out & keep) | uint8_t(acc));
    }
  }
};

// Puts node c (which may be 0, none) where q hangs in the tree.
void Relink(CompressorState& st, uint32_t q, uint32_t c) {
  uint32_t parent = st.parent[q];
  if (st.left[parent] == q)
    st.left[parent] = uint16_t(c);
  else
    st.right[parent] = uint16_t(c);
  if (c != 0) st.parent[c] = uint16_t(parent);
}

// Node t takes over q's place and both of q's children.
void Substitute(CompressorState& st, uint32_t q, uint32_t t) {
  Relink(st, q, t);
  uint32_t left = st.left[q], right = st.right[q];
  st.left[t] = uint16_t(left);
  st.right[t] = uint16_t(right);
  if (left != 0) st.parent[left] = uint16_t(t);
  if (right != 0) st.parent[right] = uint16_t(t);
  st.parent[q] = 0;
}

void DeleteNode(CompressorState& st, uint32_t q) {
  if (st.parent[q] == 0) return;  // not in the tree
  if (st.right[q] == 0) {
    Relink(st, q, st.left[q]);
  } else if (st.left[q] == 0) {
    Relink(st, q, st.right[q]);
  } else {
    uint32_t t = st.left[q];
    while (st.right[t] != 0) t = st.right[t];
    Relink(st, t, st.left[t]);  // t has no right child
    Substitute(st, q, t);
  }
  st.parent[q] = 0;
}

// Hangs the new node r with the given key below q, on the side it sorts to.
inline void Attach(CompressorState& st, uint32_t r, uint64_t key, uint32_t q, bool greater) {
  (greater ? st.right[q] : st.left[q]) = uint16_t(r);
  st.key[r] = key;
  st.left[r] = st.right[r] = 0;
  st.parent[r] = uint16_t(q);
}

// Number of equal leading bytes (0..16) of the string at r, whose key is given, and the
// different string at node x (0: none, no bytes).
inline uint32_t CommonLength(const CompressorState& st, uint32_t r, uint64_t key, uint32_t x) {
  if (x == 0) return 0;
  if (st.key[x] != key) return CommonBytes(key, st.key[x]);
  const uint64_t a = StringKey(st.window + r + 8), b = StringKey(st.window + x + 8);
  return a != b ? 8 + CommonBytes(a, b) : 16;
}

// Inserts the string at window position r and sets matchLength / matchPos to the longest
// match among the strings in the tree; on equal lengths the node met later on the search
// path wins.
//
// The walk only notes the last node at which it turned right (the greatest string below r
// on the path) and the last at which it turned left (the least above). Those two are r's
// neighbours in sorted order, so no node on the path shares more bytes with r than the
// closer of them; one of them is the node r is attached to, the last on the path, and the
// other one comes last among the nodes with the longest match only when the attachment
// node has a shorter one.
void InsertNode(CompressorState& st, uint32_t r) {
  const uint8_t* w = st.window;
  st.matchLength = 0;
  if (r == 0) return;
  const uint64_t key = StringKey(w + r);
  uint32_t q = st.right[kHeader];
  if (q == 0) return Attach(st, r, key, kHeader, true);  // empty tree: r becomes the root
  uint32_t last[2] = {0, 0};  // last nodes where the walk turned left / right
  bool greater;
  for (;;) {
    // Steps where the first 8 bytes differ, so that the keys alone order the strings.
    uint64_t nodeKey;
    uint32_t next;
    while ((nodeKey = st.key[q]) != key) {
      const uint32_t left = st.left[q], right = st.right[q];
      greater = key > nodeKey;
      last[greater] = q;
      next = greater ? right : left;
      if (next == 0) goto attach;
      q = next;
    }
    {  // the first 8 bytes are equal: bytes 8..15, then byte 16 decide
      const uint64_t a = StringKey(w + r + 8), b = StringKey(w + q + 8);
      const uint32_t i = a != b ? 8 + CommonBytes(a, b) : 16 + (w[r + 16] == w[q + 16]);
      if (i == kLookAhead) {  // same 17 bytes: r replaces q
        st.key[r] = key;
        Substitute(st, q, r);
        st.matchPos = q;
        st.matchLength = kLookAhead;
        return;
      }
      greater = w[r + i] > w[q + i];
      last[greater] = q;
      next = greater ? st.right[q] : st.left[q];
      if (next == 0) goto attach;
      q = next;
    }
  }
attach:
  {
    const uint32_t other = last[!greater];
    const uint32_t atQ = CommonLength(st, r, key, q), atOther = CommonLength(st, r, key, other);
    st.matchPos = atQ >= atOther ? q : other;
    st.matchLength = atQ >= atOther ? atQ : atOther;
  }
  Attach(st, r, key, q, greater);
}

// Takes the string at codePos into the tree. When the string before it replaced an equal
// one (a 17-byte match) and the bytes after both are equal too, the new string equals the
// one after that match, which it then replaces without a search: the tree never holds two
// equal strings, so the search would end exactly there.
inline void InsertNext(CompressorState& st) {
  const uint32_t r = st.codePos, next = (st.matchPos + 1) & kMask;
  if (st.matchLength == kLookAhead && r != 0 && st.parent[next] != 0 &&
      st.window[next + 16] == st.window[r + 16]) {
    st.key[r] = st.key[next];
    Substitute(st, next, r);
    st.matchPos = next;
    return;
  }
  InsertNode(st, r);
}

}  // namespace

void RequestCompressorRestart(CompressorState& st) { st.restartPending = 1; }

uint32_t CompressBlock(CompressorState& st, const uint8_t* source, uint32_t length, uint8_t* output) {
  if (length != kLzssBlockSize) return 0;
  const uint8_t* p = source;
  BitWriter bits{output};
  int32_t remaining;  // bytes of the block still to code

  // A dictionary that was never started (a fresh state has lookAheadCount 0) cannot be
  // continued: its window does not hold what the decoder holds.
  if (st.lookAheadCount != kLookAhead) st.restartPending = 1;

  // Continuation: the bytes already taken from beyond the last block must be where this
  // block begins, whatever its address.
  if (!st.restartPending) {
    uint32_t base = st.codePos + kLookAhead - st.readAhead;
    for (uint32_t k = st.readAhead; k-- > 0;) {
      if (st.window[(base + k) & kMask] != source[k]) {
        st.restartPending = 1;
        break;
      }
    }
  }

  bool advance;
  if (st.restartPending) {
    st.codePos = 1;
    for (uint32_t i = 0; i < kLookAhead; ++i) PutWindow(st, 1 + i, source[i]);
    p += kLookAhead;
    st.lookAheadCount = kLookAhead;
    std::memset(st.key, 0, sizeof st.key);
    std::memset(st.left, 0, sizeof st.left);
    std::memset(st.right, 0, sizeof st.right);
    std::memset(st.parent, 0, sizeof st.parent);
    Attach(st, 1, StringKey(st.window + 1), kHeader, true);
    st.matchLength = 0;
    st.matchPos = 0;
    st.pendingLength = 0;
    st.restartPending = 0;
    remaining = int32_t(length);
    advance = false;
  } else {
    // Send the rest of the match that ran past the end of the last block.
    if (st.pendingLength == 1)
      bits.Literal(st.window[st.pendingPos]);
    else if (st.pendingLength >= 2)
      bits.Match(st.pendingPos, st.pendingLength);
    p += st.readAhead;
    remaining = int32_t(length - st.pendingLength);
    st.pendingLength = 0;
    advance = true;  // over the last token of the last block
  }

  for (;;) {
    if (advance) {
      for (uint32_t i = 0; i < st.lastMatchLength; ++i) {
        uint32_t slot = (st.codePos + kLookAhead) & kMask;  // the oldest byte of the window
        DeleteNode(st, slot);
        PutWindow(st, slot, *p++);
        st.codePos = (st.codePos + 1) & kMask;
        InsertNext(st);
      }
    }
    advance = true;

    if (st.matchLength <= 1) {
      bits.Literal(st.window[st.codePos]);
      st.lastMatchLength = 1;
      remaining -= 1;
    } else {
      remaining -= int32_t(st.matchLength);
      if (remaining >= 0) {
        bits.Match(st.matchPos, st.matchLength);
      } else {  // the match runs past the block end: send the part inside, keep the rest
        uint32_t inside = uint32_t(int32_t(st.matchLength) + remaining);
        if (inside == 1)
          bits.Literal(st.window[st.codePos]);
        else
          bits.Match(st.matchPos, inside);
        st.pendingPos = (st.matchPos + inside) & kMask;
        st.pendingLength = uint32_t(-remaining);
      }
      st.lastMatchLength = st.matchLength;
    }

    if (remaining <= 0) {  // the window advances over this last token in the next call
      st.readAhead = uint32_t(p - (source + length));
      bits.Finish();
      return bits.bits;
    }
  }
}
