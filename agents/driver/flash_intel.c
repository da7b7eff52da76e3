/* Flash command set of the Intel kind: command words, status register (SR7 ready, SR5 erase
 * error, SR4 program error), optional page programming. */
#include "driver/flash.h"

const uint8_t kChipEraseSupported = 0;

/* A command byte to every chip of the bus at `offset`. */
static void command(uint32_t offset, uint32_t byte) { FlashWrite(offset, FlashCommand(byte)); }

void ReadMode(void) { command(0, 0xFF); }

/* Reads the status at `offset` until every chip is ready; 0 when that takes past `limit`. */
static int wait_ready(uint32_t offset, uint32_t limit, uint32_t *status) {
  uint32_t sr7 = FlashCommand(0x80), start = Now(), s;
  int ready;
  do {
    command(offset, 0x70);
    s = FlashRead(offset);
  } while (!(ready = (s & sr7) == sr7) && Now() - start <= limit && !flash.sessionEnding);
  *status = s;
  return ready;
}

/* The end of an operation whose last status (read at `offset`) is `status`: returns to read
 * mode and fails when the wait timed out (`ready` 0) or the error bit is set. */
static int conclude(uint32_t offset, uint32_t status, int ready, uint32_t errorBit,
                    uint32_t kind) {
  ReadMode();
  if (!ready || (status & FlashCommand(errorBit))) {
    RecordActivity(kind, offset, 0, status);
    return 0;
  }
  return 1;
}

/* The end of an operation after the quick status reads: `status` is the last one, k the
 * reads left (0: not ready yet, wait_ready() takes over). */
static int finish(uint32_t offset, uint32_t status, uint32_t k, uint32_t errorBit,
                  uint32_t kind, uint32_t limit) {
  int ready = k != 0 || wait_ready(offset, limit, &status);
  return conclude(offset, status, ready, errorBit, kind);
}

/* Waits for the end of an operation, returns to read mode and checks the error bit. The
 * first few status reads go without the time base; wait_ready() takes over a wait that
 * lasts. */
static int check(uint32_t offset, uint32_t errorBit, uint32_t kind, uint32_t limit) {
  uint32_t status, sr7 = FlashCommand(0x80), k = QUICK_READS;
  do {
    command(offset, 0x70);
    status = FlashRead(offset);
  } while ((status & sr7) != sr7 && --k);
  return finish(offset, status, k, errorBit, kind, limit);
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

/* A page of all ones is not programmed (the block was erased before): only verified. */
static int program_page(uint32_t offset, const uint8_t *bytes, uint32_t pageSize) {
  uint32_t wide = flash.wide, step = wide ? 4 : 2, a = flash.base + offset, all = 0xFF;
  for (uint32_t i = 0; i < pageSize; i++) all &= bytes[i];
  if (all == 0xFF) return verify(offset, bytes, pageSize);
  command(offset, 0x41);
  for (uint32_t i = 0; i + step <= pageSize; i += step) BusWrite(a + i, wide, word_at(bytes + i));
  /* the page programs: a step for every 8 bytes, as long as there is work */
  for (uint32_t n = pageSize >> 3; n && aheadWork; n--) DecodeAhead();
  if (!check(offset, 0x10, ACT_PROGRAM_STATUS, LIMIT_PROGRAM)) return 0;
  return verify(offset, bytes, pageSize);
}

/* Programs and verifies single words of one bus width, the per-word work inline: a program
 * that is still busy after a few status reads, or has failed, goes the bounded way. A word of
 * all ones is not programmed (the block was erased before): only verified. */
static ALWAYS_INLINE int program_words(uint32_t offset, const uint8_t *bytes, uint32_t length,
                                       uint32_t wide) {
  uint32_t step = wide ? 4 : 2, lanes = wide ? 0x00010001u : 1u, base = flash.base;
  uint32_t a = base + offset, end = a + (length & ~(step - 1)), ones = wide ? ~0u : 0xFFFFu;
  for (; a != end; a += step, bytes += step) {
    uint32_t w = bytes[0] | (bytes[1] << 8), status, k = QUICK_READS;
    if (wide) w |= ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    if (w != ones) {
      BusWrite(a, wide, 0x40 * lanes);
      BusWrite(a, wide, w);
      DecodeAheadIfDue();
      do {
        BusWrite(a, wide, 0x70 * lanes);
        status = BusRead(a, wide);
      } while ((status & 0x80 * lanes) != 0x80 * lanes && --k);
      if (k == 0 || (status & 0x10 * lanes)) {
        if (!finish(a - base, status, k, 0x10, ACT_PROGRAM_STATUS, LIMIT_PROGRAM)) return 0;
      } else {
        BusWrite(base, wide, 0xFF * lanes);  /* read mode */
      }
    }
    uint32_t back = BusRead(a, wide);
    if (back != w) {
      RecordActivity(ACT_WRITE_VERIFY, a - base, w, back);
      return 0;
    }
  }
  return 1;
}

int ProgramBlock(uint32_t offset, const uint8_t *bytes, uint32_t length) {
  if (flash.pageSize) {
    for (uint32_t p = 0; p < length; p += flash.pageSize) {
      lastOpOffset = offset + p;
      if (!program_page(offset + p, bytes + p, flash.pageSize)) return 0;
    }
    return 1;
  }
  return flash.wide ? program_words(offset, bytes, length, 1) : program_words(offset, bytes, length, 0);
}

int FlashEraseSector(uint32_t offset, uint32_t size) {
  uint32_t status;
  if (IsBlank(offset, size, NO_RECORD)) return 1;
  if (!wait_ready(offset, LIMIT_ERASE, &status))
    return conclude(offset, status, 0, 0x20, ACT_ERASE_STATUS);
  command(offset, 0x20);
  command(offset, 0xD0);
  if (!check(offset, 0x20, ACT_ERASE_STATUS, LIMIT_ERASE)) return 0;
  return IsBlank(offset, size, ACT_ERASE_VERIFY);
}

/* The host erases sector by sector on this kind (chip erase is reported unsupported). */
int FlashEraseChip(uint32_t size) { return 1; }

int FlashLockSector(uint32_t offset) {
  command(offset, 0x60);
  command(offset, 0x01);
  return 1;
}

int FlashUnlockSector(uint32_t offset) {
  command(offset, 0x60);
  command(offset, 0xD0);
  command(offset, 0xFF);
  return 1;
}
