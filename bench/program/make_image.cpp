// Writes a 1 MiB firmware-like flash image: ARM and Thumb programs at 4 KiB boundaries, a
// table area, a second program area, a small configuration sector, and 0xFF (erased flash)
// everywhere else, as a receiver's flash holds them; and an "older firmware" of the same size
// (every byte complemented), so that a run has to erase every sector the image touches.
//   bench_program_image OUT.bin OLD.bin PROGRAM.bin...
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/program/read_file.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSize = 1u << 20;

// A program file that cannot be read or is empty.
bool ReadFile(const char* path, Bytes& b) { return ReadWholeFile(path, b) && !b.empty(); }

// Copies b to img at `at` (clipped to the image) and returns the next 4 KiB boundary.
uint32_t Place(Bytes& img, uint32_t at, const Bytes& b) {
  uint32_t n = at < kSize ? std::min<uint32_t>(uint32_t(b.size()), kSize - at) : 0;
  std::memcpy(img.data() + at, b.data(), n);
  return (at + n + 0xFFF) & ~0xFFFu;
}

void WriteTables(Bytes& img, uint32_t t) {
  for (int i = 0; i < 4096; ++i, t += 2) {  // sine table
    int16_t v = int16_t(std::lround(32767 * std::sin(i * 2 * M_PI / 4096)));
    std::memcpy(&img[t], &v, 2);
  }
  uint32_t seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int i = 0; i < 64; ++i, t += 64) {  // records: id, flags, scaled orbit terms
    std::memset(&img[t], 0, 64);
    img[t] = uint8_t(i + 1);
    img[t + 1] = 0x3F;
    for (int k = 0; k < 14; ++k) {
      uint32_t v = rnd() & (k < 6 ? 0xFFFFu : 0xFFFFFFu);
      std::memcpy(&img[t + 4 + 4 * k], &v, 4);
    }
  }
  static const char* kTexts[] = {"$GPGGA,", "$GPGSV,", "$GPRMC,", "$GPVTG,", "$GPGSA,", "no fix",
                                 "checksum error", "buffer overrun", "2D fix", "3D fix",
                                 "almanac invalid", "ephemeris expired", "flash write failed at "};
  for (int rep = 0; rep < 24; ++rep)
    for (const char* s : kTexts) {  // zero-terminated strings, word aligned
      size_t n = std::strlen(s) + 1;
      std::memcpy(&img[t], s, n);
      t += uint32_t((n + 3) & ~size_t(3));
    }
  for (uint32_t i = 0; i < 256; ++i, t += 2) {  // CRC table
    uint16_t c = uint16_t(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
    std::memcpy(&img[t], &c, 2);
  }
  for (int i = 0; i < 16384; ++i, t += 4) {  // calibration curve with a little noise
    int32_t v = int32_t(100000 * std::log1p(i / 512.0)) + int32_t(rnd() % 7);
    std::memcpy(&img[t], &v, 4);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_program_image OUT.bin OLD.bin PROGRAM.bin...\n");
    return 2;
  }
  std::vector<Bytes> programs(argc - 3);
  for (int i = 3; i < argc; ++i)
    if (!ReadFile(argv[i], programs[i - 3])) {
      std::fprintf(stderr, "bench_program_image: cannot read %s\n", argv[i]);
      return 1;
    }
  Bytes img(kSize + 0x20000, 0xFF);  // slack so that the tables never write past the end
  uint32_t at = 0;
  for (const Bytes& p : programs) at = Place(img, at, p);
  WriteTables(img, 0x48000);
  at = 0x90000;  // second program area (a boot updater)
  for (size_t i = programs.size(); i-- > 0;) at = Place(img, at, programs[i]);
  for (uint32_t i = 0; i < 256; ++i) img[0xF0000 + i] = uint8_t(i < 16 ? 0x5A : i * 7);
  for (int k = 1; k <= 2; ++k) {
    if (k == 2)
      for (uint8_t& b : img) b = uint8_t(~b);
    FILE* f = std::fopen(argv[k], "wb");
    bool ok = f && std::fwrite(img.data(), 1, kSize, f) == kSize;
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
      std::fprintf(stderr, "bench_program_image: cannot write %s\n", argv[k]);
      return 1;
    }
  }
  return 0;
}
