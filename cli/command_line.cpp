#include "cli/command_line.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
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

bool ParseNumber(const char* text, int64_t* value) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  if (*p == '+' || *p == '-') p++;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(text, &end, 0);
  if (end == text || *end != '\0' || errno == ERANGE) return false;
  *value = n;
  return true;
}

namespace {

bool PortListError(const char* text, const char* what, std::string* message) {
  *message = Format("Invalid port list\n%s: %s\n", text, what);
  return false;
}

// A port number at *p (digits only), moved past; 0 when there are none.
int64_t PortNumber(const char** p) {
  int64_t n = 0;
  while (isdigit(static_cast<unsigned char>(**p))) {
    n = n * 10 + (**p - '0');
    if (n > INT32_MAX) n = INT32_MAX;
    (*p)++;
  }
  return n;
}

}  // namespace

bool ParsePortList(const char* text, int32_t ports[kMaxPorts], int32_t* count, std::string* message) {
  *count = 0;
  const char* p = text;
  for (;;) {
    if (!isdigit(static_cast<unsigned char>(*p)))
      return PortListError(text, *p == ',' || *p == '\0' ? "an entry is empty" : "an entry is not a number", message);
    int64_t first = PortNumber(&p), last = first;
    if (*p == '-') {
      p++;
      if (!isdigit(static_cast<unsigned char>(*p))) return PortListError(text, "a range has no end", message);
      last = PortNumber(&p);
      if (*p == '-') return PortListError(text, "a range has more than two ends", message);
      if (last < first) return PortListError(text, "a range runs backwards", message);
    }
    if (first == 0) return PortListError(text, "there is no port 0 (COM1 is the first)", message);
    for (int64_t port = first; port <= last; port++) {
      if (*count == kMaxPorts) {
        *message = Format("Too many ports specified, maximum is %d\n", kMaxPorts);
        return false;
      }
      ports[(*count)++] = static_cast<int32_t>(port);
    }
    if (*p == '\0') return true;
    if (*p != ',') {
      *message = "Invalid port list\n";
      return false;
    }
    p++;
    if (*p == '\0') return true;  // a trailing comma
  }
}

std::string VersionText() {
  char engineVersion[16] = {};
  GetEngineVersion(engineVersion);
  return Format("Fast in-circuit flash programmer for BX2/BX3, Version %s\n", "3.21") +
         Format("based on VarnflashEngine version %s\n", engineVersion);
}

std::string UsageText() {
  std::string text = VersionText();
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
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "--version") == 0)) {
    cl.verdict = argv[1][2] == 'h' ? CommandLineVerdict::Help : CommandLineVerdict::Version;
    return cl;
  }
  cl.verdict = CommandLineVerdict::Rejected;

  bool readRequested = false, fromGiven = false, toGiven = false;
  for (int i = 2; i < argc; i++) {
    const char* arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto is = [arg](const char* name) { return strcasecmp(arg, name) == 0; };
    // Options with a number value: a message when it is missing, when it is not a whole number,
    // and when it lies outside [min, max].
    auto number = [&](int64_t* out, const char* missing, const char* name, int64_t min, int64_t max,
                      const char* range) {
      if (value == nullptr) {
        cl.message = missing;
        return false;
      }
      i++;
      if (!ParseNumber(value, out)) {
        cl.message = Format("%s %s is not recognized\n", name, value);
        return false;
      }
      if (*out < min || *out > max) {
        cl.message = Format("%s %s is out of range (%s)\n", name, value, range);
        return false;
      }
      return true;
    };
    constexpr int64_t k32 = UINT32_MAX;
    const char* const kAny32 = "0 .. 0xffffffff";
    const char* const kHandle = "0 .. 2147483647";
    int64_t n = 0;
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
      if (!number(&n, "Invalid chip offset\n", "Chip offset", 0, k32, kAny32)) return cl;
      job.chipOffset = static_cast<uint32_t>(n);
    } else if (is("-c")) {
      if (!number(&n, "Invalid chip select\n", "Chip select", 0, 7, "0 .. 7")) return cl;
      job.chipSelect = static_cast<uint32_t>(n);
    } else if (is("-f")) {
      if (!number(&n, "Invalid from address\n", "From address", 0, k32, kAny32)) return cl;
      job.fromAddress = static_cast<uint32_t>(n);
      fromGiven = true;
    } else if (is("-t")) {
      if (!number(&n, "Invalid to address\n", "To address", 0, k32, kAny32)) return cl;
      job.toAddress = static_cast<uint32_t>(n);
      toGiven = true;
    } else if (is("-rp")) {
      if (!number(&n, "Invalid read pipe handle\n", "Read pipe handle", 0, INT32_MAX, kHandle)) return cl;
      s.readPipe = static_cast<int32_t>(n);
    } else if (is("-wp")) {
      if (!number(&n, "Invalid write pipe handle\n", "Write pipe handle", 0, INT32_MAX, kHandle)) return cl;
      s.writePipe = static_cast<int32_t>(n);
    } else if (is("-wps")) {
      if (!number(&n, "Invalid write pipe semaphore handle\n", "Write pipe semaphore handle", 0, INT32_MAX, kHandle))
        return cl;
      s.writePipeSemaphore = static_cast<int32_t>(n);
    } else if (is("-mrt")) {
      if (!number(&n, "Invalid minimum read timeout\n", "Minimum read timeout", 1, kMaxReadTimeoutMs,
                  "1 .. 600000 ms"))
        return cl;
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
  // The erase job (-e first) and a read are as incompatible as -e among the options and a read.
  if (readRequested && (job.eraseWholeChips || strcmp(argv[1], "-e") == 0)) {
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
