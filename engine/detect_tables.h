#pragma once
// Pure decoding of what the detection agent reports: baseband and RF chip bytes, and the RF
// chip's input clock from the chip and clock configuration words.
#include <cstdint>

// Baseband code 1..10 (the engine's numbers of agents/common/chips.h) for the byte of
// CMD_GET_BASEBAND_CHIP (code 8 comes from the RF probe, not from here); 0 for a byte that
// names no known chip.
int32_t BasebandCodeOfByte(uint8_t b);

// The engine's baseband code once the RF chip is known: chip 0x35 with RF chip 1 is the BX32.
int32_t BasebandCodeWithRf(int32_t baseband, uint8_t basebandByte, uint8_t rfByte);

// The name of a baseband code, "UNK" for a code that names no chip.
const char* BasebandCodeName(int32_t baseband);

// Whether the host sets the baseband's clock from the RF chip's input clock (the chips whose
// row in agents/common/chips.h has a clock other than RF_CLOCK_NONE).
bool HasRfClockStep(int32_t baseband);

// The RF code of the RX30, whose clock a BX3 takes as a ratio.
constexpr int32_t kRfCodeRx30 = 2;

// RF code for the byte of CMD_GET_RF_CHIP; 0 for a byte that names no known chip.
int32_t RfCodeOfByte(uint8_t b);

// The name of an RF code, "UNK" for a code that names no chip.
const char* RfCodeName(int32_t code);

// The RF chip's input clock in Hz, read the way the baseband's row names, from the chip
// configuration word A and, for RF_CLOCK_WORD_A12_B, the clock configuration word B (whose
// table depends on the RF code). 0 when no table row covers the words (or the baseband has no
// clock step).
uint32_t DecodeRfClock(int32_t baseband, int32_t rfCode, uint16_t wordA, uint16_t wordB);

// Whether a clock the caller gives for a BX3 can be used with this RF code.
bool IsSupportedRfClock(int32_t rfCode, uint32_t hz);

// Whether the serial port of the chip with this CMD_GET_BASEBAND_CHIP byte runs the rate (one
// of the option table's), and the fastest rate of that table it runs.
bool ChipRunsRate(uint8_t chip, uint32_t baud);
uint32_t FastestRateOfChip(uint8_t chip);
