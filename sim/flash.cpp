#include "sim/flash.h"

#include "chiplist/chipfacts.h"
#include "sim/lineutil.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

constexpr int kFastPolls = 2;           // busy reads before an operation is done
constexpr uint32_t kPageChipBytes = 256;  // write buffer of one chip, whatever the bus
constexpr uint32_t kMaxChipBytes = 0x1000000;  // one chip-select window
constexpr uint64_t kMaxBufferWords = 256;       // the longest write buffer line of the parts
constexpr uint8_t kSr7 = 0x80, kSr5 = 0x20, kSr4 = 0x10, kSr3 = 0x08, kSr1 = 0x02;
constexpr uint32_t kUnlock1 = 0x5555, kUnlock2 = 0x2AAA;
// AMD kind: the sector erase window, and how long a protected sector shows status.
constexpr uint64_t kEraseWindowNs = 50'000;
constexpr uint64_t kProtectedProgramNs = 1'000;
constexpr uint64_t kProtectedEraseNs = 100'000;
const char* const kFaultKinds[] = {"program", "erase", "stuck", "protect", "vpp"};

enum AmdStage {
  kIdle, kUnlocked1, kUnlocked2, kProgramData, kErase80, kErase80Unlocked1, kErase80Unlocked2,
  kBypassReset
};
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

bool TouchesRange(const std::vector<uint32_t>& words, uint32_t first, uint32_t last) {
  return std::any_of(words.begin(), words.end(), [&](uint32_t w) { return w >= first && w < last; });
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
  bool known = std::any_of(std::begin(kFaultKinds), std::end(kFaultKinds),
                           [&](const char* n) { return k == n; });
  if (at == std::string::npos || !known || !Number(text.substr(at + 1), 0xFFFFFFFFu, &v))
    return Fail(error, "fault '" + text + "': expected KIND@OFFSET, KIND program, erase, stuck, "
                       "protect or vpp");
  *kind = k;
  *offset = uint32_t(v);
  return true;
}

bool ParseFlashTiming(const std::string& text, FlashTiming* out, std::string* error) {
  FlashTiming t = *out;
  bool word = false, sector = false, buffer = false;
  for (const std::string& part : varnsim::SplitText(text, ',')) {
    size_t eq = part.find('=');
    std::string key = Trim(part.substr(0, eq)), value = eq == std::string::npos ? "" : part.substr(eq + 1);
    uint64_t v, words = 0;
    bool* seen = key == "word" ? &word : key == "sector" ? &sector : key == "buffer" ? &buffer : nullptr;
    if (!seen || eq == std::string::npos || *seen)
      return Fail(error, "'" + part + "': expected word=US, sector=MS or buffer=WORDS:US, each at most once");
    if (seen == &buffer) {
      size_t colon = value.find(':');
      if (colon == std::string::npos || !Number(value.substr(0, colon), kMaxBufferWords, &words) ||
          words < 2 || (words & (words - 1)) != 0)
        return Fail(error, "'" + part + "': the line is a power of two from 2 to 256 words");
      value = value.substr(colon + 1);
    }
    if (!Number(value, 10'000'000, &v) || v == 0)
      return Fail(error, "bad time in '" + part + "'");
    *seen = true;
    if (key == "word") {
      t.wordNs = v * 1000;
    } else if (key == "sector") {
      t.erase64KiBNs = v * 1'000'000;
    } else {
      t.bufferWords = uint32_t(words);
      t.bufferNs = v * 1000;
    }
  }
  *out = t;
  return true;
}

std::string LockBitsPath(const std::string& flashFile) { return flashFile + ".locks"; }

