#include "link/log_sink.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

bool LogEnabled(const LogSink* sink) { return sink != nullptr && sink->callback != nullptr; }

int LogText(LogSink* sink, int channel, const char* text) {
  if (channel != kLogChannel || !LogEnabled(sink)) return channel;
  if (text != sink->text) snprintf(sink->text, sizeof sink->text, "%s", text);
  return sink->callback(sink->text);
}

void LogV(LogSink* sink, const char* format, va_list args) {
  if (!LogEnabled(sink)) return;
  vsnprintf(sink->text, sizeof sink->text, format, args);
  LogText(sink, kLogChannel, sink->text);
}

void LogF(LogSink* sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(sink, format, args);
  va_end(args);
}

void LogBytes(LogSink* sink, const char* prefix, const uint8_t* bytes, size_t count,
              const char* itemFormat) {
  if (!LogEnabled(sink)) return;
  char* text = sink->text;
  size_t cap = sizeof sink->text;
  int n = snprintf(text, cap, "%s", prefix);
  size_t used = n < 0 ? 0 : (static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1);
  for (size_t i = 0; i < count && used + 1 < cap; i++) {
    n = snprintf(text + used, cap - used, itemFormat, bytes[i]);
    if (n < 0 || static_cast<size_t>(n) >= cap - used) {  // no room for a whole item: drop its part
      text[used] = '\0';
      break;
    }
    used += static_cast<size_t>(n);
  }
  LogText(sink, kLogChannel, text);
}
