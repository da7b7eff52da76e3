#pragma once
// A receiver running its firmware, played on the master side of a pty: it talks NMEA or the
// binary protocol at its own baud rate and garbage (bytes 0x80..0x9F, which never form a
// sentence start or a frame) while the host listens at any other rate, as a real line would
// look. It obeys the switch sentence and the internal-boot frames it is told to obey.
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/protocol.h"
#include "link/wakeup.h"
#include "tests/support/pty_peer.h"

struct FirmwareBehaviour {
  int baud = 38400;
  int32_t protocol = kProtocolNmea;
  bool obeysSwitchSentence = true;
  bool obeysInternalBoot = true;
  bool obeysAltInternalBoot = true;
  bool garbageOnly = false;         // talks garbage at every rate
  int stopTalkingAfterBytes = -1;   // goes quiet for good after this many bytes (-1: never)
  int stopTalkingAfterMs = -1;      // goes quiet for good this long after the peer starts (-1: never)
};

class FirmwarePeer {
 public:
  FirmwarePeer(PtyPeer& pty, FirmwareBehaviour b) : pty_(pty), b_(b) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FirmwarePeer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Everything the host sent, and the host's baud rate when each byte was seen.
  std::vector<uint8_t> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<int> RatesSeen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rates_;
  }
  bool Silent() const { return silent_; }
  int HostBaudWhenReceived(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t at = Find(received_, bytes);
    return at == std::string::npos ? -1 : receivedBaud_[at];
  }
  static size_t Find(const std::vector<uint8_t>& hay, const std::vector<uint8_t>& needle) {
    if (needle.empty() || hay.size() < needle.size()) return std::string::npos;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++)
      if (memcmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
    return std::string::npos;
  }

 private:
  void Run() {
    size_t scanned = 0;
    uint32_t counter = 0;
    auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      int host = pty_.HostBaud();
      auto in = pty_.ReadExact(4096, 0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (rates_.empty() || rates_.back() != host) rates_.push_back(host);
        received_.insert(received_.end(), in.begin(), in.end());
        receivedBaud_.insert(receivedBaud_.end(), in.size(), host);
      }
      if (!in.empty()) Obey(host, scanned);
      if (!silent_ && !b_.garbageOnly && b_.stopTalkingAfterBytes >= 0 &&
          sent_ >= static_cast<size_t>(b_.stopTalkingAfterBytes))
        silent_ = true;
      if (b_.stopTalkingAfterMs >= 0 &&
          std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(b_.stopTalkingAfterMs))
        silent_ = true;
      if (!silent_) {
        std::vector<uint8_t> chunk =
            host == b_.baud && !b_.garbageOnly ? Talk(counter++) : Garbage(counter++);
        sent_ += pty_.Write(chunk, 0);
      }
      PeerSleepMs(1);
    }
  }
  // Acts on commands that arrived while the host was at our rate.
  void Obey(int host, size_t& scanned) {
    std::vector<uint8_t> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.assign(received_.begin() + scanned, received_.end());
      scanned = received_.size();
    }
    if (host != b_.baud) return;
    char sentence[kSwitchSentenceLength + 1];
    BuildSwitchToBinarySentence(sentence);
    auto has = [&](const void* p, size_t n) {
      const uint8_t* b = static_cast<const uint8_t*>(p);
      return Find(all, std::vector<uint8_t>(b, b + n)) != std::string::npos;
    };
    if (b_.protocol == kProtocolNmea && b_.obeysSwitchSentence &&
        has(sentence, kSwitchSentenceLength)) {
      b_.protocol = kProtocolBinary;
      b_.baud = 38400;
    } else if (b_.protocol == kProtocolBinary &&
               ((b_.obeysInternalBoot && has(InternalBootFrame, sizeof InternalBootFrame)) ||
                (b_.obeysAltInternalBoot &&
                 has(AltInternalBootFrame, sizeof AltInternalBootFrame)))) {
      silent_ = true;
    }
  }
  std::vector<uint8_t> Talk(uint32_t n) const {
    if (b_.protocol == kProtocolNmea) {
      char s[96];
      snprintf(s, sizeof s, "$GPGGA,%06u,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,*47\r\n",
               n % 1000000);
      return std::vector<uint8_t>(s, s + strlen(s));
    }
    std::vector<uint8_t> f = {BOOT_FRAME_START1, BOOT_FRAME_START2, 0x00, 0x08};
    uint32_t sum = 0;
    for (int i = 0; i < 8; i++) {
      uint8_t v = static_cast<uint8_t>(0x29 + i * 31 + n);
      if (v == BOOT_FRAME_START1) v = 0x21;
      f.push_back(v);
      sum += v;
    }
    f.push_back(static_cast<uint8_t>((sum & 0x7FFF) >> 8));
    f.push_back(static_cast<uint8_t>(sum));
    f.push_back(BOOT_FRAME_END1);
    f.push_back(BOOT_FRAME_END2);
    return f;
  }
  static std::vector<uint8_t> Garbage(uint32_t n) {
    std::vector<uint8_t> g(48);
    for (size_t i = 0; i < g.size(); i++) g[i] = static_cast<uint8_t>(0x80 + (n * 7 + i * 13) % 32);
    return g;
  }

  PtyPeer& pty_;
  FirmwareBehaviour b_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  size_t sent_ = 0;
  std::mutex mutex_;
  std::vector<uint8_t> received_;
  std::vector<int> receivedBaud_;
  std::vector<int> rates_;
  std::thread thread_;
};
