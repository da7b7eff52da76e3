// The sequenced link of the flash drivers: every request carries a number and is sent again
// until its reply, under the same number, arrives whole; the driver carries out each number
// once and answers a repeated one with the reply it sent before.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "protocol/packet_state.h"
#include "link/log_sink.h"
#include "protocol/packet.h"

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t MsForBytes(const LinkTiming& t, uint32_t bytes) { return (bytes * t.byteUs + 999) / 1000; }

enum ReplyOutcome {
  kReplyOk,
  kReplyNak,       // the driver rejected the request
  kReplyNothing,   // nothing arrived in time
  kReplySpoilt,    // a frame as long as its length said, with a bad checksum
  kReplyGarbled,   // anything else: the line is drained before the request goes again
  kReplyPortFailed,
};

// Reads one reply frame for request number `seq` into frame (kReceiveBufferSize bytes). A whole
// frame that repeats the reply to the request before is passed over. So is, when `alone` (no
// other request of ours is on its way), a whole reply under any other number: it can only
// answer a request given up before, or one of an earlier run that was killed with requests on
// their way; up to kWindowFrames + 1 of them, each followed by the wait for the first byte.
// Without `alone`, a reply under a later number tells that ours was lost.
ReplyOutcome ReadReply(PacketState& link, const LinkIo& io, const LinkTiming& t, uint8_t seq, bool alone,
                       uint32_t firstByteMs, uint8_t* frame, uint32_t* frameLength) {
  for (uint32_t passed = 0;; passed++) {
    LogF(link.port->log, "Receiving...");
    uint32_t got = 0;
    if (!io.readWithin(link, frame, 1, &got, firstByteMs, 0)) return kReplyPortFailed;
    if (got == 0) {
      LogF(link.port->log, "No reply within %u ms", firstByteMs);
      return kReplyNothing;
    }
    if (frame[0] == LINK_NAK) {
      LogF(link.port->log, "Received NAK");
      return kReplyNak;
    }
    if (frame[0] > SEQ_MAX_LENGTH_HIGH) {
      LogF(link.port->log, "Received strange byte 0x%x", frame[0]);
      return kReplyGarbled;
    }
    if (!io.readWithin(link, frame + 1, 1, &got, t.quietMs, 0)) return kReplyPortFailed;
    const uint32_t n = (frame[0] << 8) | frame[1];
    if (got != 1 || n < 2 || n > kMaxReplyPayload + 1) {
      LogF(link.port->log, "Reply length %u out of range", got == 1 ? n : 0u);
      return kReplyGarbled;
    }
    const uint32_t body = n + 1;
    if (!io.readWithin(link, frame + 2, body, &got, MsForBytes(t, body) + t.quietMs, t.quietMs))
      return kReplyPortFailed;
    if (got != body) {
      LogF(link.port->log, "Error reading packet data - expected %d, got %d bytes", static_cast<int>(body),
           static_cast<int>(got));
      return kReplyGarbled;
    }
    *frameLength = body + 2;
    if (!CheckFrame(link, frame, body + 2)) return kReplySpoilt;
    if (frame[2] == seq) return kReplyOk;
    if (frame[2] == static_cast<uint8_t>(seq - 1)) {
      LogF(link.port->log, "Passed over a repeated reply to request %u", frame[2]);
      firstByteMs = t.quietMs + t.gapMs;
      continue;
    }
    if (!alone || passed > kWindowFrames) {
      LogF(link.port->log, "Reply to request %u while waiting for %u", frame[2], seq);
      return kReplyGarbled;
    }
    LogF(link.port->log, "Passed over a reply to earlier request %u", frame[2]);
  }
}

// Writes a whole frame, logged.
int WriteLogged(PacketState& link, const LinkIo& io, const uint8_t* frame, uint32_t length) {
  LogBytes(link.port->log, "Sending:", frame, length, " %02x");
  uint32_t written = 0;
  if (!io.write(link, frame, length, &written) || written != length) {
    LogF(link.port->log, "Failed to send");
    return 0;
  }
  return 1;
}

}  // namespace

