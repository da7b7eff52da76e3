#pragma once
// The log channel every layer writes its trace lines to: texts handed to a callback the host
// registers. A layer gets the sink of its owner (nullptr: nothing is logged).
#include <cstdarg>
#include <cstddef>
#include <cstdint>

using LogCallback = int (*)(const char* text);

constexpr int kLogChannel = 1007;

struct LogSink {
  LogCallback callback;
  char text[4096];
};

// True when a callback is registered; callers test this before composing a text.
bool LogEnabled(const LogSink* sink);

// With channel 1007 and a callback: copies text into sink->text and returns what the
// callback returns. Otherwise does nothing and returns the channel code.
int LogText(LogSink* sink, int channel, const char* text);

// printf-style log line; formats (into sink->text) only when a callback is registered.
void LogF(LogSink* sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogV(LogSink* sink, const char* format, va_list args);

// prefix followed by itemFormat (e.g. " %02x" or "%02x ") for every byte, cut to fit the
// 4096-byte log buffer. Does nothing without a callback.
void LogBytes(LogSink* sink, const char* prefix, const uint8_t* bytes, size_t count,
              const char* itemFormat);
