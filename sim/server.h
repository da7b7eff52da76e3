// Serves one simulated receiver on a pseudo-terminal until stopped.
#pragma once
#include "sim/options.h"

namespace varnsim {

// Returns the process exit code: 0 after SIGTERM/SIGINT or the last session, 1 when the
// receiver cannot be built or the line cannot be opened.
int RunServer(const SimOptions& o);

uint64_t MonotonicNs();

}  // namespace varnsim
