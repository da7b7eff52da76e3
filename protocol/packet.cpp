// The packet link's exchanges: one request with its acknowledgement, one reply with ours.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "protocol/packet_state.h"
#include "link/log_sink.h"
#include "link/serial.h"
#include "protocol/packet.h"

namespace {

void SleepMilliseconds(PacketState&, uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ReadComm under time-outs of its own, the port's own ones kept.
int ReadCommWithin(PacketState& link, void* buffer, uint32_t count, uint32_t* bytesRead,
                   uint32_t totalMs, uint32_t intervalMs) {
  const CommTimeouts kept = link.port->timeouts;
  link.port->timeouts = CommTimeouts{intervalMs, 0, totalMs, 0, 0};
  const int ok = ReadComm(*link.port, buffer, count, bytesRead);
  link.port->timeouts = kept;
  return ok;
}

int ReadSerial(PacketState& link, void* buffer, uint32_t count, uint32_t* bytesRead) {
  return ReadComm(*link.port, buffer, count, bytesRead);
}

int WriteSerial(PacketState& link, const void* buffer, uint32_t count, uint32_t* bytesWritten) {
  return WriteComm(*link.port, buffer, count, bytesWritten);
}

const LinkIo kSerialIo = {ReadSerial, WriteSerial, SleepMilliseconds, ReadCommWithin};

// After a rejected request: throw away what the target is still sending, then ask it with a
// NAK to transmit again.
void DrainAndRequestRetransmit(PacketState& link, const LinkIo& io) {
  DrainUntilQuiet(link, io, LinkTimingFor(link.port->baudRate));
  const uint8_t nak = LINK_NAK;
  uint32_t written = 0;
  io.write(link, &nak, 1, &written);
  LogF(link.port->log, "Sent NAK to initiate retransmittion");
}

}  // namespace

const LinkIo& SerialLinkIo() { return kSerialIo; }

int SendPacket(PacketState& link, const uint8_t* payload, uint32_t n) {
  return SendPacketVia(link, kSerialIo, payload, n);
}

int ReceivePacket(PacketState& link, uint8_t* destination, uint32_t* payloadLength,
                  int32_t expected) {
  return ReceivePacketVia(link, kSerialIo, destination, payloadLength, expected);
}

int SendPacketVia(PacketState& link, const LinkIo& io, const uint8_t* payload, uint32_t n) {
  uint8_t frame[kMaxRequestPayload + 3];
  const size_t length = n <= kMaxRequestPayload ? BuildFrame(payload, n, frame, sizeof frame) : 0;
  if (length == 0) {
    LogF(link.port->log, "Failed to send");
    return 0;
  }
  LogBytes(link.port->log, "Sending:", frame, length, " %02x");
  uint32_t written = 0;
  if (!io.write(link, frame, static_cast<uint32_t>(length), &written) || written != length) {
    LogF(link.port->log, "Failed to send");
    return 0;
  }
  uint8_t ack = 0;
  uint32_t got = 0;
  if (!io.read(link, &ack, 1, &got) || got != 1) {
    LogF(link.port->log, "Failed to receive ACK. BytesRead = %d", static_cast<int>(got));
    return 0;
  }
  if (ack == LINK_ACK) {
    LogF(link.port->log, "Received positive ACK");
    return 1;
  }
  if (ack == LINK_NAK) {
    LogF(link.port->log, "Received NAK");
  } else {
    LogF(link.port->log, "Received strange ACK 0x%x", ack);
  }
  if (link.retransmit != 1) return 0;
  DrainAndRequestRetransmit(link, io);
  return 1;  // the caller reads the reply as if the request had been acknowledged
}

int ReceivePacketVia(PacketState& link, const LinkIo& io, uint8_t* destination,
                     uint32_t* payloadLength, int32_t expected) {
  uint8_t frame[kReceiveBufferSize] = {};
  for (uint32_t attempt = 1;; attempt++) {
    LogF(link.port->log, "Receiving...");
    uint32_t got = 0;
    if (!io.read(link, frame, 2, &got)) {
      LogF(link.port->log, "ReadComm returned status 0x%x reading packet length", 0u);
      return 0;
    }
    if (got != 2) {
      LogF(link.port->log, "Error reading packet length - expected 2, got %d bytes", static_cast<int>(got));
      return 0;
    }
    uint32_t size = 0;
    if (!CheckPacketLength(link, frame, expected, &size)) return 0;
    if (!io.read(link, frame + 2, size, &got)) return 0;
    uint8_t verdict;
    if (got != size) {
      LogF(link.port->log, "Error reading packet data - expected %d, got %d bytes", static_cast<int>(size),
           static_cast<int>(got));
      verdict = LINK_NAK;
    } else {
      verdict = CheckFrame(link, frame, size + 2) ? LINK_ACK : LINK_NAK;
    }
    uint32_t written = 0;
    if (!io.write(link, &verdict, 1, &written) || written != 1) {
      LogF(link.port->log, "Failed to send ACK");
      return 0;
    }
    LogF(link.port->log, "Sent %s ACK", verdict == LINK_ACK ? "positive" : "negative");
    const uint32_t n = size - 1;
    memcpy(destination, frame + 2, n);
    *payloadLength = n;
    if (verdict == LINK_ACK) return 1;
    if (attempt >= kMaxReceiveAttempts || link.retransmit != 1) return 0;
  }
}
