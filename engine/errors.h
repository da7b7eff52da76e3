#pragma once
// The error catalogue and the single way an engine operation fails.
#include <cstdint>

struct EngineContext;

// The error catalogue. The values are the codes a host sees (returned by every engine
// operation and carried in pipe frames), so they never change.
enum EngineError : int {
  kErrBaudRate = 1,                // "Baud rate %d is not valid"
  kErrOpenPort = 2,                // "Cannot open port %s"
  kErrChipSelect = 3,              // "Invalid chip select %d; ..."
  kErrChipOffset = 4,              // "Invalid chip offset 0x%x; ..."
  kErrOpenChipList = 5,            // "Cannot open chiplist file %s"
  kErrChipList = 6,                // "Error while processing chiplist file"
  kErrUnsupportedBaseband = 7,     // "User specified unsupported baseband chip"
  kErrUnknownBaseband = 8,         // "Unknown baseband chip found on the target"
  kErrBasebandRfCombination = 9,   // reserved
  kErrBootMode = 10,               // "User specified unsupported boot mode"
  kErrProtocol = 11,               // "User specified unsupported protocol"
  kErrRfChip = 12,                 // reserved
  kErrRfFrequency = 13,            // reserved
  kErrDetectionDownload = 14,      // "Flash detection software download failed"
  kErrTargetNotResponding = 15,    // reserved
  kErrTargetCommunication = 16,    // "Target communication failure"
  kErrBasebandMismatch = 17,       // "Mismatch between baseband chip specified and found ..."
  kErrRfChipMismatch = 18,         // "Mismatch between RF chip specified and found ..."
  kErrBusWidth = 19,               // "External bus width found is not 16 or 32"
  kErrFlashIds = 20,               // "Failed to get flash chip ids"
  kErrIncompatibleChips = 21,      // "Incompatible chips found"
  kErrUnpopulated = 22,            // "Unpopulated area found at specified chip select"
  kErrRamFound = 23,               // "RAM found at specified chip select/offset"
  kErrUnknownFlash = 24,           // "Unknown flash found: ..." (four variants)
  kErrAllocation = 25,             // "Internal memory allocation error during %s processing"
  kErrDriverDownload = 26,         // "Flash driver download failed"
  kErrDriverName = 27,             // "Invalid flash driver name: %s"
  kErrOpenInput = 28,              // "Can not open input file %s"
  kErrReadInput = 29,              // "Error reading input file %s"
  kErrElfOutsideChip = 30,         // "AXF data area [...] not fully within ..."
  kErrAboveChip = 31,              // "Highest data address 0x%x above chip highest address 0x%x"
  kErrCreateOutput = 32,           // "Can not create output file %s"
  kErrEraseFailed = 33,            // the erase operation's own failure text
  kErrFlashRead = 34,              // "Flash read failed"
  kErrWriteOutput = 35,            // "Write to output file failed"
  kErrFlashingOption = 36,         // "Invalid flashing option specified"
  kErrProgramFailed = 37,          // the program operation's own failure text
  kErrInvalidOperation = 38,       // "Invalid operation requested (...) in target state: %s"
  kErrThreadId = 39,               // "Invalid thread id"
  kErrParameter = 40,              // no text: messageText is left as it is
  kErrRfClockUndetected = 41,      // "RF chip clock can not be automatically detected"
  kErrRfClockUnsupported = 42,     // "RF chip clock specified is not supported"
  kErrBootModeMismatch = 43,       // "Target is not in specified boot mode"
  // New codes are appended here, after the last one: 44-47 are taken for the worker's
  // recovery paths, 48-51 for the input readers. kLastError names the last code.
  kErrStoppedOnRequest = 44,       // "Job stopped on request" (an interrupt or terminate signal)
  kErrRateNotSupported = 45,       // "Baud rate %d is not supported by the %s baseband chip; ..."
  kLastError = kErrRateNotSupported,
};

// Arguments of a catalogue message. Each code uses what its message needs: text for its %s
// argument, v[] for its numbers in message order, variant for code 24. In particular:
//   38: text = the operation's name, v[0] = the current TargetState;
//   45: v[0] = the rate, text = the baseband chip's name, v[1] = the fastest rate it runs;
//   24: variant 1: text = manufacturer name, v[0] = device code;
//       variant 2: v[0] = manufacturer id, v[1] = device code;
//       variant 3: text = manufacturer name, v[0..2] = device code and the two extended codes;
//       variant 4: v[0] = manufacturer id, v[1..3] = device code and the two extended codes.
// detail, when set, is a line added after the catalogue message: what exactly went wrong (the
// line of a file, the system's reason).
struct ErrorArgs {
  const char* text = nullptr;
  uint32_t v[6] = {};
  int variant = 0;
  const char* detail = nullptr;
};

// Formats messageText for the code (codes 33, 37, 40 and unknown codes leave it as it is) with
// its detail line, resets our program on the receiver when one runs (engine/recovery.h),
// releases the chip list, closes the serial port and returns the code. While a stop request is
// due the code becomes kErrStoppedOnRequest.
int ReportError(EngineContext& ctx, int code, const ErrorArgs& args = {});

// The message of a code with its arguments, cut at 511 characters. Returns false for codes
// that have no text of their own (33, 37, 40, out of range) and leaves out untouched then.
bool FormatErrorMessage(char* out, int code, const ErrorArgs& args);

// Printable name of a TargetState (error 38).
const char* TargetStateName(int32_t state);
