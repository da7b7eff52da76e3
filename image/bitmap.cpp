#include "image/bitmap.h"

void SetMapBits(uint8_t* map, uint32_t first, uint32_t count, int value) {
  uint32_t bit = first;
  uint32_t end = first + count;
  auto one = [&](uint32_t i) {
    uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
    if (value) map[i / 8] |= mask; else map[i / 8] &= static_cast<uint8_t>(~mask);
  };
  while (count > 0 && bit % 8 != 0) { one(bit++); count--; }
  for (; count >= 8; count -= 8, bit += 8) map[bit / 8] = value ? 0xFF : 0x00;
  for (; bit != end; bit++) one(bit);
}

int TestMapBit(const uint8_t* map, uint32_t bit) { return (map[bit / 8] >> (bit % 8)) & 1; }

int32_t FindSetRuns(ImageState& st, const uint8_t* map, uint32_t first, uint32_t count) {
  int32_t found = 0;
  bool open = false;
  for (uint32_t i = 0; i < count; i++) {
    if (!TestMapBit(map, first + i)) {
      open = false;
    } else if (open) {
      st.runs[found - 1].length++;
    } else {
      if (found == kMaxRuns) return -1;
      st.runs[found++] = MapRun{static_cast<int32_t>(i), 1};
      open = true;
    }
  }
  return found;
}

MapRun GetRun(const ImageState& st, int32_t index) {
  if (index < 0 || index >= kMaxRuns) return MapRun{0, 0};
  return st.runs[index];
}
