// Boot ROM download (echo and little-endian checksum) and the "S" loader protocol.
#include "link/bootload.h"

#include <chrono>
#include <thread>

#include "link/serial_state.h"
#include "link/log_sink.h"
#include "link/serial.h"

namespace {

constexpr uint32_t kLoaderPiece = 512;
constexpr uint8_t kAck = BOOT_ACK;  // written from memory

int WriteAll(SerialState& port, const void* bytes, uint32_t count) {
  uint32_t written = 0;
  return WriteComm(port, bytes, count, &written) && written == count;
}

// One read of one byte; 0 when it failed or nothing came.
int ReadByte(SerialState& port, uint8_t* byte) {
  uint32_t got = 0;
  return ReadComm(port, byte, 1, &got) && got == 1;
}

// Writes one byte and requires the same byte back.
int SendEchoed(SerialState& port, uint8_t byte) {
  uint8_t echo = 0;
  return WriteAll(port, &byte, 1) && ReadByte(port, &echo) && echo == byte;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Two bytes at 38400 take 0.5 ms on the line and a USB adapter adds about a frame (1 ms). On a
// pseudo-terminal the receiver's reader must run before the switch. Measured with 32 simulated
// receivers connecting at once on 2 cores (load about 28), simulators without real-time
// priority: 1 ms garbled the command in 38 of 640 connects, 10 ms in 3 of 320, 25 ms in none of
// 1504.
constexpr int kSwitchSettleMs = 25;

}  // namespace

uint32_t BootLoaderChecksum(const uint8_t* image, uint32_t length) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; i += 4) {
    uint32_t word = 0;
    for (uint32_t k = 0; k < 4 && i + k < length; k++) word |= static_cast<uint32_t>(image[i + k]) << (8 * k);
    sum += word;
  }
  return sum;
}

BootLoaderOutcome DownloadBootLoaderWithOutcome(SerialState& port, const uint8_t* image, uint32_t length) {
  if (length > 0xFFFF) return kBootLoaderRefused;  // the boot ROM takes a 16-bit length
  uint32_t hostSum = BootLoaderChecksum(image, length);
  UseShortReadTimeouts(port);
  static const uint8_t kProbe[2] = {BOOT_ROM_PROBE, 0x00};
  uint8_t answer = 0;
  if (!WriteAll(port, kProbe, sizeof kProbe)) {
    UseNormalReadTimeouts(port);
    return kBootLoaderRefused;
  }
  uint32_t got = 0;
  int readOk = ReadComm(port, &answer, 1, &got);
  UseNormalReadTimeouts(port);
  if (!readOk) return kBootLoaderRefused;
  if (got == 0) return kBootLoaderDone;  // no boot ROM of this kind: the loader protocol follows directly
  if (answer != BOOT_ACK) return kBootLoaderRefused;
  LogF(port.log, "Received ACK from the target");
  // From here on the boot ROM is inside its download: a failure leaves it waiting for the rest.
  if (!WriteAll(port, &kAck, 1)) return kBootLoaderCut;

  if (!SendEchoed(port, static_cast<uint8_t>(length)) ||
      !SendEchoed(port, static_cast<uint8_t>(length >> 8)))
    return kBootLoaderCut;
  for (uint32_t i = 0; i < length; i++)
    if (!SendEchoed(port, image[i])) return kBootLoaderCut;
  LogF(port.log, "Program sent to Veskar successfully");

  uint32_t targetSum = 0;
  for (int k = 0; k < 4; k++) {
    uint8_t b = 0;
    if (!ReadByte(port, &b)) return kBootLoaderCut;
    targetSum |= static_cast<uint32_t>(b) << (8 * k);
  }
  if (targetSum != hostSum) {
    LogF(port.log, "Checksum mismatch: host - 0x%08x target 0x%08x", hostSum, targetSum);
    return kBootLoaderCut;
  }
  LogF(port.log, "Checksums match");
  uint8_t ack = 0;
  if (!WriteAll(port, &kAck, 1) || !ReadByte(port, &ack)) return kBootLoaderCut;
  return ack == BOOT_ACK ? kBootLoaderDone : kBootLoaderCut;
}

int DownloadBootLoader(SerialState& port, const uint8_t* image, uint32_t length) {
  return DownloadBootLoaderWithOutcome(port, image, length) == kBootLoaderDone;
}

void FinishBootRomDownload(SerialState& port) {
  // Filler the boot ROM echoes while it still takes program bytes; once it has them all it
  // sends its checksum and, on a byte that is neither ACK nor the probe's first, waits for the
  // probe again. A 16-bit length bounds how much it can still take.
  static const uint8_t kFiller[64] = {};
  UseShortReadTimeouts(port);
  for (uint32_t sent = 0; sent < 0x10000 + 2 * sizeof kFiller; sent += sizeof kFiller) {
    uint8_t echo[sizeof kFiller + 4];
    uint32_t got = 0;
    if (!WriteAll(port, kFiller, sizeof kFiller) || !ReadComm(port, echo, sizeof echo, &got) ||
        got < sizeof kFiller)
      break;
  }
  UseNormalReadTimeouts(port);
  PurgeComm(port);
}

int SendProgramToLoader(SerialState& port, const uint8_t* image, uint32_t length,
                        int32_t jobBaudRate) {
  if (jobBaudRate >= 115200) {
    static const uint8_t kSwitch[2] = {BOOT_LOADER_COMMAND, BOOT_LOADER_TO_115200};
    if (!SetCommEventMask(port, kEvTxEmpty) || !WriteAll(port, kSwitch, sizeof kSwitch) ||
        !WaitTxEmpty(port))
      return 0;
    // An empty transmit queue does not mean the two bytes have left the line: a USB adapter
    // still holds them in its own buffer, and a pseudo-terminal hands them over whenever its
    // reader runs. Switching the rate under them would garble the command, so allow them
    // kSwitchSettleMs to go out first.
    SleepMs(kSwitchSettleMs);
    if (!SetCommBaud(port, 115200)) return 0;
    SleepMs(1);
  }
  const uint8_t header[6] = {BOOT_LOADER_COMMAND, BOOT_LOADER_DOWNLOAD,
                             static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  if (!WriteAll(port, header, sizeof header)) return 0;
  for (uint32_t done = 0; done < length; done += kLoaderPiece) {
    uint32_t piece = length - done < kLoaderPiece ? length - done : kLoaderPiece;
    if (!WriteAll(port, image + done, piece)) return 0;
  }
  static const uint8_t kEntry[4] = {0, 0, 0, 0};
  if (!WriteAll(port, kEntry, sizeof kEntry)) return 0;
  uint8_t ack = 0;
  return ReadByte(port, &ack) && ack == BOOT_ACK;
}
