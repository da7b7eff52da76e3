#include "tests/support/pipe_parent.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace testsupport {

bool ParseFrames(const std::string& bytes, std::vector<Frame>* frames) {
  auto u32 = [&bytes](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  const size_t kHead = 12, kShortest = 9;  // port, code and the terminating zero
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < kHead + 1) return false;
    uint32_t length = u32(at);
    if (length < kShortest || bytes.size() - at - 4 < length || bytes[at + 4 + length - 1] != '\0') return false;
    Frame f{u32(at + 4), u32(at + 8), bytes.substr(at + kHead, length - kShortest)};
    if (f.text.find('\0') != std::string::npos) return false;
    frames->push_back(f);
    at += 4 + length;
  }
  return true;
}

void PrintTo(const Frame& frame, std::ostream* os) {
  *os << "{port " << frame.port << ", code " << frame.code << ", \"" << frame.text << "\"}";
}

PipeParent::PipeParent() {
  if (pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  if (fds_[0] >= 0) fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  event_ = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
  unused_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

PipeParent::~PipeParent() {
  for (int fd : {fds_[0], fds_[1], event_, unused_})
    if (fd >= 0) close(fd);
}

std::vector<std::string> PipeParent::Options() const {
  return {"-rp", std::to_string(unused_), "-wp", std::to_string(fds_[1]), "-wps", std::to_string(event_)};
}

std::vector<int> PipeParent::Fds() const { return {unused_, fds_[1], event_}; }

bool PipeParent::Frames(std::vector<Frame>* frames) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) bytes_.append(buffer, static_cast<size_t>(n));
  return ParseFrames(bytes_, frames);
}

size_t PipeParent::Releases() {
  size_t n = 0;
  uint64_t value;
  while (read(event_, &value, sizeof value) == sizeof value) n++;
  return n;
}

}  // namespace testsupport
