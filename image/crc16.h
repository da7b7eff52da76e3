#pragma once
// CRC-16 with the reflected polynomial 0xA001 (MODBUS from seed 0xFFFF, ARC from 0).
#include <cstddef>
#include <cstdint>

uint16_t Crc16(const uint8_t* bytes, size_t count, uint16_t seed);
