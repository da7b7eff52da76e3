#include "sim/receiver.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "agents/common/chips.h"
#include "agents/common/protocol.h"
#include "sim/lineutil.h"

#include "sim/flash.h"

namespace varnsim {

namespace {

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

bool IsBx3(int chip) { return BasebandRfClocked((uint32_t)chip); }

uint32_t RamTopOf(int chip) {
  switch (chip) {
#define RAM_TOP_CASE_(code, engine, name, ramTop, rf, clock, uart) case code: return ramTop;
    BASEBAND_CHIPS(RAM_TOP_CASE_)
#undef RAM_TOP_CASE_
    default: return 0x20000;
  }
}

// Registers that the boot loader, the agents and the drivers are known to use; any other
// access in the register areas is traced as unknown.
bool KnownRegister(uint32_t a) {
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

uint64_t IoReadCb(uc_engine*, uint64_t off, unsigned size, void* user) {
  auto* r = static_cast<std::pair<Receiver*, uint32_t>*>(user);
  return r->first->IoRead(r->second + (uint32_t)off, size);
}
void IoWriteCb(uc_engine*, uint64_t off, unsigned size, uint64_t value, void* user) {
  auto* r = static_cast<std::pair<Receiver*, uint32_t>*>(user);
  r->first->IoWrite(r->second + (uint32_t)off, size, (uint32_t)value);
}
uint64_t CsReadCb(uc_engine*, uint64_t off, unsigned size, void* user) {
  auto* r = static_cast<std::pair<Receiver*, uint32_t>*>(user);
  return r->first->CsRead((int)r->second, (uint32_t)off, size);
}
void CsWriteCb(uc_engine*, uint64_t off, unsigned size, uint64_t value, void* user) {
  auto* r = static_cast<std::pair<Receiver*, uint32_t>*>(user);
  r->first->CsWrite((int)r->second, (uint32_t)off, size, (uint32_t)value);
}
bool UnmappedCb(uc_engine*, uc_mem_type, uint64_t addr, int, int64_t, void* user) {
  return static_cast<Receiver*>(user)->MapAlias(addr);
}

// Keeps the (receiver, base) pairs handed to Unicorn alive with the receiver.
std::vector<std::unique_ptr<std::pair<Receiver*, uint32_t>>>& CallbackData(Receiver* r) {
  static thread_local std::vector<std::pair<Receiver*,
      std::vector<std::unique_ptr<std::pair<Receiver*, uint32_t>>>>> all;
  for (auto& e : all)
    if (e.first == r) return e.second;
  all.emplace_back(r, std::vector<std::unique_ptr<std::pair<Receiver*, uint32_t>>>());
  return all.back().second;
}

}  // namespace

class FlashSlot {
 public:
  std::unique_ptr<FlashArray> array;
  uint32_t size = 0;
};

Receiver::Receiver(const SimOptions& o, std::function<uint64_t()> nowNs,
                   std::function<uint32_t()> hostBaud, FILE* trace)
    : o_(o), now_(std::move(nowNs)), hostBaud_(std::move(hostBaud)), trace_(trace) {
  chip_ = o_.baseband;
  ramTop_ = RamTopOf(chip_);
  start_ = now_();
}

Receiver::~Receiver() {
  if (uc_) uc_close(uc_);
  auto& cb = CallbackData(this);
  cb.clear();
}

void Receiver::Trace(const char* fmt, ...) {
  if (!trace_) return;
  std::fprintf(trace_, "%11.6f ", (double)(now_() - start_) / 1e9);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(trace_, fmt, ap);
  va_end(ap);
  std::fputc('\n', trace_);
}

// Opens the CPU emulator and maps the receiver's memory: RAM, boot ROM, register areas and
// the chip-select windows. Replaces an emulator already open (its state and its translated
// code go with it).
int Receiver::BuildCpu(std::string* err) {
  if (uc_) uc_close(uc_);
  uc_ = nullptr;
  aliasMapped_ = false;
  auto& cb = CallbackData(this);
  cb.clear();
  if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK) {
    uc_ = nullptr;
    *err = "cannot open the CPU emulator";
    return 0;
  }
  if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T) != UC_ERR_OK) {
    *err = "cannot select the ARMv4T CPU model";
    return 0;
  }
  uint32_t ramBase = chip_ == 0x25 ? kRam25 : 0;
  auto data = [&](uint32_t base) {
    cb.push_back(std::make_unique<std::pair<Receiver*, uint32_t>>(this, base));
    return cb.back().get();
  };
  // Chip 0x25: the RAM at 0x60000000 is seen at address 0 once the map bit is set. Both
  // windows map the same memory; the one at 0 is mapped first (inaccessible until the map
  // bit), because the emulator drops translated code only for the first window of a page
  // that is written, and the programs run from address 0.
  bool ok = true;
  if (chip_ == 0x25) ok = uc_mem_map_ptr(uc_, 0, ramTop_, UC_PROT_NONE, ram_.data()) == UC_ERR_OK;
  ok = ok && uc_mem_map_ptr(uc_, ramBase, ramTop_, UC_PROT_ALL, ram_.data()) == UC_ERR_OK;
  ok = ok && uc_mem_map_ptr(uc_, kRomBase, kRomSize, UC_PROT_READ | UC_PROT_EXEC, rom_.data()) ==
                 UC_ERR_OK;
  for (uint32_t base : {0x80000000u, 0xE0000000u, 0xF0000000u}) {
    uint32_t size = base == 0x80000000u ? 0x100000 : 0x10000;
    ok = ok && uc_mmio_map(uc_, base, size, IoReadCb, data(base), IoWriteCb, data(base)) ==
                   UC_ERR_OK;
  }
  for (int n = 0; n < 8 && ok; n++) {
    uint32_t base = kCsBase + n * kCsSize;
    if (o_.cs[n].kind == 1) ok = uc_mem_map(uc_, base, kCsSize, UC_PROT_ALL) == UC_ERR_OK;
    else ok = uc_mmio_map(uc_, base, kCsSize, CsReadCb, data(n), CsWriteCb, data(n)) == UC_ERR_OK;
  }
  uc_hook h;
  ok = ok && uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, (void*)UnmappedCb, this, 1, 0) ==
                 UC_ERR_OK;
  if (!ok) {
    *err = "cannot build the receiver's memory map";
    return 0;
  }
  return 1;
}

