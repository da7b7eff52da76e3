#include "flashops/text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "flashops/flashops.h"

void SetText(char* text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(text, kTextSize, format, args);
  va_end(args);
}

void AppendText(char* text, const char* format, ...) {
  size_t used = strnlen(text, kTextSize - 1);
  va_list args;
  va_start(args, format);
  vsnprintf(text + used, kTextSize - used, format, args);
  va_end(args);
}
