/* The baseband chips: what the host, the target programs and the simulator know of each, in
 * one table, so that adding a chip or fixing a fact is one edit here.
 *
 * Freestanding C and C++: constants and small lookups only. */
#ifndef VARN_AGENTS_COMMON_CHIPS_H
#define VARN_AGENTS_COMMON_CHIPS_H

#include <stdint.h>

/* The two kinds of serial port: the first (registers from 0x80030000) and the second (from
 * 0xE0005000). */
enum { UART_FIRST_KIND, UART_SECOND_KIND };

/* How a chip's RF input clock is read from its configuration words and set, after detection:
 *   RF_CLOCK_NONE          no clock step
 *   RF_CLOCK_WORD_A12_B    by bits 12..13 of the chip configuration word, and when they are 3
 *                          by the low five bits of the clock configuration word; a caller may
 *                          give the clock instead; the RX30 takes it as a clock ratio, the
 *                          other RF chips by the synthesizer command
 *   RF_CLOCK_WORD_A6       by bits 6..8 of the chip configuration word; the synthesizer command
 *   RF_CLOCK_WORD_A7       by bits 7..9; the second synthesizer command
 *   RF_CLOCK_WORD_A12      by bits 12..13; the synthesizer command */
enum { RF_CLOCK_NONE, RF_CLOCK_WORD_A12_B, RF_CLOCK_WORD_A6, RF_CLOCK_WORD_A7, RF_CLOCK_WORD_A12 };

/* One row per chip, in the order of their codes:
 *   code       the chip's code, as its registers and CMD_GET_BASEBAND_CHIP give it
 *   engine     the engine's number for it (TargetConfig.basebandChip, the reports' names)
 *   name       its name in reports
 *   ramTop     the end of its RAM; the flash drivers' stacks end there
 *   rfClocked  1: its processor clock comes from the RF chip (the BX3 family)
 *   clock      how the host learns the RF chip's input clock after detection and sets the
 *              chip's clock from it (RF_CLOCK_NONE: no clock step)
 *   uart       UART_FIRST_KIND or UART_SECOND_KIND */
#define BASEBAND_CHIPS(X)                                                        \
  /* code  engine  name         ramTop   rf clock                uart */            \
  X(0x20,  1,      "BX20",      0x20000, 0, RF_CLOCK_NONE,       UART_FIRST_KIND)   \
  X(0x21,  2,      "BX21(old)", 0x4000,  0, RF_CLOCK_NONE,       UART_FIRST_KIND)   \
  X(0x22,  4,      "BX23",      0x20000, 0, RF_CLOCK_NONE,       UART_FIRST_KIND)   \
  X(0x23,  3,      "BX22",      0x20000, 0, RF_CLOCK_NONE,       UART_FIRST_KIND)   \
  X(0x25,  5,      "BX21",      0x4000,  0, RF_CLOCK_NONE,       UART_SECOND_KIND)  \
  X(0x26,  9,      "BX24",      0x20000, 0, RF_CLOCK_WORD_A12,   UART_FIRST_KIND)   \
  X(0x30,  6,      "BX3",       0x18000, 1, RF_CLOCK_WORD_A12_B, UART_FIRST_KIND)   \
  X(0x35,  7,      "BX31",      0x10000, 1, RF_CLOCK_WORD_A6,    UART_FIRST_KIND)   \
  X(0x36,  10,     "BX33",      0x10000, 1, RF_CLOCK_WORD_A7,    UART_FIRST_KIND)
#define BASEBAND_CHIP_COUNT 9

/* Chip 0x35 with RF chip 1 is a chip of its own for the engine: the BX32. */
#define BASEBAND_BX32_CODE 0x35
#define BASEBAND_BX32_RF_CHIP 1
#define BASEBAND_BX32_ENGINE 8
#define BASEBAND_BX32_NAME "BX32"
#define BASEBAND_ENGINE_MAX 10

/* The one chip whose boot ROM takes a boot loader before the detection agent. */
#define BASEBAND_BOOT_LOADER_CODE 0x25

/* The line rates, in units of 9600 baud, and the divisor of each for the three clockings of
 * a port (0: the rate is not available there): a first-kind port of an RF-clocked chip, of
 * another chip, and the second kind of port. Rates not in the list: the first kind divides
 * UART_FIRST_KIND_CLOCK, the second UART_SECOND_KIND_CLOCK. */
enum { DIVISORS_RF_CLOCKED, DIVISORS_FIRST_KIND, DIVISORS_SECOND_KIND };
#define UART_RATE_COUNT 7
#define UART_FIRST_KIND_CLOCK 49152000u
#define UART_SECOND_KIND_CLOCK 1843200u
static const uint8_t kUartRates9600[UART_RATE_COUNT] = {4, 6, 12, 24, 32, 48, 96};
static const uint16_t kUartDivisors[3][UART_RATE_COUNT] = {
    {0x500, 0x354, 0x1AC, 0xD4, 0xA0, 0x6C, 0x34},
    {0x500, 0x350, 0x1B0, 0xD0, 0xA0, 0, 0},
    {0x30, 0x20, 0x10, 0x08, 0x06, 0x04, 0}};

/* The row of kUartDivisors of a chip's port. */
#define BASEBAND_DIVISORS(rfClocked, uart) \
  ((uart) == UART_SECOND_KIND ? DIVISORS_SECOND_KIND \
   : (rfClocked) ? DIVISORS_RF_CLOCKED : DIVISORS_FIRST_KIND)

/* Lookups by code, written as expressions that fold into plain comparisons (the target
 * programs count their bytes). */
#define BASEBAND_RF_CLOCKED_(code, engine, name, ramTop, rf, clock, uart) || ((rf) && c == (code))
#define BASEBAND_SECOND_UART_(code, engine, name, ramTop, rf, clock, uart) \
  || ((uart) == UART_SECOND_KIND && c == (code))

/* 1 for the chips clocked by the RF chip. */
static inline int BasebandRfClocked(uint32_t c) { return 0 BASEBAND_CHIPS(BASEBAND_RF_CLOCKED_); }

/* The kind of a chip's serial port (UART_FIRST_KIND for an unknown code). */
static inline int BasebandUart(uint32_t c) {
  return (0 BASEBAND_CHIPS(BASEBAND_SECOND_UART_)) ? UART_SECOND_KIND : UART_FIRST_KIND;
}

#endif
