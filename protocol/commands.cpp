// The agent commands as host operations: build, exchange, check, decode.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstring>
#include <thread>

#include "protocol/packet_state.h"
#include "link/log_sink.h"
#include "link/stop_request.h"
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
SequencedExchange SequencedFor(const PacketState& link, uint8_t code, int32_t expected) {
  SequencedExchange how{expected, kQuickReplyMs, kSequencedAttempts};
  if (code == CMD_GET_CRC16 || code == CMD_WAIT_FREE_BLOCKS || code == CMD_WAIT_FREE_SLOTS)
    how.replyWaitMs = link.port->minReadTimeoutMs > 0 ? static_cast<uint32_t>(link.port->minReadTimeoutMs) : kQuickReplyMs;
  if (code == CMD_END_SESSION) how.attempts = 3;
  return how;
}

}  // namespace

int ReceiveAhead(PacketState& link, int32_t expected) {
  const uint8_t code = OldestRequestAhead(link);
  uint32_t n = 0;
  int ok = ReceiveSequencedAhead(link, SerialLinkIo(), link.replyBuffer, &n, SequencedFor(link, code, expected));
  if (ok) {
    link.replyLength = n;
    ok = n != 0 && link.replyBuffer[0] == static_cast<uint8_t>(REPLY_CODE(code));
  }
  if (!ok && !StopDue(*link.port)) link.failures++;
  return ok;
}

int SendAhead(PacketState& link, uint32_t length) {
  if (StopDue(*link.port)) return 0;  // between two requests: where a stop request takes effect
  if (SendSequencedAhead(link, SerialLinkIo(), link.requestBuffer, length)) return 1;
  link.failures++;
  return 0;
}

bool CanSendAhead(const PacketState& link) { return link.sequenced != 0; }

uint32_t RequestsAhead(const PacketState& link) { return link.window.count; }

bool RoomAhead(const PacketState& link) {
  const RequestWindow& w = link.window;
  if (w.count < 2) return true;
  if (w.count >= kWindowFrames) return false;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < w.count; i++) bytes += w.lengths[(w.first + i) % kWindowFrames];
  return bytes * LinkTimingFor(link.port->baudRate).byteUs < 1000ull * kAheadMs;
}

int ExchangeRequest(PacketState& link, uint32_t length, int32_t expected) {
  if (StopDue(*link.port)) return 0;  // between two requests: where a stop request takes effect
  uint32_t n = 0;
  link.answerOwed = 0;
  // A request of its own goes once every request sent ahead has its reply. Nobody waits for
  // those replies any more, so the status they carry is asked for again when needed.
  while (link.window.count != 0) {
    link.statusCacheValid = 0;
    if (!ReceiveAhead(link, -static_cast<int32_t>(kMaxReplyPayload))) return 0;
  }
  int ok;
  if (link.sequenced) {
    ok = ExchangeSequenced(link, link.requestBuffer, length, link.replyBuffer, &n,
                           SequencedFor(link, link.requestBuffer[0], expected));
  } else {
    ok = SendPacket(link, link.requestBuffer, length);
    if (ok) {
      link.answerOwed = 1;  // until the reply has been answered, the program waits for us
      ok = ReceivePacket(link, link.replyBuffer, &n, expected);
      if (ok) link.answerOwed = 0;
    }
  }
  if (ok) {
    link.replyLength = n;
    ok = n != 0 && link.replyBuffer[0] == static_cast<uint8_t>(REPLY_CODE(link.requestBuffer[0])) &&
         (expected <= 0 || n == static_cast<uint32_t>(expected));
  }
  if (!ok && !StopDue(*link.port)) link.failures++;
  return ok;
}

int ExchangeStatusRequest(PacketState& link, uint32_t length, int32_t expected, AgentStatus* status) {
  if (!ExchangeRequest(link, length, expected)) return 0;
  link.statusCache = DecodeAgentStatus(link.replyBuffer);
  link.statusCacheValid = 1;
  if (status) *status = link.statusCache;
  return 1;
}