bool LoadLockBits(FlashArray& fa, const std::string& flashFile, std::string* error) {
  std::vector<uint8_t> want = fa.LockBits();
  if (want.empty()) return true;
  std::string path = LockBitsPath(flashFile);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return errno == ENOENT || Fail(error, "cannot read " + path);
  std::vector<uint8_t> bits(want.size() + 1);
  size_t got = std::fread(bits.data(), 1, bits.size(), f);
  bool readFailed = std::ferror(f);
  std::fclose(f);
  bits.resize(got);
  if (readFailed || !fa.SetLockBits(bits))
    return Fail(error, path + ": expected " + std::to_string(want.size()) + " lock bytes");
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

FlashArray::FlashArray(std::vector<FlashChipSpec> chips, int busWidth, const FlashSetup& setup,
                       std::function<uint64_t()> nowNs)
    : busWidth_(busWidth == 32 ? 32 : 16), setup_(setup), nowNs_(std::move(nowNs)) {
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
    const ChipFact* fact = FindChipFact(spec.manufacturer, spec.device);
    bool intel = spec.kind == FlashKind::Intel;
    c.model = intel ? Model::Intel : Model::Amd;
    if (fact && !intel && fact->family == FlashFamily::kSstSector30) c.model = Model::Sst30;
    if (fact && !intel && fact->family == FlashFamily::kSstSector50) c.model = Model::Sst50;
    if (fact && intel && fact->family == FlashFamily::kIntelC3) c.model = Model::IntelC3;
    if (fact && intel && fact->family == FlashFamily::kIntelB3) c.model = Model::IntelB3;
    if (fact && intel && fact->family == FlashFamily::kIntelJ3) c.model = Model::IntelJ3;
    c.locked.assign(c.sectorStart.size(), c.model == Model::IntelJ3 && setup_.locked ? 1 : 0);
    c.shielded.assign(c.sectorStart.size(), 0);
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
    c.ending = false;
    c.bypass = false;
    c.load = BufferLoad();
    bool powerUpLocked = c.model == Model::IntelC3 || (c.model == Model::Intel && setup_.locked);
    if (c.model != Model::IntelJ3) c.locked.assign(c.sectorStart.size(), powerUpLocked ? 1 : 0);
  }
}

bool FlashArray::Done(const Op& op, uint64_t now) const {
  if (!op.active || op.stuck || op.timedOut || op.window || op.aborted) return false;
  // Fast timing ends an operation after a few status polls, and in any case once its real
  // duration has passed (a program that polls rarely never finds the flash busier than it
  // could be).
  return now >= op.endNs || (!setup_.realTiming && op.pollsLeft <= 0);
}

void FlashArray::Settle(Chip& c, uint64_t now) {
  if (c.op.window && now >= c.op.endNs) CloseWindow(c, now);
  if (!Done(c.op, now)) return;
  if (c.op.timesOut) {
    c.op.timedOut = true;
    return;
  }
  c.status |= c.op.errorBits;
  if (c.spec.kind == FlashKind::Amd) {
    c.mode = kArray;
    c.ending = true;
    c.ended = std::move(c.op);
  }
  c.op = Op();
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
    if (c.op.active && !c.op.stuck && !c.op.timedOut && !c.op.aborted && !Done(c.op, now))
      next = std::min(next, setup_.realTiming ? c.op.endNs : now);
  return next;
}

void FlashArray::Start(Chip& c, Op op, uint64_t durationNs, uint64_t now) {
  op.active = true;
  op.pollsLeft = kFastPolls;
  op.endNs = op.stuck ? UINT64_MAX : now + (op.timesOut ? 2 * durationNs : durationNs);
  c.op = std::move(op);
  c.ending = false;
  c.mode = c.spec.kind == FlashKind::Intel ? kStatus : kArray;
}

uint64_t FlashArray::EraseNs(uint32_t words) const {
  return setup_.timing.erase64KiBNs * (uint64_t(words) * 2) / 0x10000;
}

std::pair<uint32_t, uint32_t> FlashArray::SectorRange(const Chip& c, uint32_t sector) const {
  uint32_t n = uint32_t(c.words.size());
  uint32_t first = std::min(c.sectorStart[sector], n);
  uint32_t last = sector + 1 < c.sectorStart.size() ? std::min(c.sectorStart[sector + 1], n) : n;
  return {first, last};
}

bool FlashArray::Locked(const Chip& c, uint32_t sector) const {
  return (c.locked[sector] & 1) || c.shielded[sector];
}

bool FlashArray::Shielded(const Chip& c, uint32_t first, uint32_t last) const {
  for (uint32_t s = Sector(c, first); s < c.sectorStart.size() && c.sectorStart[s] < last; ++s)
    if (c.shielded[s]) return true;
  return false;
}

void FlashArray::Program(Chip& c, uint32_t word, uint16_t value, uint64_t now) {
  uint16_t& w = c.words[word];
  bool intel = c.spec.kind == FlashKind::Intel;
  uint32_t sector = Sector(c, word);
  uint64_t ns = setup_.timing.wordNs;
  Op o;
  o.word = word;
  o.dq7 = value & 0x80;
  if (Contains(c.stuck, word)) {
    o.stuck = true;
  } else if (intel && Locked(c, sector)) {
    o.errorBits = kSr4 | kSr1;
  } else if (intel && c.vppLow) {
    o.errorBits = kSr4 | kSr3;
  } else if (!intel && c.shielded[sector]) {
    ns = kProtectedProgramNs;  // shows status briefly and changes nothing
  } else if (Contains(c.programFault, word) && (w & value) != w) {
    if (intel) o.errorBits = kSr4;
    else if (c.model == Model::Amd) o.timesOut = true;  // SST: ends with the word unchanged
  } else {
    // A 0 never becomes 1 again: an AMD part gives up with DQ5 unless it is one that just
    // ends; SST parts and the Intel kind end normally and leave it to the verify.
    o.timesOut = c.model == Model::Amd && (w & value) != value && !setup_.overprogramUnchanged;
    w &= value;
  }
  Start(c, std::move(o), ns, now);
}

