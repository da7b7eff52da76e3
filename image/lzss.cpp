// LZSS block encoder. Window positions are 0..1023; the look-ahead is the 17 bytes from
// codePos on. The tree holds the strings of the last 1007 positions coded (never position
// 0, whose node number means "none"), ordered by their 17 bytes, for longest-match search.
#include "image/lzss.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint32_t kMask = 1023;
constexpr uint32_t kLookAhead = 17;
constexpr uint32_t kHeader = 1024;  // its right child is the root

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

// Puts node c (which may be 0, none) where q hangs in the tree. Writes the parent entry of
// node 0 when c is 0: the callers set it back to 0.
inline void Relink(CompressorState& st, uint32_t q, uint32_t c) {
  const uint32_t parent = st.parent[q];
  st.child[st.child[0][parent] != q][parent] = uint16_t(c);
  st.parent[c] = uint16_t(parent);
}

// Node t takes over q's place and both of q's children (see Relink for node 0).
inline void Substitute(CompressorState& st, uint32_t q, uint32_t t) {
  Relink(st, q, t);
  const uint32_t left = st.child[0][q], right = st.child[1][q];
  st.child[0][t] = uint16_t(left);
  st.child[1][t] = uint16_t(right);
  st.parent[left] = uint16_t(t);
  st.parent[right] = uint16_t(t);
  st.parent[q] = 0;
}

[[gnu::always_inline]] inline void DeleteNode(CompressorState& st, uint32_t q) {
  if (st.parent[q] == 0) return;  // not in the tree
  const uint32_t before = st.neighbour[0][q], after = st.neighbour[1][q];
  const uint32_t left = st.child[0][q], right = st.child[1][q];
  if (left == 0 || right == 0) {
    Relink(st, q, left | right);  // the child, if any, takes q's place
  } else {
    const uint32_t t = before;  // the rightmost node of q's left subtree
    Relink(st, t, st.child[0][t]);  // t has no right child
    Substitute(st, q, t);
  }
  st.parent[q] = 0;
  st.parent[0] = 0;
  st.neighbour[1][before] = uint16_t(after);  // entries of node 0 are written but never read
  st.neighbour[0][after] = uint16_t(before);
}

// Node r, with the same string, takes q's place in the tree and in the list.
void Replace(CompressorState& st, uint32_t q, uint32_t r) {
  Substitute(st, q, r);
  st.parent[0] = 0;
  st.key[r] = st.key[q];
  const uint32_t before = st.neighbour[0][q], after = st.neighbour[1][q];
  st.neighbour[0][r] = uint16_t(before);
  st.neighbour[1][r] = uint16_t(after);
  st.neighbour[1][before] = uint16_t(r);
  st.neighbour[0][after] = uint16_t(r);
}

// Hangs the new node r with the given key below q, on the side it sorts to; q and other are
// its neighbours in sorted order.
inline void Attach(CompressorState& st, uint32_t r, uint64_t key, uint32_t q, bool greater, uint32_t other) {
  st.child[greater][q] = uint16_t(r);
  st.key[r] = key;
  st.child[0][r] = st.child[1][r] = 0;
  st.parent[r] = uint16_t(q);
  st.neighbour[!greater][r] = uint16_t(q);
  st.neighbour[greater][r] = uint16_t(other);
  st.neighbour[greater][q] = uint16_t(r);
  st.neighbour[!greater][other] = uint16_t(r);
}

// Makes r the only node of an empty tree.
inline void AttachRoot(CompressorState& st, uint32_t r) {
  st.child[1][kHeader] = uint16_t(r);
  st.key[r] = StringKey(st.window + r);
  st.child[0][r] = st.child[1][r] = 0;
  st.parent[r] = kHeader;
  st.neighbour[0][r] = st.neighbour[1][r] = 0;
}