uint32_t ReplyField(const PacketState& link, uint32_t offset, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = (v << 8) | link.replyBuffer[offset + i];
  return v;
}

namespace {

// Commands whose reply is only the code.
int Simple(PacketState& link, const RequestWriter& request) {
  return ExchangeRequest(link, request.length, REPLY_LEN_CODE);
}

// Commands whose reply is the code and one field of `width` bytes.
template <typename T>
int Query(PacketState& link, uint8_t code, int width, T* out) {
  if (!ExchangeRequest(link, RequestWriter(link, code).length, REPLY_LEN_CODE + width)) return 0;
  *out = static_cast<T>(ReplyField(link, 1, width));
  return 1;
}

int Status(PacketState& link, const RequestWriter& request, AgentStatus* status) {
  return ExchangeStatusRequest(link, request.length, REPLY_LEN_STATUS, status);
}

int SendRfPayload(PacketState& link, const uint8_t* payload, uint32_t n) {
  memcpy(link.requestBuffer, payload, n);
  return ExchangeRequest(link, n, REPLY_LEN_CODE);
}

}  // namespace

int SetBaudRate(PacketState& link, uint32_t baud) {
  static constexpr uint32_t kRates[] = {38400, 57600, 115200, 230400, 307200, 460800, 921600};
  const bool known = std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
  const uint32_t sent = known ? baud : 0;
  const RequestWriter request = RequestWriter(link, CMD_SET_BAUD_RATE).U32(sent);
  if (!SendPacket(link, link.requestBuffer, request.length)) return 0;
  // The agent ignores a rate it does not know, so the host stays where it is too.
  if (sent) SetCommBaud(*link.port, static_cast<int32_t>(sent));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  link.statusCacheValid = 0;
  return 1;
}

int GetBusWidth(PacketState& link, uint8_t* width) { return Query(link, CMD_GET_BUS_WIDTH, 1, width); }

int SetChipSelect(PacketState& link, uint8_t chipSelect, uint32_t baseAddress) {
  return Simple(link, RequestWriter(link, CMD_SET_CHIP_SELECT).U8(chipSelect).U32(baseAddress));
}

int GetFlashIds(PacketState& link, FlashIds* ids) {
  if (!ExchangeRequest(link, RequestWriter(link, CMD_GET_FLASH_IDS).length, -REPLY_LEN_FLASH_IDS_MAX)) return 0;
  const uint32_t n = link.replyLength >= 2 ? link.replyBuffer[1] : 0;
  if (link.replyLength != 4 * n + 2) return 0;
  FlashIds out = {};
  out.count = n;
  for (uint32_t i = 0; i < n; i++) {
    out.manufacturer[i] = static_cast<uint16_t>(ReplyField(link, 2 + 4 * i, 2));
    out.device[i] = static_cast<uint16_t>(ReplyField(link, 4 + 4 * i, 2));
  }
  *ids = out;
  return 1;
}

int DownloadChunk(PacketState& link, uint32_t address, const uint8_t* data, uint32_t n) {
  if (n > kBlockSize) return 0;
  return Simple(link, RequestWriter(link, CMD_DOWNLOAD_CHUNK).U32(address).Bytes(data, n));
}

int EndDownload(PacketState& link, uint32_t entryAddress) {
  return Simple(link, RequestWriter(link, CMD_END_DOWNLOAD).U32(entryAddress));
}

int SetDriverParameters(PacketState& link, uint32_t baseAddress, uint8_t busWidth) {
  return Simple(link, RequestWriter(link, CMD_SET_DRIVER_PARAMETERS).U32(baseAddress).U8(busWidth));
}

int GetStatus(PacketState& link, AgentStatus* status) {
  return Status(link, RequestWriter(link, CMD_GET_STATUS), status);
}

