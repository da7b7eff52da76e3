// Block compression round trips through the encoder and the shared decoder, and the CRC-16.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agents/common/crc16.h"
#include "agents/common/lzss_decode.h"
#include "image/crc16.h"
#include "image/lzss.h"

#ifdef VARN_HAVE_UNICORN
#include <unicorn/unicorn.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// Bit-at-a-time CRC straight from the polynomial, independent of the table.
uint16_t BitwiseCrc(const uint8_t* p, size_t n, uint16_t crc) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

TEST(Crc16, CheckValues) {
  struct Case {
    Bytes data;
    uint16_t seed, crc;
  } cases[] = {
      {Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xFFFF, 0x4B37},  // CRC-16/MODBUS
      {Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x0000, 0xBB3D},  // CRC-16/ARC
      {Bytes{'a', 'b', 'c'}, 0xFFFF, 0x5749},
      {Bytes{0xFF}, 0xFFFF, 0x00FF},
      {Bytes(1024, 0xFF), 0xFFFF, 0xB0FE},
      {Bytes{}, 0x1234, 0x1234},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc16(c.data.data(), c.data.size(), c.seed), c.crc) << "length " << c.data.size();
    EXPECT_EQ(Crc16Update(c.seed, c.data.data(), uint32_t(c.data.size())), c.crc);
  }
}

TEST(Crc16, TableAndFunctionsAgreeWithThePolynomial) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint8_t byte = uint8_t(i);
    EXPECT_EQ(kCrc16Table[i], BitwiseCrc(&byte, 1, 0)) << "entry " << i;
  }
  EXPECT_EQ(kCrc16Table[1], 0xC0C1);
  for (uint32_t seed : {1u, 2u, 3u}) {
    Bytes b = RandomBytes(4096 + seed, seed);
    uint16_t expect = BitwiseCrc(b.data(), b.size(), uint16_t(seed * 0x3131));
    EXPECT_EQ(Crc16(b.data(), b.size(), uint16_t(seed * 0x3131)), expect);
    EXPECT_EQ(Crc16Update(uint16_t(seed * 0x3131), b.data(), uint32_t(b.size())), expect);
  }
}

TEST(Crc16, SplitRangeGivesTheWholeRangesCrc) {
  Bytes b = RandomBytes(3001, 7);
  for (uint16_t seed : {uint16_t(0xFFFF), uint16_t(0)}) {
    uint16_t whole = Crc16(b.data(), b.size(), seed);
    for (size_t cut : {size_t(0), size_t(1), size_t(3), size_t(1024), size_t(2999), b.size()}) {
      uint16_t first = Crc16(b.data(), cut, seed);
      EXPECT_EQ(Crc16(b.data() + cut, b.size() - cut, first), whole) << "cut at " << cut;
    }
    // three parts, as a long range is asked for in pieces
    uint16_t crc = seed;
    for (size_t at = 0; at < b.size(); at += 1000) crc = Crc16(b.data() + at, std::min<size_t>(1000, b.size() - at), crc);
    EXPECT_EQ(crc, whole);
  }
}

// The sender and the flash driver joined back to back: each block goes through the encoder,
// travels compressed or (when compressing does not pay) raw through the window, and is
// decoded; every decoded byte is compared with the source.
struct Link {
  std::unique_ptr<CompressorState> enc = std::make_unique<CompressorState>();  // zero-filled
  std::unique_ptr<LzssDecoder> dec = std::make_unique<LzssDecoder>();
  uint8_t out[kLzssMaxOutput];
  uint32_t lastBits = 0;
  int rawBlocks = 0, codedBlocks = 0;
  uint64_t codedBytes = 0;

  Link() { LzssDecoderInit(dec.get()); }

