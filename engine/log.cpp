#include "engine/log.h"

#include <cstdarg>

#include "engine/context.h"

bool LogEnabled(const EngineContext& ctx) { return LogEnabled(&ctx.log); }

int LogText(EngineContext& ctx, int channel, const char* text) { return LogText(&ctx.log, channel, text); }

void LogF(EngineContext& ctx, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(&ctx.log, format, args);
  va_end(args);
}

void LogBytes(EngineContext& ctx, const char* prefix, const uint8_t* bytes, size_t count,
              const char* itemFormat) {
  LogBytes(&ctx.log, prefix, bytes, count, itemFormat);
}
