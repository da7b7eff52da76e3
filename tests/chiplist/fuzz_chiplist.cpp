// Random chip-list files: load, build a sector map for every entry on both bus widths,
// look sectors up at their edges, release.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "chiplist/chiplist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;  // fmemopen wants a buffer of at least one byte
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (!f) return 0;
  ChipListState cl{};
  if (LoadChipList(cl, f)) {
    for (int32_t i = 0; i < cl.entryCount; ++i) {
      ChipEntry& e = cl.entries[i];
      uint32_t oneChip = e.sizeBytes;
      for (int32_t bus : {16, 32}) {
        e.sizeBytes = oneChip;
        if (!BuildSectorMap(cl, e, bus)) continue;
        // The map is contiguous from 0 and covers the chip(s) exactly.
        uint32_t total = 0;
        int32_t count = GetSectorCount(cl);
        for (int32_t s = 0; s < count; ++s) {
          if (GetSectorStart(cl, s) != total) __builtin_trap();
          total += cl.sectorMap[s].size;
        }
        // Both edges of some sectors (the lookup is a linear scan: sample large maps).
        for (int32_t s = 0; s < count; s += count / 64 + 1) {
          int32_t index;
          uint32_t start, length;
          uint32_t at = GetSectorStart(cl, s);
          if (!FindSector(cl, at, &index, &start, &length) || index != s || start != at) __builtin_trap();
          if (!FindSector(cl, at + length - 1, &index, &start, &length) || index != s) __builtin_trap();
        }
        if (total != e.sizeBytes) __builtin_trap();
      }
    }
    ChipEntry* first;
    int32_t n;
    if (cl.entryCount > 0 && FindChipById(cl, cl.entries[0].manufacturerId, cl.entries[0].deviceCode, &first, &n))
      FindChipByExtendedIds(cl, first->manufacturerId, first->deviceCode, 0, 0, &first);
  }
  FreeChipList(cl);
  fclose(f);
  return 0;
}
