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

// Whether the host sets the baseband's clock from the RF chip's input clock (codes 6..10).
bool HasRfClockStep(int32_t baseband);

// RF code for the byte of command 62; 0 for a byte that names no known chip.
int32_t RfCodeOfByte(uint8_t b);

// The RF chip's input clock in Hz for a baseband code 6..10 from configuration word A (command
// 70) and, for code 6, word B (command 72); rfCode matters for code 6 only. 0 when no table
// row covers the words (or the baseband has no clock step).
uint32_t DecodeRfClock(int32_t baseband, int32_t rfCode, uint16_t wordA, uint16_t wordB);

// Whether a clock the caller gives for baseband 6 can be used with this RF code.
bool IsSupportedRfClock(int32_t rfCode, uint32_t hz);