int Receiver::Init(std::string* err) {
  ram_.assign(ramTop_, 0);
  // Boot ROM: a branch-to-self everywhere but the two words that tell the families apart.
  rom_.assign(kRomSize, 0);
  uint32_t w20 = 0xE59FF018, w24 = 0xE59FF018;
  if (chip_ == 0x35 || chip_ == 0x36) {
    w20 = 0xE59F0010;
    w24 = chip_ == 0x35 ? 0xE3A01030 : 0xE3A01000;
  } else if (chip_ == 0x30) {
    w20 = 0xE59F0014;
  }
  for (uint32_t i = 0; i < kRomSize; i += 4) {
    uint32_t w = i == 0x20 ? w20 : i == 0x24 ? w24 : 0xEAFFFFFE;
    std::memcpy(&rom_[i], &w, 4);
  }
  flash_.resize(8);
  for (int n = 0; n < 8; n++) {
    const ChipSelectSetup& cs = o_.cs[n];
    if (cs.kind != 2) continue;
    std::vector<FlashChipSpec> specs;
    auto slot = std::make_unique<FlashSlot>();
    for (const std::string& text : cs.chips) {
      FlashChipSpec spec;
      std::string why;
      if (!ParseChipSpec(text, &spec, &why)) {
        *err = "bad flash chip " + text + ": " + why;
        return 0;
      }
      specs.push_back(spec);
    }
    std::string why;
    if (!CheckFlashBus(specs, o_.bus, &why)) {
      *err = "flash at chip select " + std::to_string(n) + ": " + why;
      return 0;
    }
    slot->array = std::make_unique<FlashArray>(specs, o_.bus, FlashSetupOf(o_),
                                               [this] { return Now(); });
    slot->size = slot->array->SizeBytes();
    if (slot->size == 0 || slot->size > kCsSize) {
      *err = "flash at chip select " + std::to_string(n) + " does not fit its window";
      return 0;
    }
    flash_[n] = std::move(slot);
    if (flashCs_ < 0) flashCs_ = n;
  }
  if (!BuildCpu(err)) return 0;
  if (flashCs_ >= 0) {
    FlashArray& fa = *flash_[flashCs_]->array;
    if (!o_.flashIn.empty()) {
      // Read with stdio: a stream read error (a directory, an I/O error) must end in a
      // message, not in an exception. One byte more than the flash shows a file too long.
      std::vector<uint8_t> content(fa.SizeBytes() + 1);
      FILE* in = std::fopen(o_.flashIn.c_str(), "rb");
      size_t got = in ? std::fread(content.data(), 1, content.size(), in) : 0;
      int why = errno;
      bool readFailed = !in || std::ferror(in);
      if (in) std::fclose(in);
      if (readFailed) {
        *err = "cannot read " + o_.flashIn + ": " + std::strerror(why);
        return 0;
      }
      if (got > fa.SizeBytes()) {
        *err = o_.flashIn + " is longer than the flash";
        return 0;
      }
      content.resize(got);
      content.resize(fa.SizeBytes(), 0xFF);
      if (!fa.Load(content)) {
        *err = "cannot load " + o_.flashIn;
        return 0;
      }
      if (!LoadLockBits(fa, o_.flashIn, err)) return 0;
    }
    for (const FaultSetup& f : o_.faults) fa.AddFault(f.kind, f.offset);
  }
  int cfg = o_.chipConfig;
  if (cfg < 0) cfg = chip_ == 0x30 || chip_ == 0x26 ? 0x2000 : chip_ == 0x35 ? 0x180
                   : chip_ == 0x36 ? 0x300 : 0;
  bool internal = !o_.externalBoot;
  uint32_t bus = o_.bus == 32 ? 2 : 1;
  switch (chip_) {
    case 0x20: case 0x22: case 0x23:
      cfg = (cfg & ~0xD) | (bus << 2) | (internal ? 1 : 0); break;
    case 0x21: cfg = (cfg & ~0x61) | (1 << 5) | (internal ? 1 : 0); break;
    case 0x26: cfg = (cfg & ~3) | (internal ? 2 : 0); break;
    case 0x30: cfg = (cfg & ~0x4D) | (bus << 2) | (internal ? 1 : 0) | (o_.rf ? 0x40 : 0); break;
    case 0x35: cfg = (cfg & ~3) | (internal ? 3 : 0); break;
    case 0x36: cfg = (cfg & ~1) | (internal ? 1 : 0); break;
    default: break;
  }
  cfgWord_ = (uint32_t)cfg;
  epochNs_ = rtcEpochNs_ = Now();
  InitRegisters();
  EnterBoot();
  return 1;
}

