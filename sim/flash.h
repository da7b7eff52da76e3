// Flash chips of the simulated receiver: what answers at one chip select.
//
// Model, per 16-bit chip (one on a 16-bit bus, two side by side on a 32-bit bus, the first on
// the low 16 bits; each chip sees its own half of a bus word at word address offset/2 or
// offset/4, and a 32-bit access on a 16-bit bus is two 16-bit cycles, low address first):
// - AMD kind: commands are decoded from the low data byte at the low 15 word-address bits.
//   AA@5555 55@2AAA then 90@5555 autoselect (word 0 manufacturer, 1 device, 0x0E/0x0F the
//   extended codes, low 8 address bits decoded), A0@5555 + data word = program,
//   80@5555 AA 55 then 30@sector = sector erase or 10@5555 = chip erase; F0 anywhere (with or
//   without the unlock cycle) returns to read array. Any other write ends a half-entered
//   sequence and leaves the mode as it was (a lone 0x90 is ignored). While an operation runs
//   every read returns status: DQ7 the complement of the data bit (0 while erasing), DQ6
//   toggling on each read, DQ5 set once the operation has exceeded its time limit, DQ3 set
//   while erasing; the chip then stays busy until F0. Done: back to read array.
// - Intel kind: FF read array, 90 identifier (word 0 manufacturer, 1 device, 2 block lock),
//   70 read status, 50 clear status, 40/10 + data program, 41 + a page of data words (256 bus
//   bytes: 128 words per chip on a 16-bit bus, 64 on a 32-bit bus) page program, 20/D0 block
//   erase, 60/01 lock, 60/D0 unlock. Program, erase and lock commands leave the chip in read
//   status mode. SR7 ready, SR5 erase error, SR4 program error, SR1 block locked; the error
//   bits stay set until 50 or Reset(). A bad confirm sets SR5|SR4. With `locked` every block
//   is locked at power-up and after Reset().
// - Programming only clears bits (new = old & data); an erase sets its sector to all ones. An
//   AMD-kind program whose data would need a 0 to become 1 ends in the DQ5 time-out.
// - Timing: real = word program 10 us, page program 10 us per 4 words, erase 0.5 s per 64 KiB
//   (sector or chip), against the clock nowNs; fast = every operation is done at the third read
//   of the chip after it started.
// - Faults (offsets as the host addresses the flash): "program" = that word does not take a
//   program that would clear a bit (AMD: DQ5 time-out, Intel: SR4); "erase" = the sector
//   holding it does not erase (AMD: DQ5 time-out, the rest of a chip erase still happens;
//   Intel: SR5); "stuck" = a program of that word or an erase covering it never ends (AMD: DQ7
//   never matches and DQ5 stays 0; Intel: SR7 stays 0) until Reset(). The AMD time limit is
//   twice the operation's time (real) or the same three reads (fast).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

enum class FlashKind : uint8_t { Amd, Intel };

struct FlashChipSpec {
  FlashKind kind = FlashKind::Amd;
  uint16_t manufacturer = 0;
  uint16_t device = 0;
  uint16_t dev2 = 0;  // extended device codes, autoselect words 0x0E and 0x0F
  uint16_t dev3 = 0;
  uint32_t sizeBytes = 0;              // one chip
  std::vector<uint32_t> sectorSizes;   // bytes of each sector, in address order
};

// "KIND:MANUF:DEVICE[:DEV2:DEV3]:SIZE:LAYOUT", KIND amd or intel, numbers as C's %i reads them,
// LAYOUT count*size groups joined by '+' that must add up to SIZE.
bool ParseChipSpec(const std::string& text, FlashChipSpec* out, std::string* error);
// "KIND@OFFSET" with KIND program, erase or stuck.
bool ParseFlashFault(const std::string& text, std::string* kind, uint32_t* offset,
                     std::string* error);
