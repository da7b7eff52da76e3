#include "sim/flash.h"
#include "sim/lineutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace {

constexpr uint64_t kProgramNs = 10'000;
constexpr uint64_t kErase64KiBNs = 500'000'000;
constexpr int kFastPolls = 2;           // busy reads before an operation is done
constexpr uint32_t kPageChipBytes = 256;  // write buffer of one chip, whatever the bus
constexpr uint32_t kMaxChipBytes = 0x1000000;  // one chip-select window
constexpr uint8_t kSr7 = 0x80, kSr5 = 0x20, kSr4 = 0x10, kSr1 = 0x02;
constexpr uint32_t kUnlock1 = 0x5555, kUnlock2 = 0x2AAA;

enum AmdStage { kIdle, kUnlocked1, kUnlocked2, kProgramData, kErase80, kErase80Unlocked1, kErase80Unlocked2 };
enum IntelStage { kNone, kProgramSetup, kPageLoad, kEraseSetup, kLockSetup };

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// A whole field read as C's %i reads a number, within [0, max].
bool Number(const std::string& field, uint64_t max, uint64_t* out) {
  std::string t = Trim(field);
  if (t.empty() || t[0] == '-' || t[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

bool Contains(const std::vector<uint32_t>& v, uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

bool ParseChipSpec(const std::string& text, FlashChipSpec* out, std::string* error) {
  std::vector<std::string> f = varnsim::SplitText(text, ':');
  if (f.size() != 5 && f.size() != 7)
    return Fail(error, "expected KIND:MANUF:DEVICE[:DEV2:DEV3]:SIZE:LAYOUT");
  FlashChipSpec spec;
  if (strcasecmp(f[0].c_str(), "amd") == 0) spec.kind = FlashKind::Amd;
  else if (strcasecmp(f[0].c_str(), "intel") == 0) spec.kind = FlashKind::Intel;
  else return Fail(error, "kind must be amd or intel");
  const char* idNames[] = {"manufacturer", "device", "second device code", "third device code"};
  uint16_t* ids[] = {&spec.manufacturer, &spec.device, &spec.dev2, &spec.dev3};
  size_t idCount = f.size() - 3;
  for (size_t i = 0; i < idCount; ++i) {
    uint64_t v;
    if (!Number(f[1 + i], 0xFFFF, &v))
      return Fail(error, std::string("bad ") + idNames[i] + " '" + f[1 + i] + "'");
    *ids[i] = uint16_t(v);
  }
  uint64_t size;
  const std::string& sizeField = f[f.size() - 2];
  if (!Number(sizeField, kMaxChipBytes, &size) || size == 0 || size % 2)
    return Fail(error, "bad size '" + sizeField +
                           "' (even, at most 0x1000000)");
  spec.sizeBytes = uint32_t(size);
  uint64_t sum = 0;
  for (const std::string& group : varnsim::SplitText(f.back(), '+')) {
    std::vector<std::string> cs = varnsim::SplitText(group, '*');
    uint64_t count, sector;
    if (cs.size() != 2 || !Number(cs[0], kMaxChipBytes, &count) || count == 0 ||
        !Number(cs[1], kMaxChipBytes, &sector) || sector == 0 || sector % 2)
      return Fail(error, "bad sector group '" + group +
                             "' (COUNT*SIZE, even size)");
    sum += count * sector;
    if (sum > size) break;
    spec.sectorSizes.insert(spec.sectorSizes.end(), count, uint32_t(sector));
  }
  if (sum != size)
    return Fail(error, "sectors do not add up to the size");
  *out = std::move(spec);
  return true;
}

bool ParseFlashFault(const std::string& text, std::string* kind, uint32_t* offset,
                     std::string* error) {
  size_t at = text.find('@');
  std::string k = text.substr(0, at);
  uint64_t v;
  if (at == std::string::npos || (k != "program" && k != "erase" && k != "stuck") ||
      !Number(text.substr(at + 1), 0xFFFFFFFFu, &v))
    return Fail(error, "fault '" + text + "': expected program@OFFSET, erase@OFFSET or stuck@OFFSET");
  *kind = k;
  *offset = uint32_t(v);
  return true;
}

bool CheckFlashBus(const std::vector<FlashChipSpec>& chips, int busWidth, std::string* error) {
  if (busWidth != 16 && busWidth != 32) return Fail(error, "bus width must be 16 or 32");
  if (chips.empty() || chips.size() > size_t(busWidth / 16))
    return Fail(error, busWidth == 16 ? "a 16-bit bus takes one flash chip"
                                      : "a 32-bit bus takes one or two flash chips");
  if (chips.size() == 2 && chips[0].sizeBytes != chips[1].sizeBytes)
    return Fail(error, "two chips on one bus must have the same size");
  return true;
}

FlashArray::FlashArray(std::vector<FlashChipSpec> chips, int busWidth, bool realTiming,
                       bool locked, std::function<uint64_t()> nowNs)
    : busWidth_(busWidth == 32 ? 32 : 16), realTiming_(realTiming), powerUpLocked_(locked),
      nowNs_(std::move(nowNs)) {
  size_t n = busWidth_ / 16;
  if (chips.empty()) return;
  if (chips.size() < n) chips.push_back(chips[0]);
  chips.resize(n);
  for (FlashChipSpec& spec : chips) {
    Chip c;
    if (spec.sizeBytes < 2) spec.sizeBytes = 2;
    if (spec.sectorSizes.empty()) spec.sectorSizes = {spec.sizeBytes};
    c.words.assign(spec.sizeBytes / 2, 0xFFFF);
    uint32_t start = 0;
    for (uint32_t s : spec.sectorSizes) {
      c.sectorStart.push_back(start);
      start += s / 2;
    }
    c.spec = std::move(spec);
    chips_.push_back(std::move(c));
  }
  Reset();
}

uint32_t FlashArray::WordCount() const { return chips_.empty() ? 0 : uint32_t(chips_[0].words.size()); }

uint32_t FlashArray::SizeBytes() const { return WordCount() * uint32_t(busWidth_ / 8); }

uint32_t FlashArray::Sector(const Chip& c, uint32_t word) const {
  auto it = std::upper_bound(c.sectorStart.begin(), c.sectorStart.end(), word);
  return uint32_t(it - c.sectorStart.begin()) - 1;
}

void FlashArray::Reset() {
  for (Chip& c : chips_) {
    c.op = Op();
    c.mode = kArray;
    c.stage = 0;
    c.status = 0;
    c.locked.assign(c.sectorStart.size(),
                    powerUpLocked_ && c.spec.kind == FlashKind::Intel ? 1 : 0);
  }
}

bool FlashArray::Done(const Op& op, uint64_t now) const {
  if (!op.active || op.stuck || op.timedOut) return false;
  // Fast timing ends an operation after a few status polls, and in any case once its real
  // duration has passed (a program that polls rarely never finds the flash busier than it
  // could be).
  return now >= op.endNs || (!realTiming_ && op.pollsLeft <= 0);
}

void FlashArray::Settle(Chip& c, uint64_t now) {
  if (!Done(c.op, now)) return;
  if (c.op.timesOut) {
    c.op.timedOut = true;
    return;
  }
  c.status |= c.op.errorBits;
  c.op = Op();
  if (c.spec.kind == FlashKind::Amd) c.mode = kArray;
}

bool FlashArray::Busy() const {
  uint64_t now = Now();
  for (const Chip& c : chips_)
    if (c.op.active && !(Done(c.op, now) && !c.op.timesOut)) return true;
  return false;
}

uint64_t FlashArray::NextEventNs() const {
  uint64_t next = UINT64_MAX, now = Now();
  for (const Chip& c : chips_)
    if (c.op.active && !c.op.stuck && !c.op.timedOut && !Done(c.op, now))
      next = std::min(next, realTiming_ ? c.op.endNs : (nowNs_ ? nowNs_() : 0));
  return next;
}

void FlashArray::Start(Chip& c, const Op& outcome, bool erase, uint8_t dq7, uint64_t durationNs,
                       uint64_t now) {
  Op& op = c.op;
  op = outcome;
  op.active = true;
  op.erase = erase;
  op.dq7 = dq7;
  op.pollsLeft = kFastPolls;
  op.endNs = op.stuck ? UINT64_MAX : now + (op.timesOut ? 2 * durationNs : durationNs);
  c.mode = c.spec.kind == FlashKind::Intel ? kStatus : kArray;
}

std::pair<uint32_t, uint32_t> FlashArray::SectorRange(const Chip& c, uint32_t sector) const {
  uint32_t n = uint32_t(c.words.size());
  uint32_t first = std::min(c.sectorStart[sector], n);
  uint32_t last = sector + 1 < c.sectorStart.size() ? std::min(c.sectorStart[sector + 1], n) : n;
  return {first, last};
}

void FlashArray::Program(Chip& c, uint32_t word, uint16_t value, uint64_t now) {
  uint16_t& w = c.words[word];
  Op o;
  if (Contains(c.stuck, word)) {
    o.stuck = true;
  } else if (c.spec.kind == FlashKind::Intel && c.locked[Sector(c, word)]) {
    o.errorBits = kSr4 | kSr1;
  } else if (Contains(c.programFault, word) && (w & value) != w) {
    if (c.spec.kind == FlashKind::Amd) o.timesOut = true;
    else o.errorBits = kSr4;
  } else {
    // An AMD part asked to turn a 0 back into a 1 gives up with DQ5 (the 0 stays).
    o.timesOut = c.spec.kind == FlashKind::Amd && (w & value) != value;
    w &= value;
  }
  Start(c, o, false, value & 0x80, kProgramNs, now);
}

void FlashArray::ProgramPage(Chip& c, uint64_t now) {
  uint32_t n = uint32_t(c.page.size());
  Op o;
  if (c.locked[Sector(c, c.pageStart)]) {
    o.errorBits = kSr4 | kSr1;
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      if (!c.pageSet[i]) continue;
      uint32_t word = uint32_t((uint64_t(c.pageStart) + i) % c.words.size());
      uint16_t& w = c.words[word];
      if (Contains(c.stuck, word)) o.stuck = true;
      else if (Contains(c.programFault, word) && (w & c.page[i]) != w) o.errorBits = kSr4;
      else w &= c.page[i];
    }
  }
  Start(c, o, false, 0, kProgramNs * ((n + 3) / 4), now);
}

bool FlashArray::Touches(const Chip& c, const std::vector<uint32_t>& words, uint32_t sector) const {
  auto [first, last] = SectorRange(c, sector);
  return std::any_of(words.begin(), words.end(), [&](uint32_t w) { return w >= first && w < last; });
}

void FlashArray::EraseSector(Chip& c, uint32_t sector, uint64_t now) {
  auto [first, last] = SectorRange(c, sector);
  Op o;
  if (Touches(c, c.stuck, sector)) {
    o.stuck = true;
  } else if (c.spec.kind == FlashKind::Intel && c.locked[sector]) {
    o.errorBits = kSr5 | kSr1;
  } else if (Touches(c, c.eraseFault, sector)) {
    if (c.spec.kind == FlashKind::Amd) o.timesOut = true;
    else o.errorBits = kSr5;
  } else {
    std::fill(c.words.begin() + first, c.words.begin() + last, 0xFFFF);
  }
  Start(c, o, true, 0x80, kErase64KiBNs * (uint64_t(last - first) * 2) / 0x10000, now);
}

void FlashArray::EraseChip(Chip& c, uint64_t now) {
  Op o;
  o.stuck = !c.stuck.empty();
  for (uint32_t s = 0; s < c.sectorStart.size() && !o.stuck; ++s) {
    auto [first, last] = SectorRange(c, s);
    if (Touches(c, c.eraseFault, s)) o.timesOut = true;
    else std::fill(c.words.begin() + first, c.words.begin() + last, 0xFFFF);
  }
  Start(c, o, true, 0x80, kErase64KiBNs * (uint64_t(c.words.size()) * 2) / 0x10000, now);
}

uint16_t FlashArray::ChipRead(Chip& c, uint32_t busWord, uint64_t now) {
  Settle(c, now);
  uint32_t word = busWord % c.words.size();
  uint16_t v;
  if (c.op.active) {
    if (c.spec.kind == FlashKind::Amd) {
      v = uint16_t((~c.op.dq7 & 0x80) | (c.toggle ? 0x40 : 0) | (c.op.timedOut ? 0x20 : 0) |
                   (c.op.erase ? 0x08 : 0));
      c.toggle = !c.toggle;
    } else {
      v = c.status;  // SR7 clear: busy
    }
    if (!c.op.stuck && !c.op.timedOut && c.op.pollsLeft > 0) --c.op.pollsLeft;
    return v;
  }
  if (c.mode == kStatus) return uint16_t(c.status | kSr7);
  if (c.mode == kId) {
    switch (busWord & 0xFF) {
      case 0x00: return c.spec.manufacturer;
      case 0x01: return c.spec.device;
      case 0x02: return c.spec.kind == FlashKind::Intel ? c.locked[Sector(c, word)] : 0;
      case 0x0E: return c.spec.kind == FlashKind::Amd ? c.spec.dev2 : 0;
      case 0x0F: return c.spec.kind == FlashKind::Amd ? c.spec.dev3 : 0;
      default: return 0;
    }
  }
  return c.words[word];
}

void FlashArray::AmdWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now) {
  uint8_t cmd = uint8_t(value);
  uint32_t a = busWord & 0x7FFF;
  if (c.op.active && !c.op.timedOut) return;  // busy: commands are ignored
  if (c.stage == kProgramData) {
    c.stage = kIdle;
    Program(c, busWord % c.words.size(), value, now);
    return;
  }
  if (cmd == 0xF0) {  // reset, also the way out of a timed-out operation
    c.op = Op();
    c.mode = kArray;
    c.stage = kIdle;
    return;
  }
  switch (c.stage) {
    case kIdle: c.stage = a == kUnlock1 && cmd == 0xAA ? kUnlocked1 : kIdle; return;
    case kUnlocked1: c.stage = a == kUnlock2 && cmd == 0x55 ? kUnlocked2 : kIdle; return;
    case kErase80: c.stage = a == kUnlock1 && cmd == 0xAA ? kErase80Unlocked1 : kIdle; return;
    case kErase80Unlocked1: c.stage = a == kUnlock2 && cmd == 0x55 ? kErase80Unlocked2 : kIdle; return;
    default: break;
  }
  int stage = c.stage;
  c.stage = kIdle;
  if (c.op.active) return;  // timed out: only the reset is taken
  if (stage == kUnlocked2 && a == kUnlock1) {
    if (cmd == 0x90) c.mode = kId;
    else if (cmd == 0xA0) c.stage = kProgramData;
    else if (cmd == 0x80) c.stage = kErase80;
  } else if (stage == kErase80Unlocked2) {
    if (cmd == 0x30) EraseSector(c, Sector(c, busWord % c.words.size()), now);
    else if (cmd == 0x10 && a == kUnlock1) EraseChip(c, now);
  }
}

void FlashArray::IntelWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now) {
  uint8_t cmd = uint8_t(value);
  uint32_t word = busWord % c.words.size();
  if (c.op.active) return;  // busy: the chip keeps showing status
  int stage = c.stage;
  c.stage = kNone;
  switch (stage) {
    case kProgramSetup: Program(c, word, value, now); return;
    case kPageLoad: {
      uint32_t i = word - c.pageStart;
      if (word < c.pageStart || i >= c.page.size()) {
        c.status |= kSr4;  // data outside the page: the load is abandoned
        c.mode = kStatus;
        return;
      }
      c.page[i] = value;
      c.pageSet[i] = 1;
      if (++c.pageCount < c.page.size()) c.stage = kPageLoad;
      else ProgramPage(c, now);
      return;
    }
    case kEraseSetup:
      if (cmd == 0xD0) EraseSector(c, Sector(c, word), now);
      else c.status |= kSr5 | kSr4;
      c.mode = kStatus;
      return;
    case kLockSetup:
      if (cmd == 0x01 || cmd == 0xD0) c.locked[Sector(c, word)] = cmd == 0x01;
      else c.status |= kSr5 | kSr4;
      c.mode = kStatus;
      return;
    default: break;
  }
  switch (cmd) {
    case 0xFF: c.mode = kArray; break;
    case 0x90: c.mode = kId; break;
    case 0x70: c.mode = kStatus; break;
    case 0x50: c.status = 0; break;
    case 0x40: case 0x10: c.stage = kProgramSetup; break;
    case 0x20: c.stage = kEraseSetup; break;
    case 0x60: c.stage = kLockSetup; break;
    case 0x41:
      c.stage = kPageLoad;
      c.pageStart = word;
      c.pageCount = 0;
      c.page.assign(kPageChipBytes / 2, 0xFFFF);
      c.pageSet.assign(c.page.size(), 0);
      break;
    default: break;  // unknown commands are ignored
  }
}

void FlashArray::ChipWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now) {
  Settle(c, now);
  if (c.spec.kind == FlashKind::Amd) AmdWrite(c, busWord, value, now);
  else IntelWrite(c, busWord, value, now);
}