void DrainUntilQuiet(PacketState& link, const LinkIo& io, const LinkTiming& t) {
  // The first kReceiveBufferSize bytes are kept for the log, the rest only counted.
  uint8_t junk[kReceiveBufferSize], spill[kReceiveBufferSize];
  uint32_t total = 0, got = 0;
  const int64_t end = NowUs() + 1000LL * (2 * MsForBytes(t, kReceiveBufferSize) + t.quietMs);
  do {
    got = 0;
    uint8_t* to = total < sizeof junk ? junk + total : spill;
    const uint32_t room = total < sizeof junk ? sizeof junk - total : sizeof spill;
    if (!io.readWithin(link, to, room, &got, t.quietMs, t.quietMs)) break;
    total += got;
  } while (got != 0 && NowUs() < end);
  if (LogEnabled(link.port->log)) {
    char prefix[64];
    snprintf(prefix, sizeof prefix, "Collected %u bytes from buffer:", total);
    LogBytes(link.port->log, prefix, junk, total < sizeof junk ? total : sizeof junk, " %02x");
  }
}

LinkTiming LinkTimingFor(int32_t baudRate) {
  const uint32_t rate = baudRate > 0 ? static_cast<uint32_t>(baudRate) : 38400;
  LinkTiming t;
  t.byteUs = (10000000 + rate - 1) / rate;
  t.gapMs = kReceiverGapMs + (kReceiverGapBytes * t.byteUs + 999) / 1000;
  t.quietMs = t.gapMs + kQuietMarginMs;
  return t;
}

uint32_t GapTicks(const LinkTiming& t) { return t.gapMs * 32768 / 1000; }

size_t BuildSequencedFrame(uint8_t seq, const uint8_t* payload, uint32_t n, uint8_t* frame,
                           size_t frameSize) {
  if (n + 1 > 0xFFFF || frameSize < static_cast<size_t>(n) + 4) return 0;
  frame[2] = seq;
  if (n) memcpy(frame + 3, payload, n);
  const uint32_t length = n + 1;
  frame[0] = static_cast<uint8_t>(length >> 8);
  frame[1] = static_cast<uint8_t>(length);
  frame[n + 3] = PacketChecksum(frame, n + 3);
  return static_cast<size_t>(n) + 4;
}

int ExchangeSequencedVia(PacketState& link, const LinkIo& io, const uint8_t* payload, uint32_t n,
                         uint8_t* reply, uint32_t* replyLength, const SequencedExchange& how) {
  const LinkTiming t = LinkTimingFor(link.port->baudRate);
  const uint8_t seq = static_cast<uint8_t>(link.sequence);
  uint8_t request[kMaxRequestPayload + 4];
  const size_t length = n <= kMaxRequestPayload ? BuildSequencedFrame(seq, payload, n, request, sizeof request) : 0;
  if (length == 0) {
    LogF(link.port->log, "Failed to send");
    return 0;
  }
  uint8_t frame[kReceiveBufferSize];
  uint32_t misfit = UINT32_MAX;  // the size of the last whole reply that did not fit
  for (uint32_t attempt = 1; attempt <= how.attempts; attempt++) {
    if (attempt > 1) LogF(link.port->log, "Sending request %u again (%u of %u)", seq, attempt, how.attempts);
    if (!WriteLogged(link, io, request, static_cast<uint32_t>(length))) return 0;
    // The first byte of the reply cannot come before the request has crossed the line.
    const uint32_t wait = MsForBytes(t, static_cast<uint32_t>(length)) + how.replyWaitMs;
    uint32_t frameLength = 0;
    switch (ReadReply(link, io, t, seq, true, wait, frame, &frameLength)) {
      case kReplyOk: {
        const uint32_t m = frameLength - 4;  // length, number and checksum
        if ((how.expected > 0 && m != static_cast<uint32_t>(how.expected)) ||
            (how.expected <= 0 && static_cast<int64_t>(m) > -static_cast<int64_t>(how.expected))) {
          // Whole and under our number, yet a spoilt length can still end a frame on a byte
          // that happens to pass as its checksum. The driver answers a repeated number with
          // the same reply, so ask once more: the same misfit twice is the driver's own.
          LogF(link.port->log, "Packet size %u does not fit, %d expected", m, static_cast<int>(how.expected));
          if (m == misfit) {
            link.sequence = (seq + 1) & 0xFF;
            return 0;
          }
          misfit = m;
          DrainUntilQuiet(link, io, t);
          break;
        }
        memcpy(reply, frame + 3, m);
        *replyLength = m;
        link.sequence = (seq + 1) & 0xFF;
        return 1;
      }
      case kReplyPortFailed:
        LogF(link.port->log, "ReadComm failed");
        return 0;
      case kReplySpoilt:
        // A frame of the very length asked for lost a bit of its body: it ended where its
        // length said, and nothing follows it. Any other length may itself be the spoilt part.
        if (how.expected > 0 && frameLength - 4 == static_cast<uint32_t>(how.expected)) break;
        DrainUntilQuiet(link, io, t);
        break;
      default:
        DrainUntilQuiet(link, io, t);
        break;
    }
  }
  LogF(link.port->log, "No reply to request %u after %u attempts", seq, how.attempts);
  return 0;
}

