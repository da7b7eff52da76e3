// CRC verification of a written image and the diagnosis of a driver's reported failure.
#include <cstdio>

#include "flashops/flashops_state.h"
#include "link/log_sink.h"
#include "flashops/flashops.h"
#include "flashops/text.h"
#include "image/bitmap.h"
#include "image/crc16.h"
#include "protocol/commands.h"

namespace {
constexpr uint32_t kCrcPiece = 0x80000;
}

int GetTargetCrc(FlashOpState& flash, uint32_t address, uint32_t length, uint16_t* crc) {
  uint16_t target = 0xFFFF;
  for (uint32_t done = 0; done < length;) {
    uint32_t part = length - done < kCrcPiece ? length - done : kCrcPiece;
    if (!GetCrc16(*flash.link, address + done, part, target, &target)) return 0;
    done += part;
  }
  *crc = target;
  return 1;
}

int VerifyImageCrc(FlashOpState& flash, uint32_t a, const uint8_t* image, const uint8_t* byteMap,
                   uint32_t length, char* text) {
  int32_t runs = FindSetRuns(*flash.image, byteMap, 0, length);
  if (runs < 0) {
    SetText(text, "Image too fragmented, cannot calculate checksum\n");
    return 0;
  }
  for (int32_t r = 0; r < runs; r++) {
    MapRun run = GetRun(*flash.image, r);
    uint32_t o = static_cast<uint32_t>(run.offset), l = static_cast<uint32_t>(run.length);
    uint16_t host = Crc16(image + o, l, 0xFFFF);
    uint16_t target = 0xFFFF;
    if (!GetTargetCrc(flash, a + o, l, &target)) {
      SetText(text, "Request for CRC16 from the target failed\n");
      return 0;
    }
    if (host != target) {
      if (LogEnabled(flash.link->port->log))
        LogF(flash.link->port->log, "CRC16 mismatch for section at offset 0x%x, size 0x%x:\nHost - 0x%x, Target - 0x%x", o,
             l, host, target);
      SetText(text, "CRC16 mismatch\n");
      return 0;
    }
    if (LogEnabled(flash.link->port->log)) LogF(flash.link->port->log, "CRC16 match for area at offset 0x%x, size 0x%x", o, l);
  }
  return 1;
}

void FormatLastOperation(char* out, uint32_t size, uint32_t code, uint32_t offset) {
  switch (code) {
    case 0: snprintf(out, size, "Last operation: block write at 0x%x\n", offset); break;
    case 1: snprintf(out, size, "Last operation: sector erase at 0x%x\n", offset); break;
    case 2: snprintf(out, size, "Last operation: chip erase\n"); break;
    case 3: snprintf(out, size, "Last operation: sector lock at 0x%x\n", offset); break;
    case 4: snprintf(out, size, "Last operation: sector unlock at 0x%x\n", offset); break;
    default: snprintf(out, size, "Last operation code: 0x%x\n", code); break;
  }
}

void FormatLastActivity(char* out, uint32_t size, uint32_t kind, uint32_t offset,
                        uint32_t expected, uint32_t actual) {
  static const char* const kActivity[6] = {
      "waiting for write or erase completion", "waiting for write completion",
      "waiting for erase completion", "write verify", "erase sector verify", "erase chip verify"};
  out[0] = '\0';
  if (kind > 11) return;
  bool wide = kind & 1;                // odd kinds: two chips on a 32-bit bus
  bool status = kind < 6;              // the third value is a status word
  uint32_t third = status ? actual & (wide ? 0x00FF00FFu : 0xFFu) : (wide ? actual : actual & 0xFFFF);
  if (!wide) expected &= 0xFFFF;
  snprintf(out, size,
           wide ? "Last activity: %s\nAddress:       0x%08x\nExpected data: 0x%08x\n%s0x%08x\n"
                : "Last activity: %s\nAddress:       0x%08x\nExpected data: 0x%04x\n%s0x%04x\n",
           kActivity[kind / 2], offset, expected, status ? "Status:        " : "Actual data:   ", third);
}

void DiagnoseFailure(FlashOpState& flash, char* text) {
  char line[kTextSize];
  uint8_t code = 0;
  uint32_t offset = 0;
  if (GetLastOperation(*flash.link, &code, &offset)) {
    FormatLastOperation(line, sizeof line, code, offset);
    AppendText(text, "%s", line);
  }
  uint8_t kind = 0;
  LastActivity& act = flash.lastActivity;
  if (GetLastActivity(*flash.link, &kind, &act.offset, &act.expected, &act.actual)) {
    act.kind = kind;
    FormatLastActivity(line, sizeof line, kind, act.offset, act.expected, act.actual);
    AppendText(text, "%s", line);
  }
}

namespace {

// Uploads on their way at most. While the driver sends one reply, the requests behind it wait
// in its serial port's receiver (13 bytes each): two behind the one answered keep the line
// busy through a USB adapter's latency of up to a reply's time on the line.
constexpr uint32_t kReadWindow = 3;
static_assert(kReadWindow <= kWindowFrames);

}  // namespace

int ReadFlashRange(FlashOpState& flash, uint32_t start, uint8_t* destination, uint32_t count) {
  if (CanSendAhead(*flash.link)) {
    for (uint32_t sent = flash.readDone, p = flash.readDone; p < count; p += kBlockSize) {
      for (; sent < count && RequestsAhead(*flash.link) < kReadWindow; sent += kBlockSize)
        if (!SendUploadAhead(*flash.link, start + sent, kBlockSize)) return 0;
      if (!ReceiveUploadAhead(*flash.link, kBlockSize, destination + p)) return 0;
      flash.readDone = p + kBlockSize;
      flash.progress->percentTransferred =
          static_cast<int32_t>(static_cast<double>(p + kBlockSize) * 100.0 / static_cast<double>(count));
    }
    return 1;
  }
  for (uint32_t p = flash.readDone; p < count; p += kBlockSize) {
    if (!UploadBlock(*flash.link, start + p, kBlockSize, destination + p)) return 0;
    flash.readDone = p + kBlockSize;
    flash.progress->percentTransferred =
        static_cast<int32_t>(static_cast<double>(p + kBlockSize) * 100.0 / static_cast<double>(count));
  }
  return 1;
}
