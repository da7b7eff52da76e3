#pragma once
// Helpers of the image tests: a scratch directory, files written into it, and a complete
// two-pass load of a file through the loader alone.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "image/image_state.h"
#include "tests/support/temp_dir.h"

class ScratchDir : public TempDir {
 public:
  // Writes `bytes` to <dir>/<name> and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
};

// A load as OpenInputFile performs it, on file addresses (no chip and no bias).
struct LoadResult {
  int ok = 0;        // 1 when every pass succeeded
  int32_t type = -1;   // -1 when the file was refused before its type was known
  std::string failure;  // the loader's reason when ok is 0
  uint32_t low = 0, high = 0;
  uint32_t imageStart = 0;
  std::vector<uint8_t> buffer, byteMap, blockMap;
};

LoadResult LoadImageFile(const std::string& path);

// What a load must give for data `chunks` of {address, bytes}, applied in order.
struct Chunk {
  uint32_t address;
  std::vector<uint8_t> bytes;
};
LoadResult ExpectedImage(int32_t type, const std::vector<Chunk>& chunks);

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);
