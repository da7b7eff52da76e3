#pragma once
// The parent's side of varnflashcl's pipe mode: a pipe the program writes its frames to, an
// eventfd it releases once per frame, and a descriptor it is given to read from (never used).
// Each frame: its length (32 bits, least significant byte first), then the port and the code
// (32 bits each, the same way) and the text with its terminating zero.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

struct Frame {
  uint32_t port, code;
  std::string text;
  bool operator==(const Frame&) const = default;
};
void PrintTo(const Frame& frame, std::ostream* os);  // for test failures

// Appends the frames in `bytes` to *frames; false unless the bytes are whole well-formed
// frames to their end (none cut short, each text ended by its zero and holding no other).
bool ParseFrames(const std::string& bytes, std::vector<Frame>* frames);

class PipeParent {
 public:
  PipeParent();  // every descriptor close-on-exec: the program is to keep Fds()
  ~PipeParent();
  PipeParent(const PipeParent&) = delete;
  PipeParent& operator=(const PipeParent&) = delete;

  // The program's -rp, -wp and -wps options, and the descriptors they name.
  std::vector<std::string> Options() const;
  std::vector<int> Fds() const;
  // Every frame sent so far, from the first (read without waiting); false when they are not
  // well-formed, or the last one is still on its way.
  bool Frames(std::vector<Frame>* frames);
  // Releases of the eventfd so far.
  size_t Releases();

 private:
  int fds_[2] = {-1, -1};
  int event_ = -1;
  int unused_ = -1;
  std::string bytes_;  // what the program wrote so far
};

}  // namespace testsupport
