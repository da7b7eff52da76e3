// Frame building and checking of the packet link: pure functions over byte buffers.
#include <cstring>

#include "protocol/packet_state.h"
#include "link/log_sink.h"
#include "protocol/packet.h"

uint8_t PacketChecksum(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; i++) sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(-sum);
}

size_t BuildFrame(const uint8_t* payload, uint32_t n, uint8_t* frame, size_t frameSize) {
  if (n > 0xFFFF || frameSize < static_cast<size_t>(n) + 3) return 0;
  frame[0] = static_cast<uint8_t>(n >> 8);
  frame[1] = static_cast<uint8_t>(n);
  if (n) memcpy(frame + 2, payload, n);
  frame[n + 2] = PacketChecksum(frame, n + 2);
  return static_cast<size_t>(n) + 3;
}

int CheckPacketLength(PacketState& link, const uint8_t lengthBytes[2], int32_t expected,
                      uint32_t* bodySize) {
  // The length is unsigned: 0x8000 and above are large lengths, never negative ones.
  const long long size = ((lengthBytes[0] << 8) | lengthBytes[1]) + 1;
  if (size > kMaxReplyBody) {
    LogF(link.port->log, "Packet size %lld too long, should be %d bytes max", size, static_cast<int>(kMaxReplyBody));
    return 0;
  }
  if (expected > 0 && size != expected + 1LL) {
    LogF(link.port->log, "Packet size %lld too long, should be %lld bytes", size, expected + 1LL);
    return 0;
  }
  if (expected <= 0 && size > 1LL - expected) {
    LogF(link.port->log, "Packet size %lld too long, should be %lld bytes max", size, 1LL - expected);
    return 0;
  }
  *bodySize = static_cast<uint32_t>(size);
  return 1;
}

int CheckFrame(PacketState& link, const uint8_t* frame, size_t count) {
  LogBytes(link.port->log, "Received:", frame, count, " %02x");
  const int good = PacketChecksum(frame, count) == 0;
  LogF(link.port->log, good ? "Checksum OK" : "Bad checksum");
  return good;
}
