// The ARM7 model: test programs run on receivers of several chips, polled and interrupt
// driven, in ARM and Thumb code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unicorn/unicorn.h>

#include "simtest.h"

using namespace simtest;

namespace {

struct ProgramCase {
  const char* program;
  int chip;
  uint32_t base;
  bool irq;
};

class TestProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(TestProgram, EchoesNestsTimesSwitchesBaudAndResets) {
  const ProgramCase& c = GetParam();
  Rig rig(c.chip);
  ASSERT_TRUE(rig.Init());
  Bytes prog = Program(c.program);
  ASSERT_FALSE(prog.empty());
  rig.r->StartProgram(prog, c.base, c.base);
  EXPECT_EQ(rig.Talk({}, 1), Bytes{BOOT_ACK});
  EXPECT_EQ(rig.Talk(B("hello"), 5), B("hello"));

  // A receiver waiting for a byte hands back no work (it does not spin).
  EXPECT_EQ(rig.r->Run(2000000), varnsim::kNever);
  EXPECT_EQ(rig.r->Run(2000000), varnsim::kNever);

  // With interrupts, 'N' makes the handler let a nested interrupt take the next byte.
  EXPECT_EQ(rig.Talk(B("Nx?"), 3), c.irq ? B("Nx2") : B("Nx0"));

  // The time base counts 1/32768 s: 3277 ticks are about 100 ms.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.Talk(B("t"), 1), B("T"));
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GT(ms, 80);
  EXPECT_LT(ms, 2000);

  // The divisor for 115200 baud: bytes at 38400 now arrive as other bytes, both ways.
  EXPECT_EQ(rig.Talk(B("B"), 0), Bytes{});
  EXPECT_EQ(rig.r->TargetBaud(), 115200u);
  Bytes garbled = rig.Talk(B("k"), 1);
  ASSERT_EQ(garbled.size(), 1u);
  EXPECT_NE(garbled[0], 'k');
  rig.hostBaud = 115200;
  EXPECT_EQ(rig.Talk(B("ok"), 2), B("ok"));

