// The flash chip models driven by the command sequences that the flash drivers and the
// detection agent use.
#include "tests/simflash/rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace simflash_test;

struct Cfg {
  FlashKind kind;
  int bus;
  bool real;
};

void PrintTo(const Cfg& c, std::ostream* os) {
  *os << (c.kind == FlashKind::Amd ? "amd" : "intel") << " " << c.bus << "-bit "
      << (c.real ? "real" : "fast");
}

class FlashModel : public testing::TestWithParam<Cfg> {
 protected:
  Rig Make(bool locked = false) { return Rig(GetParam().kind, GetParam().bus, GetParam().real, locked); }
};

std::string CfgName(const testing::TestParamInfo<Cfg>& info) {
  return std::string(info.param.kind == FlashKind::Amd ? "Amd" : "Intel") +
         std::to_string(info.param.bus) + (info.param.real ? "Real" : "Fast");
}

INSTANTIATE_TEST_SUITE_P(
    KindsBusesTimings, FlashModel,
    testing::Values(Cfg{FlashKind::Amd, 16, false}, Cfg{FlashKind::Amd, 16, true},
                    Cfg{FlashKind::Amd, 32, false}, Cfg{FlashKind::Amd, 32, true},
                    Cfg{FlashKind::Intel, 16, false}, Cfg{FlashKind::Intel, 16, true},
                    Cfg{FlashKind::Intel, 32, false}, Cfg{FlashKind::Intel, 32, true}),
    CfgName);

TEST_P(FlashModel, AnswersTheIdentificationProbe) {
  Rig r = Make();
  r.LoadPattern();
  bool amd = r.kind == FlashKind::Amd;
  uint32_t manufacturer = r.Rep(amd ? 0x01 : 0x89), device = r.Rep(amd ? 0x227E : 0x8801);
  for (uint32_t base : {0u, 0x10000u * r.B()}) {
    SCOPED_TRACE(base);
    uint32_t a = r.Rd(base), b = r.Rd(base + r.B());
    r.Wr(base, r.Rep(0x90));
    if (amd) {  // a lone 0x90 is ignored: the array still reads
      EXPECT_EQ(r.Rd(base), a);
      EXPECT_EQ(r.Rd(base + r.B()), b);
    }
    r.ReadMode();
    EXPECT_EQ(r.Probe(base), std::make_pair(manufacturer, device));
    if (amd) {
      EXPECT_EQ(r.Rd(base + 0x0E * r.B()), r.Rep(0x2210));
      EXPECT_EQ(r.Rd(base + 0x0F * r.B()), r.Rep(0x2201));
    }
    // Left in identification mode (no driver ran): probing again still finds the ids.
    EXPECT_EQ(r.Probe(base), std::make_pair(manufacturer, device));
    r.ReadMode();
    EXPECT_EQ(r.Rd(base), a);
    EXPECT_EQ(r.Rd(base + r.B()), b);
  }
}

