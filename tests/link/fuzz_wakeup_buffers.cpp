// Random receive buffers into the protocol recognisers of the wake-up. Besides the
// sanitizers' checks: a buffer recognised within a count stays recognised for every longer
// count over the same bytes (more data never hides a sentence start or a complete frame).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link/wakeup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));  // exact size: overreads trap
  for (size_t i = 0; i < size; i++) copy[i] = data[i];
  size_t cut = size ? data[0] % (size + 1) : 0;
  int nmeaCut = IsNmeaBuffer(copy, cut);
  int binaryCut = IsBinaryProtocolBuffer(copy, cut);
  int nmeaAll = IsNmeaBuffer(copy, size);
  int binaryAll = IsBinaryProtocolBuffer(copy, size);
  if ((nmeaCut && !nmeaAll) || (binaryCut && !binaryAll)) abort();
  free(copy);
  return 0;
}