  // The chip's reset sequence ends the session and brings back the boot ROM.
  rig.Talk(B("R"), 0, 200);
  EXPECT_EQ(rig.r->Resets(), 1);
  EXPECT_EQ(rig.r->mode(), c.chip == 0x25 ? varnsim::Receiver::kRom25 : varnsim::Receiver::kRomS);
  EXPECT_EQ(rig.r->TargetBaud(), 38400u);
}

INSTANTIATE_TEST_SUITE_P(Sim, TestProgram,
                         ::testing::Values(ProgramCase{"echo20", 0x20, 0, false},
                                           ProgramCase{"irq20", 0x20, 0, true},
                                           ProgramCase{"irq35", 0x35, 0, true},
                                           ProgramCase{"echo25", 0x25, 0x60000000, false},
                                           ProgramCase{"irq25", 0x25, 0x60000000, true}),
                         [](const auto& i) { return std::string(i.param.program); });

TEST(SimCpu, InterruptFromThumbReturnsToThumb) {
  Rig rig(0x20);
  ASSERT_TRUE(rig.Init());
  rig.r->StartProgram(Program("irq20"), 0, 0);
  ASSERT_EQ(rig.Talk({}, 1), Bytes{BOOT_ACK});
  // The foreground waits in Thumb code; after many interrupts it still runs Thumb code.
  for (int i = 0; i < 50; i++) ASSERT_EQ(rig.Talk(B("a"), 1), B("a"));
  EXPECT_TRUE(rig.r->ReadReg(UC_ARM_REG_CPSR) & 0x20);
  EXPECT_EQ(rig.r->ReadReg(UC_ARM_REG_CPSR) & 0x1F, 0x13u);
}

// Bytes that arrive while the program does not read pile up on the receive side only up to a
// bound; what overflows is dropped, what was kept comes out in order.
TEST(SimCpu, ReceiveSideIsBoundedWhenNobodyReads) {
  Rig rig(0x20);
  ASSERT_TRUE(rig.Init());
  rig.r->StartProgram(Program("echo20"), 0, 0);
  ASSERT_EQ(rig.Talk({}, 1), Bytes{BOOT_ACK});
  Bytes flood(100000);
  for (size_t i = 0; i < flood.size(); i++) flood[i] = (uint8_t)('a' + i % 19);
  rig.r->FromHost(flood.data(), flood.size(), 38400);  // nothing runs meanwhile
  Bytes echoed = rig.Talk({}, flood.size(), 3000);
  ASSERT_EQ(echoed.size(), 65536u);
  EXPECT_TRUE(std::equal(echoed.begin(), echoed.end(), flood.begin()));
}

TEST(SimCpu, RestartPairResets) {
  Rig rig(0x22);
  ASSERT_TRUE(rig.Init());
  rig.r->StartProgram(Program("echo20"), 0, 0);
  ASSERT_EQ(rig.Talk({}, 1), Bytes{BOOT_ACK});
  rig.Talk(B("P"), 0, 200);
  EXPECT_EQ(rig.r->Resets(), 1);
}

TEST(SimCpu, ChipRegistersIdentifyEachCode) {
  struct Id { int chip; uint32_t w20, w24; };
  for (int chip : {0x20, 0x21, 0x22, 0x23, 0x25, 0x26, 0x30, 0x35, 0x36}) {
    Rig rig(chip);
    ASSERT_TRUE(rig.Init());
    uint32_t w20 = rig.r->ReadWord(0x20000020), w24 = rig.r->ReadWord(0x20000024);
    int found;
    if (w20 == 0xE59F0010 && w24 != 0xE3A01001) {
      found = rig.r->IoRead(0x80010010, 4) & 0xFF;
      EXPECT_EQ(found == 0x35, w24 == 0xE3A01030);
    } else if (w20 == 0xE59F0014) {
      found = rig.r->IoRead(0x80010010, 2) & 0xFF;
    } else {
      found = rig.r->IoRead(0x80010020, 2);
    }
    EXPECT_EQ(found, chip);
  }
}

TEST(SimCpu, BusWidthBootModeAndConfigWords) {
  struct Case { int chip; int bus; bool ext; };
  for (Case c : {Case{0x20, 32, false}, Case{0x22, 16, true}, Case{0x21, 16, false},
                 Case{0x30, 32, true}, Case{0x35, 16, false}, Case{0x36, 16, true},
                 Case{0x26, 16, false}, Case{0x25, 16, true}}) {
    Rig rig(c.chip);
    rig.o.bus = c.bus;
    rig.o.externalBoot = c.ext;
    rig.o.clockConfig = 0x1234;
    ASSERT_TRUE(rig.Init());
    varnsim::Receiver& r = *rig.r;
    uint32_t cfg = (c.chip == 0x30 || c.chip == 0x35 || c.chip == 0x36) ? r.IoRead(0x80010000, 2)
                                                                        : r.IoRead(0x8001001C, 2);
    int width = 0, internal = 0;
    switch (c.chip) {
      case 0x20: case 0x22: case 0x23: width = (int[]){8, 16, 32, 0}[cfg >> 2 & 3]; break;
      case 0x21: width = (int[]){8, 16, 0, 0}[cfg >> 5 & 3]; break;
      case 0x30: width = (int[]){0, 16, 32, 0}[cfg >> 2 & 3]; break;
      case 0x36: width = (r.IoRead(0x80090000, 2) & 0x20) ? 16 : 8; break;
      default: width = 16;
    }
    switch (c.chip) {
      case 0x35: internal = (cfg & 3) == 3; break;
      case 0x36: case 0x30: internal = cfg & 1; break;
      case 0x25: internal = !(r.IoRead(0xF0000C04, 2) & 1); break;
      case 0x26: internal = (cfg & 3) == 2; break;
      default: internal = cfg & 1;
    }
    EXPECT_EQ(width, c.bus) << std::hex << c.chip;
    EXPECT_EQ(internal, !c.ext) << std::hex << c.chip;
    EXPECT_EQ(r.IoRead(0x80010004, 2), 0x1234u);
  }
}

TEST(SimCpu, RfProbeAndRfBit) {
  for (bool bx32 : {false, true}) {
    Rig rig(0x35);
    rig.o.bx32 = bx32;
    ASSERT_TRUE(rig.Init());
    EXPECT_TRUE(rig.r->IoRead(0x80020010, 2) & 1);
    EXPECT_EQ((rig.r->IoRead(0x80020008, 2) >> 1 & 3) == 2, !bx32);
  }
  for (int rf : {0, 1}) {
    Rig rig(0x30);
    rig.o.rf = rf;
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.r->IoRead(0x80010000, 2) >> 6 & 1, (uint32_t)rf);
  }
}

