// Flash chips of the simulated receiver: what answers at one chip select.
//
// Model, per 16-bit chip (one on a 16-bit bus, two side by side on a 32-bit bus, the first on
// the low 16 bits; each chip sees its own half of a bus word at word address offset/2 or
// offset/4, and a 32-bit access on a 16-bit bus is two 16-bit cycles, low address first).
// The parts' families come from chiplist/chipfacts.h by their codes; a part not listed there
// follows its command set plainly.
//
// AMD kind (JEDEC): commands are decoded from the low data byte at the low 15 word-address
// bits. AA@5555 55@2AAA then 90@5555 autoselect (word 0 manufacturer, 1 device, 2 of a sector
// its protection, 0x0E/0x0F the extended codes, low 8 address bits decoded), A0@5555 + data
// word = program, 80@5555 AA 55 then 30@sector = sector erase or 10@5555 = chip erase. F0
// anywhere (with or without the unlock cycles) returns to read array; autoselect is left by
// that reset only (program and erase sequences are ignored there). Any other write ends a
// half-entered sequence and leaves the mode as it was (a lone 0x90 is ignored).
// - Sector erase: 30 opens a 50 us window (DQ3 = 0) in which each further 30 at a sector
//   address adds that sector and starts the window again; any other write in the window
//   aborts the erase back to read array with nothing erased. Then the sectors erase one after
//   another (DQ3 = 1).
// - While an operation runs every read returns status: DQ6 toggling on each read, DQ5 set
//   once the operation has exceeded its time limit, DQ3 as above for an erase. DQ7 is the
//   complement of the data bit (0 while erasing) only at the word being programmed or inside
//   the sectors being erased (any sector for a chip erase); elsewhere it shows what the
//   finished operation would show there, so that polling the wrong word ends at once. The
//   chip then stays busy until F0 after a time-out. Done: back to read array, but the read at
//   a polled address that meets the end shows the data on DQ15-DQ7 while DQ6-DQ0 still
//   show status; the next read shows the data.
// - A program that would need a 0 to become 1 leaves the 0 and ends in the DQ5 time-out, or
//   with `overprogramUnchanged` ends normally with the data unchanged (both are allowed).
// - Protected sectors (`protect` fault): autoselect word 2 there reads 1; a program or erase
//   there shows status for 1 us or 100 us and changes nothing, with no DQ5; a chip erase or a
//   multi-sector erase skips them.
// - Unlock bypass (AMD kind, not SST): AA 55 20@5555 enters it; there A0 (any address) and
//   the data word program, 90 and 00 (any address) leave it, and nothing else is taken (F0
//   only ends a timed-out program, staying in the mode).
// - Write buffer (AMD kind, only with a buffer line in FlashTiming): AA 55 25@sector, the
//   word count less one at the sector, that many data words (the first selects the line,
//   aligned to the line length; a word loaded twice counts twice and keeps its last data), 29
//   at the sector: the loaded words program in the line's time, status at the last word
//   loaded. A count beyond the line, a word outside the sector or the line, or anything but 29
//   after the last word aborts the load: every read then shows DQ7 as the complement of the
//   last data loaded, DQ6 toggling, DQ1 set, DQ5 clear, until AA 55 F0@5555 (a lone F0 is
//   not enough); nothing is programmed.
// SST kind (the SST39VF parts of the chip facts): the AMD-kind sequences, without DQ5, DQ3 or
// an erase window; the sixth cycle 30 or 50 erases the 4 KiB sector or the 64 KiB block
// holding the address, which one depends on the part's family; a program of 0 to 1 completes
// with the data unchanged.
// Intel kind: FF read array, 90 identifier (word 0 manufacturer, 1 device, 2 of a block its
// lock state: bit 0 locked, bit 1 locked down), 70 read status, 50 clear status, 40/10 + data
// program, 41 + 128 data words per chip (256 bytes of each chip: 256 bus bytes on a 16-bit
// bus, 512 on a 32-bit bus) page program, 20/D0 block erase, 60/01 lock, 60/D0 unlock, 60/2F
// lock down. Program, erase and lock commands leave the chip in read status mode. SR7 ready,
// SR5 erase error, SR4 program error, SR3 VPP low, SR1 block locked; the error bits stay set
// until 50 or Reset(). A bad confirm sets SR5|SR4.
// - Locks by family: C3 locks every block at power-up and on Reset(), lock down holds until
//   Reset(); B3 has no lock bits (60 and its second cycle change nothing); J3's lock bits are
//   non-volatile (Reset() keeps them, LockBits()/SetLockBits() carry them across runs), 60/01
//   sets one in a word program's time and 60/D0 clears all of them in a 64 KiB erase's time.
//   Other parts lock every block at power-up and on Reset() with `locked`; J3 starts with
//   every lock bit set with `locked`.
// - A `protect` fault is a block held by WP#: locked whatever the unlock commands say.
// Every kind: programming only clears bits (new = old & data); an erase sets its sector to all
// ones.
// Timing: real = FlashTiming (word program, 64 KiB erase; a page program costs a word per 4
// words, other erase units in proportion to their size, a chip erase the sum of its sectors),
// against the clock nowNs; fast = every operation is done at the third read of the chip after
// it started (an erase window closes at the first).
// Faults (offsets as the host addresses the flash): "program" = that word does not take a
// program that would clear a bit (AMD: DQ5 time-out, SST: data unchanged, Intel: SR4);
// "erase" = the sector holding it does not erase (AMD: DQ5 time-out, the other sectors of a
// chip erase are erased; SST: unchanged; Intel: SR5); "stuck" = a program of that word or an
// erase covering it never ends (AMD: DQ7 never matches and DQ5 stays 0; Intel: SR7 stays 0)
// until Reset(); "protect" = the sector or block holding it is protected (above); "vpp" = the
// Intel chip holding it has VPP below its lock-out voltage: every program and erase ends at
// once with SR3 and SR4 or SR5, changing nothing. The AMD time limit is twice the operation's
// time (real) or the same three reads (fast).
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

