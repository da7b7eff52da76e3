#pragma once
// The commands the target agents obey. Each operation builds its request in
// link.requestBuffer, exchanges it over the packet link, checks the reply code (request
// code + 1) and the reply length, and decodes the reply. All return 1 on success, 0 on any
// failure; output arguments are written only on success. Multi-byte fields are big-endian.
// Operations that take an AgentStatus* accept nullptr when the caller wants only the cache.
#include <cstddef>
#include <cstdint>

#include "agents/common/protocol.h"
#include "protocol/packet_state.h"

struct PacketState;
struct CompressorState;

// ---- Pure helpers: payloads in, payloads out ------------------------------------------

constexpr uint32_t kBlockSize = 1024;

// Decodes a 12-byte status reply (code first).
AgentStatus DecodeAgentStatus(const uint8_t* reply);

// The 8-byte payload of SetRfClockRatio for input clock f (Hz). 0 when f is 0.
int BuildRfClockRatioRequest(uint32_t f, uint8_t out[8]);

// The 9-byte payload of SetRfSynthesizer (code 68) or SetRfSynthesizer2 (code 92) for input
// clock f (Hz). 0 when the command's table has no entry for f or code is neither.
int BuildRfSynthesizerRequest(uint8_t code, uint32_t f, uint8_t out[9]);

// The three block transfers; each exists plain, LZSS-compressed and raw-in-stream.
enum BlockTransfer : int {
  kDownloadToBuffer = 0,         // 28 / 40 / 88, reply status + index
  kDownloadAndWriteBlock = 1,    // 30 / 42 / 90, reply status
  kEraseSectorDownloadAndWrite = 2,  // 82 / 84 / 86, reply status
};

// Request code for a transfer: plain when compression is off; the LZSS code when the
// compressed block takes at most 1024 bytes ((lzssBits + 7) / 8); else the raw-in-stream code.
uint8_t BlockTransferCode(BlockTransfer transfer, bool compress, uint32_t lzssBits);

// Builds the request of a block transfer in request (room for kMaxRequestPayload bytes):
// code, the fixed fields (fixedLength bytes, already big-endian), then the block: plain, or
// pad-bit count and the LZSS bytes, or raw. With compress the encoder advances over the block,
// which must be followed in memory by kLzssSlack readable bytes. Returns the payload length.
uint32_t BuildBlockRequest(uint8_t* request, BlockTransfer transfer, const uint8_t* fixed,
                           uint32_t fixedLength, const uint8_t* block, bool compress,
                           CompressorState& encoder);

// ---- The catalogue --------------------------------------------------------------------

// Code 0. Rates other than 38400, 57600, 115200, 230400, 307200, 460800 and 921600 are sent
// as 0, which the agent ignores, and the host port then keeps its rate. After the ACK the
// host port moves to the new rate, waits 100 ms, and the status cache is invalidated.
int SetBaudRate(PacketState& link, uint32_t baud);
int GetBusWidth(PacketState& link, uint8_t* width);                           // 2
int SetChipSelect(PacketState& link, uint8_t chipSelect, uint32_t baseAddress);  // 4

struct FlashIds {
  uint32_t count;            // 0..2
  uint16_t manufacturer[2];  // entries beyond count are 0
  uint16_t device[2];
};
int GetFlashIds(PacketState& link, FlashIds* ids);                            // 6
int DownloadChunk(PacketState& link, uint32_t address, const uint8_t* data, uint32_t n);  // 8
int EndDownload(PacketState& link, uint32_t entryAddress);                    // 10
int SetDriverParameters(PacketState& link, uint32_t baseAddress, uint8_t busWidth);  // 12
int GetStatus(PacketState& link, AgentStatus* status);                        // 14
// The cached record while it is valid and shows free block buffers and free job slots;
// otherwise GetStatus.
int GetStatusCached(PacketState& link, AgentStatus* status);
// Erase and program time of the last status record, no exchange.
void GetTimes(PacketState& link, uint32_t* eraseTime, uint32_t* programTime);
int NoMoreBlocks(PacketState& link, AgentStatus* status);                     // 16
int EraseSector(PacketState& link, uint32_t sectorAddress, uint32_t sectorSize,
                AgentStatus* status);                                          // 18
int EraseChip(PacketState& link, uint32_t chipSize);                          // 20
int ReadBlockToBuffer(PacketState& link, uint32_t address, uint32_t length,
                      AgentStatus* status, uint8_t* bufferIndex);              // 22
int WriteBlockGroup(PacketState& link, uint8_t firstBuffer, uint8_t blockCount,
                    AgentStatus* status);                                      // 24
// n at most kBlockSize.
int UpdateBufferBlock(PacketState& link, uint8_t bufferIndex, uint16_t offset,
                      const uint8_t* data, uint32_t n, AgentStatus* status);   // 26
// Block transfers (1024 bytes at block, followed by kLzssSlack readable bytes when
// compressing). compress is normally link.compressionEnabled.
int DownloadToBuffer(PacketState& link, uint32_t address, const uint8_t* block, bool compress,
                     AgentStatus* status, uint8_t* bufferIndex);               // 28/40/88
int DownloadAndWriteBlock(PacketState& link, uint32_t address, const uint8_t* block,
                          bool compress, AgentStatus* status);                 // 30/42/90