// Read as the drivers read it (wait while the update flag is up, the sub-second count until
// stable, then seconds to days), the real-time clock never jumps across a second boundary.
TEST(SimCpu, RealTimeClockReadsConsistentlyAcrossSeconds) {
  Rig rig(0x20);
  uint64_t fake = 0;
  rig.clock = [&fake] { return fake += 7000; };  // 7 us per look at the clock
  ASSERT_TRUE(rig.Init());
  varnsim::Receiver& r = *rig.r;
  auto now = [&]() {
    uint32_t s;
    do {
      while (r.IoRead(0x80010044, 2) & 1) {}
      s = r.IoRead(0x80010040, 2);
    } while (s != r.IoRead(0x80010040, 2));
    uint32_t a = r.IoRead(0x80010030, 2), b = r.IoRead(0x80010034, 2);
    uint64_t secs = (b >> 8 & 0xFF) * 86400ull + (b & 0x1F) * 3600 + (a >> 8 & 0x3F) * 60 + (a & 0x3F);
    return secs * 32768 + s;
  };
  uint64_t prev = now(), first = prev;
  while (fake < 20000000000ull) {
    uint64_t t = now();
    ASSERT_GE(t, prev);
    ASSERT_LT(t - prev, 3277u);  // never a jump of a tenth of a second
    prev = t;
  }
  EXPECT_GT(prev - first, 19 * 32768u);
}

// Nothing at a chip select: the data bus keeps the last value driven on it (all ones at
// power-up), a byte written on every lane, a 32-bit write on a 16-bit bus leaving its high half.
TEST(SimCpu, ChipSelectWithoutFlashHoldsTheLastValueOnTheBus) {
  for (int bus : {16, 32}) {
    SCOPED_TRACE(bus);
    Rig rig(0x20);
    rig.o.bus = bus;
    ASSERT_TRUE(rig.Init());
    EXPECT_EQ(rig.r->CsRead(0, 0, 2), 0xFFFFu);
    EXPECT_EQ(rig.r->CsRead(0, 0, 4), 0xFFFFFFFFu);
    rig.r->CsWrite(0, 0, 2, 0x1234);
    EXPECT_EQ(rig.r->CsRead(0, 0x100, 2), 0x1234u);  // any address of the window
    EXPECT_EQ(rig.r->CsRead(0, 0, 4), 0x12341234u);
    rig.r->CsWrite(0, 4, 4, 0xEDCBA987);
    EXPECT_EQ(rig.r->CsRead(0, 0, 4), bus == 32 ? 0xEDCBA987u : 0xEDCBEDCBu);
    EXPECT_EQ(rig.r->CsRead(0, 2, 2), 0xEDCBu);
    EXPECT_EQ(rig.r->CsRead(0, 1, 1), bus == 32 ? 0xA9u : 0xEDu);
    rig.r->CsWrite(0, 3, 1, 0x5A);
    EXPECT_EQ(rig.r->CsRead(0, 0, 4), 0x5A5A5A5Au);
    // Another chip select has its own bus lines.
    EXPECT_EQ(rig.r->CsRead(1, 0, 2), 0xFFFFu);
  }
}

}  // namespace

// A receiver in real timing on a clock that the test moves by hand.
struct HandClockRig : Rig {
  uint64_t wall = 1000000000;
  explicit HandClockRig(int chip) : Rig(chip) {
    o.realTiming = true;
    clock = [this] { return wall; };
  }
  bool Start(const char* program) {
    if (!Init()) return false;
    r->StartProgram(Program(program), 0, 0);
    return true;
  }
};

