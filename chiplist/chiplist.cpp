// chiplist.txt: parser, lookups and the chosen chip's sector map.
#include "chiplist/chiplist.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

constexpr int kPieceChars = 254;       // a longer line is read as several lines
constexpr size_t kNameMax = 39;        // the 40-byte name fields keep a terminating zero
constexpr size_t kLayoutMax = 127;
constexpr int64_t kMaxSectors = 65536; // far above any NOR chip; bounds the map we build

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsSpace(char c) { return IsSeparator(c) || c == '\v' || c == '\f'; }

// The next run of non-separator characters; empty when the rest holds none.
std::string_view NextToken(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && IsSeparator(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !IsSeparator(rest[j])) ++j;
  std::string_view token = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return token;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

int CopyName(std::string_view text, char out[40]) {
  if (text.empty() || text.size() > kNameMax) return 0;
  memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return 1;
}

uint64_t SortKey(const ChipEntry& e) {
  auto wide = [](int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
  return (wide(e.manufacturerId) << 48) + (wide(e.deviceCode) << 32) + (wide(e.deviceCode2) << 16) +
         wide(e.deviceCode3);
}

int ParseId(std::string_view text, int32_t* out) {
  int64_t v;
  if (!ParseChipNumber(text, &v)) return 0;
  *out = static_cast<int32_t>(static_cast<uint32_t>(v));  // -1 and 0xFFFFFFFF are the same bits
  return 1;
}

// The write buffer's line, in 16-bit words per chip: a power of two the parts offer.
constexpr int64_t kMinBufferWords = 2, kMaxBufferWords = 256;

// An option token: the first keyword it contains decides. nullptr when it is valid, else what
// is wrong with it (in `why`).
const char* ApplyOption(std::string_view option, ChipEntry& e, char* why, size_t whySize) {
  int shown = static_cast<int>(std::min<size_t>(option.size(), 40));
  const char* wrong = "is not known (or its number is missing)";
  auto has = [&](const char* keyword) { return option.find(keyword) != std::string_view::npos; };
  if (has("SOFT_LOCK_UNLOCK")) {
    e.softLockUnlock = 1;
    return nullptr;
  } else if (has("NO_ERROR_BITS")) {
    e.noErrorBits = 1;
    return nullptr;
  } else if (has("USE_PAGE256_WRITE")) {
    e.usePage256Write = 1;
    e.pageSize = 256;
    return nullptr;
  } else if (has("DEVCOD2=") || has("DEVCOD3=")) {
    // The number is read right after the keyword, so the keyword has to begin the option.
    bool second = has("DEVCOD2=");
    if (option.find(second ? "DEVCOD2=" : "DEVCOD3=") == 0 &&
        ParseId(option.substr(8), second ? &e.deviceCode2 : &e.deviceCode3))
      return nullptr;
  } else if (has("UNLOCK_BYPASS") || has("WRITE_BUFFER=")) {
    // Command sequences of the AMD kind: generica.bin has none of them.
    int64_t words = 0;
    bool buffer = !has("UNLOCK_BYPASS");
    if (strcasecmp(e.driverName, "generica.bin") == 0) {
      wrong = "is for AMD-kind chips (generic.bin) only";
    } else if (!buffer) {
      e.unlockBypass = 1;
      return nullptr;
    } else if (option.find("WRITE_BUFFER=") == 0 && ParseChipNumber(option.substr(13), &words) &&
               words >= kMinBufferWords && words <= kMaxBufferWords && (words & (words - 1)) == 0) {
      e.writeBufferWords = static_cast<int32_t>(words);
      return nullptr;
    } else {
      wrong = "needs a power of two from 2 to 256 (words per chip)";
    }
  }
  snprintf(why, whySize, "option %.*s %s", shown, option.data(), wrong);
  return why;
}

// "count*size" groups joined by "+"; the groups are appended to the entry as they are read,
// so that a failure part way leaves them owned by the entry. nullptr when valid, else what is
// wrong (in `why` when it needs numbers).
const char* ParseLayout(std::string_view layout, ChipEntry& e, char* why, size_t whySize) {
  constexpr const char* kGroups = "the sector layout is not count*size groups joined by +";
  SectorGroup** tail = &e.groups;
  int64_t sectors = 0;
  int64_t total = 0;
  for (;;) {
    size_t plus = layout.find('+');
    std::string_view group = layout.substr(0, plus);
    size_t star = group.find('*');
    if (star == std::string_view::npos) return kGroups;
    std::string_view sizeText = group.substr(star + 1);
    if (sizeText.find('*') != std::string_view::npos) return kGroups;
    int64_t count, size;
    if (!ParseChipNumber(group.substr(0, star), &count) || !ParseChipNumber(sizeText, &size)) return kGroups;
    if (count < 1 || count > INT32_MAX || size < 1 || size > INT32_MAX)
      return "a sector count or size in the layout is not positive";
    sectors += count;
    if (sectors > kMaxSectors) return "the sector layout has more than 65536 sectors";
    total += count * size;  // at most 2^16 * 2^31: no overflow
    auto* g = static_cast<SectorGroup*>(calloc(1, sizeof(SectorGroup)));
    if (!g) return "no memory for the sector layout";
    g->count = static_cast<int32_t>(count);
    g->sectorSize = static_cast<int32_t>(size);
    *tail = g;
    tail = &g->next;
    ++e.groupCount;
    if (plus == std::string_view::npos) break;
    layout.remove_prefix(plus + 1);
  }
  e.sectorCount = static_cast<int32_t>(sectors);
  // The total is compared without wrapping: a layout can never pass by exceeding 4 GiB.
  if (total == static_cast<int64_t>(e.sizeBytes)) return nullptr;
  snprintf(why, whySize, "the sector layout adds up to 0x%llx bytes, the size is 0x%x",
           static_cast<unsigned long long>(total), e.sizeBytes);
  return why;
}

// Fills a zero-filled entry from one entry line; nullptr when the line is valid, else what is
// wrong with it (in `why` when it quotes the line).
const char* ParseEntryLine(std::string_view line, ChipEntry& e, char* why, size_t whySize) {
  if (!CopyName(NextToken(line), e.chipName)) return "the chip name is longer than 39 characters";
  if (!CopyName(NextToken(line), e.manufacturerName)) return "the manufacturer name is missing or longer than 39 characters";
  if (!ParseId(NextToken(line), &e.deviceCode)) return "the device code is missing or not a number";
  if (!ParseId(NextToken(line), &e.manufacturerId)) return "the manufacturer id is missing or not a number";

  size_t open = line.find('(');
  if (open == std::string_view::npos) return "no '(' before the sector layout";
  int64_t size;
  if (!ParseChipNumber(line.substr(0, open), &size) || size < 0) return "the size is missing or not a number";
  e.sizeBytes = static_cast<uint32_t>(size);
  line.remove_prefix(open + 1);

  size_t close = line.find(')');
  if (close == std::string_view::npos) return "no ')' after the sector layout";
  if (close > kLayoutMax) return "the sector layout is longer than 127 characters";
  char layout[kLayoutMax + 1];  // kept aside until the options are done, as a copy
  memcpy(layout, line.data(), close);
  line.remove_prefix(close + 1);

  if (!CopyName(NextToken(line), e.driverName)) return "the driver name is missing or longer than 39 characters";
  for (std::string_view option = NextToken(line); !option.empty(); option = NextToken(line))
    if (const char* wrong = ApplyOption(option, e, why, whySize)) return wrong;
  return ParseLayout(std::string_view(layout, close), e, why, whySize);
}

// Neither blank nor a comment.
bool IsEntryLine(const char* piece) {
  std::string_view rest(piece);
  std::string_view first = NextToken(rest);
  return !first.empty() && first[0] != ';';
}

}  // namespace

int ParseChipNumber(std::string_view text, int64_t* value) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '0') {
    base = 8;
    if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && DigitValue(text[i + 2]) < 16) {
      base = 16;
      i += 2;
    }
  }
  uint64_t magnitude = 0;
  size_t digits = 0;
  for (; i < text.size() && DigitValue(text[i]) < base; ++i, ++digits) {
    magnitude = magnitude * base + DigitValue(text[i]);
    if (magnitude > 0xFFFFFFFFu) return 0;  // out of the 32-bit range: no sensible value
  }
  if (digits == 0) return 0;
  if (negative && magnitude > 0x80000000u) return 0;
  *value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return 1;
}

