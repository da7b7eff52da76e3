// The waits by which every flash operation paces itself against the driver's free block
// buffers and job slots, and the erase steps.
#include "chiplist/chiplist.h"
#include "flashops/flashops_state.h"
#include "link/clock.h"
#include "link/log_sink.h"
#include "flashops/flashops.h"
#include "flashops/poll_pace.h"
#include "flashops/stall_watch.h"
#include "flashops/text.h"
#include "protocol/commands.h"

namespace {

uint32_t TimeTenths(uint32_t t) { return static_cast<uint32_t>(static_cast<uint64_t>(t) * 10 / 32768); }

void RefreshTimes(FlashOpState& flash) {
  uint32_t erase = 0, program = 0;
  GetTimes(*flash.link, &erase, &program);
  flash.progress->eraseTimeTenths = static_cast<int32_t>(TimeTenths(erase));
  flash.progress->programTimeTenths = static_cast<int32_t>(TimeTenths(program));
}

// Polls the driver's status until `left` (the jobs still to end before the wait is over) is 0
// for the record, failing on a failed request, a driver error or a driver that stopped making
// progress. The reply that shows the wait is over ends it at once; the polls in between are
// paced by what is left (PollPace).
template <typename Left>
int PollStatusUntil(FlashOpState& flash, AgentStatus* record, Left left) {
  StallWatch watch;
  PollPace pace;
  while (left(*record) != 0) {
    if (!GetStatus(*flash.link, record)) return 0;
    if (record->errorCount != 0 || watch.Stalled(*record)) return 0;
    if (left(*record) != 0) pace.Pause(*record, left(*record));
  }
  return 1;
}

// Jobs to end before `n` slots are free.
uint32_t SlotsShort(const AgentStatus& s, uint32_t n) { return s.freeSlots >= n ? 0 : n - s.freeSlots; }

}  // namespace

int WaitForFreeSlot(FlashOpState& flash, AgentStatus* record) {
  if (!GetStatusCached(*flash.link, record)) return 0;
  return PollStatusUntil(flash, record, [](const AgentStatus& s) { return SlotsShort(s, 1); });
}

int WaitForSlots(FlashOpState& flash, AgentStatus* record, uint32_t n) {
  return PollStatusUntil(flash, record, [n](const AgentStatus& s) { return SlotsShort(s, n); });
}

int WaitUntilReady(FlashOpState& flash, AgentStatus* record) {
  if (!GetStatusCached(*flash.link, record)) return 0;
  if (record->freeBlocks != 0) return 1;
  RefreshTimes(flash);
  StallWatch watch;
  PollPace pace;
  for (;;) {
    if (!GetStatus(*flash.link, record)) return 0;
    if (record->errorCount != 0) return 0;
    uint8_t operation = 0;
    uint32_t address = 0;
    if (!GetLastOperation(*flash.link, &operation, &address)) return 0;
    if (operation == 0) break;
    if (watch.Stalled(*record)) return 0;
    pace.Pause(*record, 0);
    RefreshTimes(flash);
  }
  if (record->freeBlocks != 0) return 1;
  return WaitFreeBlocks(*flash.link, 1, record);
}

int WaitUntilIdle(FlashOpState& flash, AgentStatus* record) {
  if (!GetStatusCached(*flash.link, record)) return 0;
  const uint32_t idle = static_cast<uint32_t>(flash.idleFreeSlots);
  return PollStatusUntil(flash, record, [idle](const AgentStatus& s) { return SlotsShort(s, idle); });
}

int EraseSectorWhenFree(FlashOpState& flash, uint32_t offset, uint32_t size) {
  if (!WaitForFreeSlot(flash, &flash.flashStatus)) return 0;
  return EraseSector(*flash.link, offset, size, &flash.flashStatus);
}

int EraseChipWhenFree(FlashOpState& flash, uint32_t size) {
  if (!WaitForFreeSlot(flash, &flash.flashStatus)) return 0;
  return EraseChip(*flash.link, size);
}

int EraseSectorRange(FlashOpState& flash, uint32_t first, uint32_t end, char* text) {
  for (uint32_t a = first; a < end;) {
    int32_t index = 0;
    uint32_t start = 0, size = 0;
    if (!FindSector(*flash.chips, a, &index, &start, &size) || size == 0 ||
        !EraseSectorWhenFree(flash, start, size)) {
      SetText(text, "Failed requesting sector erase\n");
      return 0;
    }
    a = start + size;
  }
  return 1;
}

int UnlockAllSectors(FlashOpState& flash, char* text) {
  LogText(flash.link->port->log, kLogChannel, "Unlocking flash sectors...");
  for (int32_t i = 0; i < GetSectorCount(*flash.chips); i++) {
    uint32_t start = GetSectorStart(*flash.chips, i);
    if (!UnlockSector(*flash.link, start)) {
      SetText(text, "Failed to unlock sector at 0x%x\n", start);
      return 0;
    }
  }
  return 1;
}

int EraseWholeFlash(FlashOpState& flash, char* text) {
  uint8_t supported = 0;
  if (!QueryChipErase(*flash.link, &supported)) {
    SetText(text, "Failed checking if erase chip command is supported\n");
    return 0;
  }
  uint32_t chipSize = flash.chips->chosen->sizeBytes;
  if (supported != 0) {
    if (!EraseChipWhenFree(flash, chipSize)) {
      SetText(text, "Failed requesting chip erase\n");
      return 0;
    }
    return 1;
  }
  return EraseSectorRange(flash, 0, chipSize, text);
}
