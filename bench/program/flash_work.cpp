// The flash's own work in a job, from the flash's content before and after it: the sectors
// that had to be erased (those that held data and changed) and the words that had to be
// programmed (those that are not 0xFFFF afterwards, in an erased sector or where the word
// changed), at the simulator's times. A blank sector is not erased and a word of 0xFFFF is
// not programmed, so neither counts.
//   bench_flash_work BEFORE.bin AFTER.bin LAYOUT [WORD_US [ERASE_64K_MS]]
// LAYOUT: count*size groups joined by '+', as varnsim's --cs takes them (one chip, 16-bit bus).
// Prints: erase seconds, program seconds, sectors erased, words programmed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/program/read_file.h"

namespace {

using Bytes = std::vector<uint8_t>;


bool ParseLayout(const std::string& text, std::vector<uint32_t>* sizes) {
  size_t at = 0;
  while (at < text.size()) {
    size_t plus = text.find('+', at);
    std::string group = text.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
    size_t star = group.find('*');
    if (star == std::string::npos) return false;
    unsigned long count = std::strtoul(group.substr(0, star).c_str(), nullptr, 0);
    unsigned long size = std::strtoul(group.substr(star + 1).c_str(), nullptr, 0);
    if (count == 0 || size == 0 || size % 2) return false;
    sizes->insert(sizes->end(), count, uint32_t(size));
    if (plus == std::string::npos) break;
    at = plus + 1;
  }
  return !sizes->empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_flash_work BEFORE.bin AFTER.bin LAYOUT [WORD_US [ERASE_64K_MS]]\n");
    return 2;
  }
  Bytes before, after;
  std::vector<uint32_t> sectors;
  if (!ReadWholeFile(argv[1], before) || !ReadWholeFile(argv[2], after) || before.size() != after.size() ||
      !ParseLayout(argv[3], &sectors)) {
    std::fprintf(stderr, "bench_flash_work: unreadable files of different sizes, or a bad layout\n");
    return 1;
  }
  const double wordUs = argc > 4 ? std::atof(argv[4]) : 10.0;
  const double erase64kMs = argc > 5 ? std::atof(argv[5]) : 500.0;
  double eraseS = 0;
  uint64_t erased = 0, words = 0;
  uint32_t start = 0;
  for (uint32_t size : sectors) {
    if (start + size > before.size()) break;
    bool blank = true, changed = false;
    for (uint32_t i = start; i < start + size; i++) {
      blank = blank && before[i] == 0xFF;
      changed = changed || before[i] != after[i];
    }
    const bool erase = !blank && changed;
    if (erase) {
      erased++;
      eraseS += erase64kMs / 1000.0 * size / 65536.0;
    }
    for (uint32_t i = start; i < start + size; i += 2) {
      const bool ones = after[i] == 0xFF && after[i + 1] == 0xFF;
      const bool same = after[i] == before[i] && after[i + 1] == before[i + 1];
      if (!ones && (erase || !same)) words++;
    }
    start += size;
  }
  std::printf("%.3f %.3f %llu %llu\n", eraseS, double(words) * wordUs / 1e6, (unsigned long long)erased,
              (unsigned long long)words);
  return 0;
}