  testing::AssertionResult Send(const uint8_t* block) {
    std::memset(out, 0xA5, sizeof out);
    uint32_t bits = CompressBlock(*enc, block, 1024, out);
    lastBits = bits;
    uint32_t bytes = (bits + 7) / 8;
    if (bits > 9216) return testing::AssertionFailure() << bits << " bits for one block";
    std::vector<uint8_t> decoded(1024);  // exactly the work buffer
    uint32_t n;
    if (bytes > 1024) {
      ++rawBlocks;
      codedBytes += 1024;
      n = LzssDecodeBlock(dec.get(), LZSS_KIND_WINDOW, block, 1024, decoded.data());
    } else {
      ++codedBlocks;
      codedBytes += bytes;
      std::vector<uint8_t> payload(out, out + bytes);  // exactly what travels
      uint32_t pad = bytes * 8 - bits;
      n = LzssDecodeBlock(dec.get(), LZSS_KIND_CODED, payload.data(), bytes * 8 - pad, decoded.data());
    }
    if (n != 1024) return testing::AssertionFailure() << "decoded " << n << " bytes";
    for (uint32_t i = 0; i < 1024; ++i)
      if (decoded[i] != block[i])
        return testing::AssertionFailure() << "byte " << i << " decoded as " << int(decoded[i]) << ", sent " << int(block[i]);
    return testing::AssertionSuccess();
  }
};

// An image of whole blocks with the slack every compressed buffer carries, allocated to the
// exact size so that the sanitizer sees any read beyond it.
struct Image {
  std::vector<uint8_t> bytes;
  explicit Image(size_t blocks, uint8_t slack = 0xFF) : bytes(blocks * 1024 + kLzssSlack, slack) {}
  uint8_t* Block(size_t i) { return bytes.data() + i * 1024; }
  size_t Blocks() const { return (bytes.size() - kLzssSlack) / 1024; }
};

TEST(Lzss, RunsOfFFGiveTheKnownStreams) {
  Image img(3);  // three blocks of 0xFF followed by more 0xFF
  Link link;
  RequestCompressorRestart(*link.enc);
  struct Expect {
    uint32_t bits;
    uint8_t head[8];
  } expect[] = {
      {924, {0xFF, 0x05, 0xF0, 0x24, 0x78, 0x23, 0x3C, 0x1A}},
      {915, {0x00, 0x60, 0x0E, 0xBC, 0x0F, 0x1E, 0x0C, 0x2F}},
      {915, {0x00, 0x40, 0x0A, 0xBC, 0x0D, 0x1E, 0x0B, 0xAF}},
  };
  for (int b = 0; b < 3; ++b) {
    ASSERT_TRUE(link.Send(img.Block(b))) << "block " << b;
    EXPECT_EQ(link.lastBits, expect[b].bits) << "block " << b;
    EXPECT_EQ(Bytes(link.out, link.out + 8), Bytes(expect[b].head, expect[b].head + 8)) << "block " << b;
    // the bits above the last token keep what the output held
    uint32_t pad = (link.lastBits + 7) / 8 * 8 - link.lastBits;
    uint8_t above = uint8_t(0xFF << (8 - pad));
    EXPECT_EQ(link.out[link.lastBits / 8] & above, 0xA5 & above) << "block " << b;
  }
  EXPECT_EQ(link.enc->pendingLength, 6u);  // the split rest shrinks by 4 bytes a block: 14, 10, 6
}

// A context that never had a restart requested (as when the flash is erased with one block
// of 0xFF and no image was opened) still starts a fresh dictionary.
TEST(Lzss, FreshStateStartsAFreshDictionary) {
  Image img(1);
  Link link;
  ASSERT_TRUE(link.Send(img.Block(0)));
  EXPECT_EQ(link.lastBits, 924u);
}

TEST(LzssDecoder, LiteralThenOverlappingMatch) {
  // literal 0x41 (9 bits), match position 1, count 14 (15 bits): 24 bits
  uint32_t stream = (0x41u * 2 + 1) | (((14u << 10 | 1u) << 1) << 9);
  uint8_t data[3] = {uint8_t(stream), uint8_t(stream >> 8), uint8_t(stream >> 16)};
  auto dec = std::make_unique<LzssDecoder>();
  LzssDecoderInit(dec.get());
  uint8_t out[1024];
  ASSERT_EQ(LzssDecodeBlock(dec.get(), LZSS_KIND_CODED, data, 24, out), 17u);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(out[i], 0x41) << i;
  EXPECT_EQ(dec->windowPos, 18u);
}