void FlashArray::ProgramPage(Chip& c, uint64_t now) {
  uint32_t n = uint32_t(c.page.size());
  Op o;
  o.word = c.pageStart;
  if (Locked(c, Sector(c, c.pageStart))) {
    o.errorBits = kSr4 | kSr1;
  } else if (c.vppLow) {
    o.errorBits = kSr4 | kSr3;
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
  Start(c, std::move(o), setup_.timing.wordNs * ((n + 3) / 4), now);
}

void FlashArray::LoadBuffer(Chip& c, uint32_t word, uint16_t value, uint64_t now) {
  BufferLoad& l = c.load;
  uint32_t lineWords = setup_.timing.bufferWords;
  bool inSector = Sector(c, word) == l.sector;
  if (l.left < 0) {  // the count, less one
    if (!inSector || value >= lineWords) return AbortLoad(c, now);
    l.left = value + 1;
  } else if (l.left > 0) {
    uint32_t page = word / lineWords;
    if (!inSector || (l.loaded && page != l.page)) return AbortLoad(c, now);
    l.loaded = true;
    l.page = page;
    l.last = word;
    l.lastValue = value;
    --l.left;
    auto at = std::find_if(l.data.begin(), l.data.end(), [&](const auto& d) { return d.first == word; });
    if (at != l.data.end()) at->second = value;
    else l.data.emplace_back(word, value);
  } else if (uint8_t(value) == 0x29 && inSector) {
    ProgramBuffer(c, now);
  } else {
    AbortLoad(c, now);
  }
}

void FlashArray::ProgramBuffer(Chip& c, uint64_t now) {
  BufferLoad l = std::move(c.load);
  c.load = BufferLoad();
  Op o;
  o.word = l.last;
  o.dq7 = l.lastValue & 0x80;
  uint64_t ns = setup_.timing.bufferNs;
  if (c.shielded[l.sector]) {
    ns = kProtectedProgramNs;  // shows status briefly and changes nothing
  } else {
    for (auto [word, value] : l.data) {
      uint16_t& w = c.words[word];
      if (Contains(c.stuck, word)) {
        o.stuck = true;
      } else if (Contains(c.programFault, word) && (w & value) != w) {
        o.timesOut = true;
      } else {
        o.timesOut |= (w & value) != value && !setup_.overprogramUnchanged;  // as a single word
        w &= value;
      }
    }
  }
  Start(c, std::move(o), ns, now);
}

void FlashArray::AbortLoad(Chip& c, uint64_t now) {
  Op o;
  o.aborted = true;
  o.anyWord = true;
  o.word = c.load.last;
  o.dq7 = c.load.lastValue & 0x80;
  c.load = BufferLoad();
  Start(c, std::move(o), 0, now);
}

void FlashArray::Erase(Chip& c, std::vector<std::pair<uint32_t, uint32_t>> ranges,
                       bool wholeChip, uint64_t now) {
  bool intel = c.spec.kind == FlashKind::Intel;
  uint64_t ns = 0;
  bool any = false;
  Op o;
  o.erase = true;
  o.dq7 = 0x80;
  o.anyWord = wholeChip;
  for (auto [first, last] : ranges) {
    if (!intel && Shielded(c, first, last)) continue;  // protected: skipped
    any = true;
    ns += EraseNs(last - first);
    if (TouchesRange(c.stuck, first, last)) {
      o.stuck = true;
    } else if (intel && Locked(c, Sector(c, first))) {
      o.errorBits |= kSr5 | kSr1;
    } else if (intel && c.vppLow) {
      o.errorBits |= kSr5 | kSr3;
    } else if (TouchesRange(c.eraseFault, first, last)) {
      if (intel) o.errorBits |= kSr5;
      else if (c.model == Model::Amd) o.timesOut = true;  // SST: ends with the data unchanged
    } else {
      std::fill(c.words.begin() + first, c.words.begin() + last, 0xFFFF);
    }
  }
  if (!any) ns = kProtectedEraseNs;  // every sector protected: status briefly, no change
  o.ranges = std::move(ranges);
  Start(c, std::move(o), ns, now);
}

void FlashArray::CloseWindow(Chip& c, uint64_t now) {
  // In real timing the erase began when the window closed, which may lie before this look.
  uint64_t at = setup_.realTiming ? std::min(now, c.op.endNs) : now;
  std::vector<std::pair<uint32_t, uint32_t>> ranges = std::move(c.op.ranges);
  c.op = Op();
  Erase(c, std::move(ranges), false, at);
}

bool FlashArray::Polled(const Chip& c, const Op& op, uint32_t word) const {
  if (op.anyWord) return true;
  if (!op.erase) return word == op.word;
  return std::any_of(op.ranges.begin(), op.ranges.end(), [&](const auto& r) {
           return word >= r.first && word < r.second;
         });
}

uint16_t FlashArray::AmdStatus(Chip& c, const Op& op, uint32_t word) {
  uint16_t v = uint16_t(Polled(c, op, word) ? ~op.dq7 & 0x80 : op.dq7);
  if (c.toggle) v |= 0x40;
  c.toggle = !c.toggle;
  if (c.model == Model::Amd) {
    if (op.timedOut) v |= 0x20;
    if (op.erase && !op.window) v |= 0x08;
    if (op.aborted) v |= 0x02;
  }
  return v;
}

uint16_t FlashArray::ChipRead(Chip& c, uint32_t busWord, uint64_t now) {
  Settle(c, now);
  uint32_t word = busWord % c.words.size();
  bool intel = c.spec.kind == FlashKind::Intel;
  if (c.op.active) {
    uint16_t v = intel ? c.status : AmdStatus(c, c.op, word);  // Intel: SR7 clear, busy
    if (c.op.window && !setup_.realTiming) CloseWindow(c, now);
    else if (!c.op.stuck && !c.op.timedOut && c.op.pollsLeft > 0) --c.op.pollsLeft;
    return v;
  }
  if (c.ending) {
    // The read that meets the end: DQ7 (and the high byte) already show the data.
    c.ending = false;
    if (Polled(c, c.ended, word))
      return uint16_t((c.words[word] & 0xFF80) | (AmdStatus(c, c.ended, word) & 0x7F));
  }
  if (c.mode == kStatus) return uint16_t(c.status | kSr7);
  if (c.mode == kId) {
    uint32_t sector = Sector(c, word);
    switch (busWord & 0xFF) {
      case 0x00: return c.spec.manufacturer;
      case 0x01: return c.spec.device;
      case 0x02: return intel ? uint16_t(c.locked[sector] | (c.shielded[sector] ? 1 : 0))
                              : c.shielded[sector];
      case 0x0E: return c.model == Model::Amd ? c.spec.dev2 : 0;
      case 0x0F: return c.model == Model::Amd ? c.spec.dev3 : 0;
      default: return 0;
    }
  }
  return c.words[word];
}

void FlashArray::AmdWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now) {
  uint8_t cmd = uint8_t(value);
  uint32_t a = busWord & 0x7FFF, word = busWord % c.words.size();
  if (c.op.window) {
    // Another sector for the erase, which waits 50 us more; anything else aborts it.
    if (cmd == 0x30) {
      auto range = SectorRange(c, Sector(c, word));
      if (std::find(c.op.ranges.begin(), c.op.ranges.end(), range) == c.op.ranges.end())
        c.op.ranges.push_back(range);
      c.op.endNs = now + kEraseWindowNs;
    } else {
      c.op = Op();
      c.mode = kArray;
      c.stage = kIdle;
    }
    return;
  }
  if (c.op.aborted) {
    // An aborted buffer load ends with its own reset only: the unlock cycles and F0.
    if (c.stage == kUnlocked2 && a == kUnlock1 && cmd == 0xF0) c.op = Op();
    c.stage = c.stage == kIdle && a == kUnlock1 && cmd == 0xAA     ? kUnlocked1
              : c.stage == kUnlocked1 && a == kUnlock2 && cmd == 0x55 ? kUnlocked2
                                                                      : kIdle;
    return;
  }
  if (c.op.active && !c.op.timedOut) return;  // busy: commands are ignored
  if (c.load.active) {
    LoadBuffer(c, word, value, now);
    return;
  }
  if (c.stage == kProgramData) {
    c.stage = kIdle;
    Program(c, word, value, now);
    return;
  }
  if (cmd == 0xF0) {  // reset, also the way out of a timed-out operation and of autoselect
    c.op = Op();
    c.mode = kArray;
    c.stage = kIdle;
    return;
  }
  if (c.bypass) {
    // Only the bypass program (A0, then the data) and the bypass reset (90, then 00).
    if (!c.op.active && c.stage == kBypassReset && cmd == 0x00) c.bypass = false;
    c.stage = c.op.active || c.stage == kBypassReset ? kIdle
              : cmd == 0xA0                          ? kProgramData
              : cmd == 0x90                          ? kBypassReset
                                                     : kIdle;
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
  bool sst = c.model == Model::Sst30 || c.model == Model::Sst50;
  if (stage == kUnlocked2 && cmd == 0x25 && c.mode != kId && c.model == Model::Amd &&
      setup_.timing.bufferWords) {
    c.load = BufferLoad();
    c.load.active = true;
    c.load.sector = Sector(c, word);
  } else if (stage == kUnlocked2 && a == kUnlock1) {
    if (cmd == 0x90) c.mode = kId;
    else if (c.mode == kId) return;  // autoselect is left by the reset only
    else if (cmd == 0xA0) c.stage = kProgramData;
    else if (cmd == 0x80) c.stage = kErase80;
    else if (cmd == 0x20 && c.model == Model::Amd) c.bypass = true;
  } else if (stage == kErase80Unlocked2) {
    if (cmd == 0x10 && a == kUnlock1) {
      std::vector<std::pair<uint32_t, uint32_t>> all;
      for (uint32_t s = 0; s < c.sectorStart.size(); ++s) all.push_back(SectorRange(c, s));
      Erase(c, std::move(all), true, now);
    } else if (sst && (cmd == 0x30 || cmd == 0x50)) {
      bool sector = (cmd == 0x30) == (c.model == Model::Sst30);
      uint32_t unit = (sector ? kSstSectorBytes : kSstBlockBytes) / 2;
      uint32_t first = word - word % unit;
      Erase(c, {{first, std::min<uint32_t>(first + unit, uint32_t(c.words.size()))}}, false, now);
    } else if (!sst && cmd == 0x30) {
      Op o;
      o.active = true;
      o.window = true;
      o.erase = true;
      o.dq7 = 0x80;
      o.endNs = now + kEraseWindowNs;
      o.ranges = {SectorRange(c, Sector(c, word))};
      c.op = std::move(o);
      c.mode = kArray;
    }
  }
}

void FlashArray::IntelLock(Chip& c, uint32_t word, uint8_t cmd, uint64_t now) {
  uint32_t sector = Sector(c, word);
  if (c.model == Model::IntelB3) return;  // no lock bits: the sequence changes nothing
  c.mode = kStatus;
  if (c.model == Model::IntelJ3 && (cmd == 0x01 || cmd == 0xD0)) {
    // Non-volatile bits: setting one takes a word program's time, clearing (all of them at
    // once) an erase's.
    Op o;
    if (c.vppLow) o.errorBits = kSr3 | (cmd == 0x01 ? kSr4 : kSr5);
    else if (cmd == 0x01) c.locked[sector] = 1;
    else std::fill(c.locked.begin(), c.locked.end(), 0);
    Start(c, std::move(o), cmd == 0x01 ? setup_.timing.wordNs : setup_.timing.erase64KiBNs, now);
    return;
  }
  if (c.model != Model::IntelJ3) {
    if (cmd == 0x01) {
      c.locked[sector] |= 1;
      return;
    }
    if (cmd == 0xD0) {
      if (!(c.locked[sector] & 2)) c.locked[sector] = 0;  // locked down: stays locked
      return;
    }
    if (cmd == 0x2F) {
      c.locked[sector] = 3;
      return;
    }
  }
  c.status |= kSr5 | kSr4;  // a bad second cycle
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
      if (cmd == 0xD0) Erase(c, {SectorRange(c, Sector(c, word))}, false, now);
      else c.status |= kSr5 | kSr4;
      c.mode = kStatus;
      return;
    case kLockSetup: IntelLock(c, word, cmd, now); return;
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
  c.ending = false;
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

std::vector<uint8_t> FlashArray::LockBits() const {
  std::vector<uint8_t> bits;
  for (const Chip& c : chips_)
    if (c.model == Model::IntelJ3) bits.insert(bits.end(), c.locked.begin(), c.locked.end());
  return bits;
}

bool FlashArray::SetLockBits(const std::vector<uint8_t>& bits) {
  if (bits.size() != LockBits().size()) return false;
  size_t k = 0;
  for (Chip& c : chips_)
    if (c.model == Model::IntelJ3)
      for (uint8_t& l : c.locked) l = bits[k++] & 1;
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
  else if (kind == "protect") c.shielded[Sector(c, word)] = 1;
  else if (kind == "vpp") c.vppLow = c.spec.kind == FlashKind::Intel;
}
