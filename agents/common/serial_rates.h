/* The rates each baseband chip's serial port can run, shared by the detection agent (which sets
 * the divisor on a rate change) and the host (which refuses a rate the chip cannot run before
 * asking for it). Freestanding C and C++: only <stdint.h>. */
#ifndef VARN_AGENTS_COMMON_SERIAL_RATES_H
#define VARN_AGENTS_COMMON_SERIAL_RATES_H

#include <stdint.h>

#if defined(__GNUC__)
#define VARN_RATES_UNUSED __attribute__((unused))
#else
#define VARN_RATES_UNUSED
#endif

/* The rates of the command line, in units of 9600 baud. */
#define SERIAL_RATE_COUNT 7
static const uint8_t kSerialRates[SERIAL_RATE_COUNT] VARN_RATES_UNUSED = {4, 6, 12, 24, 32, 48, 96};

/* Divisors by rate for the three families of serial clock: the chips clocked by the RF chip
 * (0x30, 0x35, 0x36), the other chips of the first kind of port, chip 0x25; 0 = the chip cannot
 * run that rate. */
enum { SERIAL_FAMILY_RF_CLOCKED = 0, SERIAL_FAMILY_FIRST_PORT = 1, SERIAL_FAMILY_SECOND_PORT = 2 };
static const uint16_t kSerialDivisors[3][SERIAL_RATE_COUNT] VARN_RATES_UNUSED = {
    {0x500, 0x354, 0x1AC, 0xD4, 0xA0, 0x6C, 0x34},
    {0x500, 0x350, 0x1B0, 0xD0, 0xA0, 0, 0},
    {0x30, 0x20, 0x10, 0x08, 0x06, 0x04, 0}};

static inline uint32_t SerialFamily(uint32_t chip) {
  if (chip == 0x30 || chip == 0x35 || chip == 0x36) return SERIAL_FAMILY_RF_CLOCKED;
  return chip == 0x25 ? SERIAL_FAMILY_SECOND_PORT : SERIAL_FAMILY_FIRST_PORT;
}

/* The fastest rate (baud) the chip's serial port runs. */
static inline uint32_t FastestSerialRate(uint32_t chip) {
  uint32_t family = SerialFamily(chip), fastest = 0;
  for (int i = 0; i < SERIAL_RATE_COUNT; i++)
    if (kSerialDivisors[family][i]) fastest = kSerialRates[i] * 9600u;
  return fastest;
}

/* Whether the chip's serial port runs this rate (baud). */
static inline int ChipRunsSerialRate(uint32_t chip, uint32_t baud) {
  uint32_t family = SerialFamily(chip);
  for (int i = 0; i < SERIAL_RATE_COUNT; i++)
    if (kSerialRates[i] * 9600u == baud) return kSerialDivisors[family][i] != 0;
  return 0;
}

#endif
