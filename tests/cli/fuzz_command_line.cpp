// Any argument list gets a verdict (usage, a message, or a run) without touching memory it
// does not own. The input is split at zero bytes into the arguments.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args{"varnflashcl"};
  std::string current;
  for (size_t i = 0; i < size && args.size() < 64; i++) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) args.push_back(current);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  CommandLine cl = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  if (cl.verdict == CommandLineVerdict::Run) {
    if (strlen(cl.job.fileName) >= sizeof cl.job.fileName) __builtin_trap();
    if (cl.portCount < 0 || cl.portCount > kMaxPorts) __builtin_trap();
  }
  return 0;
}