int GetStatusCached(PacketState& link, AgentStatus* status) {
  const AgentStatus& cache = link.statusCache;
  if (link.statusCacheValid == 1 && cache.freeSlots != 0 && cache.freeBlocks != 0) {
    if (status) *status = cache;
    return 1;
  }
  return GetStatus(link, status);
}

void GetTimes(PacketState& link, uint32_t* eraseTime, uint32_t* programTime) {
  *eraseTime = link.statusCache.eraseTime;
  *programTime = link.statusCache.programTime;
}

int NoMoreBlocks(PacketState& link, AgentStatus* status) {
  return Status(link, RequestWriter(link, CMD_NO_MORE_BLOCKS), status);
}

int EraseSector(PacketState& link, uint32_t sectorAddress, uint32_t sectorSize, AgentStatus* status) {
  LogF(link.port->log, "Erase sector @0x%x", sectorAddress);
  return Status(link, RequestWriter(link, CMD_ERASE_SECTOR).U32(sectorAddress).U32(sectorSize), status);
}

int EraseChip(PacketState& link, uint32_t chipSize) {
  LogF(link.port->log, "Erase chip");
  return Simple(link, RequestWriter(link, CMD_ERASE_CHIP).U32(chipSize));
}

int ReadBlockToBuffer(PacketState& link, uint32_t address, uint32_t length, AgentStatus* status,
                      uint8_t* bufferIndex) {
  LogF(link.port->log, "Read block @0x%x", address);
  const RequestWriter request = RequestWriter(link, CMD_READ_BLOCK_TO_BUFFER).U32(address).U32(length);
  if (!ExchangeStatusRequest(link, request.length, REPLY_LEN_STATUS_INDEX, status)) return 0;
  *bufferIndex = link.replyBuffer[12];
  return 1;
}

int WriteBlockGroup(PacketState& link, uint8_t firstBuffer, uint8_t blockCount, AgentStatus* status) {
  LogF(link.port->log, "Write block group of %d blocks", blockCount);
  return Status(link, RequestWriter(link, CMD_WRITE_BLOCK_GROUP).U8(firstBuffer).U8(blockCount), status);
}

int UpdateBufferBlock(PacketState& link, uint8_t bufferIndex, uint16_t offset, const uint8_t* data,
                      uint32_t n, AgentStatus* status) {
  if (n > kBlockSize) return 0;
  LogF(link.port->log, "Update buffer block no. %d", bufferIndex);
  return Status(link, RequestWriter(link, CMD_UPDATE_BUFFER_BLOCK).U8(bufferIndex).U16(offset).Bytes(data, n), status);
}

int SendUploadAhead(PacketState& link, uint32_t address, uint32_t n) {
  if (n > kBlockSize) return 0;
  LogF(link.port->log, "Upload block @0x%x (ahead)", address);
  return SendAhead(link, RequestWriter(link, CMD_UPLOAD_BLOCK).U32(address).U32(n).length);
}

int ReceiveUploadAhead(PacketState& link, uint32_t n, uint8_t* destination) {
  if (n > kBlockSize || !ReceiveAhead(link, static_cast<int32_t>(REPLY_LEN_UPLOAD_HEAD + n))) return 0;
  memcpy(destination, link.replyBuffer + REPLY_LEN_UPLOAD_HEAD, n);
  return 1;
}

int UploadBlock(PacketState& link, uint32_t address, uint32_t n, uint8_t* destination) {
  if (n > kBlockSize) return 0;
  LogF(link.port->log, "Upload block @0x%x", address);
  if (!ExchangeRequest(link, RequestWriter(link, CMD_UPLOAD_BLOCK).U32(address).U32(n).length,
                       static_cast<int32_t>(REPLY_LEN_UPLOAD_HEAD + n))) {
    return 0;
  }
  memcpy(destination, link.replyBuffer + REPLY_LEN_UPLOAD_HEAD, n);
  return 1;
}

