// The receiver's register map: chip registers, serial ports, interrupt controller, time base,
// and the chip selects with their flash.
#include "sim/receiver.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "agents/common/protocol.h"
#include "sim/lineutil.h"
#include "sim/receiver_parts.h"

namespace varnsim {


void Receiver::InitRegisters() {
  regs_.clear();
  regs_[0x80030008] = 0x500;
  regs_[0xE0005000] = 0x30;
  restartArmed_ = 0;
}


uint32_t Receiver::TargetBaud() const {
  switch (mode_) {
    case kRomS: case kRom25: return romBaud_;
    case kFirmware: return fwBaud_;
    default: break;
  }
  return chip_ == 0x25 ? UartBaud(0x25, Reg(0xE0005000)) : UartBaud(chip_, Reg(0x80030008));
}


uint32_t Receiver::Reg(uint32_t a) const {
  auto it = regs_.find(a);
  return it == regs_.end() ? 0 : it->second;
}


uint32_t Receiver::Ticks() {
  volatileRead_ = true;
  return (uint32_t)((Now() - epochNs_) * 32768 / 1000000000ull);
}


bool Receiver::IrqLine() {
  if (!RxAvailable()) return false;
  switch (chip_) {
    case 0x20: case 0x22: case 0x23: case 0x26:
      return (Reg(0x800A0004) & 0x800) && (Reg(0x800A002C) & 4);
    case 0x21:
      return (Reg(0x80000004) & 0x800) && (Reg(0x8000002C) & 4);
    case 0x30: case 0x35: case 0x36:
      return Reg(0x800A0008) & (1u << 25);
    case 0x25:
      return (Reg(0xE0005010) & 1) && (Reg(0xF0003C20) & 0x20) && (Reg(0xF0003C00) & 1);
  }
  return false;
}


uint32_t Receiver::IoRead(uint32_t a, unsigned size) {
  Cost(kRegNs);
  uint32_t mask = size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
  bool bx3 = IsBx3(chip_);
  bool uart1 = chip_ != 0x25;
  if (trace_ && !KnownRegister(a)) Trace("unknown register read %08X (%u bytes)", a, size);
  switch (a) {
    case 0x80010020: if (!bx3) return chip_; break;
    case 0x80010010: if (bx3) return chip_; break;
    case 0x80010000: if (bx3) return cfgWord_ & mask; break;
    case 0x8001001C: if (!bx3) return cfgWord_; break;
    case 0x80010004: return (uint32_t)o_.clockConfig;
    case 0x80020010: return Reg(a) | 1;
    case 0x80020008: return chip_ == 0x35 && !o_.bx32 ? 4 : 0;
    case 0x80090000:
      if (chip_ == 0x36) return ((Reg(a) & ~0x20u) | (o_.bus == 16 ? 0x20 : 0)) & mask;
      break;
    case 0xF0000C04: if (chip_ == 0x25) return o_.externalBoot ? 1 : 0; break;
    case 0xF0001000: return (Reg(a) | 0x8000) & mask;
    case 0xF0003C18: return 5;
    case 0x80030002:
      if (!uart1) return 0;
      WaitForTransmitter();
      return (RxAvailable() ? 0x10 : 0) | (TxBusy() ? 0x40 : 0);
    case 0x80030006:
      if (!uart1) return 0;
      RxPop();
      return lastRx_;
    case 0xE0005014:
      if (uart1) return 0;
      WaitForTransmitter();
      return (RxAvailable() ? 1 : 0) | (TxBusy() ? 0x200 : 0);
    case 0xE0005008:
      if (uart1) return 0;
      RxPop();
      return lastRx_;
    case 0x8004000C: if (bx3) return Ticks() & 0xFFFF; break;
    case 0x80040010: if (bx3) return Ticks() >> 16; break;
    case 0xF0002804: if (chip_ == 0x25) return Ticks() & 0xFFFF; break;
    case 0xF0002808: if (chip_ == 0x25) return Ticks() >> 16; break;
    case 0xF0002800: return (Reg(a) | 0x20) & mask;
    default: break;
  }
  if (!bx3 && chip_ != 0x25 && (a == 0x80010030 || a == 0x80010034 || a == 0x80010040 ||
                                a == 0x80010044)) {
    // Real-time clock. Bit 0 of 0x80010044 is up while the clock updates its registers
    // (the last 1/512 s before each second); reading the sub-second count latches the
    // second, minute, hour and day registers, so that a reader gets one consistent time.
    volatileRead_ = true;
    uint64_t ticks = (Now() - rtcEpochNs_) * 32768 / 1000000000ull;
    if (a == 0x80010044) return (Reg(a) & ~1u) | (ticks % 32768 >= 32768 - 64 ? 1 : 0);
    if (a == 0x80010040) {
      rtcLatch_ = ticks / 32768;
      return (uint32_t)(ticks % 32768);
    }
    uint64_t secs = rtcLatch_;
    if (a == 0x80010030) return (uint32_t)(secs % 60 | (secs / 60 % 60) << 8);
    return (uint32_t)(secs / 3600 % 24 | (secs / 86400 % 256) << 8);
  }
  return Reg(a) & mask;
}


void Receiver::IoWrite(uint32_t a, unsigned size, uint32_t v) {
  if (trace_ && !KnownRegister(a)) Trace("unknown register write %08X (%u bytes) = %08X", a, size, v);
  Cost(kRegNs);
  activity_++;
  bool uart1 = chip_ != 0x25;
  if ((a == 0x80030004 && uart1) || (a == 0xE0005004 && !uart1)) {
    Transmit((uint8_t)v, TargetBaud());
    return;
  }
  if (a == 0x80030004 || a == 0xE0005004) {
    Trace("byte %02X written to a serial port that is not connected", v & 0xFF);
    return;
  }
  if ((a == 0x80040018 && IsBx3(chip_) && (v & 2)) ||
      (chip_ == 0x25 && (a == 0xF0002804 || a == 0xF0002808 || a == 0xF000280C)))
    epochNs_ = Now();
  if (chip_ == 0x25 && a == 0xF000100C && v == 8) resetWhy_ = "reset register";
  if (v == 0xCCC && (a == 0x80010070 || a == 0x80010030 || a == 0x8001003C)) restartArmed_ = a;
  else if (v == 1 && ((restartArmed_ == 0x80010070 && a == 0x80010074) ||
                      ((restartArmed_ == 0x80010030 || restartArmed_ == 0x8001003C) &&
                       a == 0x80010034)))
    resetWhy_ = "restart pair";
  regs_[a] = size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}


uint32_t Receiver::CsRead(int cs, uint32_t off, unsigned size) {
  Cost(kBusNs);
  FlashSlot* f = flash_[cs].get();
  if (!f) {
    // Nothing drives the bus: its lines keep the last value driven on them. The byte or
    // halfword lane is chosen by the address; a 32-bit read on a 16-bit bus is two cycles.
    uint32_t held = heldBus_[cs];
    if (o_.bus != 32) held = (held & 0xFFFF) | held << 16;
    if (size >= 4) return held;
    return (held >> (8 * (off & (size == 2 ? 2 : 3)))) & ((1u << (8 * size)) - 1);
  }
  flashTouched_ = f;
  if (o_.realTiming && !frozenNs_) {
    bool busy = f->array->Busy();
    WaitAtSecondLook(busy, &pollSeen_, busy ? f->array->NextEventNs() : kNever);
  }
  return f->array->Read(off % f->size, size);
}


void Receiver::CsWrite(int cs, uint32_t off, unsigned size, uint32_t value) {
  Cost(kBusNs);
  FlashSlot* f = flash_[cs].get();
  if (!f) {
    // The ARM7 drives a byte on all four lanes and a halfword on both halves; a 32-bit write
    // on a 16-bit bus ends with the high halfword.
    uint32_t v = size == 1 ? (value & 0xFF) * 0x01010101u
                 : size == 2 ? (value & 0xFFFF) * 0x00010001u : value;
    heldBus_[cs] = o_.bus != 32 && size == 4 ? (v >> 16) * 0x00010001u : v;
    return;
  }
  flashTouched_ = f;
  // Commands to an idle flash are work; what a polling loop writes to a busy one (a status
  // request) is part of its waiting.
  if (!f->array->Busy()) {
    activity_++;
    pollSeen_ = false;
  }
  f->array->Write(off % f->size, value, size);
}


bool Receiver::MapAlias(uint64_t addr) {
  if (chip_ == 0x25 && !aliasMapped_ && (Reg(0xF0000C00) & 1) && addr < ramTop_) {
    if (uc_mem_protect(uc_, 0, ramTop_, UC_PROT_ALL) != UC_ERR_OK) return false;
    aliasMapped_ = true;
    return true;
  }
  uint32_t pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  Trace("access to unmapped address %08llX (pc %08X)", (unsigned long long)addr, pc);
  return false;
}


bool Receiver::HasFlash() const { return flashCs_ >= 0; }


std::vector<uint8_t> Receiver::FlashContent() const {
  if (flashCs_ >= 0) return flash_[flashCs_]->array->Content();
  return {};
}

}  // namespace varnsim
