#pragma once
// Helpers shared by the engine operations (not part of the engine's interface).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "engine/errors.h"
#include "link/clock.h"

struct EngineContext;

// Returned by an operation when the calling thread has no context and none can be allocated
// (there is then no messageText to fill).
constexpr int kNoContextError = kErrAllocation;

// State check at the start of an operation: 0 when ctx.state is one of `allowed`, otherwise
// error 38 with the operation's name and the current state's name (through ReportError).
int CheckState(EngineContext& ctx, const char* operation, std::initializer_list<int32_t> allowed);


// Everything a connection holds: the image buffers, the output file, the chip list and the
// serial port. Used when a context is released.
void ReleaseConnection(EngineContext& ctx);

// After the link failed in the middle of a job: resets our program on the receiver when it
// still answers, closes the port and connects again as the job's connection did, from the
// wake-up to the flash driver, which must find the same flash. 0 and state Connected, or the
// error code, reported (the port closed).
int ReconnectTarget(EngineContext& ctx);

// Opens a regular file for reading without waiting (a FIFO or a device is refused, with its
// kind, and never blocks the open); nullptr with the reason otherwise.
FILE* OpenRegularFile(const char* path, char* reason, size_t size);

// Loads the chip list at `path` into ctx.chips: 0, or error 5 / 6 reported with the system's
// reason or the file's first invalid line.
int LoadChipListFile(EngineContext& ctx, const char* path);
