/* Flash command set of the Intel kind: command words, status register (SR7 ready, SR5 erase
 * error, SR4 program error), optional page programming. */
#include "driver/flash.h"

const uint8_t kChipEraseSupported = 0;

void ReadMode(void) { FlashWrite(0, FlashCommand(0xFF)); }

/* Reads the status at `offset` until every chip is ready; 0 when that takes past `limit`. */
static int wait_ready(uint32_t offset, uint32_t limit, uint32_t *status) {
  uint32_t sr7 = FlashCommand(0x80), start = Now();
  for (;;) {
    FlashWrite(offset, FlashCommand(0x70));
    *status = FlashRead(offset);
    if ((*status & sr7) == sr7) return 1;
    if (Now() - start > limit) return 0;
  }
}

/* Waits for the end of an operation, returns to read mode and checks the error bit. */
static int check(uint32_t offset, uint32_t errorBit, uint32_t kind, uint32_t limit) {
  uint32_t status;
  int ready = wait_ready(offset, limit, &status);
  ReadMode();
  if (!ready || (status & FlashCommand(errorBit))) {
    RecordActivity(kind, offset, 0, status);
    return 0;
  }
  return 1;
}

static uint32_t word_at(const uint8_t *bytes) {
  uint32_t w = bytes[0] | (bytes[1] << 8);
  if (flash.wide) w |= ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
  return w;
}

static int verify(uint32_t offset, const uint8_t *bytes, uint32_t length) {
  uint32_t step = flash.wide ? 4 : 2;
  for (uint32_t i = 0; i + step <= length; i += step) {
    uint32_t w = word_at(bytes + i), back = FlashRead(offset + i);
    if (back != w) {
      RecordActivity(ACT_WRITE_VERIFY, offset + i, w, back);
      return 0;
    }
  }
  return 1;
}

static int program_page(uint32_t offset, const uint8_t *bytes, uint32_t pageSize) {
  uint32_t step = flash.wide ? 4 : 2;
  FlashWrite(offset, FlashCommand(0x41));
  for (uint32_t i = 0; i + step <= pageSize; i += step) FlashWrite(offset + i, word_at(bytes + i));
  if (!check(offset, 0x10, ACT_PROGRAM_STATUS, LIMIT_PROGRAM)) return 0;
  return verify(offset, bytes, pageSize);
}

int ProgramBlock(uint32_t offset, const uint8_t *bytes, uint32_t length) {
  if (flash.pageSize) {
    for (uint32_t p = 0; p < length; p += flash.pageSize) {
      lastOpOffset = offset + p;
      if (!program_page(offset + p, bytes + p, flash.pageSize)) return 0;
    }
    return 1;
  }
  uint32_t step = flash.wide ? 4 : 2;
  for (uint32_t i = 0; i + step <= length; i += step) {
    FlashWrite(offset + i, FlashCommand(0x40));
    FlashWrite(offset + i, word_at(bytes + i));
    if (!check(offset + i, 0x10, ACT_PROGRAM_STATUS, LIMIT_PROGRAM)) return 0;
    if (!verify(offset + i, bytes + i, step)) return 0;
  }
  return 1;
}

int FlashEraseSector(uint32_t offset, uint32_t size) {
  uint32_t badOffset, badValue, status;
  if (IsBlank(offset, size, &badOffset, &badValue)) return 1;
  if (!wait_ready(offset, LIMIT_ERASE, &status)) {
    ReadMode();
    RecordActivity(ACT_ERASE_STATUS, offset, 0, status);
    return 0;
  }
  FlashWrite(offset, FlashCommand(0x20));
  FlashWrite(offset, FlashCommand(0xD0));
  if (!check(offset, 0x20, ACT_ERASE_STATUS, LIMIT_ERASE)) return 0;
  if (!IsBlank(offset, size, &badOffset, &badValue)) {
    RecordActivity(ACT_ERASE_VERIFY, badOffset, flash.wide ? 0xFFFFFFFFu : 0xFFFF, badValue);
    return 0;
  }
  return 1;
}

/* The host erases sector by sector on this kind (chip erase is reported unsupported). */
int FlashEraseChip(uint32_t size) { return 1; }

int FlashLockSector(uint32_t offset) {
  FlashWrite(offset, FlashCommand(0x60));
  FlashWrite(offset, FlashCommand(0x01));
  return 1;
}

int FlashUnlockSector(uint32_t offset) {
  FlashWrite(offset, FlashCommand(0x60));
  FlashWrite(offset, FlashCommand(0xD0));
  FlashWrite(offset, FlashCommand(0xFF));
  return 1;
}