// Number of equal leading bytes (0..16) of the string at r, whose key is given, and the
// different string at node x (0: none, no bytes).
inline uint32_t CommonLength(const CompressorState& st, uint32_t r, uint64_t key, uint32_t x) {
  if (x == 0) return 0;
  if (st.key[x] != key) return CommonBytes(key, st.key[x]);
  const uint64_t a = StringKey(st.window + r + 8), b = StringKey(st.window + x + 8);
  return a != b ? 8 + CommonBytes(a, b) : 16;
}

// A search of the tree for a string that is not in it yet, from the root down.
//
// The search ends at the node the new string is attached to, the last on the path, which
// is one of its neighbours in sorted order; the sorted list gives the other. Both neighbours
// lie on the path (the last nodes where it turned left and right), and no node shares more
// bytes with the new string than the closer of them. The other neighbour comes last among
// the nodes with the longest match only when the attachment node has a shorter one: every
// node after it on the path lies on the attachment node's side of the new string, no
// closer than the attachment node.
struct Search {
  uint64_t key, tail;  // bytes 0..7 and 8..15 of the string, most significant first
  uint32_t byte16;     // its last byte
  uint32_t q;          // the node visited; at the end the node to attach below or the equal one
  uint32_t avoid;      // a node whose visit is noted in hit (0: none)
  bool greater;        // at the end: the side of q to attach on
  bool equal;          // at the end: q holds the same 17 bytes
  bool hit;            // the search visited avoid
};

// Starts a search for the string at window position r whose byte 16 is given (the window
// may not hold it yet). The tree must not be empty.
inline Search StartSearch(const CompressorState& st, uint32_t r, uint8_t byte16, uint32_t avoid = 0) {
  return {StringKey(st.window + r), StringKey(st.window + r + 8), byte16, st.child[1][kHeader], avoid,
          false, false, false};
}

// Visits node s.q and goes one level down; returns true when the search has ended.
inline bool Step(const CompressorState& st, Search& s) {
  const uint32_t q = s.q, left = st.child[0][q], right = st.child[1][q];
  const uint64_t nodeKey = st.key[q];
  s.hit |= q == s.avoid;
  bool greater;
  if (nodeKey != s.key) [[likely]] {  // the first 8 bytes order the strings
    greater = s.key > nodeKey;
  } else {  // then bytes 8..15, then byte 16
    const uint64_t tail = StringKey(st.window + q + 8);
    const uint32_t byte16 = st.window[q + 16];
    if (tail != s.tail) {
      greater = s.tail > tail;
    } else if (byte16 != s.byte16) {
      greater = s.byte16 > byte16;
    } else {
      s.equal = true;
      return true;
    }
  }
  const uint32_t next = greater ? right : left;
  s.greater = greater;
  s.q = next != 0 ? next : q;
  return next == 0;
}

// Takes the steps that the first 8 bytes decide, up to (not including) the last step and
// any step that needs more bytes; Step takes those.
inline void Descend(const CompressorState& st, Search& s) {
  const uint64_t key = s.key;
  uint32_t q = s.q;
  bool hit = false;
  for (;;) {
    const uint64_t nodeKey = st.key[q];
    if (nodeKey == key) break;
    const uint32_t left = st.child[0][q], right = st.child[1][q];
    hit |= q == s.avoid;
    const uint32_t next = key > nodeKey ? right : left;
    if (next == 0) break;
    q = next;
  }
  s.hit |= hit;
  s.q = q;
}

// Descend for two searches at once, in lockstep so that their memory accesses overlap.
// Only the second one notes visits to its avoid node.
inline void DescendTwo(const CompressorState& st, Search& a, Search& b) {
  const uint32_t avoid = b.avoid;
  const uint64_t keyA = a.key, keyB = b.key;
  uint32_t qa = a.q, qb = b.q;
  bool visited = false;
  for (;;) {
    const uint64_t nodeA = st.key[qa], nodeB = st.key[qb];
    if ((nodeA == keyA) | (nodeB == keyB)) break;
    const uint32_t leftA = st.child[0][qa], rightA = st.child[1][qa], leftB = st.child[0][qb], rightB = st.child[1][qb];
    visited |= qb == avoid;
    const uint32_t nextA = keyA > nodeA ? rightA : leftA, nextB = keyB > nodeB ? rightB : leftB;
    if ((nextA == 0) | (nextB == 0)) break;
    qa = nextA;
    qb = nextB;
  }
  b.hit |= visited;
  a.q = qa;
  b.q = qb;
}

