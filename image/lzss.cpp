// LZSS block encoder. Window positions are 0..1023; the look-ahead is the 17 bytes from
// codePos on. The tree holds the strings of the last 1007 positions coded (never position
// 0, whose node number means "none"), ordered by their 17 bytes, for longest-match search.
#include "image/lzss.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint32_t kMask = 1023;
constexpr uint32_t kLookAhead = 17;
constexpr uint32_t kHeader = 1024;  // tree[kHeader].right is the root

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
void Relink(LzssNode* tree, uint32_t q, uint32_t c) {
  uint32_t parent = tree[q].parent;
  if (tree[parent].left == q)
    tree[parent].left = c;
  else
    tree[parent].right = c;
  if (c != 0) tree[c].parent = parent;
}

// Node t takes over q's place and both of q's children.
void Substitute(LzssNode* tree, uint32_t q, uint32_t t) {
  Relink(tree, q, t);
  tree[t].left = tree[q].left;
  tree[t].right = tree[q].right;
  if (tree[t].left != 0) tree[tree[t].left].parent = t;
  if (tree[t].right != 0) tree[tree[t].right].parent = t;
  tree[q].parent = 0;
}

void DeleteNode(LzssNode* tree, uint32_t q) {
  if (tree[q].parent == 0) return;  // not in the tree
  if (tree[q].right == 0) {
    Relink(tree, q, tree[q].left);
  } else if (tree[q].left == 0) {
    Relink(tree, q, tree[q].right);
  } else {
    uint32_t t = tree[q].left;
    while (tree[t].right != 0) t = tree[t].right;
    Relink(tree, t, tree[t].left);  // t has no right child
    Substitute(tree, q, t);
  }
  tree[q].parent = 0;
}

// Inserts the string at window position r and sets matchLength / matchPos to the longest
// match among the strings in the tree; on equal lengths the node met later wins.
void InsertNode(CompressorState& st, uint32_t r) {
  LzssNode* tree = st.tree;
  const uint8_t* w = st.window;
  if (r == 0) {
    st.matchLength = 0;
    return;
  }
  uint32_t q = tree[kHeader].right;
  if (q == 0) {  // empty tree: r becomes the root
    tree[kHeader].right = r;
    tree[r] = {kHeader, 0, 0, StringKey(w + r)};
    st.matchLength = 0;
    return;
  }
  const uint64_t key = StringKey(w + r);
  uint32_t best = 0, bestPos = st.matchPos;
  for (;;) {
    // i: number of equal leading bytes (17 when all are); greater: r sorts after q
    const LzssNode& node = tree[q];
    uint64_t diff = key ^ node.key;
    uint32_t i;
    bool greater;
    if (diff != 0) {  // they differ within the first 8 bytes: the keys order them
      i = uint32_t(std::countl_zero(diff)) / 8;
      greater = key > node.key;
    } else {  // bytes 8..15, then byte 16
      uint64_t a = StringKey(w + r + 8), b = StringKey(w + q + 8);
      i = a != b ? 8 + uint32_t(std::countl_zero(a ^ b)) / 8 : 16 + (w[r + 16] == w[q + 16]);
      if (i == kLookAhead) {  // same 17 bytes: r replaces q
        tree[r].key = key;
        Substitute(tree, q, r);
        st.matchPos = q;
        st.matchLength = kLookAhead;
        return;
      }
      greater = w[r + i] > w[q + i];
    }
    // equal lengths prefer the node met later on the path
    uint32_t later = 0u - uint32_t(i >= best);  // all ones or zero: no branch to mispredict
    bestPos = (q & later) | (bestPos & ~later);
    best = i > best ? i : best;
    uint32_t next = greater ? node.right : node.left;
    if (next == 0) {  // attach r on the side it sorts to
      (greater ? tree[q].right : tree[q].left) = r;
      tree[r] = {q, 0, 0, key};
      st.matchPos = bestPos;
      st.matchLength = best;
      return;
    }
    q = next;
  }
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
    std::memset(st.tree, 0, sizeof st.tree);
    st.tree[kHeader].right = 1;
    st.tree[1].parent = kHeader;
    st.tree[1].key = StringKey(st.window + 1);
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
        DeleteNode(st.tree, slot);
        PutWindow(st, slot, *p++);
        st.codePos = (st.codePos + 1) & kMask;
        InsertNode(st, st.codePos);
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
