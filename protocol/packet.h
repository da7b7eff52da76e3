#pragma once
// The packet link to the target agents: a frame of a big-endian 16-bit payload length, the
// payload and a checksum byte; each frame is answered by one bare ACK or NAK byte.
// Every function returns 1 for success and 0 for failure, unless it says otherwise.
#include <cstddef>
#include <cstdint>

#include "agents/common/protocol.h"

struct PacketState;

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
int CheckPacketLength(PacketState& link, const uint8_t lengthBytes[2], int32_t expected,
                      uint32_t* bodySize);

// Receive side, second step: 1 when the whole frame (length bytes, payload, checksum) sums
// to 0. Logs the frame and the verdict.
int CheckFrame(PacketState& link, const uint8_t* frame, size_t count);

// The byte transport under the link. The serial port is the one in use; tests and the fuzz
// target drive the same link code over other transports.
struct LinkIo {
  int (*read)(PacketState& link, void* buffer, uint32_t count, uint32_t* bytesRead);
  int (*write)(PacketState& link, const void* buffer, uint32_t count, uint32_t* bytesWritten);
  void (*sleepMs)(PacketState& link, uint32_t ms);
  // Reads up to count bytes within totalMs, stopping early once intervalMs (when not 0) pass
  // without a byte after the first one; success with fewer bytes on time-out.
  int (*readWithin)(PacketState& link, void* buffer, uint32_t count, uint32_t* bytesRead,
                    uint32_t totalMs, uint32_t intervalMs);
};
const LinkIo& SerialLinkIo();

// Sends one request (payload of n bytes, at most kMaxRequestPayload) and waits for its
// acknowledgement. A NAK or any other byte fails while link.retransmit is 0; while it is 1 the
// line is drained (DrainUntilQuiet), a NAK is sent to ask the target to transmit again, and
// the send succeeds.
int SendPacket(PacketState& link, const uint8_t* payload, uint32_t n);
int SendPacketVia(PacketState& link, const LinkIo& io, const uint8_t* payload, uint32_t n);

// Receives one packet into destination (room for kMaxReplyPayload bytes), acknowledges it and
// stores its payload length. expected as for CheckPacketLength. A frame that is short or has
// a bad checksum is answered by NAK and, while link.retransmit is 1, read again, up to
// kMaxReceiveAttempts frames in all.
int ReceivePacket(PacketState& link, uint8_t* destination, uint32_t* payloadLength,
                  int32_t expected);
int ReceivePacketVia(PacketState& link, const LinkIo& io, uint8_t* destination,
                     uint32_t* payloadLength, int32_t expected);

// ---- The sequenced link of the flash drivers (command 94 switches it on) ----------------
//
// Both ways, a frame's payload starts with a sequence number, before the request or reply
// code; the frame is otherwise the one above, and nothing answers a frame with ACK. The host
// sends a request and waits for the reply under its number; on a NAK, a spoilt or missing
// reply it sends the same request again under the same number. The driver carries out a
// number once and answers a repeat of it with the reply it gave, so a request is never carried
// out twice however its acknowledgement fares; a silence of the gap (below) inside a frame
// ends that frame at the driver.

// How long things take on the line at a rate: a byte; the silence that ends a frame at the
// receiver (some milliseconds and a few bytes: the bytes of one frame follow each other
// closely, but a host's serial layer, USB adapter or pseudo-terminal may hand them on in
// pieces a little apart); the silence the host waits for before it sends a request again
// (the receiver's gap and a margin).
struct LinkTiming {
  uint32_t byteUs;
  uint32_t gapMs;
  uint32_t quietMs;
};
constexpr uint32_t kReceiverGapMs = 15;
constexpr uint32_t kReceiverGapBytes = 4;
constexpr uint32_t kQuietMarginMs = 5;
LinkTiming LinkTimingFor(int32_t baudRate);
// Throws away what arrives until the line has been quiet for timing.quietMs (the bytes the
// target may still have in flight), bounded by twice its largest frame's time on the line.
void DrainUntilQuiet(PacketState& link, const LinkIo& io, const LinkTiming& timing);
// The gap in the driver's time unit, 1/32768 s.
uint32_t GapTicks(const LinkTiming& timing);

// Writes length, number, payload and checksum to frame; returns the frame length (n + 4), or
// 0 when it would not fit.
size_t BuildSequencedFrame(uint8_t seq, const uint8_t* payload, uint32_t n, uint8_t* frame,
                           size_t frameSize);

// The switch to the sequenced link: how often it is asked for when its reply does not come
// whole, and how often the status request that tells whether it happened goes.
constexpr uint32_t kSwitchRounds = 3;
constexpr uint32_t kSwitchProbeAttempts = 3;

struct SequencedExchange {
  int32_t expected;      // reply payload length as for ReceivePacket
  uint32_t replyWaitMs;  // for the reply's first byte, once the request has crossed the line
  uint32_t attempts;     // requests sent at most
};
constexpr uint32_t kSequencedAttempts = 10;
constexpr uint32_t kQuickReplyMs = 250;

// One request (payload of n bytes, code first) under link.sequence and its reply, whose
// payload (code first, without the number) goes to reply (kMaxReplyPayload bytes). The number
// advances once a reply under it has arrived.
int ExchangeSequenced(PacketState& link, const uint8_t* payload, uint32_t n, uint8_t* reply,
                      uint32_t* replyLength, const SequencedExchange& how);
int ExchangeSequencedVia(PacketState& link, const LinkIo& io, const uint8_t* payload, uint32_t n,
                         uint8_t* reply, uint32_t* replyLength, const SequencedExchange& how);

// ---- Requests ahead of their replies (the sequenced link) ---------------------------------
//
// The host may send requests without waiting for the replies to those before it, up to
// kWindowFrames (protocol/packet_state.h) on their way, each under the next number; the
// driver carries them out in order and the replies come in the same order. A NAK, or a
// spoilt, foreign or missing reply to the oldest one, means nothing behind it can be trusted:
// once every request written has crossed the line and the line is quiet again (the driver has
// answered or dropped each), they all go again in order, the oldest alone until its reply has
// come. The driver answers a number it has carried out with the reply it gave, and carries out
// the others once each, so no request is carried out twice or skipped. A request that must be
// carried out before the next one is sent (a wait, a CRC, an erase of its own) is not sent
// ahead: ExchangeSequenced is for an empty window only.

// Sends the request (payload of n bytes, code first) under the number after the last one on
// its way, first sending again those that trouble left off the line. 0 when the window is full
// or the port fails.
int SendSequencedAhead(PacketState& link, const LinkIo& io, const uint8_t* payload, uint32_t n);
// The reply to the oldest request on its way (as ExchangeSequenced's, under how), which then
// leaves the window. On failure every request on its way is given up: link.sequence moves past
// them, as the driver may have carried them out.
int ReceiveSequencedAhead(PacketState& link, const LinkIo& io, uint8_t* reply, uint32_t* replyLength,
                          const SequencedExchange& how);
// The request code of the oldest request on its way (0 when none is).
uint8_t OldestRequestAhead(const PacketState& link);
