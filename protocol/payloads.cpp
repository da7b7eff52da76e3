// Request payloads and reply records of the agent commands: pure functions over buffers.
#include <cstring>

#include "protocol/commands.h"
#include "protocol/packet.h"

namespace {

uint32_t Be(const uint8_t* p, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = (v << 8) | p[i];
  return v;
}

struct SynthesizerEntry {
  uint32_t f;
  uint8_t d;
  uint16_t c;
  bool inFirst;  // accepted by CMD_SET_RF_SYNTHESIZER; every entry is by CMD_SET_RF_SYNTHESIZER2
};

constexpr SynthesizerEntry kSynthesizerTable[] = {
    {13000000, 9, 1088, true},  {16369000, 1, 96, true},   {16800000, 13, 1216, true},
    {19200000, 13, 1064, true}, {19800000, 11, 873, false}, {24553500, 1, 64, true},
    {26000000, 9, 544, true},   {33600000, 13, 608, true},  {38400000, 13, 532, false},
    {39600000, 22, 873, false},
};

}  // namespace

AgentStatus DecodeAgentStatus(const uint8_t* reply) {
  AgentStatus s;
  s.freeBlocks = reply[1];
  s.blocksWritten = Be(reply + 2, 2);
  s.errorCount = reply[4];
  s.freeSlots = reply[5];
  s.eraseTime = Be(reply + 6, 3);
  s.programTime = Be(reply + 9, 3);
  return s;
}

int BuildRfClockRatioRequest(uint32_t f, uint8_t out[8]) {
  if (f == 0) return 0;
  const uint8_t r = static_cast<uint8_t>(1571424000u / f - 3);
  const uint32_t q = static_cast<uint32_t>((12276750ull << 32) / f);
  const uint32_t n = ((q + 1u) >> 1) & 0xFFFFFF;
  out[0] = CMD_SET_RF_CLOCK_RATIO;
  out[1] = (n >> 19) & 0x1F;
  out[2] = (n >> 11) & 0xFF;
  out[3] = (n >> 3) & 0xFF;
  out[4] = static_cast<uint8_t>((r >> 3) | ((n & 7) << 5));
  out[5] = static_cast<uint8_t>(((r & 7) << 5) | 3);
  out[6] = 0x27;
  out[7] = 0xDD;
  return 1;
}

int BuildRfSynthesizerRequest(uint8_t code, uint32_t f, uint8_t out[9]) {
  if (code != CMD_SET_RF_SYNTHESIZER && code != CMD_SET_RF_SYNTHESIZER2) return 0;
  for (const SynthesizerEntry& e : kSynthesizerTable) {
    if (e.f != f || (code == CMD_SET_RF_SYNTHESIZER && !e.inFirst)) continue;
    const uint32_t c = e.c, d = e.d;
    const bool first = code == CMD_SET_RF_SYNTHESIZER;
    const uint8_t fixedFirst[] = {CMD_SET_RF_SYNTHESIZER, 0x03, 0xCF, 0x10, 0x38};
    const uint8_t fixedSecond[] = {CMD_SET_RF_SYNTHESIZER2, 0x02, 0xEF, 0xF0, 0x30};
    memcpy(out, first ? fixedFirst : fixedSecond, 5);
    out[5] = static_cast<uint8_t>(((c >> 9) & 3) | (first ? 0 : 0xF8));
    out[6] = static_cast<uint8_t>((c >> 1) & 0xFF);
    out[7] = static_cast<uint8_t>(((d << 2) | (first ? 3 : 2) | ((c & 1) << 7)) & 0xFF);
    out[8] = first ? 0xA0 : 0x40;
    return 1;
  }
  return 0;
}

uint8_t BlockTransferCode(BlockTransfer transfer, bool compress, uint32_t lzssBits) {
  static constexpr uint8_t kCodes[3][3] = {
      {CMD_DOWNLOAD_TO_BUFFER, CMD_DOWNLOAD_TO_BUFFER_LZSS, CMD_DOWNLOAD_TO_BUFFER_UNPACKED},
      {CMD_DOWNLOAD_AND_WRITE_BLOCK, CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS,
       CMD_DOWNLOAD_AND_WRITE_BLOCK_UNPACKED},
      {CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE, CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS,
       CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_UNPACKED}};
  const int variant = !compress ? 0 : ((lzssBits + 7u) / 8u <= kBlockSize ? 1 : 2);
  return kCodes[transfer][variant];
}
