#pragma once
// End-to-end harness: simulated receivers (varnsim processes) and the programmer
// (varnflashcl) as a process, each in a directory of its own, so that result files and chip
// lists never touch the build tree. Every process started here is stopped by its owner's
// destructor; every wait is bounded.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

// One simulated receiver at <dir>/COM<port>.
class Sim {
 public:
  // Starts varnsim with --port-dir dir --port port and args; ok() once it printed "ready".
  Sim(const std::string& dir, int port, const std::vector<std::string>& args);
  ~Sim();  // SIGTERM, then SIGKILL after 10 s
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  bool ok() const { return ready_; }
  // Stops it (it writes its --flash-out file on the way); returns its exit status.
  int Stop();
  void Kill();  // SIGKILL: the receiver vanishes

 private:
  testsupport::Child child_;
  bool ready_ = false;
  std::string errPath_;  // its standard error, checked for sanitizer reports once it ended
};

struct Outcome {
  std::string out;  // standard output, carriage returns turned into newlines
  int exitCode = -1;
  bool timedOut = false;
  bool signalled = false;  // ended by a signal
};

// A copy of varnflashcl with a chip list beside it (the shipped one unless given).
class Programmer {
 public:
  explicit Programmer(const std::string& chipList = "");
  const std::string& dir() const { return dir_.path(); }
  // Runs it with args and VARNFLASH_PORT_DIR = portDir (XDG_STATE_HOME in its own directory);
  // killed after timeoutS seconds.
  Outcome Run(const std::vector<std::string>& args, const std::string& portDir, int timeoutS = 120,
              const std::vector<int>& keepFds = {}) const;
  // The same in two steps, for a test that signals the running program in between.
  struct Started {
    pid_t pid = -1;
    std::string early;  // what WaitForOutput has read of its standard output
    std::shared_ptr<testsupport::Child> child;
  };
  Started Start(const std::vector<std::string>& args, const std::string& portDir,
                const std::vector<int>& keepFds = {}) const;
  // Reads its output until it shows `text` (true) or timeoutS seconds have passed.
  static bool WaitForOutput(Started& started, const std::string& text, int timeoutS);
  Outcome Finish(Started& started, int timeoutS = 120) const;

 private:
  TempDir dir_;
  std::string program_;
};

Bytes ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const Bytes& data);
std::string ReadText(const std::string& path);

// Deterministic image bytes that look like firmware: runs that compress, runs that do not.
Bytes FirmwareLike(uint32_t size, uint32_t seed);

// Image files holding data at flash offset `at`.
std::string SRecords(const Bytes& data, uint32_t at);
std::string IntelHex(const Bytes& data, uint32_t at);
Bytes ArmElf(const Bytes& data, uint32_t address);

// A sector layout such as "8*0x2000+63*0x10000" as sector start offsets and sizes, scaled.
struct Sector {
  uint32_t start, size;
};
std::vector<Sector> ParseLayout(const std::string& layout, uint32_t scale = 1);

// The flash content expected after programming `image` at `at` over `before`:
// erase mode erases the sectors holding image data first; update mode keeps every byte the
// image does not supply; whole erase starts from an erased flash.
enum class Mode { kErase, kUpdate, kWhole };
Bytes Expected(const Bytes& before, const Bytes& image, uint32_t at, const std::vector<Sector>& sectors,
               Mode mode);

// First differing offset, or -1.
long FirstDifference(const Bytes& a, const Bytes& b);

}  // namespace e2e
