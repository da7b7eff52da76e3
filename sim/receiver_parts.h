#pragma once
// What the parts of the receiver share: its memory map, its time costs and the facts of its
// chip. Only the receiver's own files include this.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "agents/common/chips.h"
#include "sim/flash.h"
#include "sim/receiver.h"

namespace varnsim {

constexpr uint64_t kUntil = 0xFFFFFFFCull;   // never reached: runs end by count
constexpr size_t kSlice = 20000;             // instructions per run
constexpr size_t kIrqSlice = 64;
constexpr size_t kRxLimit = 65536;           // bytes waiting on the receive side
constexpr size_t kRxSlice = 300;             // per run while a host byte waits
constexpr size_t kQuietInsn = 2000;          // instructions without activity before a look
constexpr size_t kQuietMin = 256;            // ... once a waiting loop's length is known
constexpr uint32_t kRomBase = 0x20000000, kRomSize = 0x1000;
constexpr uint32_t kCsBase = 0x40000000, kCsSize = 0x1000000;
constexpr uint32_t kRam25 = 0x60000000;
constexpr uint32_t kCpsrI = 0x80, kCpsrT = 0x20;
// What the receiver's CPU spends, in real timing: per instruction, per access to one of its
// registers, per access to a chip select (one read or write cycle of a 70-90 ns flash part).
constexpr uint64_t kInsnNs = 25, kRegNs = 50, kBusNs = 100;
// How far what the receiver sees of its time (its time bases, its flash, the host's bytes)
// may run ahead of the wall clock; work that takes it further makes it wait for the wall
// clock. Without any lead, an emulator faster than the receiver would spend the wall clock's
// time on its own work between two waits instead of the receiver's; within a millisecond,
// the line and the time-outs stay as they are to any host.
constexpr uint64_t kLeadNs = 1000000;
// The wall-clock time at which the receiver may reach receiver time t (kNever: never).
constexpr uint64_t WallFor(uint64_t t) { return t == kNever ? kNever : t > kLeadNs ? t - kLeadNs : 0; }
// Bytes the serial transmitter holds, the one on the line included, before its full bit
// rises: a 16-byte FIFO, so that a reply of up to 16 bytes is written without waiting.
constexpr uint64_t kTxFifo = 16;

inline bool IsBx3(int chip) { return BasebandRfClocked((uint32_t)chip); }

inline uint32_t RamTopOf(int chip) {
  switch (chip) {
#define RAM_TOP_CASE_(code, engine, name, ramTop, rf, clock, uart) case code: return ramTop;
    BASEBAND_CHIPS(RAM_TOP_CASE_)
#undef RAM_TOP_CASE_
    default: return 0x20000;
  }
}

// Registers that the boot loader, the agents and the drivers are known to use; any other
// access in the register areas is traced as unknown.
inline bool KnownRegister(uint32_t a) {
  static const uint32_t known[] = {
      0x80000004, 0x8000002C, 0x80000034, 0x80010000, 0x80010004, 0x80010010, 0x80010012,
      0x80010014, 0x80010016, 0x80010018, 0x8001001C, 0x80010020, 0x8001002C, 0x80010030,
      0x80010034, 0x8001003C, 0x80010040, 0x80010044, 0x80010048, 0x80010058, 0x8001005C,
      0x80010060, 0x80010070, 0x80010074, 0x80010100, 0x80010104, 0x8001010C, 0x80010200,
      0x80010204, 0x80010208, 0x8001021C, 0x80010220, 0x80020000, 0x80020004, 0x80020008,
      0x8002000C, 0x80020010, 0x80040000, 0x80040004, 0x80040008, 0x8004000C, 0x80040010,
      0x80040018, 0x8004004C, 0x80050000, 0x80050002, 0x80080000, 0x800A0004, 0x800A0008,
      0x800A002C, 0x800A0034, 0x800D120C, 0xE000000C, 0xE0000060, 0xE0000080, 0xF0000C00,
      0xF0000C04, 0xF0001000, 0xF0001004, 0xF000100C, 0xF0001014, 0xF0002C00, 0xF0002C04,
      0xF0002C0C, 0xF0003C00, 0xF0003C18, 0xF0003C20, 0xF0003C40, 0xF0003C74};
  for (uint32_t k : known)
    if (k == a) return true;
  return (a >= 0x80030000 && a <= 0x80030008) || (a >= 0x80090000 && a <= 0x8009001C) ||
         (a >= 0xE0002000 && a <= 0xE000200C) || (a >= 0xE0005000 && a <= 0xE0005014) ||
         (a >= 0xF0001800 && a <= 0xF000180C) || (a >= 0xF0002800 && a <= 0xF000280C);
}

class FlashSlot {
 public:
  std::unique_ptr<FlashArray> array;
  uint32_t size = 0;
};

}  // namespace varnsim
