/* Built for the receiver's processor exactly as a flash driver would be (freestanding, no
 * libraries, not even libgcc): the link fails if the shared decoder or CRC needs anything
 * beyond themselves. Its code is also test data for the compression round trips. */
#include "agents/common/crc16.h"
#include "agents/common/lzss_decode.h"

static LzssDecoder decoder;
static uint8_t work[1024];
static uint8_t block[1024];

uint32_t Entry(uint32_t kind, uint32_t bits) {
  uint32_t n = LzssDecodeBlock(&decoder, kind, block, bits, work);
  if (kind == 0) LzssDecoderInit(&decoder);
  return (n << 16) | Crc16Update(0xFFFF, work, n);
}