void Receiver::InitRegisters() {
  regs_.clear();
  regs_[0x80030008] = 0x500;
  regs_[0xE0005000] = 0x30;
  restartArmed_ = 0;
}

void Receiver::EnterBoot() {
  rxLastNs_ = 0;
  txFreeNs_ = 0;
  romBaud_ = 38400;
  romState_ = 0;
  if (o_.externalBoot && !firmwareLeft_) {
    mode_ = kFirmware;
    fwBinary_ = o_.binaryFirmware;
    fwBaud_ = o_.firmwareBaud;
    FirmwareText();
    fwNextNs_ = Now();
    fwIn_.clear();
    Trace("firmware: %s at %u baud", fwBinary_ ? "binary" : "NMEA", fwBaud_);
    return;
  }
  firmwareLeft_ = false;
  mode_ = chip_ == 0x25 ? kRom25 : kRomS;
  Trace("boot ROM listening at 38400 baud");
}

void Receiver::FirmwareText() {
  fwPos_ = 0;
  fwText_.clear();
  if (!fwBinary_) {
    fwText_ = NmeaSentence("GPGGA,235959.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,") +
              NmeaSentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1") +
              NmeaSentence("GPRMC,235959.00,A,4807.0380,N,01131.0000,E,0.0,0.0,311226,,,A");
    return;
  }
  std::vector<uint8_t> f1 = BinaryFrame({0x29, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                         0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D});
  std::vector<uint8_t> f2 = BinaryFrame({0x04, 0x07, 0xE2, 0x01, 0x00, 0x00, 0x08, 0x0C});
  fwText_.assign(f1.begin(), f1.end());
  fwText_.append(f2.begin(), f2.end());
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

void Receiver::FromHost(const uint8_t* p, size_t n, uint32_t hostBaud) {
  uint64_t now = now_();
  for (size_t i = 0; i < n; i++) {
    uint8_t v = p[i];
    inCount_++;
    if (o_.lineNoiseIn && inCount_ % o_.lineNoiseIn == 0) v = NoiseByte(v, inCount_ / o_.lineNoiseIn);
    uint64_t ready = now;
    if (o_.realTiming && hostBaud) {
      ready = (rxLastNs_ > now ? rxLastNs_ : now) + 10000000000ull / hostBaud;
      rxLastNs_ = ready;
    }
    // The receive side holds far more than any exchange needs, but not without bound: a
    // receiver that no longer reads (stopped, or waiting for ever) drops what overflows.
    if (rx_.size() >= kRxLimit) {
      Trace("receive overrun: byte %02X dropped", v);
      continue;
    }
    rx_.push_back({ready, v, hostBaud});
  }
}

bool Receiver::RxAvailable() { return !rx_.empty() && rx_.front().readyNs <= Now(); }

int Receiver::RxPop() {
  if (!RxAvailable()) return -1;
  // Whether a byte comes out right depends on the receiver's rate when it takes the byte, not
  // when the host's write was read from the line: a rate switch the receiver makes on an
  // earlier byte of the same read applies to the bytes behind it.
  const RxByte& in = rx_.front();
  uint8_t v = in.b;
  uint32_t tb = TargetBaud();
  if (!RatesMatch(in.hostBaud, tb)) v = GarbleByte(v, in.hostBaud, tb, garbleIn_++);
  if (v == in.b) Trace("host> %02X", v);
  else Trace("host> %02X arrives as %02X (host %u baud, receiver %u)", in.b, v, in.hostBaud, tb);
  lastRx_ = v;
  rx_.pop_front();
  activity_++;
  return lastRx_;
}

void Receiver::Transmit(uint8_t b, uint32_t atBaud) {
  uint32_t hb = hostBaud_();
  uint8_t v = b;
  if (!RatesMatch(atBaud, hb)) v = GarbleByte(v, atBaud, hb, garbleOut_++);
  outCount_++;
  if (o_.lineNoise && outCount_ % o_.lineNoise == 0) v = NoiseByte(v, outCount_ / o_.lineNoise);
  if (v == b) Trace("recv> %02X", b);
  else Trace("recv> %02X arrives as %02X (receiver %u baud, host %u)", b, v, atBaud, hb);
  activity_++;
  uint64_t leaves = 0;
  if (o_.realTiming && atBaud) {
    leaves = std::max(txFreeNs_, Now());
    txFreeNs_ = leaves + 10000000000ull / atBaud;
  }
  out_.push_back({leaves, v});
}

uint64_t Receiver::TxRoomNs() {
  uint32_t baud = TargetBaud();
  uint64_t queued = baud ? (kTxFifo - 1) * (10000000000ull / baud) : 0;
  return txFreeNs_ > queued ? txFreeNs_ - queued : 0;
}

bool Receiver::TxBusy() { return outputBlocked_ || (o_.realTiming && Now() < TxRoomNs()); }

void Receiver::Cost(uint64_t ns) {
  // After a wait stopped short, the rest of the run only spins in the waiting loop: the
  // receiver's time stands still until the run ends.
  if (!waitCut_) runNs_ += ns;
}

void Receiver::WaitAtSecondLook(bool busy, bool* seen, uint64_t endNs) {
  // A loop that polls something busy (a flash operation, the transmitter) and finds it busy
  // again at its second look only waits for it: the receiver's time goes to its end at once
  // (as far as the wall clock allows) instead of the emulator spinning through every turn.
  if (!busy) {
    *seen = false;
  } else if (!*seen) {
    *seen = true;
  } else if (endNs != kNever && endNs > vNs_ + runNs_) {
    // No further than the lead allows: the loop then only spins until the run ends, which
    // costs no time of its own.
    wallSeen_ = now_();
    uint64_t to = std::min(endNs, wallSeen_ + kLeadNs);
    if (to > vNs_ + runNs_) runNs_ = to - vNs_;
    if (to < endNs) {
      waitCut_ = true;
      cutEndNs_ = endNs;
    }
  }
}

void Receiver::WaitForTransmitter() {
  if (!o_.realTiming || frozenNs_ || mode_ != kCpu) return;
  uint64_t room = TxRoomNs();
  WaitAtSecondLook(!outputBlocked_ && Now() < room, &txSeen_, room);
}

std::vector<uint8_t> Receiver::TakeOutput() {
  std::vector<uint8_t> v;
  uint64_t until = now_() + kLeadNs;
  while (!out_.empty() && out_.front().leavesNs <= until) {
    v.push_back(out_.front().b);
    out_.pop_front();
  }
  return v;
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

std::vector<uint8_t> Receiver::FlashLockBits() const {
  if (flashCs_ >= 0) return flash_[flashCs_]->array->LockBits();
  return {};
}

void Receiver::StartCpu(uint32_t entry) {
  // The boot ROM wrote the program behind the emulator's back: drop stale translations.
  uc_ctl_remove_cache(uc_, 0, ramTop_);
  if (chip_ == 0x25) uc_ctl_remove_cache(uc_, kRam25, kRam25 + ramTop_);
  uint32_t zero = 0;
  uint32_t cpsr = 0x1D3;
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; r++) uc_reg_write(uc_, r, &zero);
  uc_reg_write(uc_, UC_ARM_REG_SP, &zero);
  uc_reg_write(uc_, UC_ARM_REG_LR, &zero);
  cpsr = 0x1D3 | ((entry & 1) ? kCpsrT : 0);
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr);
  uint32_t pc = entry & ~1u;
  uc_reg_write(uc_, UC_ARM_REG_PC, &pc);
  mode_ = kCpu;
  vNs_ = wallSeen_ = now_();
  runNs_ = 0;
  waited_ = false;
  lastFaultPc_ = 1;
  idleSkip_ = idleBackoff_ = 0;
  Trace("program started at %08X", entry);
}

