#pragma once
// Bit maps of an image: bit i lives in byte i / 8 under the mask 1 << (i % 8).
#include <cstdint>

#include "image/image_state.h"

// Sets (value 1) or clears (value 0) `count` consecutive bits from bit `first`.
void SetMapBits(uint8_t* map, uint32_t first, uint32_t count, int value);

// 1 when bit `bit` is set, else 0.
int TestMapBit(const uint8_t* map, uint32_t bit);

// Lists the runs of set bits among bits first .. first + count - 1 in st.runs (offsets counted
// from `first`). Returns the number of runs (0 .. kMaxRuns), or -1 when there are more.
int32_t FindSetRuns(ImageState& st, const uint8_t* map, uint32_t first, uint32_t count);

// Run `index` of the last FindSetRuns; an index outside the table gives {0, 0}.
MapRun GetRun(const ImageState& st, int32_t index);
