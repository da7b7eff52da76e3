// Target wake-up: baud rate and protocol detection, the switch to the binary protocol and the
// frames that send the firmware into the boot ROM.
#include "link/wakeup.h"

#include <cstdio>
#include <cstring>

#include "agents/common/protocol.h"
#include "link/serial_state.h"
#include "link/log_sink.h"
#include "link/serial.h"
#include "link/stop_request.h"

const int32_t kDetectBaudRates[6] = {38400, 57600, 4800, 19200, 9600, 115200};

const uint8_t InternalBootFrame[9] = {BOOT_FRAME_START1, BOOT_FRAME_START2, 0x00, 0x01, 0x94,
                                      0x00, 0x94, BOOT_FRAME_END1, BOOT_FRAME_END2};
const uint8_t AltInternalBootFrame[10] = {BOOT_FRAME_START1, BOOT_FRAME_START2, 0x00, 0x02, 0xEE,
                                          0x94, 0x81, 0x82, BOOT_FRAME_END1, BOOT_FRAME_END2};
const uint8_t PreambleFrame[13] = {BOOT_FRAME_START1, BOOT_FRAME_START2, 0x00, 0x05, 0x02,
                                   0xA0, 0x00, 0xEE, 0x00, 0x81, 0x90, BOOT_FRAME_END1,
                                   BOOT_FRAME_END2};

namespace {

constexpr char kSwitchSentenceBody[] = "PVRN100,0,38400,8,1,0";
constexpr size_t kDetectFill = 1023;  // of a 1024-byte buffer, which keeps a terminating zero
constexpr uint32_t kMaxLineErrors = 10;

int WriteAll(SerialState& port, const void* bytes, uint32_t count) {
  uint32_t written = 0;
  return WriteComm(port, bytes, count, &written) && written == count;
}

}  // namespace

uint8_t NmeaChecksum(const char* body) {
  uint8_t sum = 0;
  for (const char* p = body; *p != '\0' && *p != '*'; p++) sum ^= static_cast<uint8_t>(*p);
  return sum;
}

void BuildSwitchToBinarySentence(char* out) {
  snprintf(out, kSwitchSentenceLength + 1, "$%s*%02X\r\n", kSwitchSentenceBody,
           NmeaChecksum(kSwitchSentenceBody));
}

int IsNmeaBuffer(const uint8_t* bytes, size_t count) {
  static const uint8_t kStart[5] = {'\r', '\n', '$', 'G', 'P'};
  for (size_t i = 0; i + sizeof kStart <= count; i++)
    if (bytes[i] == '\r' && memcmp(bytes + i, kStart, sizeof kStart) == 0) return 1;
  return 0;
}

int IsBinaryProtocolBuffer(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    if (bytes[i] != BOOT_FRAME_START1) {
      i++;
      continue;
    }
    // the last A0 of a run starts
    while (i + 1 < count && bytes[i + 1] == BOOT_FRAME_START1) i++;
    if (i + 1 >= count) return 0;
    if (bytes[i + 1] != BOOT_FRAME_START2) {
      i++;
      continue;
    }
    size_t next = i + 2;  // after a refused candidate the search resumes past its A0 A2
    if (i + 4 > count) return 0;
    size_t length = static_cast<size_t>(bytes[i + 2]) << 8 | bytes[i + 3];
    size_t payload = i + 4;
    if (length == 0 || payload + length + 4 > count) {
      i = next;
      continue;
    }
    uint32_t sum = 0;
    for (size_t k = 0; k < length; k++) sum += bytes[payload + k];
    const uint8_t* tail = bytes + payload + length;
    if (tail[0] == ((sum & 0x7FFF) >> 8) && tail[1] == (sum & 0xFF) && tail[2] == BOOT_FRAME_END1 &&
        tail[3] == BOOT_FRAME_END2)
      return 1;
    i = next;
  }
  return 0;
}

int IsCommSilent(SerialState& port) {
  if (!PurgeComm(port)) LogF(port.log, "PurgeComm in IsCommSilent failed\n");
  uint8_t buf[10];
  uint32_t got = 0;
  if (!ReadComm(port, buf, sizeof buf, &got) || got == 0) return 1;
  LogBytes(port.log, "Comm silent buffer: ", buf, got, "%02x ");
  return 0;
}

