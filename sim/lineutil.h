// Small pure helpers of the simulated serial line and of the receiver's own protocols.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace varnsim {

// Baud rate that a divisor gives on the serial port of a chip family (0 when unknown).
uint32_t UartBaud(int chip, uint32_t divisor);
// Divisor the boot ROM leaves in the serial port for a rate (38400 or 115200).
uint32_t UartDivisor(int chip, uint32_t baud);
// True when two rates are close enough for a byte to pass unharmed (within 3%).
bool RatesMatch(uint32_t a, uint32_t b);
// What a byte sent at one rate looks like to a receiver at another: never the byte itself.
uint8_t GarbleByte(uint8_t b, uint32_t sentAt, uint32_t readAt, uint32_t counter);
// Flips one bit of the byte, a different one as the counter goes on.
uint8_t NoiseByte(uint8_t b, uint32_t counter);
// "$" body "*" checksum CR LF.
std::string NmeaSentence(const std::string& body);
uint8_t NmeaChecksum(const std::string& body);
// A0 A2, length, payload, 15-bit checksum, B0 B3.
std::vector<uint8_t> BinaryFrame(const std::vector<uint8_t>& payload);
// The fields of s between the separators (empty fields kept; no separator: one field).
std::vector<std::string> SplitText(const std::string& s, char sep);
// Sum of the bytes as little-endian 32-bit words (a short last word padded with zeros).
uint32_t WordSum(const uint8_t* p, size_t n);

}  // namespace varnsim