// How long operations take in real timing.
struct FlashTiming {
  uint64_t wordNs = 10'000;            // one word program
  uint64_t erase64KiBNs = 500'000'000; // an erase of 64 KiB
  uint32_t bufferWords = 0;            // AMD kind: the write buffer's line in words, 0 = none
  uint64_t bufferNs = 0;               // one line programmed, whole or partial
};

struct FlashSetup {
  bool realTiming = false;
  bool locked = false;                 // see the Intel kind's locks above
  bool overprogramUnchanged = false;   // AMD kind: a 0-to-1 program ends without DQ5
  FlashTiming timing;
};

// "KIND:MANUF:DEVICE[:DEV2:DEV3]:SIZE:LAYOUT", KIND amd or intel, numbers as C's %i reads them,
// LAYOUT count*size groups joined by '+' that must add up to SIZE.
bool ParseChipSpec(const std::string& text, FlashChipSpec* out, std::string* error);
// "KIND@OFFSET" with KIND program, erase, stuck, protect or vpp.
bool ParseFlashFault(const std::string& text, std::string* kind, uint32_t* offset,
                     std::string* error);
// "word=US,sector=MS,buffer=WORDS:US", each part optional and at most once: the word program
// time in microseconds, the 64 KiB erase time in milliseconds, and a write buffer of WORDS
// words a line (a power of two from 2 to 256) that programs a line in US microseconds; what is
// not given keeps *out's.
bool ParseFlashTiming(const std::string& text, FlashTiming* out, std::string* error);
// Lock bits that outlast a power cycle (J3) travel beside a flash file, in FILE.locks, as
// LockBits() gives them. LoadLockBits: a missing file leaves the bits as they are; one that
// cannot be read or has the wrong size is an error.
std::string LockBitsPath(const std::string& flashFile);
class FlashArray;
bool LoadLockBits(FlashArray& fa, const std::string& flashFile, std::string* error);
// Whether these chips can share one bus: 1 chip on a 16-bit bus, 1 (used twice) or 2 of equal
// size on a 32-bit bus.
bool CheckFlashBus(const std::vector<FlashChipSpec>& chips, int busWidth, std::string* error);

class FlashArray {
 public:
  // On a 32-bit bus one chip description stands for two equal chips. Offsets beyond the flash wrap
  // (the chips decode only their own address lines).
  FlashArray(std::vector<FlashChipSpec> chips, int busWidth, const FlashSetup& setup,
             std::function<uint64_t()> nowNs);

  uint32_t Read(uint32_t offset, unsigned size);  // size 1, 2 or 4; offset from the window start
  void Write(uint32_t offset, uint32_t value, unsigned size);
  uint32_t SizeBytes() const;                     // whole bus
  std::vector<uint8_t> Content() const;           // byte i = flash offset i as the host sees it
  bool Load(const std::vector<uint8_t>& bytes);   // same layout; false on a wrong size
  // Non-volatile lock bits (J3), one byte per block, chip after chip; empty when no chip has
  // them. SetLockBits() takes what LockBits() gave; false (nothing changed) on a wrong size.
  std::vector<uint8_t> LockBits() const;
  bool SetLockBits(const std::vector<uint8_t>& bits);
  void AddFault(const std::string& kind, uint32_t offset);  // unknown kinds are ignored
  // Hardware reset (reset pin / power cycle): operations abort, read array, status cleared,
  // blocks locked again where they lock at power-up.
  void Reset();
  // Busy: an operation is in progress (stuck and timed-out ones included). NextEventNs: when
  // the next one completes, times out or leaves its erase window; in fast timing the current
  // time while one is progressing (it advances on reads); UINT64_MAX when nothing will change
  // by itself.
  bool Busy() const;
  uint64_t NextEventNs() const;
  int BusWidth() const { return busWidth_; }