int EraseSectorDownloadAndWrite(PacketState& link, uint32_t sectorAddress, uint32_t sectorSize,
                                uint32_t blockAddress, const uint8_t* block, bool compress,
                                AgentStatus* status);                          // 82/84/86
// n at most kBlockSize; the n data bytes go to destination.
int UploadBlock(PacketState& link, uint32_t address, uint32_t n, uint8_t* destination);  // 32
int GetCrc16(PacketState& link, uint32_t address, uint32_t length, uint16_t seed,
             uint16_t* crc);                                                   // 34
int GetChecksum(PacketState& link, uint32_t address, uint32_t length, uint8_t* checksum);  // 36
int QueryChipErase(PacketState& link, uint8_t* supported);                    // 38
int GetBasebandChip(PacketState& link, uint8_t* chip);                        // 44
// Accepts the drivers' status reply and the detection agent's reply of the code alone.
int EndSession(PacketState& link);                                            // 46
int WaitFreeBlocks(PacketState& link, uint8_t threshold, AgentStatus* status);  // 48
int WaitFreeSlots(PacketState& link, uint8_t threshold, AgentStatus* status);   // 50
int GetLastOperation(PacketState& link, uint8_t* operation, uint32_t* address);  // 52
int LockSector(PacketState& link, uint32_t sectorAddress);                    // 54
int UnlockSector(PacketState& link, uint32_t sectorAddress);                  // 56
int GetLastActivity(PacketState& link, uint8_t* kind, uint32_t* address, uint32_t* expected,
                    uint32_t* actual);                                         // 58
int SetNoErrorBits(PacketState& link, uint8_t flag);                          // 60
int GetRfChip(PacketState& link, uint8_t* chip);                              // 62
int SetRfClockRatio(PacketState& link, uint32_t f);                           // 64
int SetWritePageSize(PacketState& link, uint32_t pageSize);                   // 66
int SetRfSynthesizer(PacketState& link, uint32_t f);                          // 68
int ReadChipConfig(PacketState& link, uint16_t* word);                        // 70
int ReadClockConfig(PacketState& link, uint16_t* word);                       // 72
int SetDuplexMode(PacketState& link, uint8_t fullDuplex);                     // 74
int GetBootMode(PacketState& link, uint8_t* mode);                            // 76
// count from GetFlashIds. codes[0], codes[1]: device codes 2 and 3 of the first flash;
// codes[2], codes[3]: those of the second flash when the reply has one, else 0.
int GetFlashIdsExtended(PacketState& link, uint32_t count, uint16_t codes[4]);  // 78
int EraseSectorThenWriteBlocks(PacketState& link, uint32_t sectorAddress, uint32_t sectorSize,
                               uint8_t firstBuffer, uint8_t blockCount,
                               AgentStatus* status);                           // 80
int SetRfSynthesizer2(PacketState& link, uint32_t f);                         // 92
// Code 94: switches a flash driver to the sequenced link (protocol/packet.h) from the next
// request on, with the silence that ends a frame at the port's rate; every later exchange of
// this context goes by it.
int SetSequencedLink(PacketState& link);                                      // 94
// generic.bin: program with the unlock-bypass sequence (unlockBypass 1) or through a write
// buffer of bufferWords 16-bit words per chip (0: none), as the chip entry's options say.
int SetProgramMethod(PacketState& link, uint8_t unlockBypass, uint16_t bufferWords);  // 96

// ---- Requests sent ahead of their replies (the sequenced link, protocol/packet.h) ------

// Whether requests may go ahead of their replies: on a flash driver's sequenced link, whose
// drivers keep the replies to their last SEQ_KEPT_REPLIES numbers.
bool CanSendAhead(const PacketState& link);
// Requests on their way, and the job slots the block writes among them take (1 each, 2 with
// their sector's erase); each block write takes a block buffer.
uint32_t RequestsAhead(const PacketState& link);
uint32_t JobsAhead(const PacketState& link);
// Whether one more request may go ahead: fewer than kWindowFrames are on their way, and either
// fewer than two or together less than kAheadMs on the line. Two keep the line busy while a
// reply comes back at any rate; kAheadMs covers a reply's way back through a USB adapter's
// latency timer and a loaded host's wake-up. More would only leave more on the line for a
// repair (or a killed run's successor) to wait out.
constexpr uint32_t kAheadMs = 50;
bool RoomAhead(const PacketState& link);
// A block write (30/42/90), with its sector's erase first (82/84/86) when sectorSize is not 0,
// sent ahead. The caller makes sure the driver has room for it.
int SendBlockWriteAhead(PacketState& link, uint32_t sectorAddress, uint32_t sectorSize,
                        uint32_t blockAddress, const uint8_t* block, bool compress);
// An upload (32) of n bytes (at most kBlockSize), sent ahead.
int SendUploadAhead(PacketState& link, uint32_t address, uint32_t n);
// The reply to the oldest request sent ahead: a block write's status (into the cache too, and
// into *status when not null), or an upload's n data bytes to destination.
int ReceiveStatusAhead(PacketState& link, AgentStatus* status);
int ReceiveUploadAhead(PacketState& link, uint32_t n, uint8_t* destination);
