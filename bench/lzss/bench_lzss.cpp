// Compresses a 1 MiB firmware-like image block by block, as a programming run sends it,
// and reports the speed (MB/s, one core) and what goes over the wire.
//   bench_lzss [rounds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ctime>
#include <string>
#include <vector>

#include "agents/common/lzss_decode.h"
#include "bench/program/read_file.h"
#include "image/lzss.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
  Bytes b;
  ReadWholeFile(path.c_str(), b);  // a file that cannot be read gives no bytes
  return b;
}

struct Region {
  const char* name;
  uint32_t begin, end;  // byte offsets in the image
};

// Layout of the image: programs at 4 KiB boundaries, erased (0xFF) gaps, a table area, a
// second program area and a small configuration sector, as a receiver's flash holds them.
std::vector<Region> BuildImage(const std::vector<Bytes>& programs, Bytes& img) {
  constexpr uint32_t kSize = 1u << 20;
  img.assign(kSize + kLzssSlack, 0xFF);
  std::vector<Region> regions;
  auto place = [&](uint32_t at, const Bytes& b) {
    uint32_t n = std::min<uint32_t>(uint32_t(b.size()), kSize - at);
    std::memcpy(img.data() + at, b.data(), n);
    return at + n;
  };
  uint32_t at = 0;
  for (const Bytes& p : programs) at = (place(at, p) + 0xFFF) & ~0xFFFu;
  regions.push_back({"code", 0, at});

  // tables at 0x48000: sine, records, strings, CRC table, calibration curve
  uint32_t t = 0x48000;
  for (int i = 0; i < 4096; ++i) {
    int16_t v = int16_t(std::lround(32767 * std::sin(i * 2 * M_PI / 4096)));
    std::memcpy(img.data() + t + 2 * i, &v, 2);
  }
  t += 8192;
  uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int i = 0; i < 64; ++i) {  // 64-byte records: ids, flags, scaled orbit terms
    uint8_t* r = img.data() + t + 64 * i;
    std::memset(r, 0, 64);
    r[0] = uint8_t(i + 1);
    r[1] = 0x3F;
    for (int k = 0; k < 14; ++k) {
      uint32_t v = rnd() & (k < 6 ? 0xFFFFu : 0xFFFFFFu);
      std::memcpy(r + 4 + 4 * k, &v, 4);
    }
  }
  t += 4096;
  static const char* kTexts[] = {"$GPGGA,", "$GPGSV,", "$GPRMC,", "$GPVTG,", "$GPGSA,", "$PSRF100,",
                                 "checksum error", "buffer overrun", "no fix", "2D fix", "3D fix",
                                 "almanac invalid", "ephemeris expired", "clock drift out of range",
                                 "tracking loop lost lock on channel ", "flash write failed at "};
  for (int rep = 0; rep < 24; ++rep)
    for (const char* s : kTexts) {
      size_t n = std::strlen(s) + 1;
      std::memcpy(img.data() + t, s, n);
      t += uint32_t(n + (4 - n % 4) % 4);
      img[t - 1] = 0;
    }
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t c = uint16_t(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
    std::memcpy(img.data() + t + 2 * i, &c, 2);
  }
  t += 512;
  for (int i = 0; i < 16384; ++i) {  // smooth curve plus a little noise
    int32_t v = int32_t(100000 * std::log1p(i / 512.0)) + int32_t(rnd() % 7);
    std::memcpy(img.data() + t + 4 * i, &v, 4);
  }
  t += 65536;
  regions.push_back({"tables", 0x48000, t});

  // second program area (a boot updater) and a configuration sector
  at = 0x90000;
  for (size_t i = programs.size(); i-- > 0;) at = (place(at, programs[i]) + 0xFFF) & ~0xFFFu;
  regions.push_back({"code 2", 0x90000, at});
  for (uint32_t i = 0; i < 256; ++i) img[0xF0000 + i] = uint8_t(i < 16 ? 0x5A : i * 7);
  regions.push_back({"config", 0xF0000, 0xF1000});
  return regions;
}

