// One simulated receiver: its ARM7 (Unicorn), memory map, chip registers, serial port,
// interrupt controller, time bases, chip-select windows, and the native boot ROMs and
// firmware. It knows nothing of the pseudo-terminal: bytes come in through FromHost with the
// host's rate and go out through TakeOutput, judged by the host's rate (hostBaudAt: the rate
// at a time of nowNs's clock) while they were on the line, so that it runs in tests as well.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/options.h"

struct uc_struct;

namespace varnsim {

constexpr uint64_t kNever = ~0ull;

class FlashSlot;

class Receiver {
 public:
  enum Mode { kRomS, kRom25, kFirmware, kCpu, kHalted };

  Receiver(const SimOptions& o, std::function<uint64_t()> nowNs,
           std::function<uint32_t(uint64_t)> hostBaudAt, FILE* trace);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Builds the machine, loads the initial flash content and enters the boot state. 1 or 0.
  int Init(std::string* err);

  // Bytes the host wrote, at the host's current rate.
  void FromHost(const uint8_t* p, size_t n, uint32_t hostBaud);
  // Runs what is due for at most about budgetNs. Returns 0 when there is more to do at once,
  // otherwise the time at which work is next due without a host byte (kNever: none).
  uint64_t Run(uint64_t budgetNs);
  // Bytes for the host that have left the transmitter, as the host's end sees them: a byte
  // comes out right when the host's rate matched the receiver's from its start bit to its stop
  // bit. In real timing they leave at the line's pace, as far as the lead over the wall clock
  // allows; Run's time of next work includes the next one's.
  std::vector<uint8_t> TakeOutput();
  // While set, the serial transmitter stays full (the host is not reading).
  void SetOutputBlocked(bool b) { outputBlocked_ = b; }
  // Number of receiver resets so far.
  int Resets() const { return resets_; }

  bool HasFlash() const;
  std::vector<uint8_t> FlashContent() const;
  // The flash's non-volatile lock bits (empty when it has none), saved beside the flash file.
  std::vector<uint8_t> FlashLockBits() const;

  // Current state and the rate of the receiver's end of the line.
  Mode mode() const { return mode_; }
  uint32_t TargetBaud() const;

  // For tests: places a program in RAM and starts it in supervisor mode, ARM state unless
  // bit 0 of the entry is set, with IRQ and FIQ masked and the serial port at 38400 baud.
  void StartProgram(const std::vector<uint8_t>& image, uint32_t loadAddr, uint32_t entry);
  uint32_t ReadWord(uint32_t addr);
  uint32_t ReadReg(int ucReg);
  uint64_t Instructions() const { return instructions_; }

  // Register model, called from the memory-mapped I/O callbacks.
  uint32_t IoRead(uint32_t addr, unsigned size);
  void IoWrite(uint32_t addr, unsigned size, uint32_t value);
  uint32_t CsRead(int cs, uint32_t off, unsigned size);
  void CsWrite(int cs, uint32_t off, unsigned size, uint32_t value);
  bool MapAlias(uint64_t addr);

 private:
  struct RxByte { uint64_t readyNs; uint8_t b; uint32_t hostBaud; };

  void Trace(const char* fmt, ...);
  // The receiver's own time: what its time bases show, when its flash operations end, when a
  // host byte has arrived. Frozen while CheckIdle steps through a loop.
  uint64_t Now();
  // Ends a run of the CPU: the receiver's time takes the run's cost.
  void Advance(size_t instructions);
  // The CPU waits for something due at receiver time t (kNever: nothing): returns 0 when the
  // wait is over at once (time jumps there), otherwise sets *deadline and returns 1.
  int IdleUntil(uint64_t t, uint64_t* deadline);
  void EnterBoot();
  void StartCpu(uint32_t entry);
  void DoReset(const char* why);
  void InitRegisters();
  int BuildCpu(std::string* err);
  bool RxAvailable();
  int RxPop();
  void Transmit(uint8_t b, uint32_t atBaud);
  bool TxBusy();
  // Real timing: when the transmitter next has room for a byte.
  uint64_t TxRoomNs();
  void WaitForTransmitter();
  // Real timing: a second look at something still busy waits for its end at endNs.
  void WaitAtSecondLook(bool busy, bool* seen, uint64_t endNs);
  // Real timing: what a register or bus access adds to the receiver's time in this run.
  void Cost(uint64_t ns);
  bool IrqLine();
  uint32_t Ticks();
  uint32_t Reg(uint32_t a) const;
  uint64_t NextRx() const;
  void FirmwareText();
  uint64_t RunRomS();
  uint64_t RunRom25();
  uint64_t RunFirmware();
  uint64_t RunCpu(uint64_t budgetNs);
  void FirmwareByte(uint8_t b);
  void FirmwareFrame(const std::vector<uint8_t>& payload);
  void EnterException(uint32_t mode, uint32_t vector, uint32_t lr, const char* what);
  bool CheckIdle(uint64_t* deadline);

