#include "cli/command_line.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/engine.h"

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  va_start(args, format);
  vsnprintf(out.data(), out.size() + 1, format, args);
  va_end(args);
  return out;
}

}  // namespace

bool ParseNumber(const char* text, uint32_t* value) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  if (*p == '+' || *p == '-') p++;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  char* end = nullptr;
  long long n = strtoll(text, &end, 0);
  if (end == text) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

bool ParsePortList(const char* text, int32_t ports[kMaxPorts], int32_t* count, std::string* message) {
  *count = 0;
  char previous = ',';
  int64_t start = 0;
  const char* p = text;
  for (;;) {
    if (!isdigit(static_cast<unsigned char>(*p))) return true;  // no number: the list ends here
    int64_t n = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      n = n * 10 + (*p - '0');
      if (n > INT32_MAX) n = INT32_MAX;
      p++;
    }
    char separator = *p;
    if (separator == ',' || separator == '\0') {
      if (previous == ',') start = n;
      for (int64_t port = start; port <= n; port++) {
        if (*count == kMaxPorts) {
          *message = Format("Too many ports specified, maximum is %d\n", kMaxPorts);
          return false;
        }
        ports[(*count)++] = static_cast<int32_t>(port);
      }
      if (separator == '\0') return true;
    } else if (separator == '-') {
      start = n;
    } else {
      *message = "Invalid port list\n";
      return false;
    }
    previous = separator;
    p++;
  }
}