int ExchangeSequenced(PacketState& link, const uint8_t* payload, uint32_t n, uint8_t* reply,
                      uint32_t* replyLength, const SequencedExchange& how) {
  return ExchangeSequencedVia(link, SerialLinkIo(), payload, n, reply, replyLength, how);
}

// ---- Requests ahead of their replies ----------------------------------------------------

static_assert(kWindowFrames <= SEQ_KEPT_REPLIES, "the driver keeps a reply for every request on its way");

namespace {

uint32_t WindowSlot(const RequestWindow& w, uint32_t i) { return (w.first + i) % kWindowFrames; }

// Writes a frame of the window; its bytes queue behind those still on the line.
int WriteFrame(PacketState& link, const LinkIo& io, const LinkTiming& t, const uint8_t* frame, uint32_t length) {
  if (!WriteLogged(link, io, frame, length)) return 0;
  RequestWindow& w = link.window;
  const int64_t now = NowUs();
  w.lineFreeUs = (w.lineFreeUs > now ? w.lineFreeUs : now) + static_cast<int64_t>(length) * t.byteUs;
  return 1;
}

// Sends again, in order, the requests of the window that trouble left off the line, up to
// `upTo` of them.
int SendUnsent(PacketState& link, const LinkIo& io, const LinkTiming& t, uint32_t upTo) {
  RequestWindow& w = link.window;
  for (; w.sent < upTo; w.sent++) {
    const uint32_t slot = WindowSlot(w, w.sent);
    if (!WriteFrame(link, io, t, w.frames[slot], w.lengths[slot])) return 0;
  }
  return 1;
}

// How long the requests written are still on their way to the receiver, in ms: no longer
// than the line takes for those of the window on it (the earlier ones have been answered, so
// they have crossed it, even where the line runs faster than its rate, as a simulated one).
uint32_t OnLineMs(const PacketState& link, const LinkTiming& t) {
  const RequestWindow& w = link.window;
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < w.sent; i++) bytes += w.lengths[WindowSlot(w, i)];
  const int64_t left = w.lineFreeUs - NowUs();
  const int64_t most = static_cast<int64_t>(bytes * t.byteUs);
  return static_cast<uint32_t>(((left < most ? left : most) + 999) / 1000);
}

// After trouble in the window: throws away what arrives until every request written has
// crossed the line and the line has been quiet since, when the driver has answered each one
// or dropped it (it drops what follows a frame it refused until the line is quiet); then none
// of them is on the line any more.
void DrainWindow(PacketState& link, const LinkIo& io, const LinkTiming& t) {
  const uint32_t left = link.window.lineFreeUs > NowUs() ? OnLineMs(link, t) : 0;
  if (left > 0) io.sleepMs(link, left);
  DrainUntilQuiet(link, io, t);
  link.window.sent = 0;
}

