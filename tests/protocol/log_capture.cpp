#include "tests/protocol/log_capture.h"

#include <algorithm>

std::vector<std::string>& CapturedLog() {
  thread_local std::vector<std::string> lines;
  return lines;
}

int CaptureLogLine(const char* text) {
  CapturedLog().emplace_back(text);
  return 0;
}

std::unique_ptr<EngineContext> NewTestContext() {
  auto ctx = std::make_unique<EngineContext>();
  ctx->logCallback = CaptureLogLine;
  ctx->minReadTimeoutMs = 200;
  CapturedLog().clear();
  return ctx;
}

bool Logged(const std::string& text) {
  const auto& lines = CapturedLog();
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}
