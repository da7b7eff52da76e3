#pragma once
// The process-wide stop request (an interrupt or terminate signal): every worker's operation
// stops at its next safe point between two requests, resets the receiver and fails with the
// stop's own error code. Only a step that must not be left half done (the rewrite of the
// sector an externally booting receiver starts from) holds the stop back until it ends.
#include <cstdint>

struct SerialState;

// Asks every operation of the process to stop. Safe to call from a signal handler.
void RequestStop();

// Whether a stop has been requested.
bool StopRequested();

// A descriptor that becomes readable once a stop has been requested (for poll), or -1.
int StopEventFd();

// Whether the operation on this port must stop now: a stop has been requested, no step holds
// it back, and the port is not sending its reset on the way out.
bool StopDue(const SerialState& port);

// Holds a stop back for the lifetime of the object (nested holds count).
class StopHold {
 public:
  explicit StopHold(SerialState& port);
  ~StopHold();
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;

 private:
  SerialState& port_;
};

// Lets a stop request end the port's reads early too, for the lifetime of the object: for steps
// that leave nothing half done that a next run could not take up again.
class StopCutsReads {
 public:
  explicit StopCutsReads(SerialState& port);
  ~StopCutsReads();
  StopCutsReads(const StopCutsReads&) = delete;
  StopCutsReads& operator=(const StopCutsReads&) = delete;

 private:
  SerialState& port_;
  uint32_t before_;
};
