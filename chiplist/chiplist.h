#pragma once
// chiplist.txt: the known flash chips, their lookups and the chosen chip's sector map.
// All functions work on the ChipListState of one engine context; 1 = success, 0 = failure.
#include <cstdint>
#include <cstdio>
#include <string_view>

struct SectorGroup {
  SectorGroup* next;
  int32_t count;
  int32_t sectorSize;
};

struct ChipEntry {
  char chipName[40];
  char manufacturerName[40];
  int32_t deviceCode;
  int32_t deviceCode2;
  int32_t deviceCode3;
  int32_t manufacturerId;
  uint32_t sizeBytes;      // doubled in place by BuildSectorMap for a 32-bit bus
  int32_t sectorCount;
  int32_t groupCount;
  SectorGroup* groups;
  int32_t softLockUnlock;
  int32_t noErrorBits;
  int32_t usePage256Write;
  int32_t pageSize;
  char driverName[40];
  // AMD kind only: the unlock-bypass program sequence, and the write buffer's line in 16-bit
  // words per chip (0: none).
  int32_t unlockBypass;
  int32_t writeBufferWords;
};

struct SectorMapEntry {
  uint32_t start;
  uint32_t size;
};

struct ChipListState {
  ChipEntry* entries;
  int32_t entryCount;
  SectorMapEntry* sectorMap;
  int32_t mapSectorCount;
  int32_t maxSectorKiB;
  ChipEntry* chosen;       // the entry chosen by connect and detect
  // Why the last LoadChipList failed, and the line (from 1; 0 when no one line is at fault).
  int32_t failedLine;
  char failure[120];
};

// Reads the whole file twice and does not close it. On failure the list is left empty, with
// the reason in cl.failure and the first invalid line in cl.failedLine.
int LoadChipList(ChipListState& cl, FILE* file);
// A number as C's "%i" reads it (sign; 0x/0X hexadecimal, leading 0 octal, else decimal),
// stopping at the first character that does not belong to it. 0 when the text holds no
// number or its value lies outside -2^31 .. 2^32-1.
int ParseChipNumber(std::string_view text, int64_t* value);
// First matching entry (lowest sort key) and the number of matches; 1 when count >= 1.
int FindChipById(ChipListState& cl, int32_t manufacturerId, int32_t deviceCode, ChipEntry** entry,
                 int32_t* matchCount);
// Searches from *entry to the end for an entry whose four codes match; updates *entry.
int FindChipByExtendedIds(ChipListState& cl, int32_t manufacturerId, int32_t deviceCode,
                          int32_t deviceCode2, int32_t deviceCode3, ChipEntry** entry);
int FindManufacturerName(const ChipListState& cl, int32_t manufacturerId, char name[40]);
void GetChipNames(const ChipEntry& e, char manufacturerName[40], char chipName[40]);
void GetDriverName(const ChipEntry& e, char driverName[40]);
int32_t GetSoftLockUnlock(const ChipEntry& e);
int32_t GetNoErrorBits(const ChipEntry& e);
int32_t GetUsePage256Write(const ChipEntry& e);
int32_t GetPageSize(const ChipEntry& e);
int32_t GetUnlockBypass(const ChipEntry& e);
int32_t GetWriteBufferWords(const ChipEntry& e);
// Builds the map for a 16 or 32-bit bus (32: sector sizes and e.sizeBytes doubled).
// Fails, changing nothing, when the map cannot be allocated or two such chips would not fit
// in 32-bit offsets.
int BuildSectorMap(ChipListState& cl, ChipEntry& e, int32_t busWidth);
// The sector holding the offset; 0 when none does.
int FindSector(const ChipListState& cl, uint32_t offset, int32_t* index, uint32_t* start, uint32_t* size);
int32_t GetSectorCount(const ChipListState& cl);
uint32_t GetSectorStart(const ChipListState& cl, int32_t index);
// Releases everything and leaves the list empty; harmless when nothing is loaded.
void FreeChipList(ChipListState& cl);