void Receiver::StartProgram(const std::vector<uint8_t>& image, uint32_t loadAddr,
                            uint32_t entry) {
  uint32_t base = chip_ == 0x25 ? kRam25 : 0;
  for (size_t i = 0; i < image.size(); i++)
    if (loadAddr - base + i < ram_.size()) ram_[loadAddr - base + i] = image[i];
  regs_[0x80030008] = UartDivisor(chip_, 38400);
  StartCpu(entry);
}

uint32_t Receiver::ReadWord(uint32_t addr) {
  uint32_t v = 0;
  uc_mem_read(uc_, addr, &v, 4);
  return v;
}

uint32_t Receiver::ReadReg(int ucReg) {
  uint32_t v = 0;
  uc_reg_read(uc_, ucReg, &v);
  return v;
}

void Receiver::DoReset(const char* why) {
  Trace("receiver reset (%s)", why);
  resetWhy_ = nullptr;
  resets_++;
  std::fill(ram_.begin(), ram_.end(), 0);
  if (aliasMapped_) {
    // Hiding the alias again is not safe in this emulator (translations and lookups of the
    // window at 0 survive it): start from a new one. What answered at the chip selects as RAM
    // is lost with it.
    std::string err;
    if (!BuildCpu(&err)) {
      Trace("receiver reset: %s", err.c_str());
      mode_ = kHalted;
      return;
    }
  }
  InitRegisters();
  // The flash chips' reset input follows the receiver's: they come back in read mode.
  for (auto& f : flash_)
    if (f) f->array->Reset();
  EnterBoot();
}

uint64_t Receiver::Run(uint64_t budgetNs) {
  uint64_t next = kNever;
  switch (mode_) {
    case kRomS: next = RunRomS(); break;
    case kRom25: next = RunRom25(); break;
    case kFirmware: next = RunFirmware(); break;
    case kCpu: next = RunCpu(budgetNs); break;
    case kHalted: break;
  }
  // Bytes still in the transmitter are due to the host when they leave.
  if (!out_.empty()) next = std::min(next, WallFor(out_.front().leavesNs));
  return next;
}

