#pragma once
// The error catalogue (codes 1..43) and the single way an engine operation fails.
#include <cstdint>

struct EngineContext;

// Arguments of a catalogue message. Each code uses what its message needs: text for its %s
// argument, v[] for its numbers in message order, variant for code 24. In particular:
//   38: text = the operation's name, v[0] = the current TargetState;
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
// its detail line, releases the chip list, closes the serial port and returns the code.
int ReportError(EngineContext& ctx, int code, const ErrorArgs& args = {});

// The message of a code with its arguments, cut at 511 characters. Returns false for codes
// that have no text of their own (33, 37, 40, out of range) and leaves out untouched then.
bool FormatErrorMessage(char* out, int code, const ErrorArgs& args);

// Printable name of a TargetState (error 38).
const char* TargetStateName(int32_t state);