DetectOutcome DetectBaudRateAndProtocol(SerialState& port, int32_t* baud, int32_t* protocol) {
  *baud = 0;
  *protocol = kProtocolUnknown;
  if (!SetCommEventMask(port, kEvRxChar | kEvErr)) return kDetectPortFailure;
  uint8_t buf[kDetectFill + 1];
  for (int32_t rate : kDetectBaudRates) {
    if (!PurgeComm(port)) LogF(port.log, "PurgeComm in DetectBaudRateAndProtocol failed");
    if (!SetCommBaud(port, rate)) return kDetectPortFailure;
    LogF(port.log, "Detecting protocol at baud rate: %d\n", rate);
    uint32_t errors = 0;
    size_t fill = 0;
    bool lastWasError = true;
    bool expired = false;
    while (fill < kDetectFill && errors < kMaxLineErrors) {
      uint32_t events = 0;
      CommEventResult r = WaitCommEvent(port, &events);
      if (r == kCommEventFailed) return kDetectPortFailure;
      if (r == kCommEventTimedOut) {  // the receiver went quiet: give this rate up
        expired = true;
        break;
      }
      uint32_t waiting = 0;
      // Without the count of waiting bytes the batch can be neither read nor discarded.
      if (!ClearCommError(port, &waiting)) return kDetectPortFailure;
      uint32_t got = 0;
      if (events & kEvErr) {
        errors++;
        fill = 0;
        lastWasError = true;
        uint32_t discard = waiting < sizeof buf ? waiting : sizeof buf;
        if (discard > 0 && !ReadComm(port, buf, discard, &got)) return kDetectPortFailure;
      } else if (events & kEvRxChar) {
        lastWasError = false;
        uint32_t room = static_cast<uint32_t>(kDetectFill - fill);
        uint32_t want = waiting < room ? waiting : room;
        if (want > 0 && !ReadComm(port, buf + fill, want, &got)) return kDetectPortFailure;
        fill += got;
      }
    }
    if (!expired && !lastWasError && errors < kMaxLineErrors) {
      buf[kDetectFill] = 0;
      if (IsNmeaBuffer(buf, kDetectFill)) {
        *baud = rate;
        *protocol = kProtocolNmea;
        LogF(port.log, "NMEA protocol buffer: %s", reinterpret_cast<const char*>(buf));
        return kDetectFound;
      }
      if (IsBinaryProtocolBuffer(buf, kDetectFill)) {
        *baud = rate;
        *protocol = kProtocolBinary;
        LogBytes(port.log, "Varn protocol buffer: ", buf, kDetectFill, "%02x ");
        return kDetectFound;
      }
      LogBytes(port.log, "Unknown protocol buffer: ", buf, kDetectFill, "%02x ");
      continue;
    }
    LogF(port.log, "State: %s No errors: %d\n", lastWasError ? "ERROR" : "OK", static_cast<int>(errors));
  }
  return kDetectNoneFound;
}

void SendPreambleFrame(SerialState& port) {
  // Nothing of ours runs on the receiver yet: a stop request may cut any wait short.
  StopCutsReads cut(port);
  SetCommBaud(port, 57600);
  WriteAll(port, PreambleFrame, sizeof PreambleFrame);
  SleepComm(port, 1000);
  if (IsCommSilent(port)) SetCommBaud(port, 38400);
}

// A silent receiver waits in its boot ROM at 38400: the port goes there from `rate`.
static void ReturnTo38400(SerialState& port, int32_t rate) {
  if (rate == 38400) return;
  LogF(port.log, "Setting baud rate to 38400 baud");
  SetCommBaud(port, 38400);
}

int ForceInternalBoot(SerialState& port) {
  StopCutsReads cut(port);
  SleepComm(port, 1000);
  if (IsCommSilent(port)) {
    LogF(port.log, "Target is silent");
    // The preamble leaves the port at 57600 when the receiver fell silent only after its check.
    ReturnTo38400(port, port.baudRate);
    SetCommEventMask(port, port.savedEventMask);
    return 1;
  }
  int32_t baud = 0;
  int32_t protocol = 0;
  DetectOutcome outcome = DetectBaudRateAndProtocol(port, &baud, &protocol);
  if (outcome == kDetectNoneFound) LogF(port.log, "Protocol detection failed");
  if (outcome != kDetectFound) return 0;
  LogF(port.log, "Baud rate: %d", baud);
  LogF(port.log, protocol == kProtocolNmea ? "Protocol: NMEA" : "Protocol: VARN");

  if (protocol == kProtocolNmea) {
    LogF(port.log, "Switching to VARN protocol at 38400 baud");
    char sentence[kSwitchSentenceLength + 1];
    BuildSwitchToBinarySentence(sentence);
    WriteAll(port, sentence, kSwitchSentenceLength);
    SleepComm(port, 2000);
    outcome = DetectBaudRateAndProtocol(port, &baud, &protocol);
    if (outcome == kDetectNoneFound) LogF(port.log, "New protocol detection failed");
    if (outcome != kDetectFound) return 0;
    LogF(port.log, "Baud rate: %d", baud);
    LogF(port.log, protocol == kProtocolNmea ? "New protocol: NMEA" : "New protocol: VARN");
  }

  LogF(port.log, "Sending Varn binary command for internal boot execution");
  WriteAll(port, InternalBootFrame, sizeof InternalBootFrame);
  FlushComm(port);
  SleepComm(port, 2000);
  if (!IsCommSilent(port)) {
    LogF(port.log, "Sending VarnLoc binary command for internal boot execution");
    WriteAll(port, AltInternalBootFrame, sizeof AltInternalBootFrame);
    FlushComm(port);
    SleepComm(port, 2000);
    if (!IsCommSilent(port)) {
      LogF(port.log, "Can not force target to execute internal boot code");
      return 0;
    }
  }
  LogF(port.log, "Target is silent now");
  ReturnTo38400(port, baud);
  LogF(port.log, "Target is ready for flashing");
  SetCommEventMask(port, port.savedEventMask);
  return 1;
}