uint64_t Receiver::NextRx() const { return rx_.empty() ? kNever : rx_.front().readyNs; }

uint64_t Receiver::RunRomS() {
  for (int c; mode_ == kRomS && (c = RxPop()) >= 0;) {
    uint8_t b = (uint8_t)c;
    switch (romState_) {
      case 0:
        if (b == BOOT_LOADER_COMMAND) romState_ = 1;
        break;
      case 1:
        romState_ = 0;
        if (b == BOOT_LOADER_TO_115200) {
          romBaud_ = 115200;
          Trace("boot ROM: 115200 baud");
        } else if (b == BOOT_LOADER_DOWNLOAD) {
          romState_ = 2;
          romCount_ = romLen_ = romPos_ = romEntry_ = 0;
        }
        break;
      case 2:
        romLen_ = romLen_ << 8 | b;
        if (++romCount_ == 4) {
          romCount_ = 0;
          romState_ = romLen_ ? 3 : 4;
          if (romLen_ > ram_.size())
            Trace("boot ROM: program of %u bytes, only %zu kept", romLen_, ram_.size());
        }
        break;
      case 3:
        if (romPos_ < ram_.size()) ram_[romPos_] = b;
        if (++romPos_ == romLen_) romState_ = 4;
        break;
      case 4:
        romEntry_ = romEntry_ << 8 | b;
        if (++romCount_ == 4) {
          regs_[0x80030008] = UartDivisor(chip_, romBaud_);
          StartCpu(romEntry_ & ~1u);
          return 0;
        }
        break;
    }
  }
  return NextRx();
}

uint64_t Receiver::RunRom25() {
  for (int c; mode_ == kRom25 && (c = RxPop()) >= 0;) {
    uint8_t b = (uint8_t)c;
    switch (romState_) {
      case 0:
        if (b == BOOT_ROM_PROBE) romState_ = 1;
        break;
      case 1:
        if (b == 0x00) {
          Transmit(BOOT_ACK, romBaud_);
          romState_ = 2;
        } else if (b != BOOT_ROM_PROBE) {
          romState_ = 0;
        }
        break;
      case 2:
        romState_ = b == BOOT_ACK ? 3 : b == BOOT_ROM_PROBE ? 1 : 0;
        romCount_ = romLen_ = romPos_ = 0;
        break;
      case 3:
        Transmit(b, romBaud_);
        romLen_ |= (uint32_t)b << (8 * romCount_);
        if (++romCount_ == 2) romState_ = romLen_ ? 4 : 5;
        break;
      case 4:
        Transmit(b, romBaud_);
        if (romPos_ < ram_.size()) ram_[romPos_] = b;
        if (++romPos_ == romLen_) romState_ = 5;
        break;
      case 5:
        romState_ = b == BOOT_ACK ? 6 : b == BOOT_ROM_PROBE ? 1 : 0;
        if (b == BOOT_ACK) {
          regs_[0xE0005000] = UartDivisor(0x25, romBaud_);
          StartCpu(kRam25);
          return 0;
        }
        break;
    }
    if (romState_ == 5 && romCount_ == 2) {
      uint32_t n = romLen_ < ram_.size() ? romLen_ : (uint32_t)ram_.size();
      uint32_t sum = WordSum(ram_.data(), n);
      for (int k = 0; k < 4; k++) Transmit((uint8_t)(sum >> (8 * k)), romBaud_);
      romCount_ = 3;
    }
  }
  return NextRx();
}

uint64_t Receiver::RunFirmware() {
  for (int c; mode_ == kFirmware && (c = RxPop()) >= 0;) FirmwareByte((uint8_t)c);
  if (mode_ != kFirmware) return 0;
  uint64_t now = Now();
  uint64_t period = 10000000000ull / fwBaud_;
  if (fwNextNs_ + 50000000ull < now) fwNextNs_ = now - 50000000ull;
  while (fwNextNs_ <= now) {
    // Nobody reading: the bytes are lost on the line, as on a real one.
    if (!outputBlocked_ && out_.size() < 4096) Transmit((uint8_t)fwText_[fwPos_], fwBaud_);
    fwPos_ = (fwPos_ + 1) % fwText_.size();
    fwNextNs_ += period;
  }
  uint64_t next = fwNextNs_ + 2000000ull;
  uint64_t rx = NextRx();
  return rx < next ? rx : next;
}