int LoadChipList(ChipListState& cl, FILE* file) {
  FreeChipList(cl);
  cl.failedLine = 0;
  snprintf(cl.failure, sizeof cl.failure, "the file cannot be read");
  if (!file) return 0;
  char piece[kPieceChars + 1];
  int64_t lines = 0;
  while (fgets(piece, sizeof piece, file))
    if (IsEntryLine(piece) && ++lines > INT32_MAX) return 0;
  if (ferror(file) || fseek(file, 0, SEEK_SET) != 0) return 0;
  clearerr(file);

  if (lines > 0) {
    cl.entries = static_cast<ChipEntry*>(calloc(static_cast<size_t>(lines), sizeof(ChipEntry)));
    if (!cl.entries) return 0;
    cl.entryCount = static_cast<int32_t>(lines);
  }
  int32_t filled = 0;
  int32_t line = 1;  // the line the next piece begins
  char why[sizeof cl.failure];
  while (fgets(piece, sizeof piece, file)) {
    int32_t pieceLine = line;
    if (strchr(piece, '\n') != nullptr) ++line;
    if (!IsEntryLine(piece)) continue;
    // The file may not hold more entry lines now than it did in the first pass.
    const char* wrong = filled == cl.entryCount ? "the file changed while it was read"
                                                : ParseEntryLine(piece, cl.entries[filled], why, sizeof why);
    if (wrong != nullptr) {
      FreeChipList(cl);
      cl.failedLine = pieceLine;
      snprintf(cl.failure, sizeof cl.failure, "%s", wrong);
      return 0;
    }
    ++filled;
  }
  if (ferror(file) || filled != cl.entryCount) {
    FreeChipList(cl);
    snprintf(cl.failure, sizeof cl.failure, "the file cannot be read");
    return 0;
  }
  std::stable_sort(cl.entries, cl.entries + cl.entryCount,
                   [](const ChipEntry& a, const ChipEntry& b) { return SortKey(a) < SortKey(b); });
  cl.failure[0] = '\0';
  return 1;
}

