/* Flash command set of the AMD kind (JEDEC): unlock cycles, data polling with the time-out
 * bit. Commands go to both chips of a 32-bit bus in one access. */
#include "driver/flash.h"

const uint8_t kChipEraseSupported = 1;

/* Word addresses 0x5555 and 0x2AAA as byte offsets for the bus in use. */
static ALWAYS_INLINE uint32_t unlock1(uint32_t wide) { return wide ? 0x15554 : 0xAAAA; }
static ALWAYS_INLINE uint32_t unlock2(uint32_t wide) { return wide ? 0xAAA8 : 0x5554; }

/* A command byte as written to the chips: in every byte of the bus word (0xAAAA, or
 * 0xAAAAAAAA for two chips side by side). */
static ALWAYS_INLINE uint32_t command_word(uint32_t wide, uint32_t byte) {
  return byte * (wide ? 0x01010101u : 0x0101u);
}

/* The unlock cycles and a command byte, to the flash at `base`. */
static ALWAYS_INLINE void command_at(uint32_t base, uint32_t wide, uint32_t byte) {
  BusWrite(base + unlock1(wide), wide, command_word(wide, 0xAA));
  BusWrite(base + unlock2(wide), wide, command_word(wide, 0x55));
  BusWrite(base + unlock1(wide), wide, command_word(wide, byte));
}

/* The same, out of line, for everything but the per-word loop, with the command byte at
 * `offset`. */
static void command(uint32_t byte, uint32_t offset) {
  uint32_t wide = flash.wide;
  FlashWrite(unlock1(wide), command_word(wide, 0xAA));
  FlashWrite(unlock2(wide), command_word(wide, 0x55));
  FlashWrite(offset, command_word(wide, byte));
}

void ReadMode(void) { command(0xF0, unlock1(flash.wide)); }

/* Data polling: done when every chip's DQ7 shows the expected value; failed when the chips
 * raise DQ5 (time-out) or the bits of `abortBits` (a write buffer's DQ1) and DQ7 is still
 * wrong, or when the wait passes `limit`. */
static int poll(uint32_t offset, uint32_t expected, uint32_t limit, uint32_t abortBits) {
  uint32_t dq7 = FlashCommand(0x80), dq5 = flash.noErrorBits ? 0 : FlashCommand(0x20);
  uint32_t start = Now(), w;
  do {
    w = FlashRead(offset);
    if (((w ^ expected) & dq7) == 0) return 1;
  } while (!(dq5 && (w & dq5) == dq5) && !(abortBits && (w & abortBits) == abortBits) &&
           Now() - start <= limit && !flash.sessionEnding);
  w = FlashRead(offset);
  if (((w ^ expected) & dq7) == 0) return 1;
  RecordActivity(ACT_POLL_TIMEOUT, offset, expected, w);
  return 0;
}

/* Programs and verifies the words of one bus width; the per-word work stays inline. A
 * program that has not ended after a few reads is left to poll(), which bounds the wait. A
 * word of all ones is not programmed (the sector was erased before): only verified. In unlock
 * bypass mode a word takes two cycles, A0 and the data, instead of four. */
static ALWAYS_INLINE int program_words(uint32_t offset, const uint8_t *bytes, uint32_t length,
                                       uint32_t wide) {
  uint32_t step = wide ? 4 : 2, dq7 = wide ? 0x00800080u : 0x80u, base = flash.base;
  uint32_t a = base + offset, end = a + (length & ~(step - 1)), ones = wide ? ~0u : 0xFFFFu;
  uint32_t bypass = flash.unlockBypass;
  for (; a != end; a += step, bytes += step) {
    uint32_t w = bytes[0] | (bytes[1] << 8), k = QUICK_READS;
    if (wide) w |= ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
    if (w != ones) {
      if (bypass) BusWrite(base + unlock1(wide), wide, command_word(wide, 0xA0));
      else command_at(base, wide, 0xA0);
      BusWrite(a, wide, w);
      DecodeAheadIfDue();
      while (((BusRead(a, wide) ^ w) & dq7) && --k) {}
      if (k == 0 && !poll(a - base, w, LIMIT_PROGRAM, 0)) return 0;
    }
    uint32_t back = BusRead(a, wide);
    if (back != w) {
      RecordActivity(ACT_WRITE_VERIFY, a - base, w, back);
      return 0;
    }
  }
  return 1;
}

