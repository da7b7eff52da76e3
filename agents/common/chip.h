/* What the detection agent and the flash drivers share about the receiver: the baseband
 * chip code, the per-chip reset sequence, and register sequences held as data. */
#ifndef AGENTS_COMMON_CHIP_H
#define AGENTS_COMMON_CHIP_H
#include <stdint.h>
#include "common/arm.h"

/* Baseband chip code from the boot ROM words and the chip registers. With `strict`, a value
 * that is not one of the known codes gives 0. */
uint32_t IdentifyBaseband(int strict);

/* Restarts the receiver the way its chip needs. `code` 0 means no chip is known; `driver`
 * selects the flash drivers' variant of the sequence. */
void ResetReceiver(uint32_t code, int driver) NORETURN;

/* A register sequence is a list of halfwords, one operation after another, ended by REG_END.
 * An operation's first halfword holds the operation (bits 13-15), the register's block
 * (bits 9-12, an index into kRegBlocks in chip.c) and its offset in the block divided by 2
 * (bits 0-8); then comes the value, one halfword (16-bit operations) or two (32-bit, high
 * half first). A delay holds its turn count as its value. */
enum {
  REG_OP_END, REG_OP_W16, REG_OP_OR16, REG_OP_CLR16, REG_OP_PARAMS, REG_OP_DELAY,
  REG_OP_W32, REG_OP_OR32  /* the operations with a 32-bit value come last */
};
#define REG_BLOCK_(a)                                                                      \
  ((a) >> 16 == 0x8001 ? 0 : (a) >> 16 == 0x8002 ? 1 : (a) >> 16 == 0x8003 ? 2           \
   : (a) >> 16 == 0x8004 ? 3 : (a) >> 16 == 0x8005 ? 4 : (a) >> 16 == 0x8008 ? 5          \
   : (a) >> 12 == 0x800D1 ? 6 : (a) >> 12 == 0xE0000 ? 7 : (a) >> 12 == 0xE0005 ? 8 : 15)
#define REG_BLOCKS                                                                          \
  {0x80010000, 0x80020000, 0x80030000, 0x80040000, 0x80050000, 0x80080000, 0x800D1000,     \
   0xE0000000, 0xE0005000}
#define REG_OFFSET_(a) ((a) & ((a) >> 16 == 0x800D || (a) >> 16 == 0xE000 ? 0xFFF : 0xFFFF))
/* A register outside the blocks, or at an odd or too large offset, fails the build. */
#define REG_CHECK_(a) \
  (0 * sizeof(char[REG_BLOCK_(a) < 15 && REG_OFFSET_(a) < 0x400 && !((a) & 1) ? 1 : -1]))
#define REG_OP_(op, a) \
  (uint16_t)((op) << 13 | REG_BLOCK_(a) << 9 | REG_OFFSET_(a) >> 1 | REG_CHECK_(a))
#define REG_W16(a, v) REG_OP_(REG_OP_W16, a), (uint16_t)(v)     /* 16-bit write */
#define REG_OR16(a, v) REG_OP_(REG_OP_OR16, a), (uint16_t)(v)   /* 16-bit read, OR, write */
#define REG_CLR16(a, v) REG_OP_(REG_OP_CLR16, a), (uint16_t)(v) /* 16-bit read, clear, write */
#define REG_W32(a, v) REG_OP_(REG_OP_W32, a), (uint16_t)((v) >> 16), (uint16_t)(v)
#define REG_OR32(a, v) REG_OP_(REG_OP_OR32, a), (uint16_t)((v) >> 16), (uint16_t)(v)
#define REG_DELAY(turns) (uint16_t)(REG_OP_DELAY << 13), (uint16_t)(turns)
/* 16-bit writes of params[first] to params[first + count - 1], one after another, to a. */
#define REG_PARAMS(a, first, count) REG_OP_(REG_OP_PARAMS, a), (uint16_t)((first) << 8 | (count))
#define REG_END 0

/* Carries out a register sequence; `params` holds the bytes that REG_PARAMS writes. */
void run_reg_ops(const uint16_t *ops, const uint8_t *params);
#endif
