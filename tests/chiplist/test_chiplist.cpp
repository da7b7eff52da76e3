// Chip list: parsing, lookups and sector maps. Built with AddressSanitizer and UBSan, so a
// failed load that leaves memory behind, or any overrun, fails the run.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "chiplist/chipfacts.h"
#include "chiplist/chiplist.h"

namespace {

struct ChipListTest : ::testing::Test {
  ChipListState cl{};
  void TearDown() override { FreeChipList(cl); }

  int Load(const std::string& text) {
    FILE* f = tmpfile();
    if (!f) return -1;
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    int ok = LoadChipList(cl, f);
    fclose(f);
    return ok;
  }
  // The list that ships beside the program: 1, or 0 when it cannot be opened or loaded.
  int LoadShipped() {
    FILE* f = fopen(VARN_SHIPPED_CHIPLIST, "r");
    if (!f) return 0;
    int ok = LoadChipList(cl, f);
    fclose(f);
    return ok;
  }
  void ExpectEmpty() {
    EXPECT_EQ(cl.entries, nullptr);
    EXPECT_EQ(cl.entryCount, 0);
    EXPECT_EQ(cl.sectorMap, nullptr);
    EXPECT_EQ(cl.mapSectorCount, 0);
  }
  std::vector<std::pair<int32_t, int32_t>> Groups(const ChipEntry& e) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const SectorGroup* g = e.groups; g; g = g->next) out.push_back({g->count, g->sectorSize});
    return out;
  }
};

const std::string kLine = "CHIP MAKER 0x22F9 0x01 0x400000(8*0x2000+63*0x10000) generic.bin";