// Gives up every request on its way: the driver may have carried out any of them.
void GiveUpWindow(PacketState& link) {
  RequestWindow& w = link.window;
  link.sequence = (link.sequence + w.count) & 0xFF;
  w.count = w.sent = 0;
}

}  // namespace

int SendSequencedAhead(PacketState& link, const LinkIo& io, const uint8_t* payload, uint32_t n) {
  RequestWindow& w = link.window;
  if (w.count >= kWindowFrames) return 0;
  const LinkTiming t = LinkTimingFor(link.port->baudRate);
  if (w.sent < w.count) {
    LogF(link.port->log, "Sending requests %u to %u again", (link.sequence + w.sent) & 0xFF,
         (link.sequence + w.count - 1) & 0xFF);
    if (!SendUnsent(link, io, t, w.count)) {
      GiveUpWindow(link);
      return 0;
    }
  }
  const uint32_t slot = WindowSlot(w, w.count);
  const uint8_t seq = static_cast<uint8_t>(link.sequence + w.count);
  const size_t length = BuildSequencedFrame(seq, payload, n, w.frames[slot], kWindowFrameSize);
  if (length == 0) {
    LogF(link.port->log, "Failed to send");
    return 0;
  }
  w.lengths[slot] = static_cast<uint32_t>(length);
  if (!WriteFrame(link, io, t, w.frames[slot], static_cast<uint32_t>(length))) {
    GiveUpWindow(link);
    return 0;
  }
  w.count++;
  w.sent = w.count;
  return 1;
}

uint8_t OldestRequestAhead(const PacketState& link) {
  const RequestWindow& w = link.window;
  return w.count ? w.frames[w.first][3] : 0;
}

int ReceiveSequencedAhead(PacketState& link, const LinkIo& io, uint8_t* reply, uint32_t* replyLength,
                          const SequencedExchange& how) {
  RequestWindow& w = link.window;
  if (w.count == 0) return 0;
  const LinkTiming t = LinkTimingFor(link.port->baudRate);
  const uint8_t seq = static_cast<uint8_t>(link.sequence);
  uint8_t frame[kReceiveBufferSize];
  uint32_t misfit = UINT32_MAX;  // the size of the last whole reply that did not fit
  uint32_t attempt = 1;
  for (; attempt <= how.attempts; attempt++) {
    if (w.sent == 0) {
      LogF(link.port->log, "Sending request %u again (%u of %u)", seq, attempt, how.attempts);
      if (!SendUnsent(link, io, t, 1)) break;
    }
    // The reply cannot come before the requests written have crossed the line.
    const uint32_t wait = (w.lineFreeUs > NowUs() ? OnLineMs(link, t) : 0) + how.replyWaitMs;
    uint32_t frameLength = 0;
    const ReplyOutcome outcome = ReadReply(link, io, t, seq, w.sent == 1, wait, frame, &frameLength);
    if (outcome == kReplyPortFailed) {
      LogF(link.port->log, "ReadComm failed");
      break;
    }
    if (outcome == kReplyOk) {
      const uint32_t m = frameLength - 4;  // length, number and checksum
      if ((how.expected <= 0 || m == static_cast<uint32_t>(how.expected)) &&
          (how.expected > 0 || static_cast<int64_t>(m) <= -static_cast<int64_t>(how.expected))) {
        memcpy(reply, frame + 3, m);
        *replyLength = m;
        w.first = WindowSlot(w, 1);
        w.count--;
        w.sent--;
        link.sequence = (seq + 1) & 0xFF;
        return 1;
      }
      // As for a single request: asked for once more, the same misfit twice is the driver's.
      LogF(link.port->log, "Packet size %u does not fit, %d expected", m, static_cast<int>(how.expected));
      if (m == misfit) break;
      misfit = m;
    }
    // Nothing behind a refused, spoilt or missing reply can be trusted either: the window
    // goes again once the line is quiet.
    DrainWindow(link, io, t);
  }
  if (attempt > how.attempts) LogF(link.port->log, "No reply to request %u after %u attempts", seq, how.attempts);
  GiveUpWindow(link);
  return 0;
}
