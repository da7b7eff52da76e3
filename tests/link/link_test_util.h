#pragma once
// Shared bits of the link tests: a zero-filled engine context and a log collector.
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"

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
