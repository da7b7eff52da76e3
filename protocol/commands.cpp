// The agent commands as host operations: build, exchange, check, decode.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <thread>

#include "engine/context.h"
#include "engine/log.h"
#include "engine/stop.h"
#include "link/serial.h"
#include "protocol/commands.h"
#include "protocol/exchange.h"
#include "protocol/packet.h"

RequestWriter& RequestWriter::Bytes(const uint8_t* data, uint32_t count) {
  if (count) memcpy(bytes + length, data, count);
  length += count;
  return *this;
}

namespace {

// How a request goes on the sequenced link: most replies come at once; a CRC takes the
// driver a while, and the waits (48, 50) last until a flash job ends. The end of the session
// is tried a few times only: the driver resets after its reply.
SequencedExchange SequencedFor(const EngineContext& ctx, uint8_t code, int32_t expected) {
  SequencedExchange how{expected, kQuickReplyMs, kSequencedAttempts};
  if (code == CMD_GET_CRC16 || code == CMD_WAIT_FREE_BLOCKS || code == CMD_WAIT_FREE_SLOTS)
    how.replyWaitMs = ctx.minReadTimeoutMs > 0 ? static_cast<uint32_t>(ctx.minReadTimeoutMs) : kQuickReplyMs;
  if (code == CMD_END_SESSION) how.attempts = 3;
  return how;
}

}  // namespace

int ExchangeRequest(EngineContext& ctx, uint32_t length, int32_t expected) {
  PacketState& link = ctx.link;
  if (StopDue(ctx)) return 0;  // between two requests: where a stop request takes effect
  uint32_t n = 0;
  ctx.answerOwed = 0;
  if (link.sequenced) {
    if (!ExchangeSequenced(ctx, link.requestBuffer, length, link.replyBuffer, &n,
                           SequencedFor(ctx, link.requestBuffer[0], expected)))
      return 0;
  } else {
    if (!SendPacket(ctx, link.requestBuffer, length)) return 0;
    ctx.answerOwed = 1;  // until the reply has been answered, the program waits for us
    if (!ReceivePacket(ctx, link.replyBuffer, &n, expected)) return 0;
    ctx.answerOwed = 0;
  }
  link.replyLength = n;
  if (n == 0 || link.replyBuffer[0] != static_cast<uint8_t>(REPLY_CODE(link.requestBuffer[0]))) return 0;
  return expected <= 0 || n == static_cast<uint32_t>(expected);
}

int ExchangeStatusRequest(EngineContext& ctx, uint32_t length, int32_t expected, AgentStatus* status) {
  if (!ExchangeRequest(ctx, length, expected)) return 0;
  ctx.link.statusCache = DecodeAgentStatus(ctx.link.replyBuffer);
  ctx.link.statusCacheValid = 1;
  if (status) *status = ctx.link.statusCache;
  return 1;
}

uint32_t ReplyField(const EngineContext& ctx, uint32_t offset, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = (v << 8) | ctx.link.replyBuffer[offset + i];
  return v;
}

namespace {

// Commands whose reply is only the code.
int Simple(EngineContext& ctx, const RequestWriter& request) {
  return ExchangeRequest(ctx, request.length, REPLY_LEN_CODE);
}

// Commands whose reply is the code and one field of `width` bytes.
template <typename T>
int Query(EngineContext& ctx, uint8_t code, int width, T* out) {
  if (!ExchangeRequest(ctx, RequestWriter(ctx, code).length, REPLY_LEN_CODE + width)) return 0;
  *out = static_cast<T>(ReplyField(ctx, 1, width));
  return 1;
}

int Status(EngineContext& ctx, const RequestWriter& request, AgentStatus* status) {
  return ExchangeStatusRequest(ctx, request.length, REPLY_LEN_STATUS, status);
}

int SendRfPayload(EngineContext& ctx, const uint8_t* payload, uint32_t n) {
  memcpy(ctx.link.requestBuffer, payload, n);
  return ExchangeRequest(ctx, n, REPLY_LEN_CODE);
}

}  // namespace

