/*
 * Turns a JSON body into a checked JobRequest, and a JobRequest into the programmer's arguments.
 * ParseJobRequest refuses unknown fields first, then reads the job kind, which decides whether an
 * image and the update flags are allowed, and the ports, against which the serials are matched at
 * the end. The helpers return false with a message in *error, and the first failure ends the
 * parsing. ProgrammerArguments checks nothing itself and relies on a request that has passed those
 * checks.
 */
#include "station/job_request.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "cli/command_line.h"

using nlohmann::json;

namespace {

constexpr int32_t kBaudRates[] = {38400, 57600, 115200, 230400, 307200, 460800, 921600};
constexpr int64_t kChipOffsetStep = 0x10000;

// Returns false so that a caller can set the message and leave in one statement.
bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// An absent key keeps the default already in *out. A null is refused here, while GetInteger treats
// it as absent.
bool GetBool(const json& body, const char* key, bool* out, std::string* error) {
  if (!body.contains(key)) return true;
  if (!body[key].is_boolean()) return Fail(error, std::string("\"") + key + "\" must be true or false");
  *out = body[key].get<bool>();
  return true;
}

// An absent or null field succeeds without touching *out or *given, so the caller must put the
// default into *out beforehand.
bool GetInteger(const json& body, const char* key, int64_t low, int64_t high, int64_t* out, bool* given,
                std::string* error) {
  if (!body.contains(key) || body[key].is_null()) return true;
  const json& v = body[key];
  // 3.0 is a floating-point value in JSON terms and is refused. An unsigned value above INT64_MAX
  // turns negative in get<int64_t>() and so falls below `low`, which is 0 or 1 in the calls here.
  if (!v.is_number_integer() || v.get<int64_t>() < low || v.get<int64_t>() > high)
    return Fail(error, std::string("\"") + key + "\" must be a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high));
  *out = v.get<int64_t>();
  if (given) *given = true;
  return true;
}

bool ParsePorts(const json& body, std::vector<int32_t>* ports, std::string* error) {
  if (!body.contains("ports") || !body["ports"].is_string())
    return Fail(error, "\"ports\" must be a port list such as \"1-4,7\"");
  std::string text = body["ports"].get<std::string>();
  // Letters, spaces and other signs are refused before ParsePortList sees the text.
  if (text.empty() || text.find_first_not_of("0123456789,-") != std::string::npos)
    return Fail(error, "\"ports\" must be a port list such as \"1-4,7\"");
  int32_t list[kMaxPorts];
  int32_t count = 0;
  std::string message;
  if (!ParsePortList(text.c_str(), list, &count, &message)) {
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return Fail(error, "\"ports\": " + message);
  }
  if (count == 0) return Fail(error, "\"ports\" names no port");
  // insert() reports false for a number already in the set, so a port that comes up twice is
  // refused rather than merged.
  std::set<int32_t> seen;
  for (int i = 0; i < count; i++) {
    if (list[i] < 1 || list[i] > kMaxPortNumber)
      return Fail(error, "\"ports\": port numbers go from 1 to " + std::to_string(kMaxPortNumber));
    if (!seen.insert(list[i]).second) return Fail(error, "\"ports\": COM" + std::to_string(list[i]) + " is named twice");
  }
  // Reached only when the whole list has passed, so a refused list leaves *ports untouched.
  ports->assign(list, list + count);
  return true;
}

bool ParseSerials(const json& body, JobRequest* r, std::string* error) {
  if (!body.contains("serials") || body["serials"].is_null()) return true;
  if (!body["serials"].is_object()) return Fail(error, "\"serials\" must be an object of port numbers and labels");
  for (const auto& [key, value] : body["serials"].items()) {
    int32_t port = 0;
    // At most three digits keep std::stoi far from overflow. Leading zeros are allowed, so "07"
    // means port 7.
    bool numeric = !key.empty() && key.size() <= 3 && key.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) port = std::stoi(key);
    // Needs r->ports to be filled already, which is why the serials are parsed last.
    if (!numeric || std::find(r->ports.begin(), r->ports.end(), port) == r->ports.end())
      return Fail(error, "\"serials\": \"" + key.substr(0, 16) + "\" is not a port of this job");
    if (!value.is_string() || !IsPlainLabel(value.get<std::string>(), kMaxSerialLength))
      return Fail(error, "\"serials\": the label of COM" + key + " must be text of at most " +
                             std::to_string(kMaxSerialLength) + " characters");
    // An empty label is valid but makes no entry, the same as leaving the port out.
    if (!value.get<std::string>().empty()) r->serials[port] = value.get<std::string>();
  }
  return true;
}

}  // namespace

