// The packet link's exchanges: one request with its acknowledgement, one reply with ours.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "engine/context.h"
#include "engine/log.h"
#include "link/serial.h"
#include "protocol/packet.h"

namespace {

void SleepMilliseconds(EngineContext&, uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ReadComm under time-outs of its own, the port's own ones kept.
int ReadCommWithin(EngineContext& ctx, void* buffer, uint32_t count, uint32_t* bytesRead,
                   uint32_t totalMs, uint32_t intervalMs) {
  const CommTimeouts kept = ctx.serial.timeouts;
  ctx.serial.timeouts = CommTimeouts{intervalMs, 0, totalMs, 0, 0};
  const int ok = ReadComm(ctx.serial, buffer, count, bytesRead);
  ctx.serial.timeouts = kept;
  return ok;
}

int ReadSerial(EngineContext& ctx, void* buffer, uint32_t count, uint32_t* bytesRead) {
  return ReadComm(ctx.serial, buffer, count, bytesRead);
}

int WriteSerial(EngineContext& ctx, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
  return WriteComm(ctx.serial, buffer, count, bytesWritten);
}

const LinkIo kSerialIo = {ReadSerial, WriteSerial, SleepMilliseconds, ReadCommWithin};

// After a rejected request: throw away what the target is still sending, then ask it with a
// NAK to transmit again.
void DrainAndRequestRetransmit(EngineContext& ctx, const LinkIo& io) {
  DrainUntilQuiet(ctx, io, LinkTimingFor(ctx.serial.baudRate));
  const uint8_t nak = LINK_NAK;
  uint32_t written = 0;
  io.write(ctx, &nak, 1, &written);
  LogF(ctx, "Sent NAK to initiate retransmittion");
}

}  // namespace

const LinkIo& SerialLinkIo() { return kSerialIo; }

int SendPacket(EngineContext& ctx, const uint8_t* payload, uint32_t n) {
  return SendPacketVia(ctx, kSerialIo, payload, n);
}

int ReceivePacket(EngineContext& ctx, uint8_t* destination, uint32_t* payloadLength,
                  int32_t expected) {
  return ReceivePacketVia(ctx, kSerialIo, destination, payloadLength, expected);
}

int SendPacketVia(EngineContext& ctx, const LinkIo& io, const uint8_t* payload, uint32_t n) {
  uint8_t frame[kMaxRequestPayload + 3];
  const size_t length = n <= kMaxRequestPayload ? BuildFrame(payload, n, frame, sizeof frame) : 0;
  if (length == 0) {
    LogF(ctx, "Failed to send");
    return 0;
  }
  LogBytes(ctx, "Sending:", frame, length, " %02x");
  uint32_t written = 0;
  if (!io.write(ctx, frame, static_cast<uint32_t>(length), &written) || written != length) {
    LogF(ctx, "Failed to send");
    return 0;
  }
  uint8_t ack = 0;
  uint32_t got = 0;
  if (!io.read(ctx, &ack, 1, &got) || got != 1) {
    LogF(ctx, "Failed to receive ACK. BytesRead = %d", static_cast<int>(got));
    return 0;
  }
  if (ack == LINK_ACK) {
    LogF(ctx, "Received positive ACK");
    return 1;
  }
  if (ack == LINK_NAK) {
    LogF(ctx, "Received NAK");
  } else {
    LogF(ctx, "Received strange ACK 0x%x", ack);
  }
  if (ctx.retransmit != 1) return 0;
  DrainAndRequestRetransmit(ctx, io);
  return 1;  // the caller reads the reply as if the request had been acknowledged
}

int ReceivePacketVia(EngineContext& ctx, const LinkIo& io, uint8_t* destination,
                     uint32_t* payloadLength, int32_t expected) {
  uint8_t frame[kReceiveBufferSize] = {};
  for (uint32_t attempt = 1;; attempt++) {
    LogF(ctx, "Receiving...");
    uint32_t got = 0;
    if (!io.read(ctx, frame, 2, &got)) {
      LogF(ctx, "ReadComm returned status 0x%x reading packet length", 0u);
      return 0;
    }
    if (got != 2) {
      LogF(ctx, "Error reading packet length - expected 2, got %d bytes", static_cast<int>(got));
      return 0;
    }
    uint32_t size = 0;
    if (!CheckPacketLength(ctx, frame, expected, &size)) return 0;
    if (!io.read(ctx, frame + 2, size, &got)) return 0;
    uint8_t verdict;
    if (got != size) {
      LogF(ctx, "Error reading packet data - expected %d, got %d bytes", static_cast<int>(size),
           static_cast<int>(got));
      verdict = LINK_NAK;
    } else {
      verdict = CheckFrame(ctx, frame, size + 2) ? LINK_ACK : LINK_NAK;
    }
    uint32_t written = 0;
    if (!io.write(ctx, &verdict, 1, &written) || written != 1) {
      LogF(ctx, "Failed to send ACK");
      return 0;
    }
    LogF(ctx, "Sent %s ACK", verdict == LINK_ACK ? "positive" : "negative");
    const uint32_t n = size - 1;
    memcpy(destination, frame + 2, n);
    *payloadLength = n;
    if (verdict == LINK_ACK) return 1;
    if (attempt >= kMaxReceiveAttempts || ctx.retransmit != 1) return 0;
  }
}
