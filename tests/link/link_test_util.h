#pragma once
// Shared bits of the link tests: a zero-filled engine context, a log collector, and a port
// opened on a pseudo-terminal peer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"
#include "link/serial.h"
#include "tests/support/pty_peer.h"

// Log lines of the current test, collected through the engine's log callback.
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

// A context as the engine creates it: zero-filled, with the default read time-out.
inline std::unique_ptr<EngineContext> NewContext(int minReadTimeoutMs = 2000) {
  auto ctx = std::make_unique<EngineContext>();
  ctx->minReadTimeoutMs = minReadTimeoutMs;
  ctx->logCallback = CollectLog;
  LogLines().clear();
  return ctx;
}

// A context as NewContext makes it, with the peer's port opened at 38400 baud through the
// peer's port directory; nullptr when the port did not open.
inline std::unique_ptr<EngineContext> OpenPeerPort(PtyPeer& peer, int minReadTimeoutMs = 2000) {
  if (!peer.ok()) return nullptr;
  peer.UsePortDir();
  auto ctx = NewContext(minReadTimeoutMs);
  if (InitComm(*ctx, peer.portName().c_str(), 38400) != 1) return nullptr;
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
    if (ctx_) CloseComm(*ctx_);
  }
  PtyPeer pty_{3};
  std::unique_ptr<EngineContext> ctx_;
};