int GetCrc16(PacketState& link, uint32_t address, uint32_t length, uint16_t seed, uint16_t* crc) {
  const RequestWriter request = RequestWriter(link, CMD_GET_CRC16).U32(address).U32(length).U16(seed);
  if (!ExchangeRequest(link, request.length, REPLY_LEN_U16)) return 0;
  *crc = static_cast<uint16_t>(ReplyField(link, 1, 2));
  return 1;
}

int GetChecksum(PacketState& link, uint32_t address, uint32_t length, uint8_t* checksum) {
  const RequestWriter request = RequestWriter(link, CMD_GET_CHECKSUM).U32(address).U32(length);
  if (!ExchangeRequest(link, request.length, REPLY_LEN_U8)) return 0;
  *checksum = link.replyBuffer[1];
  return 1;
}

int QueryChipErase(PacketState& link, uint8_t* supported) { return Query(link, CMD_QUERY_CHIP_ERASE, 1, supported); }
int GetBasebandChip(PacketState& link, uint8_t* chip) { return Query(link, CMD_GET_BASEBAND_CHIP, 1, chip); }

int EndSession(PacketState& link) {
  // The flash drivers reply with a status record, the detection agent with the code alone.
  return ExchangeRequest(link, RequestWriter(link, CMD_END_SESSION).length, -REPLY_LEN_STATUS);
}

int WaitFreeBlocks(PacketState& link, uint8_t threshold, AgentStatus* status) {
  return Status(link, RequestWriter(link, CMD_WAIT_FREE_BLOCKS).U8(threshold), status);
}

int WaitFreeSlots(PacketState& link, uint8_t threshold, AgentStatus* status) {
  return Status(link, RequestWriter(link, CMD_WAIT_FREE_SLOTS).U8(threshold), status);
}

int GetLastOperation(PacketState& link, uint8_t* operation, uint32_t* address) {
  if (!ExchangeRequest(link, RequestWriter(link, CMD_GET_LAST_OPERATION).length, REPLY_LEN_LAST_OPERATION)) return 0;
  *operation = link.replyBuffer[1];
  *address = ReplyField(link, 2, 4);
  return 1;
}

int LockSector(PacketState& link, uint32_t sectorAddress) {
  return Simple(link, RequestWriter(link, CMD_LOCK_SECTOR).U32(sectorAddress));
}

int UnlockSector(PacketState& link, uint32_t sectorAddress) {
  return Simple(link, RequestWriter(link, CMD_UNLOCK_SECTOR).U32(sectorAddress));
}

int GetLastActivity(PacketState& link, uint8_t* kind, uint32_t* address, uint32_t* expected,
                    uint32_t* actual) {
  if (!ExchangeRequest(link, RequestWriter(link, CMD_GET_LAST_ACTIVITY).length, REPLY_LEN_LAST_ACTIVITY)) return 0;
  *kind = link.replyBuffer[1];
  *address = ReplyField(link, 2, 4);
  *expected = ReplyField(link, 6, 4);
  *actual = ReplyField(link, 10, 4);
  return 1;
}

int SetNoErrorBits(PacketState& link, uint8_t flag) { return Simple(link, RequestWriter(link, CMD_SET_NO_ERROR_BITS).U8(flag)); }
int GetRfChip(PacketState& link, uint8_t* chip) { return Query(link, CMD_GET_RF_CHIP, 1, chip); }

int SetRfClockRatio(PacketState& link, uint32_t f) {
  uint8_t payload[8];
  return BuildRfClockRatioRequest(f, payload) && SendRfPayload(link, payload, sizeof payload);
}

int SetProgramMethod(PacketState& link, uint8_t unlockBypass, uint16_t bufferWords) {
  return Simple(link, RequestWriter(link, CMD_SET_PROGRAM_METHOD).U8(unlockBypass).U16(bufferWords));
}

int SetWritePageSize(PacketState& link, uint32_t pageSize) {
  return Simple(link, RequestWriter(link, CMD_SET_WRITE_PAGE_SIZE).U32(pageSize));
}