// Whatever length and bytes a block claims, the decoder reads at most 1024 data bytes and
// writes at most 1024 output bytes; a token cut off by the length is not decoded.
TEST(LzssDecoder, MalformedStreamsStayInBounds) {
  auto dec = std::make_unique<LzssDecoder>();
  LzssDecoderInit(dec.get());
  // 1024 bytes of back-to-back 17-byte matches would make 9282 bytes; the claimed length is
  // far beyond the 8192 bits the data can hold
  Bytes data(1024, 0);
  for (uint32_t bit = 0, k = 0; bit + 15 <= 8192; bit += 15, ++k) {
    uint32_t token = (15u << 11) | (((k * 97) & 1023) << 1);  // flag 0, position, count 15
    for (uint32_t b = 0; b < 15; ++b)
      if (token >> b & 1) data[(bit + b) / 8] |= uint8_t(1 << ((bit + b) % 8));
  }
  Bytes out(1024);  // exactly the work buffer: the sanitizer sees any write past it
  EXPECT_EQ(LzssDecodeBlock(dec.get(), LZSS_KIND_CODED, data.data(), 0xFFFF, out.data()), 1024u);
  // all ones: literals of 0xFF, 9 bits each; 1024 bytes hold 910 of them, the length claims more
  Bytes ones(1024, 0xFF);
  EXPECT_EQ(LzssDecodeBlock(dec.get(), LZSS_KIND_CODED, ones.data(), 9 * 1024, out.data()), 910u);
  for (uint32_t seed = 0; seed < 20; ++seed) {  // noise with any length
    Bytes noise = RandomBytes(1024, seed);
    EXPECT_LE(LzssDecodeBlock(dec.get(), LZSS_KIND_CODED, noise.data(), 0xFFFF - seed * 997, out.data()), 1024u);
  }
  // one literal (9 bits) followed by the first 14 bits of a match: only the literal counts
  uint8_t cut[3] = {0x83, 0x00, 0x00};  // literal 0x41, then a match token of zeros
  EXPECT_EQ(LzssDecodeBlock(dec.get(), LZSS_KIND_CODED, cut, 23, out.data()), 1u);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(LzssDecodeBlock(dec.get(), 0, cut, 23, out.data()), 0u);  // not a block kind it decodes
}

// Firmware-like content, block by block: code, 0xFF gaps, zero runs, tables, text, noise.
Bytes ReadFile(const std::string& path) {
  Bytes b;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
  }
  return b;
}

Bytes ArmCode() {
#ifdef VARN_ARM_CODE_FILES
  Bytes all;
  std::string list = VARN_ARM_CODE_FILES;
  for (size_t at = 0; at <= list.size();) {
    size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    Bytes b = ReadFile(list.substr(at, end - at));
    EXPECT_FALSE(b.empty()) << "no ARM code in " << list.substr(at, end - at);
    all.insert(all.end(), b.begin(), b.end());
    at = end + 1;
  }
  return all;
#else
  ADD_FAILURE() << "built without the ARM code data (arm-none-eabi-gcc missing)";
  return {};
#endif
}

enum class Content { Random, Zeros, FF, ArmCode, Mixed };

void Fill(Image& img, Content content, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t size = img.Blocks() * 1024;
  uint8_t* p = img.bytes.data();
  switch (content) {
    case Content::Random:
      for (size_t i = 0; i < size; ++i) p[i] = uint8_t(rng());
      break;
    case Content::Zeros:
      std::fill(p, p + size, 0);
      break;
    case Content::FF:
      std::fill(p, p + size, 0xFF);
      break;
    case Content::ArmCode: {
      Bytes code = ArmCode();
      ASSERT_FALSE(code.empty());
      for (size_t i = 0; i < size; ++i) p[i] = code[i % code.size()];
      break;
    }
    case Content::Mixed: {
      Bytes code = ArmCode();
      ASSERT_FALSE(code.empty());
      for (size_t i = 0; i < size;) {
        size_t len = std::min<size_t>(size - i, 1 + rng() % 3000);
        switch (rng() % 6) {
          case 0: std::fill(p + i, p + i + len, 0xFF); break;
          case 1: std::fill(p + i, p + i + len, 0); break;
          case 2: {
            size_t from = rng() % code.size();
            for (size_t k = 0; k < len; ++k) p[i + k] = code[(from + k) % code.size()];
            break;
          }
          case 3:  // a table of small records
            for (size_t k = 0; k < len; ++k) p[i + k] = uint8_t(k % 12 < 4 ? k / 12 : (k % 12) * 3);
            break;
          case 4:  // copy of something earlier, at an odd distance
            for (size_t k = 0; k < len; ++k) p[i + k] = i > 0 ? p[(i + k) - 1 - (rng() % 3 == 0 ? 0 : (i - 1) % 977)] : 0;
            break;
          default:
            for (size_t k = 0; k < len; ++k) p[i + k] = uint8_t(rng());
        }
        i += len;
      }
      break;
    }
  }
}