int SetBaudRate(EngineContext& ctx, uint32_t baud) {
  static constexpr uint32_t kRates[] = {38400, 57600, 115200, 230400, 307200, 460800, 921600};
  const bool known = std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
  const uint32_t sent = known ? baud : 0;
  const RequestWriter request = RequestWriter(ctx, CMD_SET_BAUD_RATE).U32(sent);
  if (!SendPacket(ctx, ctx.link.requestBuffer, request.length)) return 0;
  // The agent ignores a rate it does not know, so the host stays where it is too.
  if (sent) SetCommBaud(ctx, static_cast<int32_t>(sent));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ctx.link.statusCacheValid = 0;
  return 1;
}

int GetBusWidth(EngineContext& ctx, uint8_t* width) { return Query(ctx, CMD_GET_BUS_WIDTH, 1, width); }

int SetChipSelect(EngineContext& ctx, uint8_t chipSelect, uint32_t baseAddress) {
  return Simple(ctx, RequestWriter(ctx, CMD_SET_CHIP_SELECT).U8(chipSelect).U32(baseAddress));
}

int GetFlashIds(EngineContext& ctx, FlashIds* ids) {
  if (!ExchangeRequest(ctx, RequestWriter(ctx, CMD_GET_FLASH_IDS).length, -REPLY_LEN_FLASH_IDS_MAX)) return 0;
  const uint32_t n = ctx.link.replyLength >= 2 ? ctx.link.replyBuffer[1] : 0;
  if (ctx.link.replyLength != 4 * n + 2) return 0;
  FlashIds out = {};
  out.count = n;
  for (uint32_t i = 0; i < n; i++) {
    out.manufacturer[i] = static_cast<uint16_t>(ReplyField(ctx, 2 + 4 * i, 2));
    out.device[i] = static_cast<uint16_t>(ReplyField(ctx, 4 + 4 * i, 2));
  }
  *ids = out;
  return 1;
}

int DownloadChunk(EngineContext& ctx, uint32_t address, const uint8_t* data, uint32_t n) {
  if (n > kBlockSize) return 0;
  return Simple(ctx, RequestWriter(ctx, CMD_DOWNLOAD_CHUNK).U32(address).Bytes(data, n));
}

int EndDownload(EngineContext& ctx, uint32_t entryAddress) {
  return Simple(ctx, RequestWriter(ctx, CMD_END_DOWNLOAD).U32(entryAddress));
}

int SetDriverParameters(EngineContext& ctx, uint32_t baseAddress, uint8_t busWidth) {
  return Simple(ctx, RequestWriter(ctx, CMD_SET_DRIVER_PARAMETERS).U32(baseAddress).U8(busWidth));
}

int GetStatus(EngineContext& ctx, AgentStatus* status) {
  return Status(ctx, RequestWriter(ctx, CMD_GET_STATUS), status);
}

int GetStatusCached(EngineContext& ctx, AgentStatus* status) {
  const AgentStatus& cache = ctx.link.statusCache;
  if (ctx.link.statusCacheValid == 1 && cache.freeSlots != 0 && cache.freeBlocks != 0) {
    if (status) *status = cache;
    return 1;
  }
  return GetStatus(ctx, status);
}

void GetTimes(EngineContext& ctx, uint32_t* eraseTime, uint32_t* programTime) {
  *eraseTime = ctx.link.statusCache.eraseTime;
  *programTime = ctx.link.statusCache.programTime;
}

int NoMoreBlocks(EngineContext& ctx, AgentStatus* status) {
  return Status(ctx, RequestWriter(ctx, CMD_NO_MORE_BLOCKS), status);
}

int EraseSector(EngineContext& ctx, uint32_t sectorAddress, uint32_t sectorSize, AgentStatus* status) {
  LogF(ctx, "Erase sector @0x%x", sectorAddress);
  return Status(ctx, RequestWriter(ctx, CMD_ERASE_SECTOR).U32(sectorAddress).U32(sectorSize), status);
}

int EraseChip(EngineContext& ctx, uint32_t chipSize) {
  LogF(ctx, "Erase chip");
  return Simple(ctx, RequestWriter(ctx, CMD_ERASE_CHIP).U32(chipSize));
}

int ReadBlockToBuffer(EngineContext& ctx, uint32_t address, uint32_t length, AgentStatus* status,
                      uint8_t* bufferIndex) {
  LogF(ctx, "Read block @0x%x", address);
  const RequestWriter request = RequestWriter(ctx, CMD_READ_BLOCK_TO_BUFFER).U32(address).U32(length);
  if (!ExchangeStatusRequest(ctx, request.length, REPLY_LEN_STATUS_INDEX, status)) return 0;
  *bufferIndex = ctx.link.replyBuffer[12];
  return 1;
}