// Enters the string at r, whose search has ended, into the tree: it replaces an equal node
// or hangs below the last node visited. With withMatch, also sets matchLength / matchPos;
// without, they are only set for a replacement (the longest match is then 17 at that node).
[[gnu::always_inline]] inline void Enter(CompressorState& st, uint32_t r, const Search& s, bool withMatch) {
  st.matchLength = 0;
  if (s.equal) {
    Replace(st, s.q, r);
    st.matchPos = s.q;
    st.matchLength = kLookAhead;
    return;
  }
  const uint32_t other = st.neighbour[s.greater][s.q];  // r's other neighbour
  Attach(st, r, s.key, s.q, s.greater, other);
  if (!withMatch) return;
  const uint32_t atQ = CommonLength(st, r, s.key, s.q), atOther = CommonLength(st, r, s.key, other);
  st.matchPos = atQ >= atOther ? s.q : other;  // equal lengths prefer the node met later
  st.matchLength = atQ >= atOther ? atQ : atOther;
}

// Inserts the string at window position r and sets matchLength / matchPos to the longest
// match among the strings in the tree; on equal lengths the node met later on the search
// path wins.
void InsertNode(CompressorState& st, uint32_t r, bool withMatch) {
  st.matchLength = 0;
  if (r == 0) return;
  if (st.child[1][kHeader] == 0) return AttachRoot(st, r);
  Search s = StartSearch(st, r, st.window[r + 16]);
  do Descend(st, s);
  while (!Step(st, s));
  Enter(st, r, s, withMatch);
}

// Takes the next byte into the window and the string at the next position into the tree.
// When the string before it replaced an equal one (a 17-byte match) and the bytes after both
// are equal too, the new string equals the one after that match, which it then replaces
// without a search: the tree never holds two equal strings, so the search would end exactly
// there.
inline void AdvanceOne(CompressorState& st, const uint8_t*& p, bool withMatch) {
  const uint32_t slot = (st.codePos + kLookAhead) & kMask;  // the oldest byte of the window
  DeleteNode(st, slot);
  PutWindow(st, slot, *p++);
  const uint32_t r = st.codePos = (st.codePos + 1) & kMask, next = (st.matchPos + 1) & kMask;
  if (st.matchLength == kLookAhead && r != 0 && st.parent[next] != 0 &&
      st.window[next + 16] == st.window[r + 16]) {
    Replace(st, next, r);
    st.matchPos = next;
    return;
  }
  InsertNode(st, r, withMatch);
}

// Two positions, a and b = a + 1, taken in with both searches walking the tree at once: the
// search for b runs ahead on the tree as it is before a is entered and the oldest node is
// deleted, and is then corrected. It is exact unless it visited the deleted node (then it
// is done again); where a replaced an equal node, a stands where the search met that node,
// and where a was attached exactly where b's search ended, b's search goes on below a.
// Between the two halves the caller may emit the token at a; if the block ends there, the
// second half is left out and b's search is dropped (it changed nothing).
struct TwoSearches {
  Search a, b;
};

// Takes in position a with its search and b's search, reading the byte that follows a's
// string (b's last byte) ahead without taking it.
inline TwoSearches AdvanceFirstOfTwo(CompressorState& st, const uint8_t*& p, bool withMatch) {
  const uint32_t slotA = (st.codePos + kLookAhead) & kMask;
  DeleteNode(st, slotA);
  PutWindow(st, slotA, *p++);
  const uint32_t a = st.codePos + 1, b = a + 1, slotB = (a + kLookAhead) & kMask;
  TwoSearches two{StartSearch(st, a, st.window[a + 16]), StartSearch(st, b, *p, slotB)};
  Search &sa = two.a, &sb = two.b;
  DescendTwo(st, sa, sb);
  do Descend(st, sa);
  while (!Step(st, sa));
  do Descend(st, sb);
  while (!Step(st, sb));
  Enter(st, a, sa, withMatch);
  st.codePos = a;
  return two;
}

