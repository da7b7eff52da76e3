// What the flash models take from the parts' datasheets beyond the plain command sets: each
// test names the behaviour it follows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/simflash/rig.h"

namespace {

using namespace simflash_test;

constexpr uint32_t kSector1 = 0x2000, kSector2 = 0x4000, kSector9 = 0x20000;  // 16-bit bus

FlashSetup Real() { return Rig::Setup(true); }

// Am29LV160D / S29GL-N "Data# Polling": the system must give the program address, or an
// address within a sector being erased, to read valid status on DQ7. Elsewhere the model
// shows what the finished operation would show, so a driver that polls the wrong word
// believes the operation done.
TEST(AmdDataPolling, ValidOnlyAtTheProgrammedWordOrInTheErasingSectors) {
  Rig r(kAmdSpec, 16, Real());
  r.StartProgram(0x100, 0x0012);  // bit 7 of the data is 0
  EXPECT_EQ(r.Rd(0x100) & 0x80, 0x80u) << "the complement at the programmed word";
  EXPECT_EQ(r.Rd(0x102) & 0x80, 0u) << "elsewhere DQ7 already looks done";
  EXPECT_EQ(r.Wait(0x102, 0x0012, 0).outcome, Outcome::Done);
  EXPECT_TRUE(r.fa.Busy()) << "while the program still runs";
  r.now = 1'000'000;
  r.ReadMode();

  r.StartErase(kSector1);
  r.now += 50'000;  // the erase has begun
  EXPECT_EQ(r.Rd(kSector1 + 0x10) & 0x88, 0x08u) << "DQ7 0, DQ3 1 in the sector";
  EXPECT_EQ(r.Rd(kSector2) & 0x88, 0x88u) << "DQ7 1 outside it";
  r.now += 1'000'000'000;
  r.ReadMode();

  r.AmdCmd(0x80);
  r.AmdCmd(0x10);
  EXPECT_EQ(r.Rd(kSector9) & 0x80, 0u) << "a chip erase erases every sector";
}

// AMD "Reading Toggle Bits" / SST "Data# Polling": on the read that meets the end of an
// operation DQ7 may already show the data while DQ6-DQ0 still show status, so the system
// reads once more; the next read shows the data.
TEST(AmdDataPolling, TheReadThatMeetsTheEndShowsDataOnlyFromDq7Up) {
  for (const std::string& spec : {std::string(kAmdSpec), FactSpec(FirstChipOf(FlashFamily::kSstSector50))}) {
    SCOPED_TRACE(spec);
    Rig r(spec, 16, Real());
    r.StartProgram(0x300, 0xA5C3);
    r.now = 1'000'000;
    uint16_t end = uint16_t(r.Rd(0x300));
    EXPECT_EQ(end & 0xFF80, 0xA580);
    EXPECT_NE(end, 0xA5C3);
    EXPECT_EQ(r.Rd(0x300), 0xA5C3u);
  }
}

// "The system must write the reset command to exit the autoselect mode": program and erase
// sequences written in autoselect do nothing; F0, alone or after the unlock cycles, leaves it.
TEST(AmdAutoselect, IsLeftOnlyByTheReset) {
  for (const std::string& spec : {std::string(kAmdSpec), FactSpec(FirstChipOf(FlashFamily::kSstSector30))}) {
    SCOPED_TRACE(spec);
    Rig r(spec, 16, Rig::Setup(false));
    r.LoadPattern();
    uint16_t manufacturer = Spec(spec).manufacturer;
    for (bool unlocked : {false, true}) {
      r.AmdCmd(0x90);
      r.StartProgram(0x4000, 0);
      EXPECT_FALSE(r.fa.Busy());
      r.StartErase(kSector2);
      EXPECT_FALSE(r.fa.Busy());
      EXPECT_EQ(r.Rd(0), manufacturer) << "still in autoselect";
      if (unlocked) r.ReadMode();
      else r.Wr(0x1234, 0xF0F0);
      EXPECT_EQ(r.content(), r.pattern);
      EXPECT_EQ(r.Rd(0), r.Word(0)) << "read array again";
    }
  }
}

// Am29LV160D "Sector Erase Command Sequence": after the command a 50 us time-out accepts
// further sector addresses (each 30h starting it again, DQ3 = 0 meanwhile); any other command
// in that time resets the device to read array, nothing erased.
TEST(AmdSectorErase, WindowTakesMoreSectorsAndAnythingElseAbortsIt) {
  struct Case {
    const char* name;
    uint32_t secondAt;   // 0: no second write
    uint32_t second;     // what it writes after 30 us
    bool erases1, erases9;
    uint64_t doneAtNs;   // when the erase ends (0: no erase)
  };
  const Case cases[] = {
      {"one sector", 0, 0, true, false, 50'000 + 62'500'000},
      {"a second sector", kSector9, 0x3030, true, true, 80'000 + 62'500'000 + 500'000'000},
      {"a reset", 0xAAAA, 0xF0F0, false, false, 0},
      {"a program sequence", 0xAAAA, 0xAAAA, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(kAmdSpec, 16, Real());
    r.LoadPattern();
    r.StartErase(kSector1);
    EXPECT_EQ(r.Rd(kSector1) & 0x08, 0u);
    r.now = 30'000;
    if (c.secondAt) r.Wr(c.secondAt, c.second);
    EXPECT_EQ(r.fa.Busy(), c.doneAtNs != 0);
    if (c.doneAtNs) {
      r.now = c.doneAtNs - 1;
      EXPECT_EQ(r.Rd(kSector1) & 0x88, 0x08u) << "erasing";
      r.Wr(kSector2, 0x3030);  // too late for the window: ignored
      r.now = c.doneAtNs;
      EXPECT_FALSE(r.fa.Busy());
    }
    std::vector<uint8_t> want = r.pattern;
    if (c.erases1) std::fill(want.begin() + kSector1, want.begin() + kSector1 + 0x2000, 0xFF);
    if (c.erases9) std::fill(want.begin() + kSector9, want.begin() + kSector9 + 0x10000, 0xFF);
    EXPECT_EQ(r.content(), want);
  }
}

// Am29LV160D "Sector Protection": autoselect word 2 of a protected sector reads 1; a program
// there shows Data# Polling for about 1 us and an erase of only protected sectors for about
// 100 us, then the device returns to read array with the data unchanged, DQ5 never set; a
// chip erase skips protected sectors.
TEST(AmdProtectedSector, ShowsStatusBrieflyAndChangesNothing) {
  Rig r(kAmdSpec, 16, Real());
  r.LoadPattern();
  r.fa.AddFault("protect", kSector1 + 0x10);
  r.AmdCmd(0x90);
  EXPECT_EQ(r.Rd(kSector1 + 4), 1u);
  EXPECT_EQ(r.Rd(kSector2 + 4), 0u);
  r.ReadMode();
  struct Step {
    const char* name;
    bool erase;
    uint64_t ns;
  };
  for (Step s : {Step{"program", false, 1'000}, Step{"erase", true, 50'000 + 100'000}}) {
    SCOPED_TRACE(s.name);
    uint64_t start = r.now;
    if (s.erase) r.StartErase(kSector1);
    else r.StartProgram(kSector1 + 0x20, 0);
    r.now = start + s.ns - 1;
    EXPECT_EQ(r.Rd(kSector1 + 0x20) & 0x20, 0u) << "no DQ5";
    EXPECT_TRUE(r.fa.Busy());
    r.now = start + s.ns;
    EXPECT_FALSE(r.fa.Busy());
    EXPECT_EQ(r.content(), r.pattern);
  }
  r.AmdCmd(0x80);
  r.AmdCmd(0x10);
  r.now += 10'000'000'000;
  EXPECT_FALSE(r.fa.Busy());
  std::vector<uint8_t> want(r.pattern.size(), 0xFF);
  std::copy(r.pattern.begin() + kSector1, r.pattern.begin() + kSector2, want.begin() + kSector1);
  EXPECT_EQ(r.content(), want);
}

// A 0 programmed to 1: the AMD datasheets give DQ5 (the embedded algorithm gives up) and allow
// an end with the data unchanged; the SST39VF parts have no DQ5 and always end normally.
TEST(AmdOverprogram, EndsInDq5OrWithTheDataUnchanged) {
  struct Case {
    std::string spec;
    bool unchanged;  // --overprogram unchanged
    Outcome outcome;
  };
  const Case cases[] = {
      {kAmdSpec, false, Outcome::Error},
      {kAmdSpec, true, Outcome::Done},
      {FactSpec(FirstChipOf(FlashFamily::kSstSector30)), false, Outcome::Done},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec + (c.unchanged ? " unchanged" : ""));
    FlashSetup setup = Rig::Setup(false);
    setup.overprogramUnchanged = c.unchanged;
    Rig r(c.spec, 16, setup);
    EXPECT_EQ(r.Program(0x40, 0x0000).outcome, Outcome::Done);
    Result again = r.Program(0x40, 0x0001);  // DQ7 agrees, bit 0 cannot come back
    EXPECT_EQ(again.outcome, c.outcome);
    r.ReadMode();
    EXPECT_EQ(r.Rd(0x40), 0u);
  }
}

// Am29LV160D "Unlock Bypass Command Sequence": AA 55 20 enters the mode, where A0 and the data
// program a word in two cycles; only that and the two-cycle Unlock Bypass Reset (90, 00) are
// valid, so erase, autoselect and the reset do nothing (the reset only ends a program whose DQ5
// went up, and the mode stays). The SST39VF parts list no such command: 20 does nothing there.
TEST(AmdUnlockBypass, ProgramsInTwoCyclesUntilTheBypassReset) {
  Rig r(kAmdSpec, 16, Rig::Setup(false));
  r.AmdCmd(0x20);
  auto program = [&](uint32_t off, uint16_t data) {
    r.Wr(0x1234, 0xA0A0);  // the address does not matter
    r.Wr(off, data);
    return r.Wait(off, data, 0).outcome;
  };
  EXPECT_EQ(program(0x100, 0x1234), Outcome::Done);
  r.StartErase(kSector1);
  r.AmdCmd(0x90);
  EXPECT_FALSE(r.fa.Busy()) << "no erase in the mode";
  EXPECT_EQ(r.Rd(0), 0xFFFFu) << "no autoselect";
  r.ReadMode();
  EXPECT_EQ(program(0x102, 0x5678), Outcome::Done) << "the reset does not leave the mode";
  EXPECT_EQ(program(0x102, 0x5679), Outcome::Error) << "a 0 that cannot become 1";
  r.Wr(0, 0xF0F0);
  EXPECT_FALSE(r.fa.Busy());
  EXPECT_EQ(program(0x104, 0x0000), Outcome::Done) << "still in the mode";
  r.Wr(0x4444, 0x9090);
  r.Wr(0x8888, 0x0000);
  r.Wr(0, 0xA0A0);
  r.Wr(0x106, 0x0000);
  EXPECT_FALSE(r.fa.Busy()) << "left: A0 alone is no command";
  r.StartErase(kSector1);
  EXPECT_TRUE(r.fa.Busy()) << "the plain commands again";
  EXPECT_EQ(r.Word(0x100), 0x1234u);
  EXPECT_EQ(r.Word(0x102), 0x5678u);
  EXPECT_EQ(r.Word(0x104), 0x0000u);
  EXPECT_EQ(r.Word(0x106), 0xFFFFu);

  Rig sst(FactSpec(FirstChipOf(FlashFamily::kSstSector30)), 16, Rig::Setup(false));
  sst.AmdCmd(0x20);
  sst.Wr(0, 0xA0A0);
  sst.Wr(0x100, 0x1234);
  EXPECT_FALSE(sst.fa.Busy());
  EXPECT_EQ(sst.Word(0x100), 0xFFFFu);
}

// A write buffer of 16 words a line that programs a line in 200 us.
FlashSetup Buffered() {
  FlashSetup s = Real();
  s.timing.bufferWords = 16;
  s.timing.bufferNs = 200'000;
  return s;
}

// S29GL-N "Write Buffer Programming": AA 55 25 at the sector, the number of locations less
// one, the locations of one write-buffer page in any order (one loaded twice counts twice and
// keeps its last data), then 29 at the sector; the page programs in the buffer's time, whole
// or partial, and Data# Polling is valid at the last location loaded. Without a buffer (no
// buffer= timing, the legacy parts) 25 is no command.
TEST(AmdWriteBuffer, ProgramsTheLocationsLoadedIntoOneLine) {
  const uint32_t line = kSector2 + 0x20;  // the third 16-word line of the sector
  for (bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "buffer" : "no buffer");
    Rig r(kAmdSpec, 16, buffered ? Buffered() : Real());
    r.AmdCmd(0x25, kSector2);
    r.Wr(kSector2 + 0x100, 3);  // four locations, the count at another address of the sector
    r.Wr(line + 6, 0x1111);
    r.Wr(line + 2, 0x2222);
    r.Wr(line + 6, 0x3333);
    r.Wr(line + 0x1E, 0x0044);
    r.Wr(kSector2 + 0x200, 0x2929);
    EXPECT_EQ(r.fa.Busy(), buffered);
    if (!buffered) {
      EXPECT_EQ(r.content(), std::vector<uint8_t>(r.fa.SizeBytes(), 0xFF));
      continue;
    }
    EXPECT_EQ(r.Rd(line + 0x1E) & 0x80, 0x80u) << "the complement at the last location";
    EXPECT_EQ(r.Rd(line + 2) & 0x80, 0u) << "not valid at the others";
    EXPECT_EQ(r.fa.NextEventNs(), 200'000u);
    r.now = 200'000;
    EXPECT_EQ(r.Wait(line + 0x1E, 0x0044, 0).outcome, Outcome::Done);
    std::vector<uint8_t> want(r.fa.SizeBytes(), 0xFF);
    for (auto [off, v] : {std::pair<uint32_t, uint16_t>{line + 2, 0x2222}, {line + 6, 0x3333}, {line + 0x1E, 0x0044}}) {
      want[off] = uint8_t(v);
      want[off + 1] = uint8_t(v >> 8);
    }
    EXPECT_EQ(r.content(), want);
  }
}

// S29GL-N "Write Buffer Programming" and S29GL-S "Write Buffer Abort": the load aborts on a
// count beyond the buffer, an address in another sector, a location outside the page that the
// first one selected, and anything but the confirm after the last location. Then DQ1 = 1, DQ5
// = 0, DQ6 toggles and DQ7 is the complement of the last data loaded, at every address, and
// the device stays busy until the Write-to-Buffer-Abort Reset (AA 55 F0); nothing programs.
TEST(AmdWriteBuffer, AWrongSequenceAbortsUntilTheAbortReset) {
  const uint32_t line = kSector2 + 0x20;
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint16_t>> writes;  // after 25 at the sector
    uint32_t dq7;                                       // what every address shows
  };
  const Case cases[] = {
      {"a count beyond the line", {{kSector2, 16}}, 0x80},
      {"the count in another sector", {{kSector9, 1}}, 0x80},
      {"a location outside the line", {{kSector2, 1}, {line, 0x00B4}, {line + 0x20, 0x0034}}, 0x00},
      {"a location more than counted", {{kSector2, 1}, {line, 0x0012}, {line + 2, 0x00B4}, {line + 4, 0}}, 0x00},
      {"the confirm in another sector", {{kSector2, 1}, {line, 0x00B4}, {line + 2, 0x0034}, {kSector9, 0x2929}}, 0x80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(kAmdSpec, 16, Buffered());
    r.AmdCmd(0x25, kSector2);
    for (auto [off, v] : c.writes) r.Wr(off, v);
    uint32_t first = r.Rd(0x100), second = r.Rd(kSector9);
    EXPECT_EQ(first & 0xA2, c.dq7 | 0x02);
    EXPECT_EQ(second & 0xA2, c.dq7 | 0x02);
    EXPECT_NE(first & 0x40, second & 0x40) << "DQ6 toggles";
    r.now = 1'000'000'000;
    r.Wr(0, 0xF0F0);
    EXPECT_TRUE(r.fa.Busy()) << "a lone reset does not end it";
    r.AmdCmd(0xF0);
    EXPECT_FALSE(r.fa.Busy());
    EXPECT_EQ(r.content(), std::vector<uint8_t>(r.fa.SizeBytes(), 0xFF));
  }
}

// SST39VF400A/800A and SST39VF1601/1602/3201/3202 "Software Command Sequence": the sixth cycle
// 30h or 50h erases the 2 KWord sector or the 32 KWord block of the address, the other way
// round on the 160x/320x; no erase time-out window (a write right after the command does not
// abort it); status is DQ7 and DQ6 only (no DQ5, no DQ3); a word that does not program, or an
// erase that does not take, ends normally and leaves the data to the verify.
TEST(SstParts, EraseUnitsByCommandAndStatusWithoutDq5OrDq3) {
  struct Case {
    FlashFamily family;
    uint8_t command;
    uint32_t unit;
  };
  const Case cases[] = {
      {FlashFamily::kSstSector30, 0x30, kSstSectorBytes}, {FlashFamily::kSstSector30, 0x50, kSstBlockBytes},
      {FlashFamily::kSstSector50, 0x50, kSstSectorBytes}, {FlashFamily::kSstSector50, 0x30, kSstBlockBytes},
  };
  for (const Case& c : cases) {
    std::string spec = FactSpec(FirstChipOf(c.family));
    SCOPED_TRACE(spec + " command " + std::to_string(c.command));
    Rig r(spec, 16, Real());
    r.LoadPattern();
    uint32_t at = 0x23456;  // inside the third 64 KiB block
    r.StartErase(at, c.command);
    r.Wr(0xAAAA, 0xF0F0);
    EXPECT_TRUE(r.fa.Busy()) << "no window to abort";
    EXPECT_EQ(r.Rd(at) & 0xA8, 0u) << "DQ7 0, no DQ5, no DQ3";
    r.now = 10'000'000'000;
    std::vector<uint8_t> want = r.pattern;
    uint32_t first = at - at % c.unit;
    std::fill(want.begin() + first, want.begin() + first + c.unit, 0xFF);
    EXPECT_EQ(r.content(), want);

    r.fa.AddFault("program", 0x100);
    Result bad = r.Program(0x100, 0);
    EXPECT_EQ(bad.outcome, r.pattern[0x100] & 0x80 ? Outcome::Hung : Outcome::Done);
    EXPECT_FALSE(r.fa.Busy()) << "ended, without DQ5";
    EXPECT_EQ(r.Word(0x100), uint32_t(r.pattern[0x100] | r.pattern[0x101] << 8));
  }
}

// Intel C3 "Block Locking": every block is locked at power-up and reset; 60h/D0h unlocks one,
// 60h/2Fh locks it down (unlock has no effect until reset). B3: no lock bits. J3 "Set/Clear
// Block Lock-Bits": non-volatile bits, 60h/01h sets one (a timed operation), 60h/D0h clears
// all of them at once. Other parts lock at power-up only when told to.
TEST(IntelLocks, FollowTheFamily) {
  struct Case {
    std::string spec;
    bool lockedAtStart;
    bool lockable;         // 60h/01h locks the block
    bool aAfterReset;      // a locked block is locked after a reset
    bool bAfterReset;      // an unlocked one is
    bool unlockClearsAll;  // unlocking one block unlocks the others
  };
  const Case cases[] = {
      {FactSpec(FirstChipOf(FlashFamily::kIntelC3)), true, true, true, true, false},
      {FactSpec(FirstChipOf(FlashFamily::kIntelB3)), false, false, false, false, false},
      {FactSpec(FirstChipOf(FlashFamily::kIntelJ3)), false, true, true, false, true},
      {kIntelSpec, false, true, false, false, false},
  };
  const uint32_t a = kSector1, b = kSector2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    Rig r(c.spec, 16, Rig::Setup(false));
    auto refused = [&](uint32_t off) {
      Result res = r.Program(off, 0x1234);
      r.Wr(off, 0x50);
      r.Wr(off, 0xFF);
      return res.outcome == Outcome::Error && res.value == 0x92;  // SR7, SR4, SR1
    };
    EXPECT_EQ(refused(a), c.lockedAtStart);
    for (uint32_t off : {a, b}) {
      r.Wr(off, 0x60);
      r.Wr(off, 0xD0);
      r.Wait(off, 0, 0);
    }
    r.Wr(a, 0x60);
    r.Wr(a, 0x01);
    r.Wait(a, 0, 0);
    r.Wr(a, 0x90);
    EXPECT_EQ(r.Rd(a + 4), c.lockable ? 1u : 0u) << "lock state in the identifier space";
    r.Wr(a, 0xFF);
    EXPECT_EQ(refused(a + 2), c.lockable);
    r.fa.Reset();
    EXPECT_EQ(refused(a + 4), c.aAfterReset) << "over a reset";
    EXPECT_EQ(refused(b + 2), c.bAfterReset) << "over a reset";
    r.Wr(b, 0x60);
    r.Wr(b, 0xD0);
    r.Wait(b, 0, 0);
    EXPECT_EQ(refused(a + 6), c.aAfterReset && !c.unlockClearsAll) << "unlocking another block";
  }

  Rig c3(FactSpec(FirstChipOf(FlashFamily::kIntelC3)), 16, Rig::Setup(false));
  for (uint8_t cmd : {0x60, 0x2F, 0x60, 0xD0}) c3.Wr(a, cmd);
  EXPECT_EQ(c3.Program(a, 0).value, 0x92u) << "locked down";
  c3.Wr(a, 0x50);
  c3.fa.Reset();
  for (uint8_t cmd : {0x60, 0xD0}) c3.Wr(a, cmd);
  EXPECT_EQ(c3.Program(a, 0).outcome, Outcome::Done) << "a reset ends the lock-down";
}

TEST(IntelLocks, J3BitsCarryOverToTheNextRunAndTakeTime) {
  std::string j3 = FactSpec(FirstChipOf(FlashFamily::kIntelJ3));
  Rig r(j3, 32, Rig::Setup(true, /*locked=*/true));
  std::vector<uint8_t> bits = r.fa.LockBits();
  EXPECT_EQ(bits, std::vector<uint8_t>(2 * 11, 1)) << "two chips of 11 blocks, all set";
  r.Wr(0, r.Cmd(0x60));
  r.Wr(0, r.Cmd(0xD0));
  EXPECT_EQ(r.fa.NextEventNs(), 500'000'000u) << "clearing takes a 64 KiB erase's time";
  r.now = 500'000'000;
  r.Wr(kSector2 * 2, r.Cmd(0x60));
  r.Wr(kSector2 * 2, r.Cmd(0x01));
  EXPECT_EQ(r.fa.NextEventNs(), 500'010'000u) << "setting one a word program's";
  r.now += 10'000;
  bits = r.fa.LockBits();
  std::vector<uint8_t> want(22, 0);
  want[2] = want[11 + 2] = 1;
  EXPECT_EQ(bits, want);

  Rig next(j3, 32, Rig::Setup(false));
  EXPECT_FALSE(next.fa.SetLockBits(std::vector<uint8_t>(21, 0)));
  ASSERT_TRUE(next.fa.SetLockBits(bits));
  EXPECT_EQ(next.Program(kSector2 * 2, 0).value, 0x00920092u);
  EXPECT_TRUE(Rig(kIntelSpec, 16, Rig::Setup(false)).fa.LockBits().empty()) << "volatile bits";
}

// Intel C3/J3 status register SR3 "VPP status": with VPP below its lock-out voltage a program
// or erase fails at once with SR3 and SR4 (program) or SR5 (erase), the array unchanged. The
// 32-bit bus shows it in the chip with the low VPP only.
TEST(IntelVpp, LowVppFailsProgramAndEraseWithSr3) {
  Rig r(kIntelSpec, 32, Rig::Setup(false));
  r.LoadPattern();
  r.fa.AddFault("vpp", 2);  // the high chip
  Result p = r.Program(0x100, 0);
  EXPECT_EQ(p.value, 0x00980080u);
  r.Wr(0, r.Cmd(0x50));
  Result e = r.Erase(kSector1 * 2);
  EXPECT_EQ(e.value, 0x00A80080u);
  std::vector<uint8_t> c = r.content();
  for (uint32_t i = 0; i < c.size(); i += 4)  // the high chip's halves unchanged
    ASSERT_EQ(std::vector<uint8_t>(c.begin() + i + 2, c.begin() + i + 4),
              std::vector<uint8_t>(r.pattern.begin() + i + 2, r.pattern.begin() + i + 4)) << i;
}

// Worst-case timing: the times given with --flash-timing, a 64 KiB erase scaled to the sector.
TEST(FlashTimingSetup, SetsProgramAndEraseTimes) {
  FlashSetup setup = Real();
  std::string error;
  ASSERT_TRUE(ParseFlashTiming("word=360,sector=15000", &setup.timing, &error)) << error;
  for (FlashKind kind : {FlashKind::Amd, FlashKind::Intel}) {
    Rig r(kind == FlashKind::Amd ? kAmdSpec : kIntelSpec, 16, setup);
    uint64_t window = kind == FlashKind::Amd ? 50'000 : 0;
    r.StartProgram(0x10, 0);
    EXPECT_EQ(r.fa.NextEventNs(), 360'000u);
    r.now = 360'000;
    r.Wait(0x10, 0, 0);
    r.StartErase(kSector1);
    r.now += window;
    r.Rd(kSector1);
    EXPECT_EQ(r.fa.NextEventNs(), r.now + 15'000'000'000ull / 8) << "an 8 KiB sector";
  }
}

TEST(FlashTimingSetup, ParsesWordAndSectorTimes) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t wordNs, eraseNs;
    uint32_t bufferWords = 0;
    uint64_t bufferNs = 0;
  };
  const Case cases[] = {
      {"word=360,sector=15000", true, 360'000, 15'000'000'000},
      {"sector=700", true, 10'000, 700'000'000},
      {" word = 7 ", true, 7'000, 500'000'000},
      {"word=60,sector=500,buffer=32:240", true, 60'000, 500'000'000, 32, 240'000},
      {"buffer=2:5", true, 10'000, 500'000'000, 2, 5'000},
      {"buffer=256:900", true, 10'000, 500'000'000, 256, 900'000},
      {"word=0", false, 0, 0},
      {"word=1,word=2", false, 0, 0},
      {"word=1;sector=2", false, 0, 0},
      {"buffer=16", false, 0, 0},
      {"buffer=24:100", false, 0, 0},
      {"buffer=1:100", false, 0, 0},
      {"buffer=512:100", false, 0, 0},
      {"buffer=16:0", false, 0, 0},
      {"buffer=16:100,buffer=16:100", false, 0, 0},
      {"word", false, 0, 0},
      {"sector=-1", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    FlashTiming t;
    std::string error;
    EXPECT_EQ(ParseFlashTiming(c.text, &t, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t.wordNs, c.wordNs) << c.text;
      EXPECT_EQ(t.erase64KiBNs, c.eraseNs) << c.text;
      EXPECT_EQ(t.bufferWords, c.bufferWords) << c.text;
      EXPECT_EQ(t.bufferNs, c.bufferNs) << c.text;
    } else {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
}

}  // namespace
