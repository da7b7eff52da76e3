#include "tests/protocol/log_capture.h"

#include <algorithm>
#include <mutex>

namespace {
std::mutex logMutex;
std::vector<std::string> lines;
}  // namespace

// The host side of an exchange test runs in its own thread: the lines are shared, and read
// by the test thread only after that thread has been joined.
std::vector<std::string>& CapturedLog() { return lines; }

int CaptureLogLine(const char* text) {
  std::lock_guard<std::mutex> lock(logMutex);
  lines.emplace_back(text);
  return 0;
}

std::unique_ptr<TestLink> NewTestContext() {
  auto ctx = std::make_unique<TestLink>();
  ctx->log.callback = CaptureLogLine;
  ctx->serial.minReadTimeoutMs = 200;
  std::lock_guard<std::mutex> lock(logMutex);
  lines.clear();
  return ctx;
}

bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> lock(logMutex);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}