bool IsPlainLabel(const std::string& text, size_t max) {
  if (text.size() > max) return false;
  // Taken as unsigned, the bytes of UTF-8 letters are 0x80 and above and pass. With a signed char
  // they would be negative and count as control characters.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool ParseJobRequest(const std::string& text, JobRequest* r, std::string* error) {
  // The false turns exceptions off: malformed text comes back as a discarded value, which the next
  // line tests.
  json body = json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Fail(error, "the body must be a JSON object");
  static const std::set<std::string> kKeys = {"image",         "ports",          "baud",         "job",
                                              "update",        "erase_all",      "half_duplex",  "external_boot",
                                              "no_compression", "chip_select",   "chip_offset",  "min_read_timeout",
                                              "serials"};
  for (const auto& item : body.items())
    if (!kKeys.contains(item.key())) return Fail(error, "unknown field \"" + item.key().substr(0, 32) + "\"");

  *r = JobRequest{};
  if (body.contains("job")) {
    if (body["job"] == "program")
      r->kind = JobKind::kProgram;
    else if (body["job"] == "erase")
      r->kind = JobKind::kErase;
    else
      return Fail(error, "\"job\" must be \"program\" or \"erase\"");
  }
  if (!ParsePorts(body, &r->ports, error)) return false;

  int64_t v = 0;
  bool given = false;
  // `given` tells an absent image from a present one, as a program job must have it and an erase
  // job must not.
  if (!GetInteger(body, "image", 1, INT64_MAX, &v, &given, error)) return false;
  if (r->kind == JobKind::kProgram && !given) return Fail(error, "a program job needs an \"image\"");
  if (r->kind == JobKind::kErase && given) return Fail(error, "an erase job takes no \"image\"");
  r->imageId = given ? v : 0;

  // v still holds the image id, so the default baud rate is loaded before the read; without a
  // "baud" field 115200 stays.
  v = r->baud;
  if (!GetInteger(body, "baud", 1, INT32_MAX, &v, nullptr, error)) return false;
  // The range given to GetInteger only makes the value fit an int32_t; this list decides which
  // rates are accepted.
  if (std::find(std::begin(kBaudRates), std::end(kBaudRates), v) == std::end(kBaudRates))
    return Fail(error, "\"baud\" must be 38400, 57600, 115200, 230400, 307200, 460800 or 921600");
  r->baud = static_cast<int32_t>(v);

  if (!GetBool(body, "update", &r->update, error) || !GetBool(body, "erase_all", &r->eraseAll, error) ||
      !GetBool(body, "half_duplex", &r->halfDuplex, error) ||
      !GetBool(body, "external_boot", &r->externalBoot, error) ||
      !GetBool(body, "no_compression", &r->noCompression, error))
    return false;
  if (r->update && r->eraseAll) return Fail(error, "\"update\" and \"erase_all\" exclude each other");
  if (r->kind == JobKind::kErase && (r->update || r->eraseAll))
    return Fail(error, "an erase job takes neither \"update\" nor \"erase_all\"");

  if (!GetInteger(body, "chip_select", 0, 7, &v, &r->chipSelectGiven, error)) return false;
  r->chipSelect = static_cast<uint32_t>(v);
  v = 0;
  if (!GetInteger(body, "chip_offset", 0, UINT32_MAX, &v, &r->chipOffsetGiven, error)) return false;
  // 0x20000 passes, while 0x18000 leaves a remainder of 0x8000 and is refused. An absent offset is
  // 0 and passes too.
  if (v % kChipOffsetStep != 0) return Fail(error, "\"chip_offset\" must be a multiple of 0x10000");
  r->chipOffset = static_cast<uint32_t>(v);
  // An absent timeout stays 0, and ProgrammerArguments then leaves out -mrt. A client cannot send
  // 0 itself, because the range starts at 1.
  v = 0;
  if (!GetInteger(body, "min_read_timeout", 1, 600000, &v, nullptr, error)) return false;
  r->minReadTimeoutMs = static_cast<int32_t>(v);
  return ParseSerials(body, r, error);
}

std::string PortListText(const std::vector<int32_t>& ports) {
  // Ranges are written out: a request for "1-3,7" becomes "1,2,3,7".
  std::string text;
  for (int32_t p : ports) text += (text.empty() ? "" : ",") + std::to_string(p);
  return text;
}

std::vector<std::string> ProgrammerArguments(const JobRequest& r, const std::string& imagePath) {
  std::vector<std::string> args;
  // Here -e stands alone without an image; in a program job it follows the image when eraseAll is
  // set. An erase of ports 1 and 2 with defaults gives: -e -l 1,2 -b 115200.
  if (r.kind == JobKind::kErase) {
    args.push_back("-e");
  } else {
    args.push_back(imagePath);
    if (r.eraseAll) args.push_back("-e");
    if (r.update) args.push_back("-u");
    if (r.noCompression) args.push_back("-nc");
  }
  args.insert(args.end(), {"-l", PortListText(r.ports), "-b", std::to_string(r.baud)});
  if (r.halfDuplex) args.push_back("-hd");
  if (r.externalBoot) args.push_back("-xb");
  // The flags rather than the values decide, so an explicit 0 is still passed on.
  if (r.chipSelectGiven) args.insert(args.end(), {"-c", std::to_string(r.chipSelect)});
  if (r.chipOffsetGiven) args.insert(args.end(), {"-o", std::to_string(r.chipOffset)});
  if (r.minReadTimeoutMs > 0) args.insert(args.end(), {"-mrt", std::to_string(r.minReadTimeoutMs)});
  return args;
}