void Receiver::FirmwareByte(uint8_t b) {
  if (!fwBinary_) {
    if (b == '$') fwIn_.clear();
    if (b != '$' && fwIn_.empty()) return;
    fwIn_.push_back(b);
    if (fwIn_.size() > 120) {
      fwIn_.clear();
      return;
    }
    if (b != '\n') return;
    std::string line(fwIn_.begin(), fwIn_.end());
    fwIn_.clear();
    size_t star = line.find('*');
    if (star == std::string::npos || line.size() < star + 5 || line[star + 3] != '\r') return;
    std::string body = line.substr(1, star - 1);
    unsigned ck = 0;
    if (std::sscanf(line.c_str() + star + 1, "%2x", &ck) != 1) return;
    if (ck != NmeaChecksum(body)) {
      Trace("firmware: sentence with a bad checksum ignored");
      return;
    }
    if (body == "PVRN100,0,38400,8,1,0") {
      Trace("firmware: switching to the binary protocol at 38400 baud");
      fwBinary_ = true;
      fwBaud_ = 38400;
      FirmwareText();
      fwNextNs_ = Now();
    }
    return;
  }
  fwIn_.push_back(b);
  for (;;) {
    while (!fwIn_.empty() && fwIn_[0] != BOOT_FRAME_START1) fwIn_.erase(fwIn_.begin());
    if (fwIn_.size() < 2) return;
    if (fwIn_[1] != BOOT_FRAME_START2) {
      fwIn_.erase(fwIn_.begin());
      continue;
    }
    if (fwIn_.size() < 4) return;
    size_t len = (size_t)fwIn_[2] << 8 | fwIn_[3];
    if (len == 0 || len > 1023) {
      fwIn_.erase(fwIn_.begin());
      continue;
    }
    if (fwIn_.size() < len + 8) return;
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++) sum += fwIn_[4 + i];
    uint32_t field = (uint32_t)fwIn_[4 + len] << 8 | fwIn_[5 + len];
    if ((field & 0x7FFF) == (sum & 0x7FFF) && fwIn_[6 + len] == BOOT_FRAME_END1 &&
        fwIn_[7 + len] == BOOT_FRAME_END2) {
      std::vector<uint8_t> payload(fwIn_.begin() + 4, fwIn_.begin() + 4 + len);
      fwIn_.erase(fwIn_.begin(), fwIn_.begin() + len + 8);
      FirmwareFrame(payload);
      if (mode_ != kFirmware) return;
      continue;
    }
    fwIn_.erase(fwIn_.begin());
  }
}

void Receiver::FirmwareFrame(const std::vector<uint8_t>& p) {
  bool main = p == std::vector<uint8_t>{0x94};
  bool alt = p == std::vector<uint8_t>{0xEE, 0x94};
  if ((main && o_.bootFrame != 1) || (alt && o_.bootFrame != 0)) {
    Trace("firmware: %s internal boot frame obeyed", main ? "main" : "alternative");
    firmwareLeft_ = true;
    EnterBoot();
    return;
  }
  if (p == std::vector<uint8_t>{0x02, 0xA0, 0x00, 0xEE, 0x00}) {
    Trace("firmware: preamble frame accepted");
    return;
  }
  Trace("firmware: frame with %zu payload bytes ignored", p.size());
}

void Receiver::EnterException(uint32_t mode, uint32_t vector, uint32_t lr, const char* what) {
  uint32_t cpsr = 0, pc = 0;
  uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
  uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
  Trace("%s at %08X (cpsr %08X)", what, pc, cpsr);
  uint32_t ncpsr = (cpsr & ~0x3Fu) | mode | kCpsrI;
  uc_reg_write(uc_, UC_ARM_REG_CPSR, &ncpsr);
  uc_reg_write(uc_, UC_ARM_REG_SPSR, &cpsr);
  uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
  uc_reg_write(uc_, UC_ARM_REG_PC, &vector);
}

uint64_t Receiver::Now() {
  if (frozenNs_) return frozenNs_;
  if (!o_.realTiming || mode_ != kCpu) return now_();
  // Within a run, the run's register and bus accesses and waits so far; what the program sees
  // never passes the wall clock and the lead. A receiver at that limit reads the wall clock
  // again only every few looks: a loop that watches a time base sees it move a little less
  // smoothly, at far less cost.
  uint64_t t = vNs_ + runNs_;
  if (t > wallSeen_ + kLeadNs) {
    if (++clampLooks_ % 16 == 0) wallSeen_ = now_();
    if (t > wallSeen_ + kLeadNs) t = wallSeen_ + kLeadNs;
  }
  return t;
}

void Receiver::Advance(size_t instructions) {
  if (!o_.realTiming) return;
  // A run costs its instructions or its accesses and waits, whichever is more; one whose wait
  // the lead cut short costs its accesses and that wait.
  uint64_t d = instructions * kInsnNs;
  if (runNs_ > d || waitCut_) d = runNs_;
  runNs_ = 0;
  waitCut_ = false;
  wallSeen_ = now_();
  vNs_ += d;
}

int Receiver::IdleUntil(uint64_t t, uint64_t* deadline) {
  if (o_.realTiming) {
    // A waiting CPU lets its time run on to the awaited moment when the wall clock (and the
    // lead) allow it, otherwise to the wall clock and then it sleeps: the emulator's own
    // slowness then costs the receiver nothing.
    uint64_t wall = now_();
    wallSeen_ = wall;
    if (t <= wall + kLeadNs) {
      if (t > vNs_) vNs_ = t;
      return 0;
    }
    vNs_ = std::max(vNs_, wall);
    waited_ = true;
    *deadline = WallFor(t);
    return 1;
  }
  *deadline = t;
  return 1;
}

