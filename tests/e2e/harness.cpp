#include "tests/e2e/harness.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace e2e {

namespace {

// A started program's standard error goes to a file (not to the test's output, where the
// expected usage and option errors would clutter it). What a sanitizer reports there fails the
// test: the undefined-behaviour checker writes only to standard error.
void CheckStderr(const std::string& who, const std::string& path) {
  std::string text = ReadText(path);
  if (text.find("runtime error:") != std::string::npos || text.find("Sanitizer") != std::string::npos)
    ADD_FAILURE() << who << " reported on standard error:\n" << text;
}

// VARN_E2E_FLASH_TIMING (for example the datasheets' maxima, "word=360,sector=15000"): every
// simulator runs in real timing with these flash times, and a job may take up to
// kSlowFlashJobS seconds.
constexpr int kSlowFlashJobS = 1500;

const char* SlowFlashTiming() {
  const char* t = std::getenv("VARN_E2E_FLASH_TIMING");
  return t != nullptr && *t != '\0' ? t : nullptr;
}

std::vector<std::string> WithFlashTiming(std::vector<std::string> args) {
  const char* timing = SlowFlashTiming();
  if (timing == nullptr) return args;
  for (size_t i = 0; i + 1 < args.size();) {
    if (args[i] == "--timing") args.erase(args.begin() + i, args.begin() + i + 2);
    else i++;
  }
  args.insert(args.end(), {"--timing", "real", "--flash-timing", timing});
  return args;
}

}  // namespace

Sim::Sim(const std::string& dir, int port, const std::vector<std::string>& args)
    : errPath_(dir + "/varnsim" + std::to_string(port) + ".stderr") {
  ready_ = testsupport::StartVarnsim(child_, VARNSIM_PATH, dir, port, WithFlashTiming(args), errPath_);
  child_.CloseOutput();  // it writes nothing after its ready line
}

Sim::~Sim() { Stop(); }

int Sim::Stop() {
  if (!child_.running()) return -1;
  child_.Stop();
  CheckStderr("varnsim", errPath_);
  return child_.status();
}

void Sim::Kill() {
  if (!child_.running()) return;
  child_.Stop(SIGKILL);
  CheckStderr("varnsim", errPath_);
}

Programmer::Programmer(const std::string& chipList) {
  program_ = dir_ / "varnflashcl";
  std::error_code ec;
  std::filesystem::copy_file(VARNFLASHCL_PATH, program_, ec);
  chmod(program_.c_str(), 0755);
  if (chipList.empty()) {
    std::string shipped = std::string(VARNFLASHCL_PATH);
    shipped = shipped.substr(0, shipped.rfind('/') + 1) + "chiplist.txt";
    std::filesystem::copy_file(shipped, dir_ / "chiplist.txt", ec);
  } else {
    WriteFile(dir_ / "chiplist.txt", Bytes(chipList.begin(), chipList.end()));
  }
}

Programmer::Started Programmer::Start(const std::vector<std::string>& args, const std::string& portDir,
                                      const std::vector<int>& keepFds) const {
  Started started;
  testsupport::Launch launch;
  launch.argv = {program_};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  // What it remembers about ports stays in its own directory.
  launch.env = {{"VARNFLASH_PORT_DIR", portDir}, {"XDG_STATE_HOME", dir_.path() + "/state"}};
  launch.stderrFile = dir_.path() + "/varnflashcl.stderr";
  launch.keepFds = keepFds;
  started.child = std::make_shared<testsupport::Child>();
  if (started.child->Start(launch)) started.pid = started.child->pid();
  return started;
}

bool Programmer::WaitForOutput(Started& started, const std::string& text, int timeoutS) {
  if (started.child == nullptr) return false;
  bool shown = started.child->ReadUntil(text, timeoutS * 1000);
  started.early = started.child->out();
  return shown;
}

Outcome Programmer::Finish(Started& started, int timeoutS) const {
  Outcome o;
  if (started.pid <= 0) return o;
  testsupport::Child& child = *started.child;
  o.timedOut = !child.ReadToEnd(timeoutS * 1000);
  child.Finish(0);  // reaps it; one still writing after the time-out is killed
  o.out = child.out();
  o.exitCode = child.exitCode();
  o.signalled = child.signalled();
  started = Started{};
  CheckStderr("varnflashcl", dir_.path() + "/varnflashcl.stderr");
  for (char& c : o.out)
    if (c == '\r') c = '\n';
  return o;
}

Outcome Programmer::Run(const std::vector<std::string>& args, const std::string& portDir, int timeoutS,
                        const std::vector<int>& keepFds) const {
  if (SlowFlashTiming() != nullptr) timeoutS = std::max(timeoutS, kSlowFlashJobS);
  Started started = Start(args, portDir, keepFds);
  return Finish(started, timeoutS);
}

Bytes ReadFile(const std::string& path) {
  Bytes data;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) data.insert(data.end(), buffer, buffer + n);
  fclose(f);
  return data;
}

