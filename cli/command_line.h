#pragma once
// The command line: options, port list, checks, and the records the workers are built from.
#include <cstdint>
#include <string>

constexpr int kMaxPorts = 16;
constexpr int kFileNameSize = 260;
constexpr int kProgramDirSize = 4096;

enum JobOperation : int32_t { kOpProgram = 1, kOpRead = 2, kOpErase = 3 };

// One port's job, filled completely before its worker starts and read-only afterwards.
struct PortJob {
  int64_t startTime;  // milliseconds, steady clock
  uint32_t verbose;
  uint32_t minReadTimeoutGiven;
  uint32_t fullDuplex;
  uint32_t externalBoot;
  uint32_t eraseWholeChips;
  uint32_t updateSectors;
  uint32_t compression;
  int32_t minReadTimeoutMs;
  int32_t port;
  int32_t baudRate;
  uint32_t chipSelect;
  uint32_t chipOffset;
  uint32_t fromAddress;
  uint32_t toAddress;
  int32_t operation;  // a JobOperation
  char fileName[kFileNameSize];
};

// Process-wide settings, set before the first worker starts.
struct FrontEndSettings {
  uint32_t consoleMode;
  uint32_t quiet;
  uint32_t saveResult;
  uint32_t verbose;
  int32_t operation;
  char programDir[kProgramDirSize];  // ends in '/', or empty
  char resultDir[kProgramDirSize];   // where RESCOMn files go: $VARNFLASH_RESULT_DIR or programDir
  char chipListPath[kProgramDirSize + 64];  // the chip list every port loads (ChipListPath)
  int32_t readPipe;
  int32_t writePipe;
  int32_t writePipeSemaphore;
};

// Usage: the usage text, exit code 1 (no argument, or -h alone); Help and Version: --help or
// --version alone, the usage text or the two version lines, exit code 0.
enum class CommandLineVerdict { Usage, Help, Version, Rejected, Run };

// The longest -mrt, in milliseconds: ten minutes.
constexpr int64_t kMaxReadTimeoutMs = 600000;

struct CommandLine {
  CommandLineVerdict verdict;
  PortJob job;                // every field but startTime and port
  FrontEndSettings settings;  // every field but programDir
  int32_t ports[kMaxPorts];
  int32_t portCount;
  std::string message;        // what to print when rejected (may be empty)
};

// Reads argv (argv[0] is the program) without side effects.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The -l grammar: entries joined by ",", each a port number from 1 or a range a-b (a <= b); a
// trailing "," is allowed. On failure returns false with the message to print.
bool ParsePortList(const char* text, int32_t ports[kMaxPorts], int32_t* count, std::string* message);

// A whole C "%i" number (decimal, 0x hexadecimal or 0 octal, optional sign) with nothing after
// it; false for anything else and for a number beyond 64 bits.
bool ParseNumber(const char* text, int64_t* value);

// The usage text with the front end's and the engine's versions.
std::string UsageText();

// The usage text's first two lines: the front end's and the engine's versions.
std::string VersionText();