int FindChipById(ChipListState& cl, int32_t manufacturerId, int32_t deviceCode, ChipEntry** entry,
                 int32_t* matchCount) {
  ChipEntry* first = nullptr;
  int32_t matches = 0;
  for (int32_t i = 0; i < cl.entryCount; ++i) {
    ChipEntry& e = cl.entries[i];
    if (e.manufacturerId != manufacturerId || e.deviceCode != deviceCode) continue;
    if (!first) first = &e;
    ++matches;
  }
  if (entry) *entry = first;
  if (matchCount) *matchCount = matches;
  return matches >= 1;
}

int FindChipByExtendedIds(ChipListState& cl, int32_t manufacturerId, int32_t deviceCode, int32_t deviceCode2,
                          int32_t deviceCode3, ChipEntry** entry) {
  if (!entry || cl.entryCount <= 0) return 0;
  ChipEntry* end = cl.entries + cl.entryCount;
  ChipEntry* from = *entry;
  if (!from || from < cl.entries || from >= end) from = cl.entries;  // not one of ours: search all
  for (ChipEntry* e = from; e < end; ++e) {
    if (e->manufacturerId == manufacturerId && e->deviceCode == deviceCode && e->deviceCode2 == deviceCode2 &&
        e->deviceCode3 == deviceCode3) {
      *entry = e;
      return 1;
    }
  }
  return 0;
}

