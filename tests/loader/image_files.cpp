#include "tests/loader/image_files.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "image/bitmap.h"
#include "image/loader.h"

std::string ScratchDir::Write(const std::string& name, const std::string& bytes) const {
  return Write(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::string ScratchDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  std::string full = *this / name;
  FILE* f = fopen(full.c_str(), "wb");
  if (f != nullptr) {
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  return full;
}

LoadResult LoadImageFile(const std::string& path) {
  LoadResult r;
  auto st = std::make_unique<ImageState>();
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return r;
  if (DetectImageType(*st, f, &r.type) && ScanImageLimits(*st, r.type, f, &r.low, &r.high)) {
    st->imageStart = r.low & ~(kImageBlock - 1);
    st->imageSize = static_cast<int32_t>((r.high | (kImageBlock - 1)) - st->imageStart + 1);
    if (AllocateImageBuffers(*st, 0) == nullptr) {
      r.ok = FillImageBuffer(*st, r.type, f, r.low, r.high);
      size_t size = static_cast<size_t>(st->imageSize);
      r.imageStart = st->imageStart;
      r.buffer.assign(st->imageBuffer, st->imageBuffer + size);
      r.byteMap.assign(st->byteMap, st->byteMap + (size + 7) / 8);
      r.blockMap.assign(st->blockMap, st->blockMap + (size / kImageBlock + 7) / 8);
      ReleaseImageBuffers(*st);
    }
  }
  r.failure = st->failure;
  ReleaseLoaderState(*st);
  fclose(f);
  return r;
}

LoadResult ExpectedImage(int32_t type, const std::vector<Chunk>& chunks) {
  LoadResult r;
  r.ok = 1;
  r.type = type;
  r.low = UINT32_MAX;
  for (const Chunk& c : chunks) {
    r.low = std::min(r.low, c.address);
    r.high = std::max<uint32_t>(r.high, c.address + static_cast<uint32_t>(c.bytes.size()) - 1);
  }
  r.imageStart = r.low / 1024 * 1024;
  size_t size = (r.high / 1024 + 1) * 1024 - r.imageStart;
  r.buffer.assign(size, 0xFF);
  r.byteMap.assign((size + 7) / 8, 0);
  r.blockMap.assign((size / 1024 + 7) / 8, 0);
  for (const Chunk& c : chunks)
    for (size_t i = 0; i < c.bytes.size(); i++) {
      size_t pos = c.address + i - r.imageStart;
      r.buffer[pos] = c.bytes[i];
      r.byteMap[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
      r.blockMap[pos / 1024 / 8] |= static_cast<uint8_t>(1u << (pos / 1024 % 8));
    }
  return r;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}
