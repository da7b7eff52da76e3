#pragma once
// Leaving the receiver restartable: every way out of a job that started one of our programs on
// the receiver resets it (command 46, which the detection agent and the flash drivers both
// obey), and a connection that finds our program still running from an earlier run resets it
// before it wakes the receiver. What runs, and at which rate, is also remembered per port
// (engine/port_memory.h) for the next run.
#include <cstdint>

struct EngineContext;

// The rates of the command line's option table, in its order.
constexpr int32_t kOptionRates[] = {38400, 57600, 115200, 230400, 307200, 460800, 921600};

// Notes that `program` now runs on the receiver, talking at the port's current rate (also
// after a rate change), and remembers it for the port.
void NoteTargetProgram(EngineContext& ctx, uint32_t program);

// Best effort, on every way out: when our program runs and the port is open, answers a reply
// the program still waits for, sends the reset and takes its reply. A stop request does not
// cut it short. 1 when the program acknowledged the reset (the port's memory then says nothing
// runs), 0 otherwise or when there was nothing to reset.
int ResetTargetProgram(EngineContext& ctx);

// Looks for our agent or driver still running on the receiver at each rate of the option
// table, firstRate first (0: none first), and resets the one that answers. firstRate is given
// the ordinary reply time-outs, every other rate about a tenth of a second, so that the search
// lasts about a second more when nothing answers. A stop request cuts the search short and
// leaves the port's memory as it was. Leaves the port at 38400 baud. 1 when a program was
// found and reset.
int ResetStrandedProgram(EngineContext& ctx, int32_t firstRate);