bool WriteFile(const std::string& path, const Bytes& data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

Bytes FirmwareLike(uint32_t size, uint32_t seed) {
  Bytes data(size);
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (uint32_t i = 0; i < size;) {
    uint32_t run = 16 + next() % 200;
    bool repetitive = next() % 3 != 0;
    uint32_t word = next();
    for (uint32_t k = 0; k < run && i < size; k++, i++)
      data[i] = repetitive ? static_cast<uint8_t>(word >> (8 * (k % 4))) : static_cast<uint8_t>(next());
  }
  return data;
}

namespace {

std::string Hex2(unsigned v) {
  char s[3];
  snprintf(s, sizeof s, "%02X", v & 0xFF);
  return s;
}

}  // namespace

std::string SRecords(const Bytes& data, uint32_t at) {
  std::string text = "S00600004844521B\n";
  for (size_t i = 0; i < data.size(); i += 32) {
    size_t n = std::min<size_t>(32, data.size() - i);
    uint32_t address = at + static_cast<uint32_t>(i);
    unsigned sum = static_cast<unsigned>(n + 5);
    std::string line = "S3" + Hex2(static_cast<unsigned>(n + 5));
    for (int s = 24; s >= 0; s -= 8) {
      line += Hex2(address >> s);
      sum += (address >> s) & 0xFF;
    }
    for (size_t k = 0; k < n; k++) {
      line += Hex2(data[i + k]);
      sum += data[i + k];
    }
    text += line + Hex2(~sum) + "\n";
  }
  return text + "S70500000000FA\n";
}

std::string IntelHex(const Bytes& data, uint32_t at) {
  std::string text;
  uint32_t upper = 0xFFFFFFFF;
  for (size_t i = 0; i < data.size();) {
    uint32_t address = at + static_cast<uint32_t>(i);
    if (address >> 16 != upper) {
      upper = address >> 16;
      unsigned sum = 2 + 4 + (upper >> 8) + (upper & 0xFF);
      text += ":02000004" + Hex2(upper >> 8) + Hex2(upper) + Hex2(0x100 - (sum & 0xFF)) + "\n";
    }
    size_t n = std::min<size_t>({size_t{16}, data.size() - i, size_t{0x10000 - (address & 0xFFFF)}});
    unsigned sum = static_cast<unsigned>(n) + ((address >> 8) & 0xFF) + (address & 0xFF);
    std::string line = ":" + Hex2(static_cast<unsigned>(n)) + Hex2(address >> 8) + Hex2(address) + "00";
    for (size_t k = 0; k < n; k++) {
      line += Hex2(data[i + k]);
      sum += data[i + k];
    }
    text += line + Hex2(0x100 - (sum & 0xFF)) + "\n";
    i += n;
  }
  return text + ":00000001FF\n";
}

Bytes ArmElf(const Bytes& data, uint32_t address) {
  Bytes elf(52 + 32 + data.size(), 0);  // header, one program header, the data
  auto put16 = [&elf](size_t at, uint32_t v) {
    elf[at] = v & 0xFF;
    elf[at + 1] = (v >> 8) & 0xFF;
  };
  auto put32 = [&](size_t at, uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  memcpy(elf.data(), ident, sizeof ident);
  put16(16, 2);        // executable
  put16(18, 40);       // ARM
  put32(20, 1);        // version
  put32(24, address);  // entry
  put32(28, 52);       // program headers
  put16(40, 52);       // header size
  put16(42, 32);       // program header size
  put16(44, 1);        // one program header
  put16(46, 40);       // section header size
  put32(52 + 0, 1);    // PT_LOAD
  put32(52 + 4, 84);   // file offset
  put32(52 + 8, address);
  put32(52 + 12, address);
  put32(52 + 16, static_cast<uint32_t>(data.size()));
  put32(52 + 20, static_cast<uint32_t>(data.size()));
  put32(52 + 24, 5);
  put32(52 + 28, 4);
  std::copy(data.begin(), data.end(), elf.begin() + 84);
  return elf;
}

std::vector<Sector> ParseLayout(const std::string& layout, uint32_t scale) {
  std::vector<Sector> sectors;
  std::stringstream parts(layout);
  std::string part;
  uint32_t at = 0;
  while (std::getline(parts, part, '+')) {
    size_t star = part.find('*');
    uint32_t count = static_cast<uint32_t>(std::stoul(part.substr(0, star), nullptr, 0));
    uint32_t size = static_cast<uint32_t>(std::stoul(part.substr(star + 1), nullptr, 0)) * scale;
    for (uint32_t i = 0; i < count; i++, at += size) sectors.push_back({at, size});
  }
  return sectors;
}

Bytes Expected(const Bytes& before, const Bytes& image, uint32_t at, const std::vector<Sector>& sectors,
               Mode mode) {
  Bytes after = before;
  if (mode == Mode::kWhole) std::fill(after.begin(), after.end(), 0xFF);
  if (mode == Mode::kErase)
    for (const Sector& s : sectors)
      if (s.start < at + image.size() && at < s.start + s.size)
        std::fill(after.begin() + s.start, after.begin() + s.start + s.size, 0xFF);
  std::copy(image.begin(), image.end(), after.begin() + at);
  return after;
}

long FirstDifference(const Bytes& a, const Bytes& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(n);
}

}  // namespace e2e