struct RoundTripCase {
  const char* name;
  Content content;
  int skipEvery;     // 0: every block is sent; n: every n-th block is left out
  bool restarts;     // a restart is requested now and then, as when an image is opened again
};

class LzssRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(LzssRoundTrip, EveryBlockDecodesToItsBytes) {
  const RoundTripCase& c = GetParam();
  Image img(300, 0x5A);  // slack not 0xFF: its values must not matter
  Fill(img, c.content, 11);
  Link link;
  RequestCompressorRestart(*link.enc);
  std::mt19937 rng(5);
  int sent = 0;
  for (size_t b = 0; b < img.Blocks(); ++b) {
    if (c.skipEvery && (int(b % c.skipEvery) == c.skipEvery - 1 || rng() % (2 * c.skipEvery) == 0)) continue;
    if (c.restarts && rng() % 40 == 0) RequestCompressorRestart(*link.enc);
    ASSERT_TRUE(link.Send(img.Block(b))) << "block " << b;
    ++sent;
  }
  EXPECT_GT(sent, 100);
  double ratio = double(link.codedBytes) / (sent * 1024.0);
  switch (c.content) {
    case Content::Random:  // never compressible: always sent raw through the window
      EXPECT_EQ(link.rawBlocks, sent);
      break;
    case Content::Zeros:
    case Content::FF:
      EXPECT_EQ(link.rawBlocks, 0);
      EXPECT_LT(ratio, 0.12);
      break;
    default:
      EXPECT_LT(ratio, 0.9) << "ARM code and tables compress";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, LzssRoundTrip,
    testing::Values(RoundTripCase{"Random", Content::Random, 0, false},
                    RoundTripCase{"Zeros", Content::Zeros, 0, false},
                    RoundTripCase{"FF", Content::FF, 0, false},
                    RoundTripCase{"ArmCode", Content::ArmCode, 0, false},
                    RoundTripCase{"ArmCodeWithSkips", Content::ArmCode, 4, false},
                    RoundTripCase{"Mixed", Content::Mixed, 0, false},
                    RoundTripCase{"MixedWithSkipsAndRestarts", Content::Mixed, 3, true},
                    RoundTripCase{"RandomWithSkips", Content::Random, 2, true}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// Every token takes the longest match the window offers (checked against a search of all
// 1007 earlier positions), except that the last token of a block may be cut at the block end,
// whose rest then opens the next block. This is what a damaged tree would break first.
TEST(Lzss, TokensTakeTheLongestMatch) {
  Image img(24);
  Fill(img, Content::Mixed, 3);
  const uint8_t* d = img.bytes.data();  // byte j of the stream sits at window position j + 1
  Link link;
  RequestCompressorRestart(*link.enc);
  uint32_t j = 0, carry = 0, carryPos = 0;
  for (size_t b = 0; b < img.Blocks(); ++b) {
    ASSERT_TRUE(link.Send(img.Block(b))) << "block " << b;
    const uint32_t end = uint32_t(b + 1) * 1024;
    for (uint32_t bit = 0; bit < link.lastBits;) {
      uint32_t len, pos = 0;
      if (LzssGetBits(link.out, bit, 1)) {
        len = 1;
        bit += 9;
      } else {
        pos = LzssGetBits(link.out, bit + 1, 10);
        len = LzssGetBits(link.out, bit + 11, 4) + 2;
        bit += 15;
      }
      if (carry != 0) {  // the rest of the match cut at the last block's end
        EXPECT_EQ(len, carry) << "block " << b;
        if (len > 1) {
          EXPECT_EQ(pos, carryPos) << "block " << b;
        }
        carry = 0;
        j += len;
        continue;
      }
      uint32_t best = 0;  // a string at position 0 is not searched: it goes as a literal
      for (uint32_t x = j > 1007 ? j - 1007 : 0; x < j && ((j + 1) & 1023) != 0; ++x) {
        if (((x + 1) & 1023) == 0) continue;  // position 0 is never a match start
        uint32_t i = 0;
        while (i < 17 && d[x + i] == d[j + i]) ++i;
        best = std::max(best, i);
      }
      uint32_t want = best <= 1 ? 1 : best;
      if (j + len == end) {
        EXPECT_LE(len, want) << "at " << j;
        carry = want - len;
      } else {
        ASSERT_EQ(len, want) << "at " << j << " in block " << b;
      }
      if (len > 1) {  // the chosen position holds the bytes it copies
        uint32_t from = j - ((((j + 1) & 1023) - pos) & 1023);
        for (uint32_t k = 0; k < len; ++k) ASSERT_EQ(d[from + k], d[j + k]) << "at " << j;
      }
      j += len;
    }
    ASSERT_EQ(j, end);
    EXPECT_EQ(carry, link.enc->pendingLength) << "block " << b;
    carryPos = link.enc->pendingPos;
  }
}

// Two earlier strings share 2 bytes with "AB3": "AB1" at the root and "AB2" below it on the
// search path; the one met later on the path is taken.
TEST(Lzss, EqualLengthsPreferTheNodeMetLater) {
  Image img(1);
  const char* head = "AB1CAB2DAB3";
  for (int i = 0; i < 1024; ++i) img.Block(0)[i] = i < 11 ? uint8_t(head[i]) : uint8_t(0x80 + (i * 37) % 128);
  Link link;
  RequestCompressorRestart(*link.enc);
  ASSERT_TRUE(link.Send(img.Block(0)));
  struct Token {
    uint32_t len, value;  // value: the byte of a literal, the position of a match
  } expect[] = {{1, 'A'}, {1, 'B'}, {1, '1'}, {1, 'C'}, {2, 1}, {1, '2'}, {1, 'D'}, {2, 5}, {1, '3'}};
  uint32_t bit = 0;
  for (const Token& t : expect) {
    if (LzssGetBits(link.out, bit, 1)) {
      EXPECT_EQ(1u, t.len) << "at bit " << bit;
      EXPECT_EQ(LzssGetBits(link.out, bit + 1, 8), t.value) << "at bit " << bit;
      bit += 9;
    } else {
      EXPECT_EQ(LzssGetBits(link.out, bit + 11, 4) + 2, t.len) << "at bit " << bit;
      EXPECT_EQ(LzssGetBits(link.out, bit + 1, 10), t.value) << "at bit " << bit;
      bit += 15;
    }
  }
}

// A block sent raw through the window stays in the dictionary: the next block, which repeats
// most of it, compresses well and decodes.
TEST(Lzss, RawBlockStaysInTheDictionary) {
  Image img(2);
  Bytes r = RandomBytes(2048, 3);
  std::copy(r.begin(), r.end(), img.Block(0));
  std::copy(img.Block(0) + 200, img.Block(0) + 1024, img.Block(1));  // 824 bytes seen before
  Link link;
  RequestCompressorRestart(*link.enc);
  ASSERT_TRUE(link.Send(img.Block(0)));
  EXPECT_EQ(link.rawBlocks, 1);
  ASSERT_TRUE(link.Send(img.Block(1)));
  EXPECT_EQ(link.rawBlocks, 1);
  EXPECT_LT(link.lastBits, 3000u);
}

// A plain transcription of the encoder: window positions taken modulo 1024, the tree walked
// from the root for every position with up to 17 byte comparisons per node, the best match
// updated on every node of the path. Nothing cached, no search left out.
struct PlainEncoder {
  uint8_t w[1024] = {};
  uint32_t parent[1025] = {}, left[1025] = {}, right[1025] = {};
  bool restart = true;
  uint32_t codePos = 0, matchLength = 0, matchPos = 0, last = 0, pendingPos = 0, pendingLength = 0, readAhead = 0;

  void Put(uint32_t v, uint32_t width, uint8_t* out, uint32_t& bit) {
    for (uint32_t k = 0; k < width; ++k, ++bit)
      out[bit / 8] = uint8_t((out[bit / 8] & ~(1u << bit % 8)) | ((v >> k & 1u) << bit % 8));
  }
  void Relink(uint32_t q, uint32_t c) {  // c takes q's place below q's parent
    uint32_t pa = parent[q];
    (left[pa] == q ? left[pa] : right[pa]) = c;
    if (c) parent[c] = pa;
  }
  void Delete(uint32_t q) {
    if (!parent[q]) return;
    if (!right[q]) {
      Relink(q, left[q]);
    } else if (!left[q]) {
      Relink(q, right[q]);
    } else {
      uint32_t t = left[q];
      while (right[t]) t = right[t];
      Relink(t, left[t]);
      Relink(q, t);
      left[t] = left[q], right[t] = right[q];
      if (left[t]) parent[left[t]] = t;
      if (right[t]) parent[right[t]] = t;
    }
    parent[q] = 0;
  }
  void Insert(uint32_t r) {
    matchLength = 0;
    if (!r) return;
    uint32_t q = right[1024];
    for (;;) {
      uint32_t i = 0;
      while (i < 17 && w[(r + i) % 1024] == w[(q + i) % 1024]) ++i;
      if (i >= matchLength) matchLength = i, matchPos = q;
      if (i == 17) {  // r replaces q
        Relink(q, r);
        left[r] = left[q], right[r] = right[q];
        if (left[r]) parent[left[r]] = r;
        if (right[r]) parent[right[r]] = r;
        parent[q] = 0;
        return;
      }
      uint32_t& next = w[(r + i) % 1024] < w[(q + i) % 1024] ? left[q] : right[q];
      if (!next) {
        next = r, parent[r] = q, left[r] = right[r] = 0;
        return;
      }
      q = next;
    }
  }
  uint32_t Compress(const uint8_t* s, uint8_t* out) {
    uint32_t bit = 0, p = 0;
    int32_t rest = 1024;
    for (uint32_t k = readAhead; k-- > 0 && !restart;)
      restart = w[(codePos + 17 - readAhead + k) % 1024] != s[k];
    bool advance = !restart;
    if (restart) {
      codePos = 1;
      for (p = 0; p < 17; ++p) w[1 + p] = s[p];
      std::fill(parent, parent + 1025, 0), std::fill(left, left + 1025, 0), std::fill(right, right + 1025, 0);
      right[1024] = 1, parent[1] = 1024;
      matchLength = matchPos = pendingLength = 0;
      restart = false;
    } else {
      if (pendingLength == 1) Put(w[pendingPos] * 2u + 1, 9, out, bit);
      if (pendingLength >= 2) Put((pendingLength - 2) * 2048u + pendingPos * 2, 15, out, bit);
      p = readAhead;
      rest -= int32_t(pendingLength);
      pendingLength = 0;
    }
    for (;;) {
      for (uint32_t k = 0; advance && k < last; ++k) {
        Delete((codePos + 17) % 1024);
        w[(codePos + 17) % 1024] = s[p++];
        codePos = (codePos + 1) % 1024;
        Insert(codePos);
      }
      advance = true;
      uint32_t len = matchLength <= 1 ? 1 : matchLength;
      rest -= int32_t(len);
      uint32_t inside = rest < 0 ? uint32_t(int32_t(len) + rest) : len;
      if (inside == 1) Put(w[codePos] * 2u + 1, 9, out, bit);
      else Put((inside - 2) * 2048u + matchPos * 2, 15, out, bit);
      if (rest < 0) pendingPos = (matchPos + inside) % 1024, pendingLength = uint32_t(-rest);
      last = len;
      if (rest <= 0) {
        readAhead = p - 1024;
        return bit;
      }
    }
  }
};

// Which of several matches of the longest length a token takes depends on the exact shape
// of the tree. The streams must be those of the plain transcription, byte for byte, on data
// with many equal-length matches and deep trees, with blocks left out and restarts.
TEST(Lzss, StreamsEqualThoseOfAPlainTreeSearch) {
  struct Data {
    const char* name;
    std::function<uint8_t(size_t, std::mt19937&)> byte;
  } data[] = {
      {"two symbols", [](size_t, std::mt19937& g) { return uint8_t(g() % 2); }},
      {"four symbols", [](size_t, std::mt19937& g) { return uint8_t('a' + g() % 4); }},
      {"records with rare changes",
       [](size_t i, std::mt19937& g) { return uint8_t(g() % 61 == 0 ? g() : (i % 24) * 7 + (i / 96) % 3); }},
  };
  for (int kind = 0; kind < 5; ++kind) {
    Image img(96, 0x3C);
    if (kind < 3) {
      std::mt19937 g(kind + 1);
      for (size_t i = 0; i < img.Blocks() * 1024; ++i) img.bytes[i] = data[kind].byte(i, g);
    } else {
      Fill(img, kind == 3 ? Content::ArmCode : Content::Mixed, 9);
    }
    SCOPED_TRACE(kind < 3 ? data[kind].name : kind == 3 ? "ARM code" : "mixed");
    auto enc = std::make_unique<CompressorState>();
    auto plain = std::make_unique<PlainEncoder>();
    RequestCompressorRestart(*enc);
    std::mt19937 rng(kind);
    for (size_t b = 0; b < img.Blocks(); ++b) {
      if (rng() % 9 == 0) continue;  // left out: the next block usually restarts
      if (rng() % 31 == 0) RequestCompressorRestart(*enc), plain->restart = true;
      uint8_t out[kLzssMaxOutput], want[kLzssMaxOutput];
      std::memset(out, 0x96, sizeof out);
      std::memset(want, 0x96, sizeof want);
      ASSERT_EQ(CompressBlock(*enc, img.Block(b), 1024, out), plain->Compress(img.Block(b), want)) << "block " << b;
      ASSERT_EQ(0, std::memcmp(out, want, sizeof out)) << "block " << b;
    }
  }
}

// The dictionary goes on when a block begins with the bytes already read ahead, wherever it
// lies; when it does not, the encoder starts afresh, and the decoder needs no signal for
// either. Block x ends in a repeat that runs into the next bytes, so a match is split there.
TEST(Lzss, ContinuationFollowsTheReadAheadNotTheAddress) {
  for (bool same : {true, false}) {
    SCOPED_TRACE(same ? "read-ahead matches" : "read-ahead differs");
    Image a(2);
    Bytes noise = RandomBytes(2048, 21);
    std::copy(noise.begin(), noise.end(), a.Block(0));
    for (int k = 0; k < 40; ++k) a.Block(0)[1004 + k] = a.Block(0)[100 + k];  // runs past the end
    // elsewhere: the same first bytes as a's next block, then bytes from block 0
    Image z(1);
    std::copy(a.Block(1), a.Block(1) + 17, z.Block(0));
    std::copy(a.Block(0) + 200, a.Block(0) + 200 + 1024 - 17, z.Block(0) + 17);
    if (!same) z.Block(0)[0] ^= 1;
    Link link;
    RequestCompressorRestart(*link.enc);
    ASSERT_TRUE(link.Send(a.Block(0)));
    EXPECT_GT(link.enc->pendingLength, 0u);
    ASSERT_TRUE(link.Send(z.Block(0)));
    if (same)
      EXPECT_LT(link.lastBits, 5000u) << "continued: block 0's bytes are in the dictionary";
    else
      EXPECT_GT(link.lastBits, 8000u) << "restarted: nothing to refer to";
  }
}

#ifdef VARN_HAVE_UNICORN
// The decoder and CRC as the flash drivers carry them: built for the ARM7TDMI (Thumb, -Os)
// and run in an ARMv4T emulator, block after block, beside the host build of the same code.
class ArmProbe {
 public:
  ~ArmProbe() {
    if (uc_) uc_close(uc_);
  }

  testing::AssertionResult Load(const std::string& elfPath) {
    Bytes elf = ReadFile(elfPath);
    if (elf.size() < 52) return testing::AssertionFailure() << "cannot read " << elfPath;
    auto u16 = [&](size_t at) { return uint32_t(elf[at] | elf[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK) return testing::AssertionFailure() << "uc_open";
    uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T);  // ARMv4T, like the ARM7TDMI
    uc_mem_map(uc_, 0, kMemSize, UC_PROT_ALL);
    entry_ = u32(24);
    for (uint32_t i = 0, ph = u32(28); i < u16(44); ++i, ph += u16(42)) {
      if (u32(ph) != 1) continue;  // PT_LOAD; memory past the file bytes stays zero
      uint32_t offset = u32(ph + 4), vaddr = u32(ph + 8), filesz = u32(ph + 16);
      if (uint64_t(vaddr) + u32(ph + 20) > kData || uint64_t(offset) + filesz > elf.size())
        return testing::AssertionFailure() << "segment out of place";
      uc_mem_write(uc_, vaddr, elf.data() + offset, filesz);
    }
    return testing::AssertionSuccess();
  }

  // Returns the CRC in the upper half and the byte count in the lower half, as Entry does.
  uint32_t Decode(uint32_t kind, const uint8_t* data, uint32_t dataBytes, uint32_t length, uint8_t* out) {
    uc_mem_write(uc_, kData, data, dataBytes);
    uint32_t regs[6] = {kind, kData, length, kOut, kStack, kStop};
    int ids[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (int i = 0; i < 6; ++i) uc_reg_write(uc_, ids[i], &regs[i]);
    uc_err err = uc_emu_start(uc_, entry_, kStop, 0, 5000000);
    uint32_t pc = 0, r0 = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    uc_reg_read(uc_, UC_ARM_REG_R0, &r0);
    EXPECT_EQ(err, UC_ERR_OK);
    EXPECT_EQ(pc, kStop) << "did not return";
    uc_mem_read(uc_, kOut, out, 1024);
    return r0;
  }

 private:
  static constexpr uint32_t kMemSize = 0x100000, kData = 0x80000, kOut = 0x81000;
  static constexpr uint32_t kStack = 0xF0000, kStop = 0xF8000;
  uc_engine* uc_ = nullptr;
  uint32_t entry_ = 0;
};

TEST(LzssOnArm, TargetBuildDecodesLikeTheHost) {
  ArmProbe arm;
  ASSERT_TRUE(arm.Load(VARN_ARM_PROBE_ELF));
  Image img(64);
  Fill(img, Content::Mixed, 9);
  Bytes noise = RandomBytes(2048, 4);  // two blocks that go raw through the window
  std::copy(noise.begin(), noise.end(), img.Block(20));
  Link link;
  RequestCompressorRestart(*link.enc);
  int raw = 0;
  for (size_t b = 0; b < img.Blocks(); ++b) {
    if (b % 9 == 8) continue;  // a skipped block: the encoder starts afresh, the decoders go on
    ASSERT_TRUE(link.Send(img.Block(b))) << "block " << b;
    uint32_t bytes = (link.lastBits + 7) / 8;
    uint8_t out[1024];
    uint32_t result = bytes > 1024 ? (++raw, arm.Decode(LZSS_KIND_WINDOW, img.Block(b), 1024, 0, out))
                                   : arm.Decode(LZSS_KIND_CODED, link.out, bytes, link.lastBits, out);
    ASSERT_EQ(result & 0xFFFF, 1024u) << "block " << b;
    ASSERT_EQ(Bytes(out, out + 1024), Bytes(img.Block(b), img.Block(b) + 1024)) << "block " << b;
    EXPECT_EQ(result >> 16, Crc16(img.Block(b), 1024, 0xFFFF)) << "block " << b;
  }
  EXPECT_GE(raw, 2);  // the noise, and noisy stretches of the mixture
}
#endif

}  // namespace
