#include "sim/adapter.h"

namespace varnsim {

void AdapterHold::Add(const std::vector<uint8_t>& bytes, uint64_t nowNs) {
  for (uint8_t b : bytes) {
    held_.push_back({nowNs, b});
    // A full packet goes at once; the bytes behind it wait for their own packet.
    if (held_.size() - ready_ >= kPacketBytes) ready_ += kPacketBytes;
  }
}

std::vector<uint8_t> AdapterHold::Release(uint64_t nowNs) {
  size_t n = ready_;
  // The timer runs from the first byte of the packet being filled; when it runs out the
  // adapter sends what it holds.
  if (n < held_.size() && nowNs >= held_[n].atNs + latencyNs_) n = held_.size();
  std::vector<uint8_t> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(held_[i].b);
  held_.erase(held_.begin(), held_.begin() + static_cast<long>(n));
  ready_ = 0;
  return out;
}

uint64_t AdapterHold::NextReleaseNs() const {
  if (ready_ > 0) return 0;
  if (held_.empty()) return ~0ull;
  return held_.front().atNs + latencyNs_;
}

}  // namespace varnsim
