#pragma once
// Helpers shared by the engine operations (not part of the engine's interface).
#include <cstdint>
#include <initializer_list>

struct EngineContext;

// State check at the start of an operation: 0 when ctx.state is one of `allowed`, otherwise
// error 38 with the operation's name and the current state's name (through ReportError).
int CheckState(EngineContext& ctx, const char* operation, std::initializer_list<int32_t> allowed);

// Monotonic milliseconds.
uint32_t NowMs();
