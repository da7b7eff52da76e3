#pragma once
// The engine's log channel: the context's log sink (link/log_sink.h), which the layers below
// are handed too.
#include <cstddef>
#include <cstdint>

#include "link/log_sink.h"

struct EngineContext;

bool LogEnabled(const EngineContext& ctx);
int LogText(EngineContext& ctx, int channel, const char* text);
void LogF(EngineContext& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogBytes(EngineContext& ctx, const char* prefix, const uint8_t* bytes, size_t count,
              const char* itemFormat);
