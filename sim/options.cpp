#include "sim/options.h"

#include "agents/common/chips.h"

#include "sim/flash.h"
#include "sim/lineutil.h"

#include <cerrno>
#include <cstdlib>

namespace varnsim {

const char* const kSimUsage =
    "usage: varnsim --port-dir DIR --port N --baseband CODE [--bx32] [--rf 0|1]\n"
    "  [--chip-config 0xHHHH] [--clock-config 0xHHHH] [--bus 16|32] [--boot internal|external]\n"
    "  [--firmware nmea|binary] [--firmware-baud N] [--boot-frame main|alt|any]\n"
    "  [--cs N=ram | --cs N=KIND:MANUF:DEVICE[:DEV2:DEV3]:SIZE:LAYOUT[,SPEC]]\n"
    "  [--flash-in FILE] [--flash-out FILE] [--locked] [--timing fast|real]\n"
    "  [--flash-timing word=US,sector=MS[,buffer=WORDS:US]] [--overprogram timeout|unchanged]\n"
    "  [--fault program|erase|stuck|protect|vpp@OFFSET] [--line-noise N] [--line-noise-in N]\n"
    "  [--adapter-latency MS] [--trace FILE] [--sessions K]\n";

namespace {

int ParseNumber(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s[0] == '-' || s[0] == '+') return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno || *end || v > max) return 0;
  *out = v;
  return 1;
}

}  // namespace