int WriteBlockGroup(EngineContext& ctx, uint8_t firstBuffer, uint8_t blockCount, AgentStatus* status) {
  LogF(ctx, "Write block group of %d blocks", blockCount);
  return Status(ctx, RequestWriter(ctx, CMD_WRITE_BLOCK_GROUP).U8(firstBuffer).U8(blockCount), status);
}

int UpdateBufferBlock(EngineContext& ctx, uint8_t bufferIndex, uint16_t offset, const uint8_t* data,
                      uint32_t n, AgentStatus* status) {
  if (n > kBlockSize) return 0;
  LogF(ctx, "Update buffer block no. %d", bufferIndex);
  return Status(ctx, RequestWriter(ctx, CMD_UPDATE_BUFFER_BLOCK).U8(bufferIndex).U16(offset).Bytes(data, n), status);
}

int UploadBlock(EngineContext& ctx, uint32_t address, uint32_t n, uint8_t* destination) {
  if (n > kBlockSize) return 0;
  LogF(ctx, "Upload block @0x%x", address);
  if (!ExchangeRequest(ctx, RequestWriter(ctx, CMD_UPLOAD_BLOCK).U32(address).U32(n).length,
                       static_cast<int32_t>(REPLY_LEN_UPLOAD_HEAD + n))) {
    return 0;
  }
  memcpy(destination, ctx.link.replyBuffer + REPLY_LEN_UPLOAD_HEAD, n);
  return 1;
}

int GetCrc16(EngineContext& ctx, uint32_t address, uint32_t length, uint16_t seed, uint16_t* crc) {
  const RequestWriter request = RequestWriter(ctx, CMD_GET_CRC16).U32(address).U32(length).U16(seed);
  if (!ExchangeRequest(ctx, request.length, REPLY_LEN_U16)) return 0;
  *crc = static_cast<uint16_t>(ReplyField(ctx, 1, 2));
  return 1;
}

int GetChecksum(EngineContext& ctx, uint32_t address, uint32_t length, uint8_t* checksum) {
  const RequestWriter request = RequestWriter(ctx, CMD_GET_CHECKSUM).U32(address).U32(length);
  if (!ExchangeRequest(ctx, request.length, REPLY_LEN_U8)) return 0;
  *checksum = ctx.link.replyBuffer[1];
  return 1;
}

int QueryChipErase(EngineContext& ctx, uint8_t* supported) { return Query(ctx, CMD_QUERY_CHIP_ERASE, 1, supported); }
int GetBasebandChip(EngineContext& ctx, uint8_t* chip) { return Query(ctx, CMD_GET_BASEBAND_CHIP, 1, chip); }

int EndSession(EngineContext& ctx) {
  // The flash drivers reply with a status record, the detection agent with the code alone.
  return ExchangeRequest(ctx, RequestWriter(ctx, CMD_END_SESSION).length, -REPLY_LEN_STATUS);
}

int WaitFreeBlocks(EngineContext& ctx, uint8_t threshold, AgentStatus* status) {
  return Status(ctx, RequestWriter(ctx, CMD_WAIT_FREE_BLOCKS).U8(threshold), status);
}

int WaitFreeSlots(EngineContext& ctx, uint8_t threshold, AgentStatus* status) {
  return Status(ctx, RequestWriter(ctx, CMD_WAIT_FREE_SLOTS).U8(threshold), status);
}

int GetLastOperation(EngineContext& ctx, uint8_t* operation, uint32_t* address) {
  if (!ExchangeRequest(ctx, RequestWriter(ctx, CMD_GET_LAST_OPERATION).length, REPLY_LEN_LAST_OPERATION)) return 0;
  *operation = ctx.link.replyBuffer[1];
  *address = ReplyField(ctx, 2, 4);
  return 1;
}

int LockSector(EngineContext& ctx, uint32_t sectorAddress) {
  return Simple(ctx, RequestWriter(ctx, CMD_LOCK_SECTOR).U32(sectorAddress));
}

int UnlockSector(EngineContext& ctx, uint32_t sectorAddress) {
  return Simple(ctx, RequestWriter(ctx, CMD_UNLOCK_SECTOR).U32(sectorAddress));
}

