// libFuzzer target: any file through format recognition and both loader passes. Besides the
// sanitizers it checks that every supplied byte lies in a block marked as holding data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "image/bitmap.h"
#include "image/loader.h"

namespace {
constexpr uint64_t kMaxImage = 4u << 20;  // larger images are left to the range checks
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> copy(data, data + size);
  FILE* f = fmemopen(copy.data(), size, "r");
  if (f == nullptr) return 0;
  auto st = std::make_unique<ImageState>();
  int32_t type = kImageBinary;
  uint32_t low = 0, high = 0;
  if (DetectImageType(*st, f, &type) && ScanImageLimits(*st, type, f, &low, &high)) {
    if (low > high) abort();
    st->imageStart = low & ~(kImageBlock - 1);
    uint64_t imageSize = uint64_t{high | (kImageBlock - 1)} - st->imageStart + 1;
    if (imageSize <= kMaxImage) {
      st->imageSize = static_cast<int32_t>(imageSize);
      if (AllocateImageBuffers(*st, 17) == nullptr) {
        if (FillImageBuffer(*st, type, f, low, high)) {
          // The lowest and highest bytes were supplied, and every supplied byte's block is marked.
          if (!TestMapBit(st->byteMap, low - st->imageStart) || !TestMapBit(st->byteMap, high - st->imageStart))
            abort();
          for (uint32_t i = 0; i < imageSize; i++)
            if (TestMapBit(st->byteMap, i) && !TestMapBit(st->blockMap, i / kImageBlock)) abort();
          int32_t runs = FindSetRuns(*st, st->byteMap, 0, static_cast<uint32_t>(imageSize));
          for (int32_t r = 0; r < runs; r++)
            if (GetRun(*st, r).length <= 0) abort();
        }
        ReleaseImageBuffers(*st);
      }
    }
  }
  ReleaseLoaderState(*st);
  fclose(f);
  return 0;
}