int ParseSimOptions(const std::vector<std::string>& args, SimOptions* o, std::string* err) {
  *o = SimOptions();
  bool busGiven = false;
  for (size_t i = 0; i < args.size(); i++) {
    std::string name = args[i], value;
    bool hasValue = false;
    size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto flag = [&](const char* n) { return name == n; };
    if (flag("--bx32")) { o->bx32 = true; continue; }
    if (flag("--locked")) { o->locked = true; continue; }
    static const char* const withValue[] = {
        "--port-dir", "--port", "--baseband", "--rf", "--chip-config", "--clock-config", "--bus",
        "--boot", "--firmware", "--firmware-baud", "--boot-frame", "--cs", "--flash-in",
        "--flash-out", "--timing", "--flash-timing", "--overprogram", "--fault", "--line-noise",
        "--line-noise-in", "--adapter-latency", "--trace", "--sessions"};
    bool known = false;
    for (const char* w : withValue) known = known || flag(w);
    if (!known) { *err = "unknown option " + args[i]; return 0; }
    if (!hasValue) {
      if (i + 1 >= args.size()) { *err = "option " + name + " needs a value"; return 0; }
      value = args[++i];
    }
    uint64_t v = 0;
    auto bad = [&]() { *err = "bad value for " + name + ": " + value; return 0; };
    if (flag("--port-dir")) {
      if (value.empty()) return bad();
      o->portDir = value;
    } else if (flag("--port")) {
      if (!ParseNumber(value, 255, &v) || v < 1) return bad();
      o->port = (int)v;
    } else if (flag("--baseband")) {
      if (!ParseNumber(value, 0xFF, &v)) return bad();
#define CHIP_CODE_(code, engine, name, ramTop, rf, clock, uart) code,
      static const int codes[] = {BASEBAND_CHIPS(CHIP_CODE_)};
#undef CHIP_CODE_
      bool ok = false;
      for (int c : codes) ok = ok || (int)v == c;
      if (!ok) return bad();
      o->baseband = (int)v;
    } else if (flag("--rf")) {
      if (!ParseNumber(value, 1, &v)) return bad();
      o->rf = (int)v;
    } else if (flag("--chip-config") || flag("--clock-config")) {
      if (!ParseNumber(value, 0xFFFF, &v)) return bad();
      (flag("--chip-config") ? o->chipConfig : o->clockConfig) = (int)v;
    } else if (flag("--bus")) {
      if (value != "16" && value != "32") return bad();
      o->bus = value == "16" ? 16 : 32;
      busGiven = true;
    } else if (flag("--boot")) {
      if (value != "internal" && value != "external") return bad();
      o->externalBoot = value == "external";
    } else if (flag("--firmware")) {
      if (value != "nmea" && value != "binary") return bad();
      o->binaryFirmware = value == "binary";
    } else if (flag("--firmware-baud")) {
      if (!ParseNumber(value, 115200, &v)) return bad();
      if (v != 4800 && v != 9600 && v != 19200 && v != 38400 && v != 57600 && v != 115200)
        return bad();
      o->firmwareBaud = (uint32_t)v;
    } else if (flag("--boot-frame")) {
      if (value == "main") o->bootFrame = 0;
      else if (value == "alt") o->bootFrame = 1;
      else if (value == "any") o->bootFrame = 2;
      else return bad();
    } else if (flag("--cs")) {
      size_t e = value.find('=');
      if (e == std::string::npos || !ParseNumber(value.substr(0, e), 7, &v)) return bad();
      ChipSelectSetup& cs = o->cs[v];
      std::string what = value.substr(e + 1);
      cs = ChipSelectSetup();
      if (what == "ram") {
        cs.kind = 1;
      } else {
        cs.chips = SplitText(what, ',');
        if (cs.chips.size() > 2) return bad();
        for (const std::string& c : cs.chips) {
          FlashChipSpec spec;
          std::string why;
          if (!ParseChipSpec(c, &spec, &why)) {
            *err = "bad flash chip " + c + ": " + why;
            return 0;
          }
        }
        cs.kind = 2;
      }
    } else if (flag("--flash-in")) {
      o->flashIn = value;
    } else if (flag("--flash-out")) {
      o->flashOut = value;
    } else if (flag("--timing")) {
      if (value != "fast" && value != "real") return bad();
      o->realTiming = value == "real";
    } else if (flag("--flash-timing")) {
      std::string why;
      if (!ParseFlashTiming(value, &o->flashTiming, &why)) {
        *err = "bad value for --flash-timing: " + why;
        return 0;
      }
    } else if (flag("--overprogram")) {
      if (value != "timeout" && value != "unchanged") return bad();
      o->overprogramUnchanged = value == "unchanged";
    } else if (flag("--fault")) {
      FaultSetup f;
      std::string why;
      if (!ParseFlashFault(value, &f.kind, &f.offset, &why)) {
        *err = "bad value for --fault: " + why;
        return 0;
      }
      o->faults.push_back(f);
    } else if (flag("--line-noise") || flag("--line-noise-in")) {
      if (!ParseNumber(value, 0xFFFFFFFFu, &v) || v < 1) return bad();
      (flag("--line-noise") ? o->lineNoise : o->lineNoiseIn) = (uint32_t)v;
    } else if (flag("--adapter-latency")) {
      if (!ParseNumber(value, 255, &v)) return bad();
      o->adapterLatencyMs = (uint32_t)v;
    } else if (flag("--trace")) {
      o->trace = value;
    } else if (flag("--sessions")) {
      if (!ParseNumber(value, 1000000, &v) || v < 1) return bad();
      o->sessions = (int)v;
    }
  }
  if (o->portDir.empty() || o->port < 0) { *err = "--port-dir and --port are required"; return 0; }
  if (o->baseband < 0) { *err = "--baseband is required"; return 0; }
  if (o->bx32 && o->baseband != 0x35) { *err = "--bx32 needs --baseband 0x35"; return 0; }
  if (o->bus == 32 && !(o->baseband == 0x20 || o->baseband == 0x22 || o->baseband == 0x23 ||
                        o->baseband == 0x30)) {
    *err = "this baseband chip has no 32-bit bus";
    return 0;
  }
  (void)busGiven;
  for (const ChipSelectSetup& cs : o->cs) {
    if (cs.kind != 2) continue;
    if (o->bus == 16 && cs.chips.size() != 1) {
      *err = "a 16-bit bus holds one flash chip per chip select";
      return 0;
    }
  }
  if (o->bus == 32)
    for (ChipSelectSetup& cs : o->cs)
      if (cs.kind == 2 && cs.chips.size() == 1) cs.chips.push_back(cs.chips[0]);
  if (!o->faults.empty() || !o->flashIn.empty() || o->locked) {
    bool any = false;
    for (const ChipSelectSetup& cs : o->cs) any = any || cs.kind == 2;
    if (!any && !o->faults.empty()) { *err = "--fault needs a flash chip select"; return 0; }
  }
  return 1;
}

FlashSetup FlashSetupOf(const SimOptions& o) {
  FlashSetup s;
  s.realTiming = o.realTiming;
  s.locked = o.locked;
  s.overprogramUnchanged = o.overprogramUnchanged;
  s.timing = o.flashTiming;
  return s;
}

}  // namespace varnsim
