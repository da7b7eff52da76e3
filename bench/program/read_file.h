#pragma once
// Reads a whole file into b (appended); false when it cannot be opened.
#include <cstdint>
#include <cstdio>
#include <vector>

inline bool ReadWholeFile(const char* path, std::vector<uint8_t>& b) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return true;
}