TEST_P(FlashModel, ProgramClearsBitsAndShowsBusyUntilDone) {
  Rig r = Make();
  r.LoadPattern();
  bool amd = r.kind == FlashKind::Amd;
  uint32_t off = 0x1234 * r.B(), old = r.Rd(off);
  uint32_t data = old & (r.bus == 32 ? 0xF0A50F5A : 0x0F5A);
  r.StartProgram(off, data);
  EXPECT_TRUE(r.fa.Busy());
  uint32_t s1 = r.Rd(off), s2 = r.Rd(off);
  for (int chip = 0; chip < r.bus / 16; ++chip) {
    uint16_t h1 = Rig::Half(s1, chip), h2 = Rig::Half(s2, chip), d = Rig::Half(data, chip);
    if (amd) {
      EXPECT_EQ(h1 & 0x80, ~d & 0x80) << "DQ7 is the complement of the data bit";
      EXPECT_EQ((h1 ^ h2) & 0x40, 0x40) << "DQ6 toggles";
      EXPECT_EQ(h1 & 0x20, 0) << "no time-out";
    } else {
      EXPECT_EQ(h1 & 0x80, 0) << "SR7 busy";
    }
  }
  if (r.real) {
    EXPECT_EQ(r.fa.NextEventNs(), 10'000u);
    r.now = 9'999;
    EXPECT_TRUE(r.fa.Busy());
    EXPECT_NE(r.Rd(off), amd ? data : r.Rep(0x80));
    r.now = 10'000;
  }
  EXPECT_FALSE(r.fa.Busy());
  EXPECT_EQ(r.fa.NextEventNs(), UINT64_MAX);
  if (amd) {
    // The read that meets the end: DQ15-DQ7 show the data, DQ6-DQ0 still status (data
    // polling's "read again" step is needed).
    uint32_t end = r.Rd(off);
    for (int chip = 0; chip < r.bus / 16; ++chip) {
      uint16_t h = Rig::Half(end, chip), d = Rig::Half(data, chip);
      EXPECT_EQ(h & 0xFF80, d & 0xFF80);
      EXPECT_NE(h, d) << "DQ6-DQ0 are status on this read";
    }
  } else {
    EXPECT_EQ(r.Rd(off), r.Rep(0x80)) << "status mode until read array";
    r.ReadMode();
  }
  EXPECT_EQ(r.Rd(off), data);
  EXPECT_EQ(r.Word(off), data);
  // Bits only go from 1 to 0: programming the old value again leaves the new one. The AMD
  // kind reports the attempt with its time-out bit; the Intel kind leaves it to the verify.
  Result again = r.Program(off, old);
  EXPECT_EQ(again.outcome, amd ? Outcome::Error : Outcome::Done);
  r.ReadMode();
  EXPECT_EQ(r.Rd(off), data);
  EXPECT_EQ(r.Word(off - r.B()), r.Rd(off - r.B()));
}

TEST_P(FlashModel, SectorEraseSetsOnlyItsSectorToOnes) {
  struct Case {
    uint32_t sector, firstWord, words;
    uint64_t ns;
  };
  for (Case c : {Case{1, 0x1000, 0x1000, 62'500'000}, Case{9, 0x10000, 0x8000, 500'000'000}}) {
    SCOPED_TRACE(c.sector);
    Rig r = Make();
    r.LoadPattern();
    uint32_t first = c.firstWord * r.B(), end = (c.firstWord + c.words) * r.B();
    r.StartErase(first + 0x40);
    bool amd = r.kind == FlashKind::Amd;
    uint64_t window = amd ? 50'000 : 0;  // the AMD kind waits 50 us for more sectors
    if (r.real && amd) {
      EXPECT_EQ(r.fa.NextEventNs(), window);
    }
    uint32_t s = r.Rd(first);
    EXPECT_EQ(s & r.Rep(0x80), 0u);
    if (amd) {
      EXPECT_EQ(s & r.Rep(0x08), 0u) << "DQ3: the window is open";
    }
    r.now = window;
    s = r.Rd(first);
    EXPECT_EQ(s & r.Rep(0x80), 0u);
    if (amd) {
      EXPECT_EQ(s & r.Rep(0x08), r.Rep(0x08)) << "DQ3: erasing";
    }
    if (r.real) {
      EXPECT_EQ(r.fa.NextEventNs(), window + c.ns);
    }
    EXPECT_EQ(r.Wait(first, 0xFFFFFFFF, 1'000'000).outcome, Outcome::Done);
    if (r.real) {
      EXPECT_GE(r.now, window + c.ns);
    }
    std::vector<uint8_t> want = r.pattern;
    std::fill(want.begin() + first, want.begin() + end, 0xFF);
    EXPECT_EQ(r.content(), want);
  }
}

TEST_P(FlashModel, FaultsShowAsTheChipsErrorBits) {
  struct Case {
    const char* fault;
    bool erase;
    uint16_t amdBits;    // DQ7 | DQ5 of the faulty chip once it gave up (or for ever, stuck)
    uint16_t intelBits;  // its status register
    bool recovers;       // AMD: the reset command ends it; Intel: the chip is ready again
  };
  const Case cases[] = {
      {"program", false, 0xA0, 0x90, true},
      {"erase", true, 0x20, 0xA0, true},
      {"stuck", false, 0x80, 0x00, false},
      {"stuck", true, 0x00, 0x00, false},
  };
  for (const Case& c : cases) {
    for (int chip = 0; chip < GetParam().bus / 16; ++chip) {
      SCOPED_TRACE(std::string(c.fault) + (c.erase ? " erase" : " program") + " chip " +
                   std::to_string(chip));
      Rig r = Make();
      r.LoadPattern();
      bool amd = r.kind == FlashKind::Amd;
      uint32_t off = 0x1100 * r.B();
      r.fa.AddFault(c.fault, off + 2 * chip);
      if (c.erase) r.StartErase(0x1000 * r.B());
      else r.StartProgram(off, 0);
      for (int i = 0; i < 8; ++i) r.Rd(off);  // long enough in fast timing
      r.now = 10'000'000'000;                 // and in real timing
      r.Rd(off);  // the healthy chip's read that meets its end
      uint32_t v = r.Rd(off);
      if (!amd) {
        r.Wr(off, r.Cmd(0x70));
        v = r.Rd(off);
      }
      uint32_t healthy = c.erase ? 0xFFFF : 0;
      for (int k = 0; k < r.bus / 16; ++k) {
        uint16_t h = Rig::Half(v, k);
        if (k != chip) EXPECT_EQ(h, amd ? healthy : 0x80) << "healthy chip " << k;
        else if (amd) EXPECT_EQ(h & 0xA0, c.amdBits);
        else EXPECT_EQ(h & 0xB2, c.intelBits);
      }
      EXPECT_EQ(r.fa.Busy(), amd || !c.recovers);
      EXPECT_EQ(r.fa.NextEventNs(), UINT64_MAX);
      // The faulty chip's data stayed as it was.
      uint32_t probe = c.erase ? 0x1000 * r.B() + 2 * chip : off + 2 * chip;
      EXPECT_EQ(r.content()[probe], r.pattern[probe]);
      r.ReadMode();
      EXPECT_EQ(r.fa.Busy(), !c.recovers);
      if (!c.recovers) {
        r.fa.Reset();
        EXPECT_FALSE(r.fa.Busy());
      }
      EXPECT_EQ(r.Rd(probe - probe % r.B()), r.Word(probe - probe % r.B())) << "read array";
    }
  }
}

TEST_P(FlashModel, DriverSequencesSucceedAndFailTheWayTheDriversSeeIt) {
  Rig r = Make();
  r.LoadPattern();
  uint32_t off = 0x2000 * r.B();
  EXPECT_EQ(r.Erase(off).outcome, Outcome::Done);
  EXPECT_EQ(r.Program(off, r.Rep(0x1234)).outcome, Outcome::Done);
  EXPECT_EQ(r.Rd(off), r.Rep(0x1234));
  r.fa.AddFault("program", off + r.B());
  r.fa.AddFault("program", off + r.B() + 2);  // both chips of a 32-bit bus
  Result bad = r.Program(off + r.B(), 0);
  EXPECT_EQ(bad.outcome, Outcome::Error);
  if (r.kind == FlashKind::Amd) {
    EXPECT_EQ(bad.value & r.Rep(0xA0), r.Rep(0xA0));
  }
  else EXPECT_EQ(bad.value, r.Rep(0x90));
  r.ReadMode();
  EXPECT_EQ(r.Rd(off + r.B()), r.Rep(0xFFFF)) << "the word did not program";
}

// The commands of the AMD kind that only it has.
TEST(AmdFlash, ChipEraseAndIgnoredCommands) {
  for (int bus : {16, 32}) {
    SCOPED_TRACE(bus);
    Rig r(FlashKind::Amd, bus, true);
    r.LoadPattern();
    r.AmdCmd(0x80);
    r.AmdCmd(0x10);
    EXPECT_EQ(r.fa.NextEventNs(), 2'000'000'000u) << "0.5 s per 64 KiB of one chip";
    r.AmdCmd(0xA0);  // ignored while busy
    r.Wr(0, 0);
    EXPECT_EQ(r.Wait(0, 0xFFFFFFFF, 1'000'000).outcome, Outcome::Done);
    EXPECT_EQ(r.content(), std::vector<uint8_t>(r.fa.SizeBytes(), 0xFF));
    // A sector that will not erase: the chip erase times out, the other sectors are erased.
    r.LoadPattern();
    r.fa.AddFault("erase", 0x1004 * r.B());
    r.fa.AddFault("erase", 0x1004 * r.B() + 2);  // both chips of a 32-bit bus
    r.AmdCmd(0x80);
    r.AmdCmd(0x10);
    Result res = r.Wait(0, 0xFFFFFFFF, 1'000'000);
    EXPECT_EQ(res.outcome, Outcome::Error);
    EXPECT_EQ(res.value & r.Rep(0xA0), r.Rep(0x20));
    r.ReadMode();
    std::vector<uint8_t> want(r.fa.SizeBytes(), 0xFF);
    std::copy(r.pattern.begin() + 0x1000 * r.B(), r.pattern.begin() + 0x2000 * r.B(),
              want.begin() + 0x1000 * r.B());
    EXPECT_EQ(r.content(), want);
    // A wrong unlock address ends the sequence: no program happens.
    r.Wr(0x555 * r.B(), r.Cmd(0xAA));
    r.Wr(0x2AA * r.B(), r.Cmd(0x55));
    r.Wr(0x555 * r.B(), r.Cmd(0xA0));
    r.Wr(0, 0);
    EXPECT_FALSE(r.fa.Busy());
    EXPECT_EQ(r.Rd(0), r.Word(0));
    EXPECT_EQ(r.Rd(0), r.Rep(0xFFFF));
  }
}

// Block locking of the Intel kind.
TEST(IntelFlash, LockedBlocksRefuseProgramAndErase) {
  for (int bus : {16, 32}) {
    SCOPED_TRACE(bus);
    Rig r(FlashKind::Intel, bus, false, /*locked=*/true);
    r.LoadPattern();
    uint32_t a = 0x1000 * r.B(), b = 0x2000 * r.B();
    Result res = r.Program(a, 0);
    EXPECT_EQ(res.outcome, Outcome::Error);
    EXPECT_EQ(res.value, r.Rep(0x92)) << "SR4 and SR1";
    r.Wr(a, r.Cmd(0x70));
    EXPECT_EQ(r.Rd(a), r.Rep(0x92)) << "error bits stay";
    r.Wr(a, r.Cmd(0x50));
    EXPECT_EQ(r.Rd(a), r.Rep(0x80)) << "until cleared";
    res = r.Erase(a);
    EXPECT_EQ(res.value, r.Rep(0xA2)) << "SR5 and SR1";
    r.Wr(a, r.Cmd(0x50));
    EXPECT_EQ(r.content(), r.pattern);
    r.Wr(a, r.Cmd(0x90));
    EXPECT_EQ(r.Rd(a + 2 * r.B()), r.Rep(1)) << "lock bit in the identifier space";
    // Unlock as the driver does: 0x60, 0xD0, 0xFF at the block.
    for (uint8_t c : {0x60, 0xD0, 0xFF}) r.Wr(a, r.Cmd(c));
    EXPECT_EQ(r.Erase(a).outcome, Outcome::Done);
    EXPECT_EQ(r.Program(a, r.Rep(0x4321)).outcome, Outcome::Done);
    EXPECT_EQ(r.Rd(a), r.Rep(0x4321));
    EXPECT_EQ(r.Program(b, 0).outcome, Outcome::Error) << "other blocks stay locked";
    r.Wr(b, r.Cmd(0x50));
    // Lock again; a reset locks every block as at power-up.
    r.Wr(a, r.Cmd(0x60));
    r.Wr(a, r.Cmd(0x01));
    EXPECT_EQ(r.Program(a, 0).value, r.Rep(0x92));
    for (uint8_t c : {0x60, 0xD0, 0xFF}) r.Wr(a, r.Cmd(c));
    r.fa.Reset();
    EXPECT_EQ(r.Program(a, 0).value, r.Rep(0x92));
    // A bad confirm is a command sequence error.
    r.fa.Reset();
    r.Wr(a, r.Cmd(0x20));
    r.Wr(a, r.Cmd(0xFF));
    EXPECT_EQ(r.Rd(a), r.Rep(0xB0));
  }
}

TEST(IntelFlash, PageProgramTakesAPageOfWordsThenProgramsThem) {
  for (bool real : {false, true}) {
    for (int bus : {16, 32}) {
      SCOPED_TRACE(std::to_string(bus) + (real ? " real" : " fast"));
      Rig r(FlashKind::Intel, bus, real);
      r.LoadPattern();
      r.Erase(0);
      std::vector<uint8_t> want = r.content();
      uint32_t page = 0x200, words = 128;  // 256 bytes of each chip
      r.fa.AddFault("program", page + 5 * r.B());
      r.Wr(page, r.Cmd(0x41));
      for (uint32_t i = 0; i < words; ++i) {
        uint32_t v = 0x9D000000u + i * 0x10203u;
        EXPECT_FALSE(r.fa.Busy()) << "not before the last word";
        r.Wr(page + i * r.B(), v);
        for (unsigned k = 0; k < r.B(); ++k)
          if (i != 5 || k >= 2) want[page + i * r.B() + k] = uint8_t(v >> (8 * k));
      }
      if (real) {
        EXPECT_EQ(r.fa.NextEventNs(), r.now + 10'000u * (128 / 4));
      }
      Result res = r.Wait(page, 0, 1000);
      // The one faulty word (low chip) sets SR4; the rest of the page is programmed.
      EXPECT_EQ(res.outcome, Outcome::Error);
      EXPECT_EQ(res.value, r.bus == 32 ? 0x00800090u : 0x90u);
      EXPECT_EQ(r.content(), want);
    }
  }
}

TEST(FlashBus, ThirtyTwoBitBusInterleavesTwoChips) {
  Rig r(FlashKind::Amd, 32, false);
  EXPECT_EQ(r.fa.SizeBytes(), 0x80000u);
  EXPECT_EQ(r.Program(4, 0x11223344).outcome, Outcome::Done);
  std::vector<uint8_t> c = r.content();
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + 4, c.begin() + 8),
            (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(r.fa.Read(4, 1), 0x44u);
  EXPECT_EQ(r.fa.Read(7, 1), 0x11u);
  EXPECT_EQ(r.fa.Read(6, 2), 0x1122u);
  // Two different chips side by side answer each with its own ids.
  FlashArray two({Spec(kAmdSpec), Spec("amd:0x20:0x22C4:0x40000:8*0x2000+3*0x10000")}, 32,
                 FlashSetup(), nullptr);
  two.Write(0x15554, 0xAAAAAAAA, 4);
  two.Write(0xAAA8, 0x55555555, 4);
  two.Write(0x15554, 0x90909090, 4);
  EXPECT_EQ(two.Read(0, 4), 0x00200001u);
  EXPECT_EQ(two.Read(4, 4), 0x22C4227Eu);
}

TEST(FlashBus, LoadAndContentRoundTrip) {
  for (int bus : {16, 32}) {
    SCOPED_TRACE(bus);
    Rig r(FlashKind::Intel, bus, false);
    std::vector<uint8_t> bytes(r.fa.SizeBytes());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 13 + (i >> 9));
    EXPECT_EQ(bytes.size(), 0x40000u * (bus / 16));
    ASSERT_TRUE(r.fa.Load(bytes));
    EXPECT_EQ(r.content(), bytes);
    EXPECT_EQ(r.fa.Read(0x100, 4), uint32_t(bytes[0x100] | bytes[0x101] << 8 |
                                            bytes[0x102] << 16 | uint32_t(bytes[0x103]) << 24));
    for (size_t wrong : {bytes.size() - 2, bytes.size() + 2, size_t(0)})
      EXPECT_FALSE(r.fa.Load(std::vector<uint8_t>(wrong, 0)));
    EXPECT_EQ(r.content(), bytes);
    // Offsets past the chips wrap, as the chips decode only their own address lines.
    EXPECT_EQ(r.fa.Read(r.fa.SizeBytes() + 0x100, 4), r.fa.Read(0x100, 4));
  }
}

TEST(FlashSpecText, ParsesChipSpecs) {
  FlashChipSpec s;
  std::string error;
  ASSERT_TRUE(ParseChipSpec("amd:0x01:0x22F6:0x400000:8*0x2000+63*0x10000", &s, &error)) << error;
  EXPECT_EQ(s.kind, FlashKind::Amd);
  EXPECT_EQ(s.manufacturer, 1);
  EXPECT_EQ(s.device, 0x22F6);
  EXPECT_EQ(s.dev2, 0);
  EXPECT_EQ(s.sizeBytes, 0x400000u);
  ASSERT_EQ(s.sectorSizes.size(), 71u);
  EXPECT_EQ(s.sectorSizes[7], 0x2000u);
  EXPECT_EQ(s.sectorSizes[8], 0x10000u);
  ASSERT_TRUE(ParseChipSpec("INTEL: 137 :0x88C3:010:0x2201:0x200000: 2 * 0x8000 + 31*0x10000", &s,
                            &error)) << error;
  EXPECT_EQ(s.kind, FlashKind::Intel);
  EXPECT_EQ(s.manufacturer, 0x89);
  EXPECT_EQ(s.dev2, 8) << "a leading 0 is octal";
  EXPECT_EQ(s.dev3, 0x2201);
  EXPECT_EQ(s.sectorSizes.size(), 33u);

  for (const char* bad : {
           "", "amd:1:2:0x10000", "amd:1:2:3:0x10000:1*0x10000", "flash:1:2:0x10000:1*0x10000",
           "amd:0x10000:2:0x10000:1*0x10000", "amd:1:22F6:0x10000:1*0x10000",
           "amd:-1:2:0x10000:1*0x10000", "amd:1:2:0x400000:8*0x2000+62*0x10000",
           "amd:1:2:0x10001:1*0x10001", "amd:1:2:0x10000:0*0x1000+1*0x10000",
           "amd:1:2:0x10000:1x0x10000", "amd:1:2:0x10000:", "amd:1:2:0x2000000:2*0x1000000",
           "amd:1:2:0x10000:16777216*16777216", "amd:1:2:0x10000:1*0x8000+"}) {
    error.clear();
    EXPECT_FALSE(ParseChipSpec(bad, &s, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(FlashSpecText, ParsesFaultsAndChecksBuses) {
  std::string kind, error;
  uint32_t offset = 0;
  ASSERT_TRUE(ParseFlashFault("erase@0x10000", &kind, &offset, &error)) << error;
  EXPECT_EQ(kind, "erase");
  EXPECT_EQ(offset, 0x10000u);
  for (const char* bad : {"burn@0x10", "program", "program@", "stuck@0x1G", "@0x10"})
    EXPECT_FALSE(ParseFlashFault(bad, &kind, &offset, &error)) << bad;

  FlashChipSpec a = Spec(kAmdSpec), small = Spec("amd:1:2:0x20000:2*0x10000");
  struct Case {
    std::vector<FlashChipSpec> chips;
    int bus;
    bool ok;
  };
  for (const Case& c : {Case{{a}, 16, true}, Case{{a, a}, 16, false}, Case{{a}, 32, true},
                        Case{{a, a}, 32, true}, Case{{a, small}, 32, false}, Case{{}, 16, false},
                        Case{{a}, 8, false}})
    EXPECT_EQ(CheckFlashBus(c.chips, c.bus, &error), c.ok) << c.chips.size() << " at " << c.bus;
}

}  // namespace
