// The host's end of the simulated line: the bytes the host writes, each with the rate the host
// had set when it wrote it, and the host's rate at any moment since.
//
// A pseudo-terminal keeps no order between the host's bytes and its rate changes: the bytes
// reach the master through a kernel worker that may run tens of milliseconds late on a loaded
// machine, after a rate change the host made later. So the reader is woken by the host's write
// itself (an inotify watch on the slave, raised inside the host's write call), holds the
// host's further writes back (output flow stopped on the slave) while it notes the rate and
// takes every byte written so far, and lets the host go on. Rate changes are noted as they
// happen (packet mode with EXTPROC on the slave), so that a byte the receiver sends can be
// judged by the host's rate while it was on the line.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnsim {

struct HostChunk {
  uint32_t baud;  // the host's rate when it wrote these bytes (0: unknown)
  std::vector<uint8_t> bytes;
};

class HostLine {
 public:
  HostLine() = default;
  ~HostLine() { Stop(); }
  HostLine(const HostLine&) = delete;
  HostLine& operator=(const HostLine&) = delete;

  // master: the line's master (non-blocking); slave: the simulator's own slave descriptor;
  // slavePath: the slave's name. Starts the reading thread. Returns 1, or 0 with a message.
  // Without the write watch (*warning set) bytes are still read, with the rate at reading.
  int Start(int master, int slave, const std::string& slavePath, std::string* err,
            std::string* warning);
  // Ends the thread (the host is never left held back). Safe to call twice.
  void Stop();
  // Readable (an eventfd) while chunks wait to be taken.
  int Notify() const { return notify_; }
  std::deque<HostChunk> Take();
  // The host's rate at time t of clock_ (its last known rate for a t still to come).
  uint32_t RateAt(uint64_t t);

  // The clock of RateAt and of the rate changes noted (monotonic nanoseconds by default).
  std::function<uint64_t()> clock;
  // For tests: runs after a write of the host woke the reader and its rate was noted, before
  // its bytes are read, as when the kernel hands them over late.
  std::function<void()> beforeBytes;

 private:
  void Loop();
  // Reads what the master holds until it is empty; status bytes note rate changes.
  void Drain(std::vector<uint8_t>* bytes);
  // The host's rate now, entered in the history when it changed.
  uint32_t Observe();

  int master_ = -1, slave_ = -1, watch_ = -1, notify_ = -1, stop_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::deque<HostChunk> chunks_;
  struct Change { uint64_t since; uint32_t baud; };
  std::deque<Change> history_;  // oldest first; the first holds since 0
};

}  // namespace varnsim