uint32_t FlashArray::Read(uint32_t offset, unsigned size) {
  if (chips_.empty()) return size == 4 ? 0xFFFFFFFFu : size == 2 ? 0xFFFFu : 0xFFu;
  uint64_t now = Now();
  if (size != 1 && size != 2) size = 4;
  offset &= ~(size - 1);
  if (busWidth_ == 16) {
    uint32_t w = offset / 2;
    uint32_t lo = ChipRead(chips_[0], w, now);
    if (size == 4) return lo | uint32_t(ChipRead(chips_[0], w + 1, now)) << 16;
    return size == 2 ? lo : (lo >> (8 * (offset & 1))) & 0xFF;
  }
  uint32_t w = offset / 4;
  if (size == 4) return ChipRead(chips_[0], w, now) | uint32_t(ChipRead(chips_[1], w, now)) << 16;
  uint32_t half = ChipRead(chips_[(offset >> 1) & 1], w, now);
  return size == 2 ? half : (half >> (8 * (offset & 1))) & 0xFF;
}

void FlashArray::Write(uint32_t offset, uint32_t value, unsigned size) {
  if (chips_.empty()) return;
  uint64_t now = Now();
  if (size != 1 && size != 2) size = 4;
  offset &= ~(size - 1);
  if (size == 1) value = (value & 0xFF) * 0x0101u;  // a byte store drives both byte lanes
  if (busWidth_ == 16) {
    uint32_t w = offset / 2;
    ChipWrite(chips_[0], w, uint16_t(value), now);
    if (size == 4) ChipWrite(chips_[0], w + 1, uint16_t(value >> 16), now);
    return;
  }
  uint32_t w = offset / 4;
  if (size == 4) {
    ChipWrite(chips_[0], w, uint16_t(value), now);
    ChipWrite(chips_[1], w, uint16_t(value >> 16), now);
  } else {
    ChipWrite(chips_[(offset >> 1) & 1], w, uint16_t(value), now);
  }
}