// Device code text -> value; "bad" rows make the line invalid.
TEST_F(ChipListTest, NumbersReadLikePercentI) {
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0x10", true, 16},       {"010", true, 8},          {"10", true, 10},
      {"22F6", true, 22},       {"0X1f", true, 31},        {"+7", true, 7},
      {"-1", true, -1},         {"0xFFFFFFFF", true, -1},  {"4294967295", true, -1},
      {"08", true, 0},          {"0x", true, 0},           {"-0x80000000", true, INT32_MIN},
      {"0x100000000", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
      {"abc", false, 0},        {"-", false, 0},           {"x10", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int ok = Load(std::string("C M ") + c.text + " 1 0x10000(1*0x10000) generic.bin\n");
    ASSERT_EQ(ok, c.ok ? 1 : 0);
    if (!c.ok) {
      ExpectEmpty();
      continue;
    }
    ASSERT_EQ(cl.entryCount, 1);
    EXPECT_EQ(cl.entries[0].deviceCode, c.value);
  }
}

TEST_F(ChipListTest, LineValidity) {
  std::string name39(39, 'n'), name40(40, 'n');
  // A layout of exactly 127 and 128 characters: blanks are allowed inside it.
  std::string layout127 = "1*0x10000" + std::string(127 - 9, ' ');
  std::string layout128 = layout127 + " ";
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {kLine, true},
      {"CHIP MAKER 0x22F9 0x01 0x3F0000(8*0x2000+63*0x10000) generic.bin", false},  // sizes do not add up
      {"CHIP MAKER 0x22F9 0x01 0x400000 ( 8 * 0x2000 + 63 * 0x10000 )generic.bin", true},
      {"\tCHIP\tMAKER\t0x22F9\t0x01\t0x400000(8*0x2000+63*0x10000)\tgeneric.bin\r", true},
      {"CHIP MAKER 0x22F9 0x01 0x400000 junk (8*0x2000+63*0x10000) generic.bin", true},
      {"CHIP MAKER 0x22F9 0x01 0x400000(8*0x2000+63*0x10000 generic.bin", false},  // no ")"
      {"CHIP MAKER 0x22F9 0x01 0x400000 8*0x2000+63*0x10000) generic.bin", false},  // no "("
      {"CHIP MAKER 0x22F9 0x01 0x400000(8*0x2000+63*0x10000)", false},              // no driver
      {"CHIP MAKER 0x22F9 0x01 0x400000(8*0x2000+63*0x10000)   \t", false},
      {"CHIP MAKER 0x22F9 0x01", false},
      {"CHIP MAKER 0x22F9", false},
      {"CHIP", false},
      {"CHIP MAKER 0x22F9 0x01 (8*0x2000+63*0x10000) generic.bin", false},  // no size number
      {"CHIP MAKER zz 0x01 0x400000(8*0x2000+63*0x10000) generic.bin", false},
      {"CHIP MAKER 0x22F9 0x01 -0x400000(8*0x2000+63*0x10000) generic.bin", false},
      {kLine + " FAST", false},
      {kLine + " ; a comment after the fields is an option", false},
      {kLine + " DEVCOD2=", false},
      {kLine + " DEVCOD3=zz", false},
      {kLine + " XXDEVCOD2=0x5", false},  // the keyword must begin the option
      {kLine + " SOFT_LOCK_UNLOCK NO_ERROR_BITS USE_PAGE256_WRITE DEVCOD2=1 DEVCOD3=2", true},
      {kLine + " UNLOCK_BYPASS WRITE_BUFFER=2 WRITE_BUFFER=256 WRITE_BUFFER=0x10", true},
      {kLine + " WRITE_BUFFER=", false},
      {kLine + " WRITE_BUFFER=1", false},
      {kLine + " WRITE_BUFFER=24", false},
      {kLine + " WRITE_BUFFER=512", false},
      {kLine + " WRITE_BUFFER=-16", false},
      {kLine + " XWRITE_BUFFER=16", false},  // the keyword must begin the option
      {"CHIP MAKER 0x22F9 0x01 0x400000(8*0x2000+63*0x10000) GENERICA.BIN UNLOCK_BYPASS", false},
      {name39 + " MAKER 1 1 0x10000(1*0x10000) generic.bin", true},
      {name40 + " MAKER 1 1 0x10000(1*0x10000) generic.bin", false},
      {"CHIP " + name40 + " 1 1 0x10000(1*0x10000) generic.bin", false},
      {"CHIP MAKER 1 1 0x10000(1*0x10000) " + name40, false},
      {"CHIP MAKER 1 1 0x10000(1*0x10000) " + name39, true},
      {"CHIP MAKER 1 1 0x10000(" + layout127 + ") generic.bin", true},
      {"CHIP MAKER 1 1 0x10000(" + layout128 + ") generic.bin", false},
      {"CHIP MAKER 1 1 0x10000(1*0x10000+) generic.bin", false},
      {"CHIP MAKER 1 1 0x10000(1*0x10000+3) generic.bin", false},  // a dangling count
      {"CHIP MAKER 1 1 0x10000(1*0x10000+3*) generic.bin", false},
      {"CHIP MAKER 1 1 0x10000(1*0x8000*2) generic.bin", false},
      {"CHIP MAKER 1 1 0x0() generic.bin", false},
      {"CHIP MAKER 1 1 0x0(0*0x10000) generic.bin", false},
      {"CHIP MAKER 1 1 0x10000(2*0x10000+-1*0x10000) generic.bin", false},
      {"CHIP MAKER 1 1 0x10000(-1*-0x10000) generic.bin", false},
      {"CHIP MAKER 1 1 0x10000(65537*0x10000) generic.bin", false},  // equal only modulo 2^32
      {"CHIP MAKER 1 1 0xFFFFFFFF(0x7FFFFFFF*1+0x7FFFFFFF*1+1*1) generic.bin", false},  // too many sectors
      {"CHIP MAKER 1 1 0xFFFFFFFF(1*0x7FFFFFFF+1*0x7FFFFFFF+1*1) generic.bin", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The case line follows a valid entry, so a failure must also release that entry.
    int ok = Load("; list\nFIRST MAKER 1 2 0x20000(2*0x10000) generic.bin\n" + c.line + "\n");
    ASSERT_EQ(ok, c.ok ? 1 : 0);
    if (c.ok)
      EXPECT_EQ(cl.entryCount, 2);
    else
      ExpectEmpty();
    FreeChipList(cl);
  }
}

// A failed load names the invalid line (counted as an editor counts it: blank, comment and
// over-long lines included) and what is wrong with it.
TEST_F(ChipListTest, AnInvalidLineIsNamedWithItsReason) {
  struct Case {
    std::string line;
    std::string failure;
  } cases[] = {
      {"CHIP MAKER 0x22F9 0x01 0x3F0000(8*0x2000+63*0x10000) generic.bin",
       "the sector layout adds up to 0x400000 bytes, the size is 0x3f0000"},
      {"CHIP MAKER 0x22F9 0x01 0x400000(8*0x2000+63*0x10000 generic.bin", "no ')' after the sector layout"},
      {"CHIP MAKER zz 0x01 0x400000(8*0x2000+63*0x10000) generic.bin", "the device code is missing or not a number"},
      {kLine + " FAST", "option FAST is not known (or its number is missing)"},
      {"CHIP MAKER 0x22F9 0x01 0x400000(8*0x2000+63*0x10000)", "the driver name is missing or longer than 39 characters"},
      {"CHIP MAKER 0x22F9 0x01 0x400000(8*0x2000+63*0x10000) generica.bin WRITE_BUFFER=16",
       "option WRITE_BUFFER=16 is for AMD-kind chips (generic.bin) only"},
      {kLine + " WRITE_BUFFER=12", "option WRITE_BUFFER=12 needs a power of two from 2 to 256 (words per chip)"},
  };
  const std::string head = "; list\n\nFIRST MAKER 1 2 0x20000(2*0x10000) generic.bin\n" + std::string(300, ' ') + "\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(Load(head + c.line + "\n"), 0);
    EXPECT_EQ(cl.failedLine, 5);
    EXPECT_EQ(std::string(cl.failure), c.failure);
    FreeChipList(cl);
  }
  ASSERT_EQ(Load(head), 1);
  EXPECT_STREQ(cl.failure, "");
}

