/* What the driver runtime needs from a flash command set (one per driver image). Offsets are
 * relative to the flash base; every routine returns 1 on success and 0 on failure, having
 * filled the last-activity record. */
#ifndef AGENTS_DRIVER_FLASH_H
#define AGENTS_DRIVER_FLASH_H
#include <stdint.h>

/* Last-activity kinds; the 32-bit bus form is the 16-bit one + 1. */
enum {
  ACT_POLL_TIMEOUT = 0,   /* waiting for write or erase completion: time-out */
  ACT_PROGRAM_STATUS = 2, /* waiting for write completion: program error bit */
  ACT_ERASE_STATUS = 4,   /* waiting for erase completion: erase error bit */
  ACT_WRITE_VERIFY = 6,
  ACT_ERASE_VERIFY = 8,
  ACT_CHIP_VERIFY = 10,
  ACT_SPOILT_REQUEST = 0xFF, /* a block request whose checksum failed after its early reply */
};

struct FlashContext {
  uint32_t base;         /* flash base rounded down to the bus word */
  uint32_t wide;         /* 1 on a 32-bit bus of two chips */
  uint32_t noErrorBits;  /* AMD kind: ignore the time-out bit */
  uint32_t pageSize;     /* Intel kind: 0, or bytes per page (already doubled on a 32-bit bus) */
  uint32_t unlockBypass; /* AMD kind: program with the unlock-bypass sequence */
  uint32_t bufferWords;  /* AMD kind: 0, or the write buffer's line in words per chip */
  /* Set once the host has ended the session: the flash waits give up at once, so that the
   * receiver resets without waiting for a sector or chip erase to end. */
  volatile uint32_t sessionEnding;
};
extern struct FlashContext flash;

#define ALWAYS_INLINE inline __attribute__((always_inline))

/* Provided by the runtime. */
extern uint32_t lastOpOffset;       /* flash offset the current job works on */
void RecordActivity(uint32_t kind, uint32_t offset, uint32_t expected, uint32_t actual);
extern uint32_t (*Now)(void);       /* time base, 1/32768 s: the chip's own */


/* Decoding ahead: the next block's decoding, in steps of a few microseconds each. The command
 * sets call DecodeAheadIfDue() right after they have started a program and before they read
 * its status, so that the step runs while the flash is busy anyway. Costs a test when there is
 * nothing to do. */
extern volatile uint32_t aheadWork;
void DecodeAhead(void);
static ALWAYS_INLINE void DecodeAheadIfDue(void) {
  if (aheadWork) DecodeAhead();
}

/* Bus access, inline for the per-word loops, where they run several times per word. */

/* A command byte in every chip's lanes of a bus word. */
static ALWAYS_INLINE uint32_t FlashCommand(uint32_t byte) {
  return flash.wide ? byte * 0x00010001u : byte;
}

/* One bus word at `address` (absolute), on a 32-bit bus when `wide`. */
static ALWAYS_INLINE uint32_t BusRead(uint32_t address, uint32_t wide) {
  return wide ? *(volatile uint32_t *)address : *(volatile uint16_t *)address;
}

/* The chip-select windows of the external bus, where every flash lives. A write that would
 * land outside them (a base or offset pointing into RAM or at registers) is dropped: the
 * operation then fails its status or verify check and is reported, instead of overwriting the
 * driver itself. */
#define BUS_WINDOWS 0x40000000u
#define BUS_WINDOWS_SIZE 0x08000000u
static ALWAYS_INLINE void BusWrite(uint32_t address, uint32_t wide, uint32_t value) {
  if (address - BUS_WINDOWS >= BUS_WINDOWS_SIZE) return;
  if (wide) *(volatile uint32_t *)address = value;
  else *(volatile uint16_t *)address = (uint16_t)value;
}

/* The same at a flash offset, out of line: for everything but the per-word loops. */
uint32_t FlashRead(uint32_t offset);
void FlashWrite(uint32_t offset, uint32_t value);

/* Status reads made before the time base is consulted: most operations end within them, so
 * that a quick one costs no clock reads. The wait's limit counts from the last of them. */
#define QUICK_READS 4u

/* 1 when the range (multiple of 32 bytes) is all 0xFF; else 0, having recorded the activity
 * `verifyKind` (unless NO_RECORD) with the first bus word that is not all ones, all ones as
 * the expected value, and that word. */
#define NO_RECORD 0xFFFFFFFFu
int IsBlank(uint32_t offset, uint32_t length, uint32_t verifyKind);

/* Provided by the command set. */
extern const uint8_t kChipEraseSupported;
void ReadMode(void);
/* Programs and verifies `length` bytes (whole bus words) at `offset`. */
int ProgramBlock(uint32_t offset, const uint8_t *bytes, uint32_t length);
int FlashEraseSector(uint32_t offset, uint32_t size);
int FlashEraseChip(uint32_t size);
int FlashLockSector(uint32_t offset);
int FlashUnlockSector(uint32_t offset);

/* Longest waits for the flash before an operation counts as stuck, in 1/32768 s: far above
 * what any part needs, so that only a stuck operation meets them. */
#define LIMIT_PROGRAM (32768u / 2)   /* one word or page */
#define LIMIT_ERASE (32768u * 60u)   /* one sector */
/* A chip erase: per 64 KiB of the chips, above the slowest sector erase the AMD-kind
 * datasheets allow (15 s), so that a large chip at its slowest is not given up. */
#define LIMIT_CHIP_64K (32768u * 20u)
#endif
