// Agent download: the detection agent's self-check and the flash driver transfer.
#include "protocol/download.h"

#include "protocol/commands.h"
#include "protocol/packet.h"

int VerifyDetectionAgent(PacketState& link, const uint8_t* image, uint32_t imageLength) {
  uint8_t targetChecksum = 0;
  if (!GetChecksum(link, 0, imageLength, &targetChecksum)) return 0;
  return targetChecksum == PacketChecksum(image, imageLength);
}

int DownloadAgentImage(PacketState& link, const uint8_t* image, uint32_t imageLength) {
  for (uint32_t offset = 0; offset < imageLength;) {
    const uint32_t n = imageLength - offset < kDownloadChunkSize ? imageLength - offset : kDownloadChunkSize;
    if (!DownloadChunk(link, offset, image + offset, n)) return 0;
    offset += n;
  }
  return EndDownload(link, 0);
}