TEST_F(ChipListTest, FieldsAndOptions) {
  ASSERT_EQ(Load(kLine + " \t SOFT_LOCK_UNLOCK  DEVCOD2=1 DEVCOD2=0x22 DEVCOD3=010 UNLOCK_BYPASS WRITE_BUFFER=32\n"
                         "OTHER M2 0x10 0x20 0x10000(2*0x8000)generica.bin USE_PAGE256_WRITE NO_ERROR_BITS\n"),
            1);
  ASSERT_EQ(cl.entryCount, 2);
  const ChipEntry& a = cl.entries[0];  // manufacturer 0x01 sorts first
  EXPECT_STREQ(a.chipName, "CHIP");
  EXPECT_STREQ(a.manufacturerName, "MAKER");
  EXPECT_EQ(a.deviceCode, 0x22F9);
  EXPECT_EQ(a.manufacturerId, 1);
  EXPECT_EQ(a.sizeBytes, 0x400000u);
  EXPECT_EQ(a.deviceCode2, 0x22);  // the last one of a kind wins
  EXPECT_EQ(a.deviceCode3, 8);
  EXPECT_EQ(GetSoftLockUnlock(a), 1);
  EXPECT_EQ(GetNoErrorBits(a), 0);
  EXPECT_EQ(GetUsePage256Write(a), 0);
  EXPECT_EQ(GetPageSize(a), 0);
  EXPECT_EQ(GetUnlockBypass(a), 1);
  EXPECT_EQ(GetWriteBufferWords(a), 32);
  EXPECT_EQ(a.sectorCount, 71);
  EXPECT_EQ(a.groupCount, 2);
  EXPECT_EQ(Groups(a), (std::vector<std::pair<int32_t, int32_t>>{{8, 0x2000}, {63, 0x10000}}));

  const ChipEntry& b = cl.entries[1];
  EXPECT_EQ(GetSoftLockUnlock(b), 0);
  EXPECT_EQ(GetNoErrorBits(b), 1);
  EXPECT_EQ(GetUsePage256Write(b), 1);
  EXPECT_EQ(GetPageSize(b), 256);
  EXPECT_EQ(GetUnlockBypass(b), 0);
  EXPECT_EQ(GetWriteBufferWords(b), 0);
  char maker[40], chip[40], driver[40];
  GetChipNames(b, maker, chip);
  GetDriverName(b, driver);
  EXPECT_STREQ(maker, "M2");
  EXPECT_STREQ(chip, "OTHER");
  EXPECT_STREQ(driver, "generica.bin");
}

