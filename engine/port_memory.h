#pragma once
// What a run left on a receiver, remembered per port between runs: the rate our program on it
// was last talking at, and whether it may still run there (a run that was killed, or whose
// reset found no answer). The next run on that port looks for it there first. Kept in a small
// file under $XDG_STATE_HOME/varnflash (or ~/.local/state/varnflash), since the program's own
// folder may be read-only; one file per port device, named after its path.
#include <cstddef>
#include <cstdint>

struct PortMemory {
  int32_t baudRate;  // 0: nothing remembered
  int32_t running;   // 1: our program may still run on the receiver
};

// The memory file's path for a port device path: <state dir>/varnflash/<device path with each
// '/' as '_'>, where the state dir is xdgStateHome when it is an absolute path, else
// home/.local/state. 0 when neither gives one or it does not fit.
int PortMemoryPath(const char* devicePath, const char* xdgStateHome, const char* home, char* out,
                   size_t outSize);

// Parses a memory file's text ("<rate> <running>\n"); 0 when it is not one.
int ParsePortMemory(const char* text, PortMemory* out);

// For the port "COMn" of the running process's environment. Reading gives {0, 0} when nothing
// is remembered; writing is best effort (a failure only loses the hint for the next run).
PortMemory RecallPort(const char* portName);
void RememberPort(const char* portName, const PortMemory& memory);