 private:
  enum class Model : uint8_t { Amd, Sst30, Sst50, Intel, IntelC3, IntelB3, IntelJ3 };
  struct Op {
    bool active = false;
    bool erase = false;
    bool stuck = false;      // never finishes
    bool timesOut = false;   // AMD: ends in the DQ5 state instead of finishing
    bool timedOut = false;   // AMD: DQ5 is up
    bool window = false;     // AMD sector erase: still taking sector addresses
    bool anyWord = false;    // DQ7 status is valid everywhere (chip erase, buffer abort)
    bool aborted = false;    // AMD write buffer: the load was aborted (DQ1) until its reset
    uint8_t dq7 = 0;         // bit 7 of the data being written (0x80 for an erase)
    uint8_t errorBits = 0;   // Intel: status bits that the operation sets when it ends
    int pollsLeft = 0;
    uint64_t endNs = 0;      // the end, or the window's end
    uint32_t word = 0;       // program: the word
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // erase: its word ranges
  };
  enum Mode : uint8_t { kArray, kId, kStatus };
  // AMD write buffer: a load in progress, from the write-to-buffer command to the confirm.
  struct BufferLoad {
    bool active = false;
    bool loaded = false;     // a word is in: its line is the page
    int32_t left = -1;       // words still to load; -1 while the count is awaited
    uint32_t sector = 0;
    uint32_t page = 0;
    uint32_t last = 0;       // the last word loaded and its data
    uint16_t lastValue = 0;
    std::vector<std::pair<uint32_t, uint16_t>> data;  // word, data
  };
  struct Chip {
    FlashChipSpec spec;
    Model model = Model::Amd;
    std::vector<uint16_t> words;
    std::vector<uint32_t> sectorStart;  // first word of each sector
    std::vector<uint8_t> locked;        // per sector (Intel): bit 0 locked, bit 1 locked down
    std::vector<uint8_t> shielded;      // per sector: the protect fault
    std::vector<uint32_t> programFault, eraseFault, stuck;  // word indices
    bool vppLow = false;
    Mode mode = kArray;
    bool bypass = false;     // AMD: unlock bypass mode
    BufferLoad load;
    int stage = 0;           // position in a multi-cycle command
    uint8_t status = 0;      // Intel error bits
    bool toggle = false;
    bool ending = false;     // AMD: the read that meets the end of the last operation is due
    Op ended;                // and the operation it ends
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
  uint16_t AmdStatus(Chip& c, const Op& op, uint32_t word);
  bool Polled(const Chip& c, const Op& op, uint32_t word) const;
  uint16_t ChipRead(Chip& c, uint32_t busWord, uint64_t now);
  void ChipWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now);
  void AmdWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now);
  void IntelWrite(Chip& c, uint32_t busWord, uint16_t value, uint64_t now);
  void IntelLock(Chip& c, uint32_t word, uint8_t cmd, uint64_t now);
  std::pair<uint32_t, uint32_t> SectorRange(const Chip& c, uint32_t sector) const;  // words
  bool Locked(const Chip& c, uint32_t sector) const;
  bool Shielded(const Chip& c, uint32_t first, uint32_t last) const;
  void Start(Chip& c, Op op, uint64_t durationNs, uint64_t now);
  uint64_t EraseNs(uint32_t words) const;
  void Program(Chip& c, uint32_t word, uint16_t value, uint64_t now);
  void ProgramPage(Chip& c, uint64_t now);
  void LoadBuffer(Chip& c, uint32_t word, uint16_t value, uint64_t now);
  void ProgramBuffer(Chip& c, uint64_t now);
  void AbortLoad(Chip& c, uint64_t now);
  void Erase(Chip& c, std::vector<std::pair<uint32_t, uint32_t>> ranges, bool wholeChip,
             uint64_t now);
  void CloseWindow(Chip& c, uint64_t now);

  std::vector<Chip> chips_;
  int busWidth_;
  FlashSetup setup_;
  std::function<uint64_t()> nowNs_;
};
