#pragma once
// The packet link to the target agents: a frame of a big-endian 16-bit payload length, the
// payload and a checksum byte; each frame is answered by one bare ACK or NAK byte.
// Every function returns 1 for success and 0 for failure, unless it says otherwise.
#include <cstddef>
#include <cstdint>

#include "agents/common/protocol.h"

struct EngineContext;

constexpr uint32_t kMaxReplyPayload = 1028;                 // largest payload we accept
constexpr uint32_t kMaxReplyBody = kMaxReplyPayload + 1;    // payload and checksum
constexpr uint32_t kReceiveBufferSize = 1280;               // one frame, and the drain
constexpr uint32_t kMaxRequestPayload = 2048;               // the request buffer
constexpr uint32_t kMaxReceiveAttempts = 9;                 // frames read by one receive

// Two's complement of the 8-bit sum of the bytes: appended to a frame it makes the frame's
// bytes sum to 0. Also the checksum of the detection agent image.
uint8_t PacketChecksum(const uint8_t* bytes, size_t count);

// Writes length, payload and checksum to frame; returns the frame length (n + 3), or 0 when
// the frame would not fit in frameSize or n does not fit in 16 bits.
size_t BuildFrame(const uint8_t* payload, uint32_t n, uint8_t* frame, size_t frameSize);

// Receive side, first step: checks the announced length against the limit and against what
// the caller expects (expected > 0: exactly that payload length; expected <= 0: at most
// -expected bytes). On success stores the number of bytes still to read (payload and
// checksum) in bodySize; on refusal writes the link's log line and returns 0.
int CheckPacketLength(EngineContext& ctx, const uint8_t lengthBytes[2], int32_t expected,
                      uint32_t* bodySize);

// Receive side, second step: 1 when the whole frame (length bytes, payload, checksum) sums
// to 0. Logs the frame and the verdict.
int CheckFrame(EngineContext& ctx, const uint8_t* frame, size_t count);

// The byte transport under the link. The serial port is the one in use; tests and the fuzz
// target drive the same link code over other transports.
struct LinkIo {
  int (*read)(EngineContext& ctx, void* buffer, uint32_t count, uint32_t* bytesRead);
  int (*write)(EngineContext& ctx, const void* buffer, uint32_t count, uint32_t* bytesWritten);
  void (*sleepMs)(EngineContext& ctx, uint32_t ms);
};
const LinkIo& SerialLinkIo();

// Sends one request (payload of n bytes, at most kMaxRequestPayload) and waits for its
// acknowledgement. A NAK or any other byte fails while ctx.retransmit is 0; while it is 1 the
// line is drained, a NAK is sent to ask the target to transmit again, and the send succeeds.
int SendPacket(EngineContext& ctx, const uint8_t* payload, uint32_t n);
int SendPacketVia(EngineContext& ctx, const LinkIo& io, const uint8_t* payload, uint32_t n);

// Receives one packet into destination (room for kMaxReplyPayload bytes), acknowledges it and
// stores its payload length. expected as for CheckPacketLength. A frame that is short or has
// a bad checksum is answered by NAK and, while ctx.retransmit is 1, read again, up to
// kMaxReceiveAttempts frames in all.
int ReceivePacket(EngineContext& ctx, uint8_t* destination, uint32_t* payloadLength,
                  int32_t expected);
int ReceivePacketVia(EngineContext& ctx, const LinkIo& io, uint8_t* destination,
                     uint32_t* payloadLength, int32_t expected);