std::vector<uint8_t> FlashArray::Content() const {
  std::vector<uint8_t> out(SizeBytes());
  size_t k = 0;
  for (uint32_t w = 0; w < WordCount(); ++w)
    for (const Chip& c : chips_) {
      uint16_t v = c.words[w % c.words.size()];
      out[k++] = uint8_t(v);
      out[k++] = uint8_t(v >> 8);
    }
  return out;
}

bool FlashArray::Load(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != SizeBytes()) return false;
  size_t k = 0;
  for (uint32_t w = 0; w < WordCount(); ++w)
    for (Chip& c : chips_) {
      c.words[w % c.words.size()] = uint16_t(bytes[k] | bytes[k + 1] << 8);
      k += 2;
    }
  return true;
}

void FlashArray::AddFault(const std::string& kind, uint32_t offset) {
  if (chips_.empty()) return;
  uint32_t bytesPerWord = uint32_t(busWidth_ / 8);
  Chip& c = chips_[busWidth_ == 32 ? (offset >> 1) & 1 : 0];
  uint32_t word = (offset / bytesPerWord) % c.words.size();
  if (kind == "program") c.programFault.push_back(word);
  else if (kind == "erase") c.eraseFault.push_back(word);
  else if (kind == "stuck") c.stuck.push_back(word);
}