TEST_F(ChipListTest, CommentsBlankLinesAndLongLines) {
  ASSERT_EQ(Load(""), 1);
  ExpectEmpty();
  ASSERT_EQ(Load("; only comments\n\n \t \r\n   ;indented; comment\n\t;x y z\n"), 1);
  ExpectEmpty();
  ChipEntry* e = nullptr;
  int32_t n = -1;
  EXPECT_EQ(FindChipById(cl, 1, 0x22F9, &e, &n), 0);
  EXPECT_EQ(n, 0);

  ASSERT_EQ(Load("; header\n\n" + kLine + "\r\n  ; trailing\n" + kLine + "\n"), 1);
  EXPECT_EQ(cl.entryCount, 2);

  // A line is read in pieces of 254 characters; each piece is a line of its own.
  std::string padded = kLine + std::string(300 - kLine.size(), ' ');
  ASSERT_EQ(Load(padded + ";rest of the line\n"), 1);
  EXPECT_EQ(cl.entryCount, 1);
  ASSERT_EQ(Load(padded + "rest of the line\n"), 0);
  ExpectEmpty();
  // Options cut off by the piece boundary: "SOFT_LOC" | "K_UNLOCK" are both invalid.
  std::string cut = kLine + std::string(254 - kLine.size() - 9, ' ') + " SOFT_LOCK_UNLOCK\n";
  ASSERT_EQ(Load(cut), 0);
  // No file at all.
  EXPECT_EQ(LoadChipList(cl, nullptr), 0);
}

TEST_F(ChipListTest, ReleaseIsSafeAndComplete) {
  FreeChipList(cl);  // never loaded
  ExpectEmpty();
  ASSERT_EQ(Load(kLine + "\n" + kLine + "\n"), 1);
  ASSERT_EQ(BuildSectorMap(cl, cl.entries[0], 16), 1);
  cl.chosen = &cl.entries[0];
  ASSERT_EQ(Load(kLine + "\n"), 1);  // loading again releases the old list and map
  EXPECT_EQ(cl.entryCount, 1);
  EXPECT_EQ(cl.sectorMap, nullptr);
  EXPECT_EQ(cl.chosen, nullptr);
  ASSERT_EQ(BuildSectorMap(cl, cl.entries[0], 16), 1);
  ASSERT_EQ(BuildSectorMap(cl, cl.entries[0], 16), 1);  // a rebuilt map replaces the old one
  FreeChipList(cl);
  ExpectEmpty();
  FreeChipList(cl);
  ExpectEmpty();
  // A failure inside the layout of the third entry, after groups were built for it.
  ASSERT_EQ(Load(kLine + "\n" + kLine + "\nBAD M 1 1 0x10000(1*0x8000+1*0x8000+2*) generic.bin\n"), 0);
  ExpectEmpty();
}