uint64_t Receiver::RunCpu(uint64_t budgetNs) {
  uint64_t t0 = now_();
  if (waited_) {
    // The CPU waited until now (a host byte or its deadline woke it).
    if (t0 > vNs_) vNs_ = t0;
    wallSeen_ = t0;
    waited_ = false;
  }
  for (;;) {
    if (resetWhy_) {
      DoReset(resetWhy_);
      return 0;
    }
    uint32_t cpsr = 0, pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (pc >= kRomBase && pc < kRomBase + kRomSize) {
      DoReset("jump to the boot ROM");
      return 0;
    }
    bool irqLine = IrqLine();
    if (!(cpsr & kCpsrI) && irqLine) {
      if (trace_) Trace("IRQ taken at %08X%s", pc, (cpsr & kCpsrT) ? " (Thumb)" : "");
      uint32_t ncpsr = (cpsr & ~0x3Fu) | 0x12 | kCpsrI;
      uint32_t lr = pc + 4;
      uc_reg_write(uc_, UC_ARM_REG_CPSR, &ncpsr);
      uc_reg_write(uc_, UC_ARM_REG_SPSR, &cpsr);
      uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
      pc = 0x18;
      cpsr = ncpsr;
      activity_++;
      irqSlice_ = kIrqSlice;
    }
    uint64_t act0 = activity_;
    // An interrupt enters only between runs: while a host byte waits, keep runs short so that
    // the next receive interrupt follows soon after the handler has returned, as on hardware;
    // while one waits for the program to unmask it, start shorter still.
    // After activity, run only as long as a waiting loop needs to show itself (two turns of the
    // last one found), then look; work that goes on longer gets long runs.
    size_t quietNeed = loopPeriod_ ? std::max(2 * loopPeriod_, kQuietMin) : kQuietInsn;
    size_t slice = RxAvailable()            ? kRxSlice
                   : quietInsn_ < quietNeed ? quietNeed - quietInsn_
                                            : kSlice;
    if (irqLine) {
      slice = irqSlice_;
      irqSlice_ = irqSlice_ * 2 < kRxSlice ? irqSlice_ * 2 : kRxSlice;
    } else {
      irqSlice_ = kIrqSlice;
    }
    uc_err e = uc_emu_start(uc_, pc | ((cpsr & kCpsrT) ? 1 : 0), kUntil, 0, slice);
    instructions_ += slice;
    uint64_t cutEnd = waitCut_ ? cutEndNs_ : 0;
    Advance(slice);
    // Ahead of the wall clock by more than the lead, the receiver waits for it: its time
    // keeps what its work cost, and the emulator does not spin meanwhile. So does a wait that
    // the lead cut short (running on sooner would only spin through the same look): until
    // the next host byte is due (one the host has yet to send wakes the server anyway), or
    // until the wall clock is half the lead short of the wait's end, so that the receiver
    // then does half a lead's work in one go instead of waking for every word it programs.
    if (e == UC_ERR_OK && !resetWhy_) {
      uint64_t rx = NextRx();
      if (cutEnd && rx > vNs_) return std::min(cutEnd - kLeadNs / 2, WallFor(rx));
      if (vNs_ > wallSeen_ + kLeadNs) return WallFor(vNs_);
    }
    if (e != UC_ERR_OK) {
      uint32_t fpc = 0;
      uc_reg_read(uc_, UC_ARM_REG_PC, &fpc);
      uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
      if (fpc == lastFaultPc_ || e == UC_ERR_EXCEPTION) {
        Trace("CPU stopped: %s at %08X", uc_strerror(e), fpc);
        mode_ = kHalted;
        return kNever;
      }
      lastFaultPc_ = fpc;
      bool thumb = cpsr & kCpsrT;
      if (e == UC_ERR_INSN_INVALID)
        EnterException(0x1B, 0x04, fpc + (thumb ? 2 : 4), "undefined instruction");
      else if (e == UC_ERR_FETCH_UNMAPPED || e == UC_ERR_FETCH_PROT)
        EnterException(0x17, 0x0C, fpc + 4, "prefetch abort");
      else
        EnterException(0x17, 0x10, fpc + 8, "data abort");
      lastFaultPc_ = e == UC_ERR_FETCH_UNMAPPED ? 0x0C : lastFaultPc_;
      continue;
    }
    // A loop that waits runs on without activity; a short quiet stretch is only work between
    // two accesses, not worth the (costly) look for a repeating loop.
    quietInsn_ = activity_ == act0 ? quietInsn_ + slice : 0;
    if (quietInsn_ >= quietNeed && !resetWhy_) {
      uint64_t deadline = 0;
      if (CheckIdle(&deadline)) return deadline;
    }
    if (now_() - t0 >= budgetNs) return 0;
  }
}

