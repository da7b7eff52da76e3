// A flash array at a chip select for the model tests, driven by the command sequences that
// the flash drivers and the detection agent use, with a clock the test moves.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "chiplist/chipfacts.h"
#include "sim/flash.h"

namespace simflash_test {

// 256 KiB per chip: eight 8 KiB sectors, then three of 64 KiB. Parts that follow their
// command sets plainly (no family of their own in the chip facts).
constexpr char kAmdSpec[] = "amd:0x01:0x227E:0x2210:0x2201:0x40000:8*0x2000+3*0x10000";
constexpr char kIntelSpec[] = "intel:0x89:0x8801:0x40000:8*0x2000+3*0x10000";
constexpr char kLayout[] = "0x40000:8*0x2000+3*0x10000";

// The spec text of a part of the chip facts, with the layout above.
inline std::string FactSpec(const ChipFact& f) {
  char text[64];
  snprintf(text, sizeof text, "%s:0x%X:0x%X:", f.manufacturer == kManufacturerIntel ? "intel" : "amd",
           f.manufacturer, f.device);
  return text + std::string(kLayout);
}


inline FlashChipSpec Spec(const std::string& text) {
  FlashChipSpec s;
  std::string error;
  EXPECT_TRUE(ParseChipSpec(text, &s, &error)) << error;
  return s;
}

enum class Outcome { Done, Error, Hung };
struct Result {
  Outcome outcome;
  uint32_t value;  // last word read (AMD) or status (Intel)
};

// One array at a chip select, driven as the drivers drive it, with a clock the test moves.
class Rig {
 public:
  Rig(FlashKind kind, int bus, bool real, bool locked = false)
      : Rig(kind == FlashKind::Amd ? kAmdSpec : kIntelSpec, bus, Setup(real, locked)) {}
  Rig(const std::string& spec, int bus, const FlashSetup& setup)
      : kind(Spec(spec).kind), bus(bus), real(setup.realTiming),
        fa({Spec(spec)}, bus, setup, [this] { return now; }) {}
  static FlashSetup Setup(bool real, bool locked = false) {
    FlashSetup s;
    s.realTiming = real;
    s.locked = locked;
    return s;
  }
  Rig(const Rig&) = delete;

  unsigned B() const { return unsigned(bus / 8); }
  uint32_t Rep(uint16_t v) const { return bus == 32 ? uint32_t(v) << 16 | v : v; }
  uint32_t Cmd(uint8_t c) const { return Rep(kind == FlashKind::Amd ? uint16_t(c * 0x0101) : c); }
  uint32_t Rd(uint32_t off) { return fa.Read(off, B()); }
  void Wr(uint32_t off, uint32_t v) { fa.Write(off, v, B()); }
  static uint16_t Half(uint32_t v, int chip) { return uint16_t(v >> (16 * chip)); }

  void LoadPattern() {
    std::vector<uint8_t> bytes(fa.SizeBytes());
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 7 + 3) | 1);
    ASSERT_TRUE(fa.Load(bytes));
    pattern = bytes;
  }
  void AmdCmd(uint8_t c, uint32_t at = 0x5555 * 4) {
    Wr(0x5555 * B(), Cmd(0xAA));
    Wr(0x2AAA * B(), Cmd(0x55));
    Wr(at == 0x5555 * 4 ? 0x5555 * B() : at, Cmd(c));
  }
  void ReadMode() {
    if (kind == FlashKind::Amd) AmdCmd(0xF0);
    else Wr(0, Cmd(0xFF));
  }

  // Data polling with the time-out bit (AMD) or the status wait and error bits (Intel).
  Result Wait(uint32_t off, uint32_t expected, uint64_t stepNs) {
    uint32_t dq7 = Rep(0x80), err = Rep(kind == FlashKind::Amd ? 0x20 : 0x30);
    for (int i = 0; i < 20000; ++i, now += real ? stepNs : 0) {
      if (kind == FlashKind::Amd) {
        uint32_t v = Rd(off);
        if ((v & dq7) == (expected & dq7)) return {Outcome::Done, v};
        if ((v & err) != err) continue;
        v = Rd(off);
        return {(v & dq7) == (expected & dq7) ? Outcome::Done : Outcome::Error, v};
      }
      Wr(off, Cmd(0x70));
      uint32_t s = Rd(off);
      if ((s & dq7) != dq7) continue;
      ReadMode();
      return {(s & err) ? Outcome::Error : Outcome::Done, s};
    }
    return {Outcome::Hung, 0};
  }
  void StartProgram(uint32_t off, uint32_t data) {
    if (kind == FlashKind::Amd) AmdCmd(0xA0);
    else Wr(off, Cmd(0x40));
    Wr(off, data);
  }
  void StartErase(uint32_t off, uint8_t amdCommand = 0x30) {
    if (kind == FlashKind::Amd) {
      AmdCmd(0x80);
      AmdCmd(amdCommand, off);
    } else {
      Wr(off, Cmd(0x20));
      Wr(off, Cmd(0xD0));
    }
  }
  Result Program(uint32_t off, uint32_t data) {
    StartProgram(off, data);
    return Wait(off, data, 1000);
  }
  Result Erase(uint32_t off) {
    StartErase(off);
    return Wait(off, 0xFFFFFFFF, 1'000'000);
  }
  // The detection agent's probe: a lone 0x90, then the autoselect sequence if nothing changed.
  std::pair<uint32_t, uint32_t> Probe(uint32_t base) {
    uint32_t a = Rd(base), b = Rd(base + B());
    Wr(base, Rep(0x90));
    uint32_t a2 = Rd(base), b2 = Rd(base + B());
    if (a2 != a || b2 != b) return {a2, b2};
    AmdCmd(0x90, base + 0x5555 * B());
    return {Rd(base), Rd(base + B())};
  }
  uint32_t Word(uint32_t off) const {  // from the content, as the bus reads it
    uint32_t v = 0;
    for (unsigned i = 0; i < B(); ++i) v |= uint32_t(content()[off + i]) << (8 * i);
    return v;
  }
  std::vector<uint8_t> content() const { return fa.Content(); }

  uint64_t now = 0;
  FlashKind kind;
  int bus;
  bool real;
  FlashArray fa;
  std::vector<uint8_t> pattern;
};

}  // namespace simflash_test
