// The block transfers: one 1024-byte block, sent plain, LZSS-compressed or raw inside the
// compressed stream.
#include <cstring>

#include "protocol/packet_state.h"
#include "link/log_sink.h"
#include "image/lzss.h"
#include "protocol/commands.h"
#include "protocol/exchange.h"
#include "protocol/packet.h"

uint32_t BuildBlockRequest(uint8_t* request, BlockTransfer transfer, const uint8_t* fixed,
                           uint32_t fixedLength, const uint8_t* block, bool compress,
                           CompressorState& encoder) {
  uint8_t* data = request + 1 + fixedLength;
  memcpy(request + 1, fixed, fixedLength);
  uint32_t bits = 0;
  if (compress) {
    static_assert(1 + 12 + 1 + kLzssMaxOutput <= kMaxRequestPayload);
    bits = CompressBlock(encoder, block, kBlockSize, data + 1);
  }
  request[0] = BlockTransferCode(transfer, compress, bits);
  const uint32_t m = (bits + 7) / 8;
  if (compress && m <= kBlockSize) {
    data[0] = static_cast<uint8_t>(8 * m - bits);
    return 1 + fixedLength + 1 + m;
  }
  memcpy(data, block, kBlockSize);
  return 1 + fixedLength + kBlockSize;
}

namespace {

int TransferBlock(PacketState& link, BlockTransfer transfer, const uint8_t* fixed, uint32_t fixedLength,
                  const uint8_t* block, bool compress, AgentStatus* status, uint8_t* bufferIndex) {
  const uint32_t length = BuildBlockRequest(link.requestBuffer, transfer, fixed, fixedLength, block,
                                            compress, link.encoder);
  const int32_t replyLength = bufferIndex ? REPLY_LEN_STATUS_INDEX : REPLY_LEN_STATUS;
  if (!ExchangeStatusRequest(link, length, replyLength, status)) return 0;
  if (bufferIndex) *bufferIndex = link.replyBuffer[12];
  return 1;
}

void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

int SendBlockWriteAhead(PacketState& link, uint32_t sectorAddress, uint32_t sectorSize,
                        uint32_t blockAddress, const uint8_t* block, bool compress) {
  uint8_t fixed[12];
  uint32_t fixedLength = 4;
  BlockTransfer transfer = kDownloadAndWriteBlock;
  if (sectorSize != 0) {
    LogF(link.port->log, "Erase sector @0x%x, download and write block @0x%x (ahead)", sectorAddress, blockAddress);
    PutBe32(fixed, sectorAddress);
    PutBe32(fixed + 4, sectorSize);
    fixedLength = 12;
    transfer = kEraseSectorDownloadAndWrite;
  } else {
    LogF(link.port->log, "Download and write block @0x%x (ahead)", blockAddress);
  }
  PutBe32(fixed + fixedLength - 4, blockAddress);
  static_assert(1 + 12 + 1 + kBlockSize + 4 <= kWindowFrameSize, "a block write's frame fits the window");
  return SendAhead(link, BuildBlockRequest(link.requestBuffer, transfer, fixed, fixedLength, block, compress,
                                           link.encoder));
}

int ReceiveStatusAhead(PacketState& link, AgentStatus* status) {
  if (!ReceiveAhead(link, REPLY_LEN_STATUS)) return 0;
  link.statusCache = DecodeAgentStatus(link.replyBuffer);
  link.statusCacheValid = 1;
  if (status) *status = link.statusCache;
  return 1;
}

uint32_t JobsAhead(const PacketState& link) {
  const RequestWindow& w = link.window;
  uint32_t jobs = 0;
  for (uint32_t i = 0; i < w.count; i++) {
    const uint8_t code = w.frames[(w.first + i) % kWindowFrames][3];
    const bool erases = code == CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE ||
                        code == CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS ||
                        code == CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_UNPACKED;
    jobs += erases ? 2 : 1;
  }
  return jobs;
}

int DownloadToBuffer(PacketState& link, uint32_t address, const uint8_t* block, bool compress,
                     AgentStatus* status, uint8_t* bufferIndex) {
  LogF(link.port->log, "Download to buffer @0x%x", address);
  uint8_t fixed[4];
  PutBe32(fixed, address);
  uint8_t index = 0;
  if (!TransferBlock(link, kDownloadToBuffer, fixed, 4, block, compress, status, &index)) return 0;
  *bufferIndex = index;
  return 1;
}

int DownloadAndWriteBlock(PacketState& link, uint32_t address, const uint8_t* block, bool compress,
                          AgentStatus* status) {
  LogF(link.port->log, "Download and write block @0x%x", address);
  uint8_t fixed[4];
  PutBe32(fixed, address);
  return TransferBlock(link, kDownloadAndWriteBlock, fixed, 4, block, compress, status, nullptr);
}

int EraseSectorDownloadAndWrite(PacketState& link, uint32_t sectorAddress, uint32_t sectorSize,
                                uint32_t blockAddress, const uint8_t* block, bool compress,
                                AgentStatus* status) {
  LogF(link.port->log, "Erase sector @0x%x, download and write block @0x%x", sectorAddress, blockAddress);
  uint8_t fixed[12];
  PutBe32(fixed, sectorAddress);
  PutBe32(fixed + 4, sectorSize);
  PutBe32(fixed + 8, blockAddress);
  return TransferBlock(link, kEraseSectorDownloadAndWrite, fixed, 12, block, compress, status, nullptr);
}
