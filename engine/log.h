#pragma once
// The engine's log channel: texts handed to a callback the host registers.
#include <cstddef>
#include <cstdint>

struct EngineContext;

constexpr int kLogChannel = 1007;

// True when a callback is registered; callers test this before composing a text.
bool LogEnabled(const EngineContext& ctx);

// With channel 1007 and a callback: copies text into ctx.logText and returns what the
// callback returns. Otherwise does nothing and returns the channel code.
int LogText(EngineContext& ctx, int channel, const char* text);

// printf-style log line; formats (into ctx.logText) only when a callback is registered.
void LogF(EngineContext& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

// prefix followed by itemFormat (e.g. " %02x" or "%02x ") for every byte, cut to fit the
// 4096-byte log buffer. Does nothing without a callback.
void LogBytes(EngineContext& ctx, const char* prefix, const uint8_t* bytes, size_t count,
              const char* itemFormat);
