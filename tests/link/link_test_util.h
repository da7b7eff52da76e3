#pragma once
// Shared bits of the link tests: a closed serial port with its log sink, a log collector, and
// a port opened on a pseudo-terminal peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link/log_sink.h"
#include "link/serial.h"
#include "tests/support/pty_peer.h"

// Log lines of the current test, collected through the log callback.
inline std::vector<std::string>& LogLines() {
  static std::vector<std::string> lines;
  return lines;
}

inline int CollectLog(const char* text) {
  LogLines().push_back(text);
  return 0;
}

inline bool Logged(const std::string& line) {
  for (const auto& l : LogLines())
    if (l == line) return true;
  return false;
}

// A port as the engine creates it: closed, with the default read time-out, logging here.
struct TestPort {
  LogSink log{};
  SerialState serial = ClosedPort(&log);
};

inline std::unique_ptr<TestPort> NewContext(int minReadTimeoutMs = 2000) {
  auto ctx = std::make_unique<TestPort>();
  ctx->serial.minReadTimeoutMs = minReadTimeoutMs;
  ctx->log.callback = CollectLog;
  LogLines().clear();
  return ctx;
}

// A port as NewContext makes it, with the peer's port opened at 38400 baud through the
// peer's port directory; nullptr when the port did not open.
inline std::unique_ptr<TestPort> OpenPeerPort(PtyPeer& peer, int minReadTimeoutMs = 2000) {
  if (!peer.ok()) return nullptr;
  peer.UsePortDir();
  auto ctx = NewContext(minReadTimeoutMs);
  if (InitComm(ctx->serial, peer.portName().c_str(), 38400) != 1) return nullptr;
  return ctx;
}

// A test with a peer on COM3 and the port open, its read time-out 100 ms.
class PeerPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = OpenPeerPort(pty_, 100);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    if (ctx_) CloseComm(ctx_->serial);
  }
  PtyPeer pty_{3};
  std::unique_ptr<TestPort> ctx_;
};