TEST_F(ChipListTest, SortedByKeyAndLookups) {
  ASSERT_EQ(Load("D M3 0x0002 0x0089 0x10000(1*0x10000) generica.bin\n"
                 "NEG MNEG 0x1 -1 0x10000(1*0x10000) generic.bin\n"
                 "C M1 0x227E 0x0001 0x10000(1*0x10000) generic.bin DEVCOD2=0x2222 DEVCOD3=0x2201\n"
                 "B M1b 0x227E 0x0001 0x10000(1*0x10000) generic.bin DEVCOD2=0x2221 DEVCOD3=0x2201\n"
                 "A Mx 0x22F9 0x0001 0x10000(1*0x10000) generic.bin\n"
                 "E M3 0x0001 0x0089 0x10000(1*0x10000) generica.bin\n"
                 "F M4 0x0001 0x0004 0x10000(1*0x10000) generic.bin\n"),
            1);
  std::string order;
  for (int32_t i = 0; i < cl.entryCount; ++i) order += cl.entries[i].chipName[0];
  // Manufacturer, then device code, then the extended codes; -1 widens to all ones and sorts last.
  EXPECT_EQ(order, "BCAFEDN");

  ChipEntry* e = nullptr;
  int32_t n = 0;
  ASSERT_EQ(FindChipById(cl, 1, 0x227E, &e, &n), 1);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(e->chipName, "B");
  ChipEntry* found = e;
  ASSERT_EQ(FindChipByExtendedIds(cl, 1, 0x227E, 0x2222, 0x2201, &found), 1);
  EXPECT_STREQ(found->chipName, "C");
  found = e;
  ASSERT_EQ(FindChipByExtendedIds(cl, 1, 0x227E, 0x2221, 0x2201, &found), 1);
  EXPECT_STREQ(found->chipName, "B");
  found = e;
  EXPECT_EQ(FindChipByExtendedIds(cl, 1, 0x227E, 0x2221, 0x2200, &found), 0);
  found = &cl.entries[1];  // the search starts at the given entry
  EXPECT_EQ(FindChipByExtendedIds(cl, 1, 0x227E, 0x2221, 0x2201, &found), 0);

  ASSERT_EQ(FindChipById(cl, 0x89, 1, &e, &n), 1);
  EXPECT_EQ(n, 1);
  EXPECT_STREQ(e->chipName, "E");
  EXPECT_EQ(FindChipById(cl, 0x89, 3, &e, &n), 0);
  EXPECT_EQ(n, 0);

  char name[40];
  ASSERT_EQ(FindManufacturerName(cl, 1, name), 1);
  EXPECT_STREQ(name, "M1b");  // the first in sorted order
  ASSERT_EQ(FindManufacturerName(cl, -1, name), 1);
  EXPECT_STREQ(name, "MNEG");
  EXPECT_EQ(FindManufacturerName(cl, 0xC2, name), 0);
}

TEST_F(ChipListTest, SectorMapForBothBusWidths) {
  struct Case {
    int32_t bus;
    uint32_t sectorSize, total;
    int32_t maxKiB;
  } cases[] = {{16, 0x10000, 0x400000, 64}, {32, 0x20000, 0x800000, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bus);
    ASSERT_EQ(Load("U M 0x10 0x20 0x400000(64*0x10000) generic.bin\n"), 1);
    ChipEntry& e = cl.entries[0];
    ASSERT_EQ(BuildSectorMap(cl, e, c.bus), 1);
    EXPECT_EQ(e.sizeBytes, c.total);
    ASSERT_EQ(GetSectorCount(cl), 64);
    EXPECT_EQ(cl.maxSectorKiB, c.maxKiB);
    for (int32_t i = 0; i < 64; ++i) {
      EXPECT_EQ(GetSectorStart(cl, i), i * c.sectorSize);
      EXPECT_EQ(cl.sectorMap[i].size, c.sectorSize);
    }
  }
}