bool Receiver::CheckIdle(uint64_t* deadline) {
  if (idleSkip_ > 0) {
    idleSkip_--;
    return false;
  }
  constexpr int kRegs = 17;
  static const int ids[kRegs] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                 UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                 UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_PC,
                                 UC_ARM_REG_CPSR};
  struct State { uint32_t v[kRegs]; };
  auto read = [&](State* s) {
    void* ptrs[kRegs];
    for (int i = 0; i < kRegs; i++) ptrs[i] = &s->v[i];
    uc_reg_read_batch(uc_, const_cast<int*>(ids), ptrs, kRegs);
  };
  State seen[5];
  int nSeen = 1;
  uint64_t since = Now();
  read(&seen[0]);
  // The look steps one instruction at a time, far slower than the receiver runs: the time
  // bases stand still meanwhile (as they nearly do for a few hundred instructions on the
  // receiver), so that a loop that watches one is seen to repeat.
  frozenNs_ = since;
  uint64_t act0 = activity_;
  volatileRead_ = false;
  flashTouched_ = nullptr;
  bool idle = false;
  // A loop found before is most likely the one running again: one run of its length that
  // comes back to the same state shows it, far cheaper than stepping through it.
  if (loopPeriod_) {
    uint32_t pc = seen[0].v[15] | ((seen[0].v[16] & kCpsrT) ? 1 : 0);
    if (uc_emu_start(uc_, pc, kUntil, 0, loopPeriod_) == UC_ERR_OK) {
      instructions_ += loopPeriod_;
      State s;
      read(&s);
      idle = activity_ == act0 && !resetWhy_ && std::memcmp(&s, &seen[0], sizeof s) == 0;
      seen[0] = s;
    }
  }
  uint32_t pc0 = seen[0].v[15];
  int seenAt[5] = {0};
  for (int step = 0; step < 400 && !idle && activity_ == act0 && !resetWhy_; step++) {
    uint32_t cpsr = 0, pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (uc_emu_start(uc_, pc | ((cpsr & kCpsrT) ? 1 : 0), kUntil, 0, 1) != UC_ERR_OK) break;
    instructions_++;
    if (activity_ != act0 || resetWhy_) break;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    if (pc != pc0) continue;
    State s;
    read(&s);
    for (int k = 0; k < nSeen && !idle; k++) {
      idle = std::memcmp(&s, &seen[k], sizeof s) == 0;
      if (idle) loopPeriod_ = (size_t)(step + 1 - seenAt[k]);
    }
    if (idle || nSeen == 5) break;
    seenAt[nSeen] = step + 1;
    seen[nSeen++] = s;
  }
  frozenNs_ = 0;
  runNs_ = 0;
  if (!idle && activity_ != act0) {
    // The program was working, not waiting: look again after the next quiet stretch.
    volatileStep_ = 0;
    return false;
  }
  if (!idle) {
    idleBackoff_ = idleBackoff_ ? (idleBackoff_ * 2 > 64 ? 64 : idleBackoff_ * 2) : 1;
    idleSkip_ = idleBackoff_;
    volatileStep_ = 0;
    return false;
  }
  idleBackoff_ = 0;
  uint64_t now = Now();
  // What changes the loop's course from outside: a host byte arriving (its receive interrupt
  // or status bit) and, in real timing, the transmitter running empty. A byte that was there
  // all through the loop and was not taken cannot, unless its interrupt is due: interrupts
  // enter only between runs.
  uint64_t wake = kNever;
  if (!rx_.empty()) {
    uint32_t cpsr = seen[0].v[16];
    if (rx_.front().readyNs > since) wake = rx_.front().readyNs;
    else if (!(cpsr & kCpsrI) && IrqLine()) wake = now;
    // Behind the wall clock, the receiver wakes with every host byte that has arrived by now,
    // not one at a time: its receive interrupt then takes them together.
    if (o_.realTiming && wake != kNever && wake > now)
      wake = std::max(wake, std::min(now_(), rx_.back().readyNs));
  }
  uint64_t room = o_.realTiming ? TxRoomNs() : 0;
  if (room > since && room < wake) wake = room;
  if (flashTouched_ && flashTouched_->array->Busy()) {
    // The loop waits for the flash: sleep until its operation ends (never, when stuck) or a
    // host byte comes, which the program may take meanwhile; in fast timing the operation
    // advances with the reads, so keep running. A loop that also watches a time base has a
    // time limit of its own: look again every 10 ms.
    volatileStep_ = 0;
    uint64_t next = flashTouched_->array->NextEventNs();
    if (wake < next) next = wake;
    if (volatileRead_ && next > now + 10000000ull) next = now + 10000000ull;
    if (next <= now) return false;
    return IdleUntil(next, deadline);
  }
  if (volatileRead_) {
    // The loop watches a time base or the flash, for a time it does not tell. Behind the
    // wall clock, time runs on to what comes first, the wall clock or the awaited event;
    // otherwise sleep in steps that start short and double up to a millisecond, so that a
    // short wait ends close to its time and a long one costs next to nothing.
    uint64_t wall = now_();
    if (o_.realTiming && now < wall) return IdleUntil(std::min(wake, wall), deadline);
    volatileStep_ = volatileStep_ ? std::min<uint64_t>(2 * volatileStep_, 1000000) : 50000;
    return IdleUntil(std::min(wake, wall + volatileStep_), deadline);
  }
  volatileStep_ = 0;
  if (wake <= now) {
    *deadline = 0;
    return true;
  }
  return IdleUntil(wake, deadline);
}

}  // namespace varnsim