// Whether these chips can share one bus: 1 chip on a 16-bit bus, 1 (used twice) or 2 of equal
// size on a 32-bit bus.
bool CheckFlashBus(const std::vector<FlashChipSpec>& chips, int busWidth, std::string* error);

class FlashArray {
 public:
  // On a 32-bit bus one chip description stands for two equal chips. Offsets beyond the flash wrap
  // (the chips decode only their own address lines).
  FlashArray(std::vector<FlashChipSpec> chips, int busWidth, bool realTiming, bool locked,
             std::function<uint64_t()> nowNs);

  uint32_t Read(uint32_t offset, unsigned size);  // size 1, 2 or 4; offset from the window start
  void Write(uint32_t offset, uint32_t value, unsigned size);
  uint32_t SizeBytes() const;                     // whole bus
  std::vector<uint8_t> Content() const;           // byte i = flash offset i as the host sees it
  bool Load(const std::vector<uint8_t>& bytes);   // same layout; false on a wrong size
  void AddFault(const std::string& kind, uint32_t offset);  // unknown kinds are ignored
  // Hardware reset (reset pin / power cycle): operations abort, read array, status cleared,
  // blocks locked again when they lock at power-up.
  void Reset();
  // Busy: an operation is in progress (stuck and timed-out ones included). NextEventNs: when
  // the next one completes or times out; in fast timing the current time while one is
  // progressing (it advances on reads); UINT64_MAX when nothing will change by itself.
  bool Busy() const;
  uint64_t NextEventNs() const;
  int BusWidth() const { return busWidth_; }

 private:
  struct Op {
    bool active = false;
    bool erase = false;
    bool stuck = false;      // never finishes
    bool timesOut = false;   // AMD: ends in the DQ5 state instead of finishing
    bool timedOut = false;   // AMD: DQ5 is up
    uint8_t dq7 = 0;         // bit 7 of the data being written (0x80 for an erase)
    uint8_t errorBits = 0;   // Intel: status bits that the operation sets when it ends
    int pollsLeft = 0;
    uint64_t endNs = 0;
  };
  enum Mode : uint8_t { kArray, kId, kStatus };
  struct Chip {
    FlashChipSpec spec;
    std::vector<uint16_t> words;
    std::vector<uint32_t> sectorStart;  // first word of each sector
    std::vector<uint8_t> locked;        // per sector (Intel)
    std::vector<uint32_t> programFault, eraseFault, stuck;  // word indices
    Mode mode = kArray;
    int stage = 0;           // position in a multi-cycle command
    uint8_t status = 0;      // Intel error bits
    bool toggle = false;
    uint32_t pageStart = 0;
    std::vector<uint16_t> page;
    std::vector<uint8_t> pageSet;
    uint32_t pageCount = 0;
    Op op;
  };

  uint64_t Now() const { return nowNs_ ? nowNs_() : 0; }
  uint32_t WordCount() const;
  uint32_t Sector(const Chip& c, uint32_t word) const;
  bool Done(const Op& op, uint64_t now) const;
  void Settle(Chip& c, uint64_t now);
  uint16_t ChipRead(Chip& c, uint32_t busWord, uint64_t now);
  void ChipWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now);
  void AmdWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now);
  void IntelWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now);
  std::pair<uint32_t, uint32_t> SectorRange(const Chip& c, uint32_t sector) const;  // words
  bool Touches(const Chip& c, const std::vector<uint32_t>& words, uint32_t sector) const;
  void Start(Chip& c, const Op& outcome, bool erase, uint8_t dq7, uint64_t durationNs,
             uint64_t now);
  void Program(Chip& c, uint32_t word, uint16_t value, uint64_t now);
  void ProgramPage(Chip& c, uint64_t now);
  void EraseSector(Chip& c, uint32_t sector, uint64_t now);
  void EraseChip(Chip& c, uint64_t now);

  std::vector<Chip> chips_;
  int busWidth_;
  bool realTiming_;
  bool powerUpLocked_;
  std::function<uint64_t()> nowNs_;
};
