#pragma once
// Shared bits of the link tests: a closed serial port with its log sink, and a log collector.
#include <memory>
#include <string>
#include <vector>

#include "link/log_sink.h"
#include "link/serial_state.h"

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
