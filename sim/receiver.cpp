// The receiver's set-up (its CPU, memory and flash chips), its serial line to the host, and
// its start and reset. The boot ROMs, the register map and the scheduling have files of their
// own (boot_rom.cpp, peripherals.cpp, scheduling.cpp).
#include "sim/receiver.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "sim/lineutil.h"
#include "sim/receiver_parts.h"

namespace varnsim {

namespace {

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

Receiver::Receiver(const SimOptions& o, std::function<uint64_t()> nowNs,
                   std::function<uint32_t(uint64_t)> hostBaudAt, FILE* trace)
    : o_(o), now_(std::move(nowNs)), hostBaudAt_(std::move(hostBaudAt)), trace_(trace) {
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


void Receiver::FromHost(const uint8_t* p, size_t n, uint32_t hostBaud) {
  uint64_t now = now_();
  for (size_t i = 0; i < n; i++) {
    uint8_t v = p[i];
    inCount_++;
    if (o_.lineCut && inCount_ % o_.lineCut == 0 && (o_.lineCutTimes == 0 || cuts_ < o_.lineCutTimes)) {
      cuts_++;
      cutUntilNs_ = now + uint64_t{o_.lineCutMs} * 1000000;
      Trace("line cut for %u ms", o_.lineCutMs);
    }
    if (now < cutUntilNs_) continue;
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
  // In real timing the receiver's own time when it takes the byte, which falls behind the
  // wall clock (the line's first column) while the emulator is slower than the receiver.
  char at[40] = "";
  if (trace_ && o_.realTiming && mode_ == kCpu) std::snprintf(at, sizeof at, " at %.6f", (double)(Now() - start_) / 1e9);
  if (v == in.b) Trace("host> %02X%s", v, at);
  else Trace("host> %02X arrives as %02X (host %u baud, receiver %u)%s", in.b, v, in.hostBaud, tb, at);
  lastRx_ = v;
  rx_.pop_front();
  activity_++;
  return lastRx_;
}


void Receiver::Transmit(uint8_t b, uint32_t atBaud) {
  activity_++;
  uint64_t start = 0, end = 0;
  if (o_.realTiming && atBaud) {
    start = std::max(txFreeNs_, Now());
    end = txFreeNs_ = start + 10000000000ull / atBaud;
  }
  out_.push_back({start, end, b, atBaud});
}


uint64_t Receiver::TxRoomNs() {
  uint32_t baud = TargetBaud();
  uint64_t queued = baud ? (kTxFifo - 1) * (10000000000ull / baud) : 0;
  return txFreeNs_ > queued ? txFreeNs_ - queued : 0;
}


bool Receiver::TxBusy() { return outputBlocked_ || (o_.realTiming && Now() < TxRoomNs()); }


std::vector<uint8_t> Receiver::TakeOutput() {
  std::vector<uint8_t> v;
  uint64_t now = now_(), until = now + kLeadNs;
  while (!out_.empty() && out_.front().startNs <= until) {
    // Whether the byte comes out right is decided by the host's rate while it is on the line
    // (at its start and at its end), not when it was queued: a host that changes its rate
    // while earlier bytes wait in the transmitter gets those that cross after the change at
    // its new rate. A byte handed over ahead of the wall clock (by the lead at most) is judged
    // by the host's rate as known now; in fast timing a byte crosses when it is taken.
    const TxByte& t = out_.front();
    uint32_t hbStart = hostBaudAt_(t.endNs ? t.startNs : now);
    uint32_t hb = t.endNs ? hostBaudAt_(t.endNs) : hbStart;
    uint8_t x = t.b;
    if (!RatesMatch(t.baud, hbStart) || !RatesMatch(t.baud, hb))
      x = GarbleByte(x, t.baud, RatesMatch(t.baud, hb) ? hbStart : hb, garbleOut_++);
    outCount_++;
    if ((t.endNs ? t.startNs : now) < cutUntilNs_) {  // the line is cut: the byte is lost
      out_.pop_front();
      continue;
    }
    if (o_.lineNoise && outCount_ % o_.lineNoise == 0) x = NoiseByte(x, outCount_ / o_.lineNoise);
    if (x == t.b)
      Trace("recv> %02X", t.b);
    else if (hb != hbStart)
      Trace("recv> %02X arrives as %02X (receiver %u baud, host %u then %u)", t.b, x, t.baud,
            hbStart, hb);
    else
      Trace("recv> %02X arrives as %02X (receiver %u baud, host %u)", t.b, x, t.baud, hb);
    v.push_back(x);
    out_.pop_front();
  }
  return v;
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

}  // namespace varnsim
