/* The shared decoder and CRC built for the receiver's processor exactly as a flash driver
 * builds them (freestanding, no libraries, not even libgcc: the link fails if they need
 * anything beyond themselves). The tests run it in an emulator next to the host build, and
 * its code is also test data for the compression round trips. */
#include "agents/common/crc16.h"
#include "agents/common/lzss_decode.h"

static LzssDecoder decoder; /* zero-initialised storage: ready without a call */

/* Decodes one block into out; returns the CRC-16 (from 0xFFFF) of the bytes produced in the
 * upper half and their number in the lower half. */
uint32_t Entry(uint32_t kind, const uint8_t* data, uint32_t length, uint8_t* out) {
  uint32_t n = LzssDecodeBlock(&decoder, kind, data, length, out);
  return ((uint32_t)Crc16Update(0xFFFF, out, n) << 16) | n;
}