int GetLastActivity(EngineContext& ctx, uint8_t* kind, uint32_t* address, uint32_t* expected,
                    uint32_t* actual) {
  if (!ExchangeRequest(ctx, RequestWriter(ctx, CMD_GET_LAST_ACTIVITY).length, REPLY_LEN_LAST_ACTIVITY)) return 0;
  *kind = ctx.link.replyBuffer[1];
  *address = ReplyField(ctx, 2, 4);
  *expected = ReplyField(ctx, 6, 4);
  *actual = ReplyField(ctx, 10, 4);
  return 1;
}

int SetNoErrorBits(EngineContext& ctx, uint8_t flag) { return Simple(ctx, RequestWriter(ctx, CMD_SET_NO_ERROR_BITS).U8(flag)); }
int GetRfChip(EngineContext& ctx, uint8_t* chip) { return Query(ctx, CMD_GET_RF_CHIP, 1, chip); }

int SetRfClockRatio(EngineContext& ctx, uint32_t f) {
  uint8_t payload[8];
  return BuildRfClockRatioRequest(f, payload) && SendRfPayload(ctx, payload, sizeof payload);
}

int SetProgramMethod(EngineContext& ctx, uint8_t unlockBypass, uint16_t bufferWords) {
  return Simple(ctx, RequestWriter(ctx, CMD_SET_PROGRAM_METHOD).U8(unlockBypass).U16(bufferWords));
}

int SetWritePageSize(EngineContext& ctx, uint32_t pageSize) {
  return Simple(ctx, RequestWriter(ctx, CMD_SET_WRITE_PAGE_SIZE).U32(pageSize));
}

int SetRfSynthesizer(EngineContext& ctx, uint32_t f) {
  uint8_t payload[9];
  return BuildRfSynthesizerRequest(CMD_SET_RF_SYNTHESIZER, f, payload) && SendRfPayload(ctx, payload, sizeof payload);
}

int ReadChipConfig(EngineContext& ctx, uint16_t* word) { return Query(ctx, CMD_READ_CHIP_CONFIG, 2, word); }
int ReadClockConfig(EngineContext& ctx, uint16_t* word) { return Query(ctx, CMD_READ_CLOCK_CONFIG, 2, word); }
int SetDuplexMode(EngineContext& ctx, uint8_t fullDuplex) {
  return Simple(ctx, RequestWriter(ctx, CMD_SET_DUPLEX_MODE).U8(fullDuplex));
}
int GetBootMode(EngineContext& ctx, uint8_t* mode) { return Query(ctx, CMD_GET_BOOT_MODE, 1, mode); }

int GetFlashIdsExtended(EngineContext& ctx, uint32_t count, uint16_t codes[4]) {
  if (count > (kMaxReplyPayload - 1) / 4) return 0;  // no reply could be that long
  if (!ExchangeRequest(ctx, RequestWriter(ctx, CMD_GET_FLASH_IDS_EXTENDED).length, static_cast<int32_t>(4 * count + 1))) return 0;
  for (uint32_t i = 0; i < 4; i++) {
    codes[i] = i / 2 < count ? static_cast<uint16_t>(ReplyField(ctx, 1 + 2 * i, 2)) : 0;
  }
  return 1;
}

int EraseSectorThenWriteBlocks(EngineContext& ctx, uint32_t sectorAddress, uint32_t sectorSize,
                               uint8_t firstBuffer, uint8_t blockCount, AgentStatus* status) {
  LogF(ctx, "Erase sector @0x%x, then write %d blocks", sectorAddress, blockCount);
  return Status(ctx, RequestWriter(ctx, CMD_ERASE_SECTOR_THEN_WRITE_BLOCKS).U32(sectorAddress).U32(sectorSize).U8(firstBuffer).U8(blockCount),
                status);
}

int SetSequencedLink(EngineContext& ctx) {
  const uint32_t gap = GapTicks(LinkTimingFor(ctx.serial.baudRate));
  if (!Simple(ctx, RequestWriter(ctx, CMD_SET_SEQUENCED_LINK).U16(gap))) return 0;
  ctx.link.sequenced = 1;
  ctx.link.sequence = 0;
  return 1;
}

int SetRfSynthesizer2(EngineContext& ctx, uint32_t f) {
  uint8_t payload[9];
  return BuildRfSynthesizerRequest(CMD_SET_RF_SYNTHESIZER2, f, payload) && SendRfPayload(ctx, payload, sizeof payload);
}