int FindManufacturerName(const ChipListState& cl, int32_t manufacturerId, char name[40]) {
  for (int32_t i = 0; i < cl.entryCount; ++i) {
    if (cl.entries[i].manufacturerId == manufacturerId) {
      memcpy(name, cl.entries[i].manufacturerName, 40);
      return 1;
    }
  }
  return 0;
}

void GetChipNames(const ChipEntry& e, char manufacturerName[40], char chipName[40]) {
  memcpy(manufacturerName, e.manufacturerName, 40);
  memcpy(chipName, e.chipName, 40);
}

void GetDriverName(const ChipEntry& e, char driverName[40]) { memcpy(driverName, e.driverName, 40); }
int32_t GetSoftLockUnlock(const ChipEntry& e) { return e.softLockUnlock; }
int32_t GetNoErrorBits(const ChipEntry& e) { return e.noErrorBits; }
int32_t GetUsePage256Write(const ChipEntry& e) { return e.usePage256Write; }
int32_t GetPageSize(const ChipEntry& e) { return e.pageSize; }
int32_t GetUnlockBypass(const ChipEntry& e) { return e.unlockBypass; }
int32_t GetWriteBufferWords(const ChipEntry& e) { return e.writeBufferWords; }

int BuildSectorMap(ChipListState& cl, ChipEntry& e, int32_t busWidth) {
  bool wide = busWidth != 16;  // two 16-bit chips side by side
  // Two chips of 2 GiB or more cannot be addressed in 32 bits.
  if (e.sectorCount <= 0 || (wide && e.sizeBytes > 0x7FFFFFFFu)) return 0;
  auto* map = static_cast<SectorMapEntry*>(calloc(static_cast<size_t>(e.sectorCount), sizeof(SectorMapEntry)));
  if (!map) return 0;
  free(cl.sectorMap);
  cl.sectorMap = map;
  cl.mapSectorCount = e.sectorCount;
  cl.maxSectorKiB = 0;
  uint32_t offset = 0;
  int32_t n = 0;
  for (const SectorGroup* g = e.groups; g; g = g->next) {
    uint32_t size = static_cast<uint32_t>(g->sectorSize) * (wide ? 2u : 1u);
    for (int32_t i = 0; i < g->count && n < e.sectorCount; ++i, ++n) {
      map[n] = {offset, size};
      offset += size;
    }
    if (g->count > 0 && size > static_cast<uint64_t>(cl.maxSectorKiB) * 1024) cl.maxSectorKiB = size / 1024;
  }
  if (wide) e.sizeBytes *= 2;
  return 1;
}

int FindSector(const ChipListState& cl, uint32_t offset, int32_t* index, uint32_t* start, uint32_t* size) {
  for (int32_t i = 0; i < cl.mapSectorCount; ++i) {
    const SectorMapEntry& s = cl.sectorMap[i];
    if (s.start <= offset && offset - s.start < s.size) {
      if (index) *index = i;
      if (start) *start = s.start;
      if (size) *size = s.size;
      return 1;
    }
  }
  return 0;
}

int32_t GetSectorCount(const ChipListState& cl) { return cl.mapSectorCount; }

uint32_t GetSectorStart(const ChipListState& cl, int32_t index) {
  return index >= 0 && index < cl.mapSectorCount ? cl.sectorMap[index].start : 0;
}

void FreeChipList(ChipListState& cl) {
  for (int32_t i = 0; cl.entries && i < cl.entryCount; ++i) {
    for (SectorGroup* g = cl.entries[i].groups; g;) {
      SectorGroup* next = g->next;
      free(g);
      g = next;
    }
  }
  free(cl.entries);
  free(cl.sectorMap);
  cl = ChipListState{};
}
