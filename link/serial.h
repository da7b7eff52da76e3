#pragma once
// Serial port access on termios2. Every function returns 1 for success and 0 for failure.
#include <cstddef>
#include <cstdint>

#include "link/serial_state.h"

// poll()'s time-out for a wait with leftUs microseconds to go: rounded up, so that a wait
// never ends before its time, and at most INT_MAX, so that a very long time-out (-mrt near
// 2^31 ms) stays a long wait instead of wrapping into poll's "wait for ever". The caller
// polls again while its deadline has not passed.
int PollTimeoutMs(int64_t leftUs);

// Device path of "COMn": $VARNFLASH_PORT_DIR/COMn, else /dev/COMn when it exists, else
// /dev/ttyS<n-1>. Returns 0 when the name is not "COM" followed by a number.
int PortDevicePath(const char* portName, char* out, size_t outSize);

int InitComm(SerialState& port, const char* portName, int32_t baudRate);
int SetCommBaud(SerialState& port, int32_t baudRate);
int SetCommEventMask(SerialState& port, uint32_t mask);
int WaitTxEmpty(SerialState& port);
// Reads up to count bytes under the time-outs in force; success with fewer bytes on time-out.
int ReadComm(SerialState& port, void* buffer, uint32_t count, uint32_t* bytesRead);
int WriteComm(SerialState& port, const void* buffer, uint32_t count, uint32_t* bytesWritten);
int PurgeComm(SerialState& port);
// Throws away what has arrived and not been read, keeping what is still to be sent.
int DiscardInput(SerialState& port);
int FlushComm(SerialState& port);
void UseShortReadTimeouts(SerialState& port);
void UseNormalReadTimeouts(SerialState& port);

// Baud-rate detection's event wait, bounded by the normal read time-out.
enum CommEventResult { kCommEventFailed = 0, kCommEventSeen = 1, kCommEventTimedOut = 2 };
CommEventResult WaitCommEvent(SerialState& port, uint32_t* events);
// Clears the line-error state; reports the number of bytes waiting.
int ClearCommError(SerialState& port, uint32_t* bytesWaiting);

// Sleeps ms milliseconds; a stop request (engine/stop.h) ends the sleep early, returning 0.
int SleepComm(SerialState& port, uint32_t ms);

// Restores what InitComm found and closes; does nothing when no port is open.
void CloseComm(SerialState& port);
