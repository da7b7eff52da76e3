#include "engine/errors.h"

#include <cstdio>
#include <cstring>

#include "chiplist/chiplist.h"
#include "engine/context.h"
#include "engine/recovery.h"
#include "engine/stop.h"
#include "link/serial.h"

namespace {

const char* const kStateNames[] = {
    "not connected",
    "connected",
    "connected and input file opened",
    "connected and output file created",
    "copy to flash in progress and input file opened",
    "copy to flash done and input file opened",
    "copy from flash in progress and output file opened",
    "copy from flash done and output file opened",
    "erase flash in progress",
    "erase flash done",
    "connected and flash input/output file closed",
};

// Catalogue texts indexed by code; nullptr where the code has no plain text (24 picks one of
// four, 33/37/40 keep what messageText holds).
const char* const kMessages[kLastError + 1] = {
    nullptr,
    "Baud rate %d is not valid\n",
    "Cannot open port %s\n",
    "Invalid chip select %d; should be 0 to 7\n",
    "Invalid chip offset 0x%x; should be at 64K boundary\n",
    "Cannot open chiplist file %s\n",
    "Error while processing chiplist file\n",
    "User specified unsupported baseband chip\n",
    "Unknown baseband chip found on the target\n",
    "Unsupported combination of baseband and RF chip found on the target\n",
    "User specified unsupported boot mode\n",
    "User specified unsupported protocol\n",
    "User specified unsupported RF chip\n",
    "User specified unsupported RF chip input frequency\n",
    "Flash detection software download failed\n",
    "Target not responding\n",
    "Target communication failure\n",
    "Mismatch between baseband chip specified and found on target\n",
    "Mismatch between RF chip specified and found on the target\n",
    "External bus width found is not 16 or 32\n",
    "Failed to get flash chip ids\n",
    "Incompatible chips found\n",
    "Unpopulated area found at specified chip select\n",
    "RAM found at specified chip select/offset\n",
    nullptr,
    "Internal memory allocation error during %s processing\n",
    "Flash driver download failed\n",
    "Invalid flash driver name: %s\n",
    "Can not open input file %s\n",
    "Error reading input file %s\n",
    "AXF data area [0x%x, 0x%x] not fully within\nlow chip range [0x%x, 0x%x] or\nhigh chip range [0x%x, 0x%x]\n",
    "Highest data address 0x%x above chip highest address 0x%x\n",
    "Can not create output file %s\n",
    nullptr,
    "Flash read failed\n",
    "Write to output file failed\n",
    "Invalid flashing option specified\n",
    nullptr,
    "Invalid operation requested (VarnFlashEngine_%s) in target state: %s\n",
    "Invalid thread id\n",
    nullptr,
    "RF chip clock can not be automatically detected\n",
    "RF chip clock specified is not supported\n",
    "Target is not in specified boot mode\n",
    "Job stopped on request\n",
    "Baud rate %d is not supported by the %s baseband chip; the fastest rate it supports is %d\n",
};

}  // namespace

const char* TargetStateName(int32_t state) {
  if (state < 0 || state > FileClosed) return "";
  return kStateNames[state];
}

bool FormatErrorMessage(char* out, int code, const ErrorArgs& a) {
  constexpr size_t kSize = 512;  // snprintf cuts a longer text at 511 characters
  const char* text = a.text != nullptr ? a.text : "";
  const uint32_t* v = a.v;
  if (code == kErrUnknownFlash) {
    uint32_t m0 = v[0] & 0xFFFF, m1 = v[1] & 0xFFFF, m2 = v[2] & 0xFFFF;
    switch (a.variant) {
      case 1:
        snprintf(out, kSize, "Unknown flash found: manufacturer name: %s, model id: 0x%x\n", text, m0);
        return true;
      case 2:
        snprintf(out, kSize, "Unknown flash found: manufacturer id: 0x%x, model id: 0x%x\n", v[0], v[1] & 0xFFFF);
        return true;
      case 3:
        snprintf(out, kSize, "Unknown flash found: manufacturer name: %s, model id: 0x%x/0x%x/0x%x\n", text, m0,
                 m1, m2);
        return true;
      case 4:
        snprintf(out, kSize, "Unknown flash found: manufacturer id: 0x%x, model id: 0x%x/0x%x/0x%x\n", v[0],
                 v[1] & 0xFFFF, v[2] & 0xFFFF, v[3] & 0xFFFF);
        return true;
      default:
        return false;
    }
  }
  if (code < 1 || code > kLastError || kMessages[code] == nullptr) return false;
  const char* format = kMessages[code];
  switch (code) {
    case kErrBaudRate:
    case kErrChipSelect:
      snprintf(out, kSize, format, static_cast<int32_t>(v[0]));
      break;
    case kErrOpenPort:
    case kErrOpenChipList:
    case kErrAllocation:
    case kErrDriverName:
    case kErrOpenInput:
    case kErrReadInput:
    case kErrCreateOutput:
      snprintf(out, kSize, format, text);
      break;
    case kErrChipOffset:
      snprintf(out, kSize, format, v[0]);
      break;
    case kErrElfOutsideChip:
      snprintf(out, kSize, format, v[0], v[1], v[2], v[3], v[4], v[5]);
      break;
    case kErrAboveChip:
      snprintf(out, kSize, format, v[0], v[1]);
      break;
    case kErrRateNotSupported:
      snprintf(out, kSize, format, static_cast<int32_t>(v[0]), text, static_cast<int32_t>(v[1]));
      break;
    case kErrInvalidOperation:
      snprintf(out, kSize, format, text, TargetStateName(static_cast<int32_t>(v[0])));
      break;
    default:
      snprintf(out, kSize, "%s", format);
      break;
  }
  return true;
}

int ReportError(EngineContext& ctx, int code, const ErrorArgs& args) {
  // An operation that a stop request cut short fails as stopped, whatever step it was at.
  if (StopDue(ctx)) code = kErrStoppedOnRequest;
  if (FormatErrorMessage(ctx.messageText, code, args) && args.detail != nullptr && args.detail[0] != '\0') {
    size_t used = strlen(ctx.messageText);
    const char* end = args.detail[strlen(args.detail) - 1] == '\n' ? "" : "\n";
    snprintf(ctx.messageText + used, sizeof ctx.messageText - used, "%s%s", args.detail, end);
  }
  ResetTargetProgram(ctx);
  FreeChipList(ctx.chips);
  CloseComm(ctx.serial);
  return code;
}
