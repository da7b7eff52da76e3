// Bit-map operations against a plain bit-by-bit model.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "image/bitmap.h"

namespace {

TEST(MapBits, SetAndClearMatchABitByBitModel) {
  std::mt19937 gen(7);
  for (int value : {1, 0}) {
    for (uint32_t first = 0; first < 24; first++) {
      for (uint32_t count = 0; count < 90; count++) {
        std::vector<uint8_t> map(20), model(20);
        for (size_t i = 0; i < map.size(); i++) map[i] = model[i] = static_cast<uint8_t>(gen());
        SetMapBits(map.data(), first, count, value);
        for (uint32_t b = first; b < first + count; b++) {
          if (value) model[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
          else model[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
        }
        ASSERT_EQ(map, model) << "first " << first << " count " << count << " value " << value;
        for (uint32_t b = 0; b < 160; b++) ASSERT_EQ(TestMapBit(map.data(), b), (model[b / 8] >> (b % 8)) & 1);
      }
    }
  }
}

TEST(MapRuns, RunsAreCountedFromTheFirstBitOfTheSearch) {
  auto st = std::make_unique<ImageState>();
  std::vector<uint8_t> map(8, 0);
  SetMapBits(map.data(), 3, 5, 1);    // 3..7
  SetMapBits(map.data(), 10, 1, 1);   // 10
  SetMapBits(map.data(), 20, 44, 1);  // 20..63, runs to the end of the map
  ASSERT_EQ(FindSetRuns(*st, map.data(), 5, 59), 3);
  EXPECT_EQ(GetRun(*st, 0).offset, 0);
  EXPECT_EQ(GetRun(*st, 0).length, 3);
  EXPECT_EQ(GetRun(*st, 1).offset, 5);
  EXPECT_EQ(GetRun(*st, 1).length, 1);
  EXPECT_EQ(GetRun(*st, 2).offset, 15);
  EXPECT_EQ(GetRun(*st, 2).length, 44);
  EXPECT_EQ(FindSetRuns(*st, map.data(), 8, 2), 0);
  EXPECT_EQ(FindSetRuns(*st, map.data(), 0, 0), 0);
}

TEST(MapRuns, AtMost512Runs) {
  auto st = std::make_unique<ImageState>();
  std::vector<uint8_t> map(128, 0x01);
  ASSERT_EQ(FindSetRuns(*st, map.data(), 0, 1024), 128);
  for (int i = 0; i < 128; i++) {
    EXPECT_EQ(GetRun(*st, i).offset, 8 * i);
    EXPECT_EQ(GetRun(*st, i).length, 1);
  }
  std::vector<uint8_t> sparse(2 * 513 / 8 + 1, 0);
  for (uint32_t i = 0; i < 513; i++) SetMapBits(sparse.data(), 2 * i, 1, 1);
  EXPECT_EQ(FindSetRuns(*st, sparse.data(), 0, 2 * 513), -1);
  ASSERT_EQ(FindSetRuns(*st, sparse.data(), 0, 2 * 512), 512);
  EXPECT_EQ(GetRun(*st, 511).offset, 1022);
  EXPECT_EQ(GetRun(*st, 512).length, 0);  // outside the table
}

}  // namespace