// Real timing: what the receiver's CPU does costs it time of its own, but its time never runs
// more than a millisecond (33 ticks) ahead of the wall clock (here a clock the test moves by
// hand); it follows the wall clock once that has moved.
TEST(SimCpu, RealTimingReceiverTimeStaysWithTheWallClock) {
  HandClockRig rig(0x35);
  ASSERT_TRUE(rig.Start("irq35"));
  varnsim::Receiver& r = *rig.r;
  uint64_t& wall = rig.wall;
  auto ticks = [&r] { return r.IoRead(0x80040010, 2) << 16 | r.IoRead(0x8004000C, 2); };
  uint32_t t0 = ticks();
  for (int i = 0; i < 200000; i++) ticks();
  uint32_t ahead = ticks() - t0;
  EXPECT_GE(ahead, 30u);
  EXPECT_LE(ahead, 33u);
  wall += 100000000;  // 100 ms = 3276.8 ticks
  uint32_t t1 = t0;
  for (int i = 0; i < 2000000 && t1 - t0 < 3276 + ahead; i++) t1 = ticks();
  EXPECT_EQ(t1 - t0, 3276 + ahead);
  for (int i = 0; i < 200000; i++) EXPECT_LE(ticks() - t0, 3310u) << i;
}

// Real timing: a loop polling a busy flash only waits for the operation's end, so the
// receiver's time goes there at the second look, as far as the wall clock allows.
TEST(SimCpu, RealTimingFlashPollWaitsForTheOperationsEnd) {
  HandClockRig rig(0x35);
  rig.o.cs[0].kind = 2;
  rig.o.cs[0].chips = {"amd:0x01:0x22F9:0x400000:8*0x2000+63*0x10000"};
  ASSERT_TRUE(rig.Start("irq35"));
  varnsim::Receiver& r = *rig.r;
  uint64_t& wall = rig.wall;
  auto command = [&r](std::initializer_list<std::pair<uint32_t, uint32_t>> cycles) {
    for (auto [off, v] : cycles) r.CsWrite(0, off, 2, v);
  };
  auto looks = [&r](uint32_t off, uint32_t want) {
    int n = 1;
    while (r.CsRead(0, off, 2) != want && n < 1000) n++;
    return n;
  };
  // A word program (10 us) ends at the second look, the wall clock standing still; that look
  // still shows status below DQ7, the next one the data.
  command({{0xAAAA, 0xAA}, {0x5554, 0x55}, {0xAAAA, 0xA0}, {0x200, 0x1234}});
  EXPECT_LE(looks(0x200, 0x1234), 3);
  // A sector erase (0.5 s) cannot end while the wall clock stands still, however often the
  // flash is read; once the wall clock has passed its end, it ends at the second look (and
  // shows the data at the third).
  command({{0xAAAA, 0xAA}, {0x5554, 0x55}, {0xAAAA, 0x80}, {0xAAAA, 0xAA}, {0x5554, 0x55},
           {0x200, 0x30}});
  EXPECT_EQ(looks(0x200, 0xFFFF), 1000);
  wall += 600000000;
  EXPECT_LE(looks(0x200, 0xFFFF), 3);
}

// Real timing: a receiver waiting for a host byte, with nothing else due, hands back no work
// (the server then sleeps until a byte comes).
TEST(SimCpu, RealTimingReceiverWaitingForAByteHandsBackNoWork) {
  for (const char* program : {"echo20", "irq20"}) {
    SCOPED_TRACE(program);
    Rig rig(0x20);
    rig.o.realTiming = true;
    ASSERT_TRUE(rig.Init());
    rig.r->StartProgram(Program(program), 0, 0);
    EXPECT_EQ(rig.Talk({}, 1), Bytes{BOOT_ACK});
    EXPECT_EQ(rig.Talk(B("ok"), 2), B("ok"));
    uint64_t next = 0;
    for (int i = 0; i < 50 && next != varnsim::kNever; i++) next = rig.r->Run(2000000);
    EXPECT_EQ(next, varnsim::kNever);
  }
}

