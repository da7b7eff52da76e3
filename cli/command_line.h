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
  int32_t readPipe;
  int32_t writePipe;
  int32_t writePipeSemaphore;
};

enum class CommandLineVerdict { Usage, Rejected, Run };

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

// The -l grammar. On failure returns false with the message to print.
bool ParsePortList(const char* text, int32_t ports[kMaxPorts], int32_t* count, std::string* message);

// A C "%i" number (decimal, 0x hexadecimal or 0 octal, optional sign), kept as 32 bits.
bool ParseNumber(const char* text, uint32_t* value);

// The usage text with the front end's and the engine's versions.
std::string UsageText();
