#pragma once
// The serial port's state: the open port, what it looked like before we opened it, its read
// time-out and whether a stop request may cut its waits. The serial functions (link/serial.h)
// get only this record, as a port handle.
#include <cstdint>

struct LogSink;

// Read/write time-outs in milliseconds, kept by the serial layer itself (poll based).
struct CommTimeouts {
  uint32_t readIntervalMs;       // longest pause between two bytes once the first has arrived
  uint32_t readTotalMultiplier;  // per requested byte
  uint32_t readTotalConstant;
  uint32_t writeTotalMultiplier; // always 0: writes never time out
  uint32_t writeTotalConstant;
};

// Event mask bits used by baud-rate detection and by the "S" protocol's baud switch.
constexpr uint32_t kEvRxChar = 0x0001;
constexpr uint32_t kEvTxEmpty = 0x0004;
constexpr uint32_t kEvErr = 0x0080;

struct SerialState {
  int fd;                  // open port + 1 (0 when none), so a zero-filled context has no port
  uint8_t savedTermios[64];    // struct termios2 read at open, written back by CloseComm
  uint8_t currentTermios[64];  // settings in force
  uint32_t savedModemLines;
  uint32_t haveModemLines;
  int32_t baudRate;            // rate in force
  CommTimeouts savedTimeouts;
  CommTimeouts timeouts;
  uint32_t savedEventMask;
  uint32_t eventMask;
  uint32_t haveLineCounters;   // the driver keeps TIOCGICOUNT counters (a pty does not)
  uint32_t lineErrorCounts[4]; // TIOCGICOUNT frame/overrun/parity/brk at the last look
  uint32_t bytesReceived;      // by ReadComm since InitComm (wraps): 0 while the receiver has been silent
  uint32_t stopCutsReads;      // a stop request may end a read early (link/stop_request.h)
  uint32_t stopHold;           // > 0: a step that must not be cut short holds a stop request back
  uint32_t resetting;          // the reset on the way out is being sent; a stop does not cut it
  int32_t minReadTimeoutMs;    // the base of the normal read time-out (-mrt)
  LogSink* log;                // where the port's log lines go (nullptr: nowhere)
  uint32_t lowLatencySet;      // InitComm set the driver's low-latency flag; CloseComm clears it
  uint32_t savedLatencyTimerMs;  // the adapter's latency timer as found (0: left as it was)
  char latencyTimerPath[128];  // ... and its sysfs attribute
  char openFailure[320];       // why the last InitComm could not open its port: "<device>: <reason>"
};

// A closed port whose log lines go to log.
inline SerialState ClosedPort(LogSink* log) {
  SerialState port{};
  port.log = log;
  return port;
}
