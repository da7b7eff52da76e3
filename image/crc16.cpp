// Host CRC-16: the same table-driven byte-wise computation that the flash drivers run.
#include "image/crc16.h"

#include "agents/common/crc16.h"

uint16_t Crc16(const uint8_t* bytes, size_t count, uint16_t seed) {
  uint16_t crc = seed;
  for (size_t i = 0; i < count; ++i) crc = Crc16Byte(crc, bytes[i]);
  return crc;
}
