/*
 * Decodes length-prefixed binary frames from a byte stream and turns them into changes of a port's
 * status. Bytes enter through Feed, and the caller then takes frames out of Next until it returns
 * false. ApplyFrame moves a port from state to state by the frame's code, and FailUnfinished
 * closes a port for which no result came. A non-empty result is final: after it neither function
 * changes the port.
 */
#include "station/frames.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/errors.h"

namespace {

// Needs four readable bytes and gives the same value on a host of either byte order: 0A 00 00 00
// is 10. The bytes are read as unsigned so that 0x80 and above are not sign-extended into the
// higher bits.
uint32_t Le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

// Splits "a b rest..." into its first two words and the rest.
void SplitWords(const std::string& text, std::string* first, std::string* second, std::string* rest) {
  // "2 Acme X 10" gives "2", "Acme" and "X 10". Words that are absent leave their outputs as they
  // were.
  size_t a = text.find(' ');
  *first = text.substr(0, a);
  if (a == std::string::npos) return;
  size_t b = text.find(' ', a + 1);
  *second = text.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos) *rest = text.substr(b + 1);
}

// Numbers of a report text ("12 34 0.5 1.5 2.0"), as many as there are, at most `max`.
int Numbers(const std::string& text, double* out, int max) {
  int n = 0;
  const char* p = text.c_str();
  while (n < max) {
    char* end = nullptr;
    double v = strtod(p, &end);
    // strtod leaves end at p when it finds no number, which covers the end of the text as well as
    // a word.
    if (end == p) break;
    out[n++] = v;
    p = end;
  }
  return n;
}

// Clamped before the cast, and fractions are cut off: 99.9 gives 99, 250 gives 100.
int32_t Percent(double v) { return v < 0 ? 0 : (v > 100 ? 100 : static_cast<int32_t>(v)); }

}  // namespace

void FrameReader::Feed(const char* data, size_t size) {
  // After a bad length the next frame's start cannot be found, so further bytes are dropped.
  if (broken_) return;
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.append(data, size);
}

bool FrameReader::Next(Frame* frame) {
  if (broken_ || pending() < 4) return false;
  uint32_t length = Le32(buffer_.data() + offset_);
  // The length counts port (4), code (4) and at least one byte of text, hence 9. It is checked
  // before waiting for the body, or a huge length would keep the buffer growing.
  if (length < 9 || length > kMaxFrameLength) {
    broken_ = true;
    return false;
  }
  // offset_ has not moved yet, so the next call reads the same length again. A text of "0" with
  // its zero byte has length 10 and needs 14 bytes here.
  if (pending() < 4 + length) return false;
  const char* p = buffer_.data() + offset_ + 4;
  frame->port = static_cast<int32_t>(Le32(p));
  frame->code = static_cast<int32_t>(Le32(p + 4));
  // The text ends at its zero byte (or at the frame's end if a writer left it out).
  const char* text = p + 8;
  size_t size = length - 8;
  frame->text.assign(text, strnlen(text, size));
  offset_ += 4 + length;
  // Erasing moves the remaining bytes to the front, so it waits until over 64 KiB are consumed and
  // they make up more than half of the buffer.
  if (offset_ > 65536 && offset_ * 2 > buffer_.size()) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return true;
}

bool ApplyFrame(PortStatus& port, JobKind kind, const Frame& frame, double elapsed) {
  if (port.finished()) return false;  // nothing after a port's result changes it
  port.seconds = elapsed;
  double n[5] = {};
  switch (frame.code) {
    case kReportTransferProgress:
      // Every 100 ms while detecting; the percentage only counts once a transfer runs.
      if (port.state == "waiting") port.state = "detecting";
      if (port.state != "detecting" && Numbers(frame.text, n, 1) == 1) port.transferred = Percent(n[0]);
      return false;
    case kReportFlashFound: {
      if (frame.text.starts_with("?")) {  // the detection spinner
        port.state = "detecting";
        return false;
      }
      std::string count, manufacturer, chip;
      SplitWords(frame.text, &count, &manufacturer, &chip);
      // "2 Acme X10" becomes "2 x Acme X10"; with any other count the number is left out.
      port.flash = (count == "2" ? "2 x " : "") + manufacturer + (chip.empty() ? "" : " " + chip);
      port.state = kind == JobKind::kErase ? "erasing" : "loading";
      return true;
    }
    case kReportTarget: {
      std::string rest;
      SplitWords(frame.text, &port.baseband, &port.rf, &rest);
      if (!rest.empty()) port.rf += " " + rest;
      return true;
    }
    case kReportFileLoaded:
      port.state = "programming";
      return true;
    case kReportProgramProgress: {
      int got = Numbers(frame.text, n, 4);
      // A text with fewer than two numbers keeps the old percentages, but the state still moves
      // on.
      if (got >= 2) {
        port.transferred = Percent(n[0]);
        port.programmed = Percent(n[1]);
      }
      if (got >= 4) {
        port.eraseSeconds = n[2];
        port.programSeconds = n[3];
      }
      port.state = "programming";
      return false;
    }
    case kReportProgrammed:
      if (Numbers(frame.text, n, 3) == 3) {
        port.eraseSeconds = n[1];
        port.programSeconds = n[2];
      }
      port.transferred = port.programmed = 100;
      port.state = "programmed";
      return true;
    case kReportErased:
      port.state = "erased";
      return true;
    case kReportResult:
      if (frame.text == "0") {
        port.result = "PASS";
        port.state = "passed";
      } else {
        port.result = "FAIL";
        port.state = "failed";
        // A message from an earlier failure frame is kept, as it says more than this general one.
        if (port.message.empty()) port.message = "The programmer reported a failure without a message";
      }
      return true;
    case kReportRead:
    case kReportLog:
      return false;
    default:
      // This stores the reason only. The port stays unfinished until a result frame or
      // FailUnfinished sets its result.
      if (frame.code >= 1 && frame.code <= kLastError) {  // a failure: its code and message
        port.code = frame.code;
        port.message = frame.text;
        while (!port.message.empty() && (port.message.back() == '\n' || port.message.back() == '\r'))
          port.message.pop_back();
        return true;
      }
      return false;
  }
}

void FailUnfinished(PortStatus& port, const std::string& message) {
  if (port.finished()) return;
  port.result = "FAIL";
  port.state = "failed";
  if (port.message.empty()) port.message = message;
}
