// The shared block decoder (a bit buffer refilled a byte at a time), with an output and into
// its window only as the drivers use it, against the stream format read one bit at a time,
// on streams of every kind: random bits with lengths that cut tokens anywhere, well-formed
// tokens, raw window blocks, lengths beyond the 8192 bits a block holds, and blocks decoded
// in a row against the shared window; and the resumable form stepped a few bytes at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "agents/common/lzss_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The format as written down: tokens read field by field with LzssGetBits, each decoded only
// when all its bits lie within the length.
struct Reference {
  uint8_t window[1024] = {};
  uint32_t pos = 0, blocks = 0;

  uint32_t Decode(uint32_t kind, const uint8_t* data, uint32_t length, uint8_t* out) {
    if (kind != LZSS_KIND_WINDOW && kind != LZSS_KIND_CODED) return 0;
    if (blocks++ == 0) pos = 1;
    uint32_t n = 0;
    auto put = [&](uint8_t b) {
      out[n++] = window[pos] = b;
      pos = (pos + 1) % 1024;
    };
    if (kind == LZSS_KIND_WINDOW) {
      while (n < 1024) put(data[n]);
      return n;
    }
    if (length > 8192) length = 8192;
    for (uint32_t bit = 0; n < 1024 && bit + 9 <= length;) {
      if (LzssGetBits(data, bit, 1)) {
        put((uint8_t)LzssGetBits(data, bit + 1, 8));
        bit += 9;
        continue;
      }
      if (bit + 15 > length) break;
      uint32_t src = LzssGetBits(data, bit + 1, 10), count = LzssGetBits(data, bit + 11, 4) + 2;
      for (; count && n < 1024; --count, src = (src + 1) % 1024) put(window[src]);
      bit += 15;
    }
    return n;
  }
};

// A stream of well-formed tokens (a literal or a match, chosen at random), `bits` long.
Bytes Tokens(std::mt19937& rng, uint32_t bits) {
  Bytes b((bits + 7) / 8 + 4, 0);
  for (uint32_t bit = 0; bit + 15 <= bits;) {
    bool literal = rng() % 3 == 0;
    uint32_t token = literal ? 1u | (rng() & 0xFFu) << 1 : (rng() & 0x3FFFu) << 1;
    uint32_t width = literal ? 9 : 15;
    for (uint32_t k = 0; k < width; ++k)
      if (token >> k & 1) b[(bit + k) / 8] |= uint8_t(1u << ((bit + k) % 8));
    bit += width;
  }
  return b;
}

// A stream of matches only, each `count` bytes long (2..17), from sources at random.
Bytes Matches(std::mt19937& rng, uint32_t bits, uint32_t count) {
  Bytes b((bits + 7) / 8 + 4, 0);
  for (uint32_t bit = 0; bit + 15 <= bits; bit += 15) {
    uint32_t token = ((rng() & 0x3FFu) | (count - 2) << 10) << 1;
    for (uint32_t k = 0; k < 15; ++k)
      if (token >> k & 1) b[(bit + k) / 8] |= uint8_t(1u << ((bit + k) % 8));
  }
  return b;
}

// The resumable form, stepped with a budget of `step` bytes on its own decoder.
struct Stepped {
  uint32_t step;
  std::unique_ptr<LzssDecoder> dec = std::make_unique<LzssDecoder>();

  uint32_t Decode(uint32_t kind, const uint8_t* data, uint32_t length) {
    LzssResume r;
    LzssResumeStart(dec.get(), &r, kind, data, length);
    for (uint32_t steps = 0;; ++steps) {
      uint32_t before = r.n, done = LzssResumeStep(dec.get(), &r, step);
      EXPECT_LE(r.n - before, step) << "a step produced more than its budget";
      if (done) return r.n;
      if (steps > 2048) {
        ADD_FAILURE() << "the block never completes";
        return r.n;
      }
    }
  }
};

TEST(DriverLzssDecoder, DecodesAsTheFormatReadBitByBit) {
  std::mt19937 rng(20261215);
  auto dec = std::make_unique<LzssDecoder>(), win = std::make_unique<LzssDecoder>();
  LzssDecoderInit(dec.get());
  LzssDecoderInit(win.get());
  Stepped stepped[] = {{1}, {7}, {16}, {1024}};
  for (auto& s : stepped) LzssDecoderInit(s.dec.get());
  auto ref = std::make_unique<Reference>();
  for (int round = 0; round < 480; ++round) {
    uint32_t kind = LZSS_KIND_CODED, length;
    Bytes data;
    switch (round % 6) {
      case 0:  // random bits, any length up to a full block
        length = rng() % 8200;
        data.resize((length + 7) / 8);
        for (auto& x : data) x = uint8_t(rng());
        break;
      case 1:  // well-formed tokens, cut at any bit
        data = Tokens(rng, 8192);
        length = rng() % 8192;
        data.resize((length + 7) / 8);
        break;
      case 2:  // a length beyond the block: only its 1024 bytes count
        data = Tokens(rng, 8192);
        data.resize(1024);
        length = 8192 + rng() % 60000;
        break;
      case 3:  // a raw block through the window
        kind = LZSS_KIND_WINDOW;
        data.resize(1024);
        for (auto& x : data) x = uint8_t(rng());
        length = 0;
        break;
      case 4:  // matches of one length only, long ones cut by every step size, past the end
        length = 15 * (rng() % 600);
        data = Matches(rng, length, 2 + rng() % 16);
        break;
      default:  // short streams: a token or two, and nothing at all; or not a kind decoded
        if (round % 12 == 11) kind = 0;
        length = rng() % 40;
        data.resize((length + 7) / 8);
        for (auto& x : data) x = uint8_t(rng());
        break;
    }
    // The data on the heap, as long as its bits need (one byte more for an empty stream).
    auto in = std::make_unique<uint8_t[]>(data.size() + 1);
    std::copy(data.begin(), data.end(), in.get());
    Bytes got(1024, 0xA5), want(1024, 0xA5);
    uint32_t n = LzssDecodeBlock(dec.get(), kind, in.get(), length, got.data());
    ASSERT_EQ(n, ref->Decode(kind, in.get(), length, want.data())) << "round " << round;
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(dec->windowPos, ref->pos) << "round " << round;
    ASSERT_EQ(0, std::memcmp(dec->window, ref->window, 1024)) << "round " << round;
    // Window only: the same bytes, read from the window where the block ends.
    ASSERT_EQ(LzssDecodeToWindow(win.get(), kind, in.get(), length), n) << "round " << round;
    ASSERT_EQ(win->windowPos, ref->pos) << "round " << round;
    ASSERT_EQ(0, std::memcmp(win->window, ref->window, 1024)) << "round " << round;
    for (uint32_t i = 0; i < n; ++i)
      ASSERT_EQ(win->window[(win->windowPos - n + i) % 1024], want[i]) << "round " << round;
    // Resumable, in steps of every size: the same bytes into the same window.
    for (auto& s : stepped) {
      ASSERT_EQ(s.Decode(kind, in.get(), length), n) << "round " << round << " step " << s.step;
      ASSERT_EQ(s.dec->windowPos, ref->pos) << "round " << round << " step " << s.step;
      ASSERT_EQ(0, std::memcmp(s.dec->window, ref->window, 1024))
          << "round " << round << " step " << s.step;
    }
  }
}

}  // namespace