// Real timing: the receiver's work costs it its own time even when the emulator is far faster:
// a compute loop of 10 million turns (about 60 million instructions at 25 ns) keeps it busy
// for about 1.5 s of a clock that moves only when the receiver, ahead of it by the lead,
// hands back the time when it may go on.
TEST(SimCpu, RealTimingWorkTakesTheReceiversTime) {
  HandClockRig rig(0x20);
  rig.wall = 0;
  ASSERT_TRUE(rig.Start("echo20"));
  varnsim::Receiver& r = *rig.r;
  auto runUntilOutput = [&] {
    Bytes out;
    for (int i = 0; i < 100000 && out.empty(); i++) {
      uint64_t next = r.Run(2000000);
      out = r.TakeOutput();
      if (next != varnsim::kNever && next > rig.wall) rig.wall = next;
    }
    return out;
  };
  EXPECT_EQ(runUntilOutput(), Bytes{BOOT_ACK});
  uint64_t before = rig.wall;
  r.FromHost(B("L").data(), 1, 38400);
  EXPECT_EQ(runUntilOutput(), B("L"));
  EXPECT_GT(rig.wall - before, 1000000000u);
  EXPECT_LT(rig.wall - before, 3000000000u);
}

// Real timing: the transmitter takes 16 bytes without waiting; a loop that polls it full only
// waits for the oldest byte to go, so the receiver's time goes there at the second look (one
// byte at 38400 baud: 260 us). The host gets the bytes at the line's pace, at most the lead
// (1 ms) before the wall clock.
TEST(SimCpu, RealTimingTransmitterHoldsSixteenBytesAndPacesThem) {
  HandClockRig rig(0x20);
  rig.wall = 0;  // the receiver's time starts with the wall clock
  ASSERT_TRUE(rig.Start("echo20"));
  varnsim::Receiver& r = *rig.r;
  auto full = [&r] { return (r.IoRead(0x80030002, 2) & 0x40) != 0; };
  for (char c = 'a'; c < 'a' + 16; c++) {
    EXPECT_FALSE(full()) << c;
    r.IoWrite(0x80030004, 1, (uint8_t)c);
  }
  int looks = 1;
  while (full() && looks < 10000) looks++;
  EXPECT_EQ(looks, 2);
  r.IoWrite(0x80030004, 1, 'q');
  EXPECT_EQ(r.TakeOutput(), B("abcd"));
  rig.wall = 3000000;  // 'p' leaves at 3.9 ms, 'q' after it at 4.2 ms
  EXPECT_EQ(r.TakeOutput(), B("efghijklmnop"));
  rig.wall = 3200000;
  EXPECT_EQ(r.TakeOutput(), B("q"));
}

// Real timing: a byte reaches the host unharmed when the host's rate matched the receiver's
// while the byte was on the line, whatever the host's rate when the receiver queued it. Sixteen
// bytes queued at once at 38400 baud while the host is at 57600; the host switches to 38400 at
// 1.1 ms: 'a'..'d' (up to 1.04 ms) are garbled, so is 'e', on the line at the switch, and the
// rest come out right.
TEST(SimCpu, RealTimingBytesAreJudgedByTheHostsRateWhileOnTheLine) {
  HandClockRig rig(0x20);
  rig.wall = 0;
  rig.hostBaudAt = [](uint64_t t) { return t < 1100000 ? 57600u : 38400u; };
  ASSERT_TRUE(rig.Start("echo20"));
  varnsim::Receiver& r = *rig.r;
  Bytes sent = B("abcdefghijklmnop");
  for (uint8_t c : sent) r.IoWrite(0x80030004, 1, c);
  rig.wall = 5000000;
  Bytes got = r.TakeOutput();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(got[i] == sent[i], i >= 5) << i;
}

