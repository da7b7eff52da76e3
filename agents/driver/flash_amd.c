/* Flash command set of the AMD kind (JEDEC): unlock cycles, data polling with the time-out
 * bit. Commands go to both chips of a 32-bit bus in one access. */
#include "driver/flash.h"

const uint8_t kChipEraseSupported = 1;

/* Word addresses 0x5555 and 0x2AAA as byte offsets for the bus in use. */
static uint32_t unlock1(void) { return flash.wide ? 0x15554 : 0xAAAA; }
static uint32_t unlock2(void) { return flash.wide ? 0xAAA8 : 0x5554; }

static void command(uint32_t byte) {
  FlashWrite(unlock1(), FlashCommand(0xAA));
  FlashWrite(unlock2(), FlashCommand(0x55));
  FlashWrite(unlock1(), FlashCommand(byte));
}

void ReadMode(void) { command(0xF0); }

/* Data polling: done when every chip's DQ7 shows the expected value; failed when the chips
 * raise DQ5 (time-out) and DQ7 is still wrong, or when the wait passes `limit`. */
static int poll(uint32_t offset, uint32_t expected, uint32_t limit) {
  uint32_t dq7 = FlashCommand(0x80), dq5 = FlashCommand(0x20);
  uint32_t ignoreDq5 = flash.noErrorBits;
  uint32_t start = Now();
  for (;;) {
    uint32_t w = FlashRead(offset);
    if ((w & dq7) == (expected & dq7)) return 1;
    int timedOut = Now() - start > limit;
    if (timedOut || (!ignoreDq5 && (w & dq5) == dq5)) {
      w = FlashRead(offset);
      if ((w & dq7) == (expected & dq7)) return 1;
      RecordActivity(ACT_POLL_TIMEOUT, offset, expected, w);
      return 0;
    }
  }
}

int ProgramBlock(uint32_t offset, const uint8_t *bytes, uint32_t length) {
  uint32_t step = flash.wide ? 4 : 2;
  for (uint32_t i = 0; i + step <= length; i += step) {
    uint32_t w = bytes[i] | (bytes[i + 1] << 8);
    if (flash.wide) w |= ((uint32_t)bytes[i + 2] << 16) | ((uint32_t)bytes[i + 3] << 24);
    command(0xA0);
    FlashWrite(offset + i, w);
    if (!poll(offset + i, w, LIMIT_PROGRAM)) return 0;
    uint32_t back = FlashRead(offset + i);
    if (back != w) {
      RecordActivity(ACT_WRITE_VERIFY, offset + i, w, back);
      return 0;
    }
  }
  return 1;
}

static int erase(uint32_t offset, uint32_t length, uint32_t sectorCommand, uint32_t limit,
                 uint32_t verifyKind) {
  uint32_t badOffset, badValue;
  if (IsBlank(offset, length, &badOffset, &badValue)) return 1;
  command(0x80);
  FlashWrite(unlock1(), FlashCommand(0xAA));
  FlashWrite(unlock2(), FlashCommand(0x55));
  FlashWrite(sectorCommand == 0x30 ? offset : unlock1(), FlashCommand(sectorCommand));
  if (!poll(offset, 0xFFFFFFFFu, limit)) return 0;
  if (!IsBlank(offset, length, &badOffset, &badValue)) {
    RecordActivity(verifyKind, badOffset, flash.wide ? 0xFFFFFFFFu : 0xFFFF, badValue);
    return 0;
  }
  return 1;
}

int FlashEraseSector(uint32_t offset, uint32_t size) {
  return erase(offset, size, 0x30, LIMIT_ERASE, ACT_ERASE_VERIFY);
}

int FlashEraseChip(uint32_t size) { return erase(0, size, 0x10, LIMIT_CHIP, ACT_CHIP_VERIFY); }

int FlashLockSector(uint32_t offset) { return 1; }
int FlashUnlockSector(uint32_t offset) { return 1; }