// CPU time of this thread: on a shared machine the wall clock also counts other programs.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  std::vector<Bytes> programs;
  std::string list = VARN_FIRMWARE_FILES;
  for (size_t at = 0; at <= list.size();) {
    size_t end = std::min(list.find(':', at), list.size());
    programs.push_back(ReadFile(list.substr(at, end - at)));
    if (programs.back().empty()) {
      std::fprintf(stderr, "bench_lzss: cannot read %s\n", list.substr(at, end - at).c_str());
      return 1;
    }
    at = end + 1;
  }
  Bytes img;
  std::vector<Region> regions = BuildImage(programs, img);
  const uint32_t blocks = uint32_t((img.size() - kLzssSlack) / 1024);

  auto st = std::make_unique<CompressorState>();
  std::vector<uint32_t> bits(blocks);
  static uint8_t out[kLzssMaxOutput];
  std::vector<double> cpu, wall;
  for (int r = 0; r < rounds; ++r) {
    RequestCompressorRestart(*st);
    double c0 = CpuSeconds(), w0 = WallSeconds();
    for (uint32_t b = 0; b < blocks; ++b) bits[b] = CompressBlock(*st, img.data() + 1024 * b, 1024, out);
    cpu.push_back(CpuSeconds() - c0);
    wall.push_back(WallSeconds() - w0);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  double mb = blocks * 1024.0 / 1e6;

  // What travels: compressed bytes, or the raw 1024 when compressing does not pay. One more
  // pass through the decoder makes sure the figures are of a stream that decodes.
  auto dec = std::make_unique<LzssDecoder>();
  LzssDecoderInit(dec.get());
  RequestCompressorRestart(*st);
  std::vector<uint32_t> wire(blocks);
  uint32_t raw = 0;
  for (uint32_t b = 0; b < blocks; ++b) {
    const uint8_t* src = img.data() + 1024 * b;
    uint32_t n = CompressBlock(*st, src, 1024, out), bytes = (n + 7) / 8;
    uint8_t decoded[1024];
    uint32_t got = bytes > 1024 ? (++raw, LzssDecodeBlock(dec.get(), LZSS_KIND_WINDOW, src, 1024, decoded))
                                : LzssDecodeBlock(dec.get(), LZSS_KIND_CODED, out, n, decoded);
    if (got != 1024 || std::memcmp(decoded, src, 1024) != 0) {
      std::fprintf(stderr, "bench_lzss: block %u does not decode\n", b);
      return 1;
    }
    wire[b] = std::min<uint32_t>(bytes, 1024);
  }
  uint64_t total = 0;
  for (uint32_t w : wire) total += w;

  std::printf("LZSS block compression, %u blocks of 1024 bytes (%.2f MB), %d rounds\n", blocks, mb, rounds);
  std::printf("  speed:  best %.1f MB/s, median %.1f MB/s of CPU time (wall clock: best %.1f, median %.1f)\n",
              mb / cpu.front(), mb / cpu[cpu.size() / 2], mb / wall.front(), mb / wall[wall.size() / 2]);
  std::printf("  wire:   %llu of %u bytes (%.1f%%, ratio %.2f:1), %u blocks sent raw\n",
              (unsigned long long)total, blocks * 1024, 100.0 * total / (blocks * 1024.0),
              blocks * 1024.0 / total, raw);
  for (const Region& rg : regions) {
    uint64_t sum = 0;
    uint32_t b0 = rg.begin / 1024, b1 = (rg.end + 1023) / 1024;
    for (uint32_t b = b0; b < b1; ++b) sum += wire[b];
    std::printf("  %-7s 0x%05X-0x%05X: %.1f%% of its %u blocks' bytes\n", rg.name, rg.begin, rg.end,
                100.0 * sum / ((b1 - b0) * 1024.0), b1 - b0);
  }
  // Speed on the code alone (the hardest part), timed the same way.
  Bytes code(img.begin(), img.begin() + regions[0].end);
  code.resize(code.size() + kLzssSlack, 0xFF);
  uint32_t codeBlocks = regions[0].end / 1024;
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    RequestCompressorRestart(*st);
    double c0 = CpuSeconds();
    for (uint32_t b = 0; b < codeBlocks; ++b) CompressBlock(*st, code.data() + 1024 * b, 1024, out);
    best = std::min(best, CpuSeconds() - c0);
  }
  std::printf("  code region alone: best %.1f MB/s of CPU time\n", codeBlocks * 1024.0 / 1e6 / best);
  return 0;
}
