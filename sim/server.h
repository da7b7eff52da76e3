// Serves one simulated receiver on a pseudo-terminal until stopped.
#pragma once
#include "sim/options.h"

namespace varnsim {

// Returns the process exit code: 0 after SIGTERM/SIGINT/SIGHUP or the last session, 2 when the
// receiver cannot be built as asked (flash parts, flash files), 1 when the line cannot be
// opened or the flash could not be written to --flash-out at the end.
int RunServer(const SimOptions& o);

uint64_t MonotonicNs();

}  // namespace varnsim
