#pragma once
// The monotonic clock every layer measures its waits with.
#include <cstdint>

// Monotonic microseconds.
int64_t NowUs();
// Monotonic milliseconds (wraps after 49 days; compare differences).
uint32_t NowMs();
