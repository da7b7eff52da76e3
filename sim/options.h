// Command line of the receiver simulator.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash.h"

namespace varnsim {

// What sits at one chip select: nothing, RAM, or one or two flash chips (two on a 32-bit bus).
struct ChipSelectSetup {
  int kind = 0;                     // 0 unpopulated, 1 RAM, 2 flash
  std::vector<std::string> chips;   // flash part texts, e.g. "amd:0x01:0x22DA:0x100000:8*0x2000+63*0x10000"
};

struct FaultSetup {
  std::string kind;                 // program, erase, stuck, protect, vpp
  uint32_t offset = 0;
};

struct SimOptions {
  std::string portDir;
  int port = -1;
  int baseband = -1;                // chip code
  bool bx32 = false;
  int rf = 0;
  int chipConfig = -1;              // -1: a per-chip default
  int clockConfig = 0;
  int bus = 16;
  bool externalBoot = false;
  bool binaryFirmware = false;
  uint32_t firmwareBaud = 38400;
  int bootFrame = 2;                // 0 main, 1 alt, 2 any
  ChipSelectSetup cs[8];
  std::string flashIn, flashOut;
  bool locked = false;
  bool realTiming = false;
  FlashTiming flashTiming;
  bool overprogramUnchanged = false;
  std::vector<FaultSetup> faults;
  uint32_t lineNoise = 0, lineNoiseIn = 0;
  uint32_t adapterLatencyMs = 0;    // 0: no USB adapter between receiver and host
  std::string trace;
  int sessions = 0;                 // 0: serve until stopped
};

// Parses the arguments (without the program name). Returns 1, or 0 with a message in *err.
int ParseSimOptions(const std::vector<std::string>& args, SimOptions* o, std::string* err);

extern const char* const kSimUsage;

// What the flash chips take from the options.
FlashSetup FlashSetupOf(const SimOptions& o);

}  // namespace varnsim
