#pragma once
// Building blocks of the command operations (not part of the protocol's interface).
#include <cstdint>

#include "protocol/packet_state.h"

// Appends big-endian fields to link.requestBuffer, code first.
struct RequestWriter {
  uint8_t* bytes;
  uint32_t length = 0;
  RequestWriter(PacketState& link, uint8_t code) : bytes(link.requestBuffer) { bytes[length++] = code; }
  RequestWriter& Field(uint32_t value, int width) {
    for (int i = width - 1; i >= 0; i--) bytes[length++] = static_cast<uint8_t>(value >> (8 * i));
    return *this;
  }
  RequestWriter& U8(uint32_t v) { return Field(v, 1); }
  RequestWriter& U16(uint32_t v) { return Field(v, 2); }
  RequestWriter& U32(uint32_t v) { return Field(v, 4); }
  RequestWriter& Bytes(const uint8_t* data, uint32_t count);
};

// Sends the request of `length` bytes in link.requestBuffer, receives the reply into
// link.replyBuffer (exactly `expected` bytes, or at most -expected when expected <= 0)
// and checks that it carries the request's code + 1.
int ExchangeRequest(PacketState& link, uint32_t length, int32_t expected);

// As ExchangeRequest for a reply of `expected` bytes that starts with a status record:
// decodes it into the cache (and into *status when not null).
int ExchangeStatusRequest(PacketState& link, uint32_t length, int32_t expected, AgentStatus* status);

// Sends the request of `length` bytes in link.requestBuffer ahead of the replies to those
// before it (the sequenced link only; protocol/packet.h).
int SendAhead(PacketState& link, uint32_t length);
// Receives the reply to the oldest request sent ahead into link.replyBuffer, checked as by
// ExchangeRequest (its code, and its length against `expected`).
int ReceiveAhead(PacketState& link, int32_t expected);

uint32_t ReplyField(const PacketState& link, uint32_t offset, int width);