/* The bus word at p. */
static uint32_t word_at(const uint8_t *p) {
  uint32_t w = p[0] | (p[1] << 8);
  if (flash.wide) w |= ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
  return w;
}

/* The block through the write buffer, a line at a time (or the part of one the block holds):
 * erased words at the start of a line are not loaded, and a line of nothing but erased words
 * is not programmed. A line goes as 25 at the sector, the count less one, the words, 29 at the
 * sector; then data polling at the last word loaded, where the chips show the status (DQ1:
 * they aborted the load). A line that fails is recorded there, and the chips are put back in
 * read mode with the reset that also ends an aborted load (the unlock cycles and F0). */
static int program_lines(uint32_t offset, const uint8_t *bytes, uint32_t length) {
  uint32_t shift = flash.wide ? 2 : 1, step = 1u << shift, line = flash.bufferWords << shift;
  uint32_t ones = flash.wide ? 0xFFFFFFFFu : 0xFFFFu, end = offset + (length & ~(step - 1));
  for (uint32_t first = offset, stop, o, w = 0; first < end; first = stop) {
    const uint8_t *p = bytes + (first - offset);
    stop = first + step;
    if (word_at(p) == ones) continue;
    stop = (first | (line - 1)) + 1;
    if (stop > end) stop = end;
    command(0x25, first);
    FlashWrite(first, FlashCommand(((stop - first) >> shift) - 1));
    for (o = first; o != stop; o += step) FlashWrite(o, w = word_at(p + (o - first)));
    FlashWrite(first, command_word(flash.wide, 0x29));
    /* the line programs: a step for every 8 bytes, as long as there is work */
    for (o = (stop - first) >> 3; o && aheadWork; o--) DecodeAhead();
    if (!poll(stop - step, w, LIMIT_PROGRAM, FlashCommand(0x02))) {
      ReadMode();
      return 0;
    }
    for (o = first; o != stop; o += step) {
      uint32_t back = FlashRead(o);
      if (back != (w = word_at(p + (o - first)))) {
        RecordActivity(ACT_WRITE_VERIFY, o, w, back);
        return 0;
      }
    }
  }
  return 1;
}

int ProgramBlock(uint32_t offset, const uint8_t *bytes, uint32_t length) {
  uint32_t wide = flash.wide, bypass = flash.unlockBypass;
  if (flash.bufferWords) return program_lines(offset, bytes, length);
  if (bypass) command(0x20, unlock1(wide));
  int ok = wide ? program_words(offset, bytes, length, 1) : program_words(offset, bytes, length, 0);
  if (bypass) {
    /* A word that timed out is ended by the reset first; then the bypass reset, 90 and 00. */
    if (!ok) FlashWrite(0, command_word(wide, 0xF0));
    FlashWrite(0, command_word(wide, 0x90));
    FlashWrite(0, 0);
  }
  return ok;
}

static int erase(uint32_t offset, uint32_t length, uint32_t sectorCommand, uint32_t limit,
                 uint32_t verifyKind) {
  if (IsBlank(offset, length, NO_RECORD)) return 1;
  uint32_t first = unlock1(flash.wide);
  command(0x80, first);
  command(sectorCommand, sectorCommand == 0x30 ? offset : first);
  if (!poll(offset, 0xFFFFFFFFu, limit, 0)) return 0;
  return IsBlank(offset, length, verifyKind);
}

int FlashEraseSector(uint32_t offset, uint32_t size) {
  return erase(offset, size, 0x30, LIMIT_ERASE, ACT_ERASE_VERIFY);
}

int FlashEraseChip(uint32_t size) {
  return erase(0, size, 0x10, LIMIT_CHIP_64K * ((size + 0xFFFFu) >> 16), ACT_CHIP_VERIFY);
}

int FlashLockSector(uint32_t offset) { return 1; }
int FlashUnlockSector(uint32_t offset) { return 1; }
