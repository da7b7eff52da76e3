#include "engine/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/context.h"

bool LogEnabled(const EngineContext& ctx) { return ctx.logCallback != nullptr; }

int LogText(EngineContext& ctx, int channel, const char* text) {
  if (channel != kLogChannel || ctx.logCallback == nullptr) return channel;
  if (text != ctx.logText) snprintf(ctx.logText, sizeof ctx.logText, "%s", text);
  return ctx.logCallback(ctx.logText);
}

void LogF(EngineContext& ctx, const char* format, ...) {
  if (ctx.logCallback == nullptr) return;
  va_list args;
  va_start(args, format);
  vsnprintf(ctx.logText, sizeof ctx.logText, format, args);
  va_end(args);
  LogText(ctx, kLogChannel, ctx.logText);
}

void LogBytes(EngineContext& ctx, const char* prefix, const uint8_t* bytes, size_t count,
              const char* itemFormat) {
  if (ctx.logCallback == nullptr) return;
  size_t cap = sizeof ctx.logText;
  int n = snprintf(ctx.logText, cap, "%s", prefix);
  size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1);
  for (size_t i = 0; i < count && used + 1 < cap; i++) {
    n = snprintf(ctx.logText + used, cap - used, itemFormat, bytes[i]);
    if (n < 0 || static_cast<size_t>(n) >= cap - used) {  // no room for a whole item: drop its part
      ctx.logText[used] = '\0';
      break;
    }
    used += static_cast<size_t>(n);
  }
  LogText(ctx, kLogChannel, ctx.logText);
}