// Takes in position b, after AdvanceFirstOfTwo.
inline void AdvanceSecondOfTwo(CompressorState& st, const uint8_t*& p, TwoSearches& two, bool withMatch) {
  const uint32_t a = st.codePos, b = a + 1, slotB = (a + kLookAhead) & kMask;
  const Search& sa = two.a;
  Search& sb = two.b;
  DeleteNode(st, slotB);
  PutWindow(st, slotB, *p++);
  st.codePos = b;
  if (sb.hit) {  // b's search visited slotB, which has been deleted since
    sb = StartSearch(st, b, st.window[b + 16]);
    do Descend(st, sb);
    while (!Step(st, sb));
  } else if (sa.equal) {  // a took the place of sa.q, with the same string
    if (sb.q == sa.q) sb.q = a;
  } else if (!sb.equal && sb.q == sa.q && sb.greater == sa.greater) {
    sb.q = a;  // b's search continues below a
    while (!Step(st, sb)) {
    }
  }
  Enter(st, b, sb, withMatch);
}

// Writes the token for the string at codePos, from the match found for it; sets
// lastMatchLength and counts the bytes coded off remaining. A match that runs past the block
// end is cut there and its rest kept for the next block.
inline void EmitToken(CompressorState& st, BitWriter& bits, int32_t& remaining) {
  if (st.matchLength <= 1) {
    bits.Literal(st.window[st.codePos]);
    st.lastMatchLength = 1;
    remaining -= 1;
    return;
  }
  remaining -= int32_t(st.matchLength);
  if (remaining >= 0) {
    bits.Match(st.matchPos, st.matchLength);
  } else {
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

  uint32_t toGo;  // positions to take in before the next token
  if (st.restartPending) {
    st.codePos = 1;
    for (uint32_t i = 0; i < kLookAhead; ++i) PutWindow(st, 1 + i, source[i]);
    p += kLookAhead;
    st.lookAheadCount = kLookAhead;
    std::memset(st.key, 0, sizeof st.key);
    std::memset(st.child, 0, sizeof st.child);
    std::memset(st.parent, 0, sizeof st.parent);
    AttachRoot(st, 1);
    st.matchLength = 0;
    st.matchPos = 0;
    st.pendingLength = 0;
    st.restartPending = 0;
    remaining = int32_t(length);
    toGo = 0;
  } else {
    // Send the rest of the match that ran past the end of the last block.
    if (st.pendingLength == 1)
      bits.Literal(st.window[st.pendingPos]);
    else if (st.pendingLength >= 2)
      bits.Match(st.pendingPos, st.pendingLength);
    p += st.readAhead;
    remaining = int32_t(length - st.pendingLength);
    st.pendingLength = 0;
    toGo = st.lastMatchLength;  // the window advances over the last token of the last block
  }

  // Every position is taken in, in order; a token needs the match found for its own
  // position only. Two positions go at once where both are entered by a search (not
  // position 0, not in a run of 17-byte matches), also across a token.
  for (;;) {
    if (toGo == 0) {
      EmitToken(st, bits, remaining);
      if (remaining <= 0) break;
      toGo = st.lastMatchLength;
    }
    if (st.matchLength != kLookAhead && st.codePos + 2 <= kMask && st.child[1][kHeader] != 0) {
      TwoSearches two = AdvanceFirstOfTwo(st, p, --toGo == 0);
      if (toGo == 0) {
        EmitToken(st, bits, remaining);
        if (remaining <= 0) break;
        toGo = st.lastMatchLength;
      }
      AdvanceSecondOfTwo(st, p, two, --toGo == 0);
    } else {
      AdvanceOne(st, p, --toGo == 0);
    }
  }
  // The window advances over the last token in the next call.
  st.readAhead = uint32_t(p - (source + length));
  bits.Finish();
  return bits.bits;
}