  SimOptions o_;
  std::function<uint64_t()> now_;
  std::function<uint32_t(uint64_t)> hostBaudAt_;
  FILE* trace_;
  uint64_t start_;
  uc_struct* uc_ = nullptr;
  int chip_;
  uint32_t ramTop_;
  std::vector<uint8_t> ram_, rom_;
  bool aliasMapped_ = false;
  bool firmwareLeft_ = false;
  uint32_t cfgWord_ = 0;
  uint8_t lastRx_ = 0;
  std::unordered_map<uint32_t, uint32_t> regs_;
  std::deque<RxByte> rx_;
  uint64_t rxLastNs_ = 0;
  uint32_t inCount_ = 0, outCount_ = 0, garbleIn_ = 0, garbleOut_ = 0;
  uint64_t cutUntilNs_ = 0;  // --line-cut: nothing crosses the line before this time
  uint32_t cuts_ = 0;
  // A byte on its way: on the line from startNs to endNs (both 0 in fast timing), sent at baud.
  struct TxByte { uint64_t startNs, endNs; uint8_t b; uint32_t baud; };
  std::deque<TxByte> out_;
  bool outputBlocked_ = false;
  uint64_t txFreeNs_ = 0;
  Mode mode_ = kRomS;
  int resets_ = 0;
  const char* resetWhy_ = nullptr;
  uint64_t epochNs_ = 0, rtcEpochNs_ = 0, rtcLatch_ = 0;
  uint32_t restartArmed_ = 0;
  // Boot ROM state.
  uint32_t romBaud_ = 38400;
  int romState_ = 0;
  uint32_t romCount_ = 0, romLen_ = 0, romPos_ = 0, romEntry_ = 0;
  // Firmware state.
  bool fwBinary_ = false;
  uint32_t fwBaud_ = 38400;
  uint64_t fwNextNs_ = 0;
  size_t fwPos_ = 0;
  std::string fwText_;
  std::vector<uint8_t> fwIn_;
  // CPU state.
  uint64_t instructions_ = 0;
  uint64_t activity_ = 0;
  bool volatileRead_ = false;
  FlashSlot* flashTouched_ = nullptr;
  uint64_t volatileStep_ = 0;  // the last sleep of a loop that watches a time base
  uint64_t frozenNs_ = 0;
  // Real timing: the receiver's time while its CPU runs, with the cost of its work. When that
  // takes it more than a millisecond ahead of the wall clock, the CPU waits for the wall
  // clock; it falls behind while the emulator is slower than the receiver would be and
  // catches up whenever the CPU waits.
  uint64_t vNs_ = 0, runNs_ = 0, wallSeen_ = 0;
  uint32_t clampLooks_ = 0;
  bool waitCut_ = false;    // a second-look wait in this run went only as far as the lead
  uint64_t cutEndNs_ = 0;   // ... and the end it waits for
  bool waited_ = false;
  uint64_t waitFor_ = 0;    // the receiver time the CPU waits for while waited_
  bool pollSeen_ = false;   // the last flash read found an operation running
  bool txSeen_ = false;     // the last status read found the transmitter busy
  size_t quietInsn_ = 0;    // instructions run since the last activity
  size_t loopPeriod_ = 0;   // instructions of one turn of the last waiting loop found
  int idleBackoff_ = 0, idleSkip_ = 0;
  size_t irqSlice_ = 64;
  uint32_t lastFaultPc_ = 1;
  std::vector<std::unique_ptr<FlashSlot>> flash_;  // per chip select (null: none)
  uint32_t heldBus_[8] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};  // unpopulated: last value
  int flashCs_ = -1;
};

}  // namespace varnsim
