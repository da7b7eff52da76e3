#pragma once
// varnflashcl's pipe frames as the station reads them, and what each frame does to a port's
// status. Pure functions: no process, no clock, no I/O.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/report.h"

struct Frame {
  int32_t port;
  int32_t code;
  std::string text;  // without its terminating zero
};

// Splits the frame stream into frames as bytes arrive. A length that no frame can have
// (fewer than 9 bytes, more than kMaxFrameLength) makes the stream unreadable for good.
class FrameReader {
 public:
  static constexpr uint32_t kMaxFrameLength = 65536;
  void Feed(const char* data, size_t size);
  // The next complete frame, if any.
  bool Next(Frame* frame);
  bool broken() const { return broken_; }
  // Bytes of an unfinished frame (a writer that ended in the middle of one).
  size_t pending() const { return buffer_.size() - offset_; }

 private:
  std::string buffer_;
  size_t offset_ = 0;
  bool broken_ = false;
};

enum class JobKind { kProgram, kErase };

// One port of a job as the page and the history show it.
struct PortStatus {
  int32_t port = 0;
  std::string state = "waiting";  // waiting detecting loading erasing programming programmed
                                  // erased passed failed interrupted
  int32_t transferred = 0;        // percent
  int32_t programmed = 0;         // percent
  std::string result;             // "PASS", "FAIL" or empty while unknown
  int32_t code = 0;               // the programmer's error code of a failure
  std::string message;
  std::string baseband, rf, flash;
  double seconds = 0;             // from the job's start to the port's last frame
  double eraseSeconds = 0, programSeconds = 0;
  std::string serial;             // the operator's label
  bool finished() const { return !result.empty(); }
};

// Applies one frame of this port; `elapsed` is the job's time so far in seconds. Returns
// whether the frame is a milestone worth keeping in the history at once (not a progress tick).
bool ApplyFrame(PortStatus& port, JobKind kind, const Frame& frame, double elapsed);

// Ends a port the programmer left without a result (it crashed, was killed or cancelled).
void FailUnfinished(PortStatus& port, const std::string& message);