// Real timing: a loop polling a flash operation that ends beyond the lead hands back the
// time until the wall clock nears that end, instead of spinning meanwhile; its spinning costs
// the receiver no time; a host byte that comes meanwhile is still taken at once.
TEST(SimCpu, RealTimingWaitCutByTheLeadHandsBackItsEnd) {
  HandClockRig rig(0x20);
  rig.wall = 0;
  rig.o.cs[0].kind = 2;
  rig.o.cs[0].chips = {"amd:0x01:0x22F9:0x80000:8*0x10000"};  // chip erase: 4 s
  ASSERT_TRUE(rig.Start("echo20"));
  varnsim::Receiver& r = *rig.r;
  auto runFor = [&](size_t want) {
    Bytes out;
    for (int i = 0; i < 1000 && out.size() < want; i++) {
      r.Run(2000000);
      Bytes b = r.TakeOutput();
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  EXPECT_EQ(runFor(1), Bytes{BOOT_ACK});
  r.FromHost(B("E").data(), 1, 38400);
  EXPECT_EQ(runFor(1), B("e"));
  uint64_t erasedBy = 4000000000ull, lead = 1000000;
  uint64_t next = r.Run(2000000);
  EXPECT_GT(next, erasedBy - lead);
  EXPECT_LT(next, erasedBy + 10000000 - lead);
  // The wall clock standing still, the receiver stays where the lead stopped it.
  for (int i = 0; i < 5; i++) EXPECT_EQ(r.Run(2000000), next);

  rig.wall = 1000000000;
  r.FromHost(B("x").data(), 1, 38400);
  EXPECT_EQ(runFor(1), B("x"));
  EXPECT_EQ(r.Run(2000000), next);

  rig.wall = next;
  EXPECT_EQ(runFor(1), B("E"));
}

// Real timing: a receiver held back behind the wall clock (its process not run for 50 ms while
// the host's bytes kept arriving), polling a flash erase meanwhile, takes those bytes about
// when they arrived, a millisecond's worth at a time at most, instead of its time jumping past
// all of them at once while it waits for the flash: a flash driver takes such a jump inside a
// frame for the pause that ends a frame.
TEST(SimCpu, RealTimingReceiverHeldBackTakesHostBytesAboutWhenTheyArrived) {
  HandClockRig rig(0x20);
  rig.o.cs[0].kind = 2;
  rig.o.cs[0].chips = {"amd:0x01:0x22F9:0x80000:8*0x10000"};  // chip erase: 4 s
  std::unique_ptr<FILE, int (*)(FILE*)> trace(std::tmpfile(), std::fclose);
  ASSERT_TRUE(trace);
  rig.traceTo = trace.get();
  ASSERT_TRUE(rig.Start("irq20"));
  varnsim::Receiver& r = *rig.r;
  Bytes out;
  // The wall clock moving on to when the receiver has work next, as the simulator's server
  // lets it.
  auto runFor = [&](uint64_t ns) {
    for (uint64_t end = rig.wall + ns; rig.wall < end;) {
      uint64_t next = r.Run(2000000);
      Bytes b = r.TakeOutput();
      out.insert(out.end(), b.begin(), b.end());
      rig.wall = std::min(end, std::max(next, rig.wall + 1000));
    }
  };
  runFor(5000000);
  r.FromHost(B("E").data(), 1, 38400);
  runFor(5000000);
  ASSERT_EQ(out, (Bytes{BOOT_ACK, 'e'}));
  Bytes sent(100);
  for (size_t i = 0; i < sent.size(); i++) sent[i] = (uint8_t)('a' + i % 19);  // no commands
  r.FromHost(sent.data(), sent.size(), 38400);  // arriving over 26 ms
  runFor(8000000);
  rig.wall += 50000000;  // held
  runFor(40000000);
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), sent);

  std::fflush(trace.get());
  std::rewind(trace.get());
  std::vector<double> at;  // the receiver's time at each host byte it took, in ms
  char line[256];
  while (std::fgets(line, sizeof line, trace.get())) {
    const char* when = std::strstr(line, " at ");
    if (std::strstr(line, "host> ") && when) at.push_back(std::atof(when + 4) * 1000);
  }
  ASSERT_EQ(at.size(), 1 + sent.size());
  EXPECT_GT(at.back() - at[1], 20.0) << "taken as they arrived, over 26 ms";
  for (size_t i = 2; i < at.size(); i++) EXPECT_LT(at[i] - at[i - 1], 1.5) << "byte " << i - 1;
}
