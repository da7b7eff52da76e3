// Feeds arbitrary receiver byte streams to the receive side of the packet link (and, for some
// inputs, to the acknowledgement wait of a request first). Whatever arrives, the link must end
// with a result, read at most nine frames, accept only payloads within the expected size and
// never touch memory outside its buffers.
//
// Input: byte 0 = flags (bit 0 retransmit, bit 1 send a request first, bits 2..5 the expected
// length from a table), byte 1 = the most bytes one read delivers (0: no limit; a short read
// is what a time-out in the middle of a frame looks like), then the receiver's bytes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/protocol/log_capture.h"
#include "protocol/packet.h"

namespace {

struct Stream {
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint32_t readLimit;
};
Stream stream;

int StreamRead(PacketState&, void* buffer, uint32_t count, uint32_t* bytesRead) {
  size_t n = stream.size - stream.pos;
  if (n > count) n = count;
  if (stream.readLimit && n > stream.readLimit) n = stream.readLimit;
  memcpy(buffer, stream.data + stream.pos, n);
  stream.pos += n;
  *bytesRead = static_cast<uint32_t>(n);
  return 1;
}

int StreamWrite(PacketState&, const void*, uint32_t count, uint32_t* bytesWritten) {
  *bytesWritten = count;
  return 1;
}

void NoSleep(PacketState&, uint32_t) {}

int StreamReadWithin(PacketState& ctx, void* buffer, uint32_t count, uint32_t* bytesRead, uint32_t,
                     uint32_t) {
  return StreamRead(ctx, buffer, count, bytesRead);
}

// Counts the frames the receive side starts to read.
uint32_t framesStarted;
int CountFrames(const char* text) {
  framesStarted += strcmp(text, "Receiving...") == 0;
  return 0;
}

constexpr int32_t kExpected[16] = {12, 13, 1, 2, 3, 6, 14, 1028, 1029, 0, -1, -10, -1028, -1029, -5000, INT32_MIN};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static std::unique_ptr<TestLink> ctx = std::make_unique<TestLink>();
  ctx->log.callback = CountFrames;
  ctx->link.retransmit = data[0] & 1;
  const int32_t expected = kExpected[(data[0] >> 2) & 15];
  stream = Stream{data + 2, size - 2, 0, data[1]};
  const LinkIo io = {StreamRead, StreamWrite, NoSleep, StreamReadWithin};

  if (data[0] & 2) {
    const uint8_t request[] = {0x0E};
    if (!SendPacketVia(ctx->link, io, request, sizeof request)) return 0;
  }
  // Heap buffers of the exact documented size, so that any overrun is reported.
  std::vector<uint8_t> reply(kMaxReplyPayload);
  framesStarted = 0;
  uint32_t n = 0xFFFFFFFF;
  const int ok = ReceivePacketVia(ctx->link, io, reply.data(), &n, expected);
  if (framesStarted > kMaxReceiveAttempts) abort();
  if (ok) {
    const bool fits = expected > 0 ? n == static_cast<uint32_t>(expected)
                                   : static_cast<int64_t>(n) <= -static_cast<int64_t>(expected);
    if (!fits || n > kMaxReplyPayload) abort();
  }
  return 0;
}