std::string UsageText() {
  char engineVersion[16] = {};
  GetEngineVersion(engineVersion);
  std::string text = Format("Fast in-circuit flash programmer for BX2/BX3, Version %s\n", "3.21");
  text += Format("based on VarnflashEngine version %s\n", engineVersion);
  text +=
      "Usage: Varnflashcl <filename> [<option>...]\n"
      "  where option may be:\n"
      "    -l N   - communication line list / default is -l 1 (i.e. com1)\n"
      "    -b N   - baud rate N = 38400, 57600, 115200, 230400, 307200, 460800, 921600 / default is -b 115200\n"
      "    -o N   - chip offset / default is -o 0\n"
      "    -c N   - chip select N = 0 .. 7 / default is -c 0 (i.e. CSN0)\n"
      "    -e     - erase whole chip(s) before programming / default is relevant sectors\n"
      "    -u     - update sectors / default is erase sectors\n"
      "    -r     - read from flash / default is program flash\n"
      "    -f     - read from address\n"
      "    -t     - read to address\n"
      "    -q     - quiet mode i.e. no info displayed\n"
      "    -sr    - save result in RESCOMn\n"
      "    -hd    - half duplex communication / default is full duplex\n"
      "    -xb    - target is in external boot mode / default is internal\n"
      "    -mrt N - minimal read timeout in millisec / default is 2000\n";
  return text;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl{};
  PortJob& job = cl.job;
  FrontEndSettings& s = cl.settings;
  s.consoleMode = 1;
  job.fullDuplex = 1;
  job.compression = 1;
  job.baudRate = 115200;
  cl.ports[0] = 1;
  cl.portCount = 1;

  if (argc < 2 || (argc == 2 && strcasecmp(argv[1], "-h") == 0)) {
    cl.verdict = CommandLineVerdict::Usage;
    return cl;
  }
  cl.verdict = CommandLineVerdict::Rejected;

  bool readRequested = false, fromGiven = false, toGiven = false;
  for (int i = 2; i < argc; i++) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto is = [arg](const char* name) { return strcasecmp(arg, name) == 0; };
    // Options with a number value: message when it is missing, message when it is no number.
    auto number = [&](uint32_t* out, const char* missing, const char* bad) {
      if (value == nullptr) {
        cl.message = missing;
        return false;
      }
      i++;
      if (!ParseNumber(value, out)) {
        if (bad != nullptr) cl.message = Format(bad, value);
        return false;
      }
      return true;
    };
    uint32_t n = 0;
    if (is("-l")) {
      if (value == nullptr) {
        cl.message = "Invalid port list\n";
        return cl;
      }
      i++;
      if (!ParsePortList(value, cl.ports, &cl.portCount, &cl.message)) return cl;
    } else if (is("-b")) {
      if (value == nullptr) {
        cl.message = "Invalid baud rate\n";
        return cl;
      }
      i++;
      bool known = false;
      for (const char* rate : {"38400", "57600", "115200", "230400", "307200", "460800", "921600"})
        if (strcmp(value, rate) == 0) known = true;
      if (!known) {
        cl.message = Format("Speed %s not recognized\n", value);
        return cl;
      }
      job.baudRate = atoi(value);
    } else if (is("-o")) {
      if (!number(&job.chipOffset, "Invalid chip offset\n", "Chip offset %s is not recognized\n")) return cl;
    } else if (is("-c")) {
      if (!number(&job.chipSelect, "Invalid chip select\n", "Chip select %s is not recognized\n")) return cl;
    } else if (is("-f")) {
      if (!number(&job.fromAddress, "Invalid from address\n", "From address %s is not recognized\n")) return cl;
      fromGiven = true;
    } else if (is("-t")) {
      if (!number(&job.toAddress, "Invalid to address\n", "To address %s is not recognized\n")) return cl;
      toGiven = true;
    } else if (is("-rp")) {
      if (!number(&n, "Invalid read pipe handle\n", nullptr)) return cl;
      s.readPipe = static_cast<int32_t>(n);
    } else if (is("-wp")) {
      if (!number(&n, "Invalid write pipe handle\n", nullptr)) return cl;
      s.writePipe = static_cast<int32_t>(n);
    } else if (is("-wps")) {
      if (!number(&n, "Invalid write pipe semaphore handle\n", nullptr)) return cl;
      s.writePipeSemaphore = static_cast<int32_t>(n);
    } else if (is("-mrt")) {
      if (!number(&n, "Invalid minimum read timeout\n", nullptr)) return cl;
      job.minReadTimeoutMs = static_cast<int32_t>(n);
      job.minReadTimeoutGiven = 1;
    } else if (is("-e")) {
      job.eraseWholeChips = 1;
    } else if (is("-u")) {
      job.updateSectors = 1;
    } else if (is("-r")) {
      readRequested = true;
    } else if (is("-q")) {
      s.quiet = 1;
    } else if (is("-sr")) {
      s.saveResult = 1;
    } else if (is("-v")) {
      s.verbose = 1;
      job.verbose = 1;
    } else if (is("-nc")) {
      job.compression = 0;
    } else if (is("-xb")) {
      job.externalBoot = 1;
    } else if (is("-hd")) {
      job.fullDuplex = 0;
    } else {
      cl.message = Format("Option %s not recognized\n", arg);
      return cl;
    }
  }

  if (s.readPipe != 0 && s.writePipe != 0 && s.writePipeSemaphore != 0) s.consoleMode = 0;
  if (readRequested && !(fromGiven && toGiven)) {
    cl.message = "When read requested -f and -t must be specified\n";
    return cl;
  }
  if (readRequested && job.eraseWholeChips) {
    cl.message = "When read requested -e is not allowed\n";
    return cl;
  }
  if (readRequested && job.updateSectors) {
    cl.message = "When read requested -u is not allowed\n";
    return cl;
  }
  if (!readRequested && (fromGiven || toGiven)) {
    cl.message = "When programming requested -f and -t should not be specified\n";
    return cl;
  }
  if (job.eraseWholeChips && job.updateSectors) {
    cl.message = "Conflicting options -u (update) and -e (erase)\n";
    return cl;
  }
  if (readRequested && job.fromAddress > job.toAddress) {
    cl.message = "From address must be lower than To address\n";
    return cl;
  }
  if (job.externalBoot) job.fullDuplex = 0;
  job.operation = strcmp(argv[1], "-e") == 0 ? kOpErase : (readRequested ? kOpRead : kOpProgram);
  s.operation = job.operation;
  if (readRequested && cl.portCount != 1) {
    cl.message = "For read operation, only one port should be specified\n";
    return cl;
  }
  // The file name must fit its field whole: a cut name would read or, worse, write another file.
  if (job.operation != kOpErase && strlen(argv[1]) >= sizeof job.fileName) {
    cl.message = Format("File name is too long (at most %d characters)\n", kFileNameSize - 1);
    return cl;
  }
  snprintf(job.fileName, sizeof job.fileName, "%s", argv[1]);
  cl.verdict = CommandLineVerdict::Run;
  return cl;
}