int SetRfSynthesizer(PacketState& link, uint32_t f) {
  uint8_t payload[9];
  return BuildRfSynthesizerRequest(CMD_SET_RF_SYNTHESIZER, f, payload) && SendRfPayload(link, payload, sizeof payload);
}

int ReadChipConfig(PacketState& link, uint16_t* word) { return Query(link, CMD_READ_CHIP_CONFIG, 2, word); }
int ReadClockConfig(PacketState& link, uint16_t* word) { return Query(link, CMD_READ_CLOCK_CONFIG, 2, word); }
int SetDuplexMode(PacketState& link, uint8_t fullDuplex) {
  return Simple(link, RequestWriter(link, CMD_SET_DUPLEX_MODE).U8(fullDuplex));
}
int GetBootMode(PacketState& link, uint8_t* mode) { return Query(link, CMD_GET_BOOT_MODE, 1, mode); }

int GetFlashIdsExtended(PacketState& link, uint32_t count, uint16_t codes[4]) {
  if (count > (kMaxReplyPayload - 1) / 4) return 0;  // no reply could be that long
  if (!ExchangeRequest(link, RequestWriter(link, CMD_GET_FLASH_IDS_EXTENDED).length, static_cast<int32_t>(4 * count + 1))) return 0;
  for (uint32_t i = 0; i < 4; i++) {
    codes[i] = i / 2 < count ? static_cast<uint16_t>(ReplyField(link, 1 + 2 * i, 2)) : 0;
  }
  return 1;
}

int EraseSectorThenWriteBlocks(PacketState& link, uint32_t sectorAddress, uint32_t sectorSize,
                               uint8_t firstBuffer, uint8_t blockCount, AgentStatus* status) {
  LogF(link.port->log, "Erase sector @0x%x, then write %d blocks", sectorAddress, blockCount);
  return Status(link, RequestWriter(link, CMD_ERASE_SECTOR_THEN_WRITE_BLOCKS).U32(sectorAddress).U32(sectorSize).U8(firstBuffer).U8(blockCount),
                status);
}

int SetSequencedLink(PacketState& link) {
  const LinkTiming timing = LinkTimingFor(link.port->baudRate);
  for (uint32_t round = 1; round <= kSwitchRounds; round++) {
    if (Simple(link, RequestWriter(link, CMD_SET_SEQUENCED_LINK).U16(GapTicks(timing)))) {
      link.sequenced = 1;
      link.sequence = 0;
      link.window.count = link.window.sent = 0;
      return 1;
    }
    if (StopDue(*link.port)) return 0;
    // The reply was lost or spoilt: the driver may have switched or not. Asked for its status
    // on the sequenced link, a driver that switched answers under number 0; one that did not
    // takes the frame for a request that is not its own, acknowledges it and runs nothing.
    DrainUntilQuiet(link, SerialLinkIo(), timing);
    link.sequenced = 1;
    link.sequence = 0;
    link.window.count = link.window.sent = 0;
    uint32_t n = 0;
    const uint8_t probe[1] = {CMD_GET_STATUS};
    if (ExchangeSequenced(link, probe, sizeof probe, link.replyBuffer, &n,
                          SequencedExchange{REPLY_LEN_STATUS, kQuickReplyMs, kSwitchProbeAttempts}) &&
        link.replyBuffer[0] == REPLY_CODE(CMD_GET_STATUS)) {
      LogF(link.port->log, "The flash driver is on the sequenced link");
      return 1;
    }
    link.sequenced = 0;
    if (StopDue(*link.port)) return 0;
    DrainUntilQuiet(link, SerialLinkIo(), timing);
    if (round < kSwitchRounds) LogF(link.port->log, "Asking the flash driver again for the sequenced link (%u of %u)", round + 1, kSwitchRounds);
  }
  return 0;
}

int SetRfSynthesizer2(PacketState& link, uint32_t f) {
  uint8_t payload[9];
  return BuildRfSynthesizerRequest(CMD_SET_RF_SYNTHESIZER2, f, payload) && SendRfPayload(link, payload, sizeof payload);
}