TEST_F(ChipListTest, FindSectorAtBoundaries) {
  ASSERT_EQ(Load(kLine + "\n"), 1);
  ASSERT_EQ(BuildSectorMap(cl, cl.entries[0], 16), 1);
  EXPECT_EQ(cl.maxSectorKiB, 64);
  struct Case {
    uint32_t offset;
    int32_t index;
    uint32_t start, size;
  } cases[] = {{0, 0, 0, 0x2000},          {0x1FFF, 0, 0, 0x2000},        {0x2000, 1, 0x2000, 0x2000},
               {0xFFFF, 7, 0xE000, 0x2000}, {0x10000, 8, 0x10000, 0x10000}, {0x3FFFFF, 70, 0x3F0000, 0x10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    int32_t index = -1;
    uint32_t start = 1, size = 1;
    ASSERT_EQ(FindSector(cl, c.offset, &index, &start, &size), 1);
    EXPECT_EQ(index, c.index);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(size, c.size);
  }
  EXPECT_EQ(FindSector(cl, 0x400000, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(GetSectorStart(cl, 71), 0u);
  EXPECT_EQ(GetSectorStart(cl, -1), 0u);
}

TEST_F(ChipListTest, LargestSectorAcrossGroups) {
  // Top-boot layout: the big sectors come first; sizes below 1 KiB round down.
  ASSERT_EQ(Load("T M 1 1 0x110600(1*0x100000+2*0x8000+1*0x400+1*0x200) generic.bin\n"
                 "S M 1 2 0x600(1*0x400+1*0x200) generic.bin\n"),
            1);
  ASSERT_EQ(BuildSectorMap(cl, cl.entries[0], 32), 1);
  EXPECT_EQ(cl.maxSectorKiB, 2048);
  EXPECT_EQ(cl.mapSectorCount, 5);
  EXPECT_EQ(GetSectorStart(cl, 4), 0x220800u);
  ASSERT_EQ(BuildSectorMap(cl, cl.entries[1], 16), 1);
  EXPECT_EQ(cl.maxSectorKiB, 1);
  EXPECT_EQ(cl.mapSectorCount, 2);
}

TEST_F(ChipListTest, MapRefusedWhenTwoChipsExceed32Bits) {
  ASSERT_EQ(Load("HUGE M 1 1 0x80000000(2*0x40000000) generic.bin\n"), 1);
  ChipEntry& e = cl.entries[0];
  EXPECT_EQ(BuildSectorMap(cl, e, 32), 0);
  EXPECT_EQ(e.sizeBytes, 0x80000000u);
  EXPECT_EQ(cl.sectorMap, nullptr);
  ASSERT_EQ(BuildSectorMap(cl, e, 16), 1);
  EXPECT_EQ(GetSectorStart(cl, 1), 0x40000000u);
}

// The list that ships beside the program.
TEST_F(ChipListTest, ShippedListLoadsAndIsConsistent) {
  ASSERT_EQ(LoadShipped(), 1);
  ASSERT_GE(cl.entryCount, 30);

  std::set<uint64_t> keys;
  bool amd = false, intel = false, extended = false;
  std::set<uint32_t> sizes;
  for (int32_t i = 0; i < cl.entryCount; ++i) {
    ChipEntry& e = cl.entries[i];
    SCOPED_TRACE(e.chipName);
    // Two entries with the same four codes would shadow each other.
    uint64_t key = (uint64_t(uint16_t(e.manufacturerId)) << 48) | (uint64_t(uint16_t(e.deviceCode)) << 32) |
                   (uint64_t(uint16_t(e.deviceCode2)) << 16) | uint16_t(e.deviceCode3);
    EXPECT_TRUE(keys.insert(key).second);
    EXPECT_TRUE(e.manufacturerId > 0 && e.manufacturerId <= 0xFF);
    EXPECT_TRUE(e.deviceCode > 0 && e.deviceCode <= 0xFFFF);
    bool isAmd = strcasecmp(e.driverName, "generic.bin") == 0;
    bool isIntel = strcasecmp(e.driverName, "generica.bin") == 0;
    EXPECT_TRUE(isAmd || isIntel);
    amd |= isAmd;
    intel |= isIntel;
    if (isAmd) {
      EXPECT_EQ(e.softLockUnlock, 0);  // generic.bin has no unlock command
    }
    if (e.deviceCode2) {
      int32_t n = 0;
      ChipEntry* first = nullptr;
      ASSERT_EQ(FindChipById(cl, e.manufacturerId, e.deviceCode, &first, &n), 1);
      ChipEntry* found = first;
      EXPECT_EQ(FindChipByExtendedIds(cl, e.manufacturerId, e.deviceCode, e.deviceCode2, e.deviceCode3, &found), 1);
      EXPECT_EQ(found, &e);
      extended |= n > 1;
    }
    sizes.insert(e.sizeBytes);
    // Every map covers the chip exactly, with sectors the drivers' blank check can handle.
    ASSERT_EQ(BuildSectorMap(cl, e, 16), 1);
    uint32_t next = 0;
    for (int32_t s = 0; s < cl.mapSectorCount; ++s) {
      EXPECT_EQ(cl.sectorMap[s].start, next);
      EXPECT_EQ(cl.sectorMap[s].size % 32, 0u);
      next += cl.sectorMap[s].size;
    }
    EXPECT_EQ(next, e.sizeBytes);
    EXPECT_GE(cl.maxSectorKiB, 4);
  }
  EXPECT_TRUE(amd);
  EXPECT_TRUE(intel);
  EXPECT_TRUE(extended);
  for (uint32_t mbit : {8u, 16u, 32u}) EXPECT_TRUE(sizes.count(mbit << 17)) << mbit << " Mbit";
}

// The shipped list against how the parts behave: the erase command generic.bin sends (0x30)
// must clear exactly one listed sector of an SST part (the SST39VF160x/320x clear a 64 KiB
// block with it, the 400A/800A a 4 KiB sector), SST parts have no time-out bit, C3 parts lock
// every block at power-up so the programmer must unlock them while B3 parts have no lock
// commands, and every part with a family of its own is listed.
TEST_F(ChipListTest, ShippedListDrivesEachFamilyAsItsPartsBehave) {
  ASSERT_EQ(LoadShipped(), 1);
  std::set<std::pair<int32_t, int32_t>> listed;
  for (int32_t i = 0; i < cl.entryCount; ++i) {
    ChipEntry& e = cl.entries[i];
    SCOPED_TRACE(e.chipName);
    listed.insert({e.manufacturerId, e.deviceCode});
    const ChipFact* fact = FindChipFact(uint16_t(e.manufacturerId), uint16_t(e.deviceCode));
    bool intelDriver = strcasecmp(e.driverName, "generica.bin") == 0;
    if (e.manufacturerId == kManufacturerSst || (intelDriver && e.manufacturerId == kManufacturerIntel)) {
      ASSERT_NE(fact, nullptr) << "a part without its family";
    }
    if (!fact) continue;
    if (IsSst(fact->family)) {
      EXPECT_EQ(e.noErrorBits, 1);
      EXPECT_EQ(e.unlockBypass, 0) << "no unlock-bypass mode";
      EXPECT_EQ(e.writeBufferWords, 0) << "no write buffer";
      uint32_t unit = fact->family == FlashFamily::kSstSector30 ? kSstSectorBytes : kSstBlockBytes;
      ASSERT_EQ(BuildSectorMap(cl, e, 16), 1);
      for (int32_t k = 0; k < cl.mapSectorCount; ++k)
        ASSERT_EQ(cl.sectorMap[k].size, unit) << "sector " << k;
    } else {
      EXPECT_TRUE(intelDriver);
      if (fact->family == FlashFamily::kIntelC3) {
        EXPECT_NE(e.softLockUnlock, 0);
      }
      if (fact->family == FlashFamily::kIntelB3) {
        EXPECT_EQ(e.softLockUnlock, 0) << "no lock commands";
      }
    }
  }
  for (const ChipFact& fact : kChipFacts)
    EXPECT_TRUE(listed.count({fact.manufacturer, fact.device})) << std::hex << fact.device;
}

}  // namespace
