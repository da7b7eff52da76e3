#pragma once
// Helpers shared by the engine operations (not part of the engine's interface).
#include <cstdint>
#include <initializer_list>

#include "engine/errors.h"

struct EngineContext;

// Returned by an operation when the calling thread has no context and none can be allocated
// (there is then no messageText to fill).
constexpr int kNoContextError = kErrAllocation;

// State check at the start of an operation: 0 when ctx.state is one of `allowed`, otherwise
// error 38 with the operation's name and the current state's name (through ReportError).
int CheckState(EngineContext& ctx, const char* operation, std::initializer_list<int32_t> allowed);

// Monotonic milliseconds.
uint32_t NowMs();

// Everything a connection holds: the image buffers, the output file, the chip list and the
// serial port. Used when a context is released.
void ReleaseConnection(EngineContext& ctx);
