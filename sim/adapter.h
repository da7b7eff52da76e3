// What a USB serial adapter does to the receiver's bytes on their way to the host: it holds
// them until its latency timer has run since the first byte it holds, or its packet is full.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace varnsim {

class AdapterHold {
 public:
  // Data bytes in one packet of such an adapter (64 bytes less two status bytes).
  static constexpr size_t kPacketBytes = 62;

  // latencyMs 0: no adapter, bytes pass at once.
  explicit AdapterHold(uint32_t latencyMs) : latencyNs_(uint64_t(latencyMs) * 1000000ull) {}
  // Bytes that arrived at the adapter at nowNs.
  void Add(const std::vector<uint8_t>& bytes, uint64_t nowNs);
  // The bytes that reach the host by nowNs, in order.
  std::vector<uint8_t> Release(uint64_t nowNs);
  // When held bytes next go to the host (kNever in receiver.h terms: ~0 when none are held).
  uint64_t NextReleaseNs() const;

 private:
  struct Held { uint64_t atNs; uint8_t b; };
  uint64_t latencyNs_;
  std::deque<Held> held_;
  size_t ready_ = 0;  // bytes at the front that filled packets: they go at the next Release
};

}  // namespace varnsim
