// The receiver before its CPU runs: the boot ROMs' download protocols and the firmware that a
// receiver in external boot mode runs.
#include "sim/receiver.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstring>

#include "agents/common/protocol.h"
#include "sim/lineutil.h"
#include "sim/receiver_parts.h"

namespace varnsim {


void Receiver::EnterBoot() {
  rxLastNs_ = 0;
  txFreeNs_ = 0;
  romBaud_ = 38400;
  romState_ = 0;
  if (o_.externalBoot && !firmwareLeft_) {
    mode_ = kFirmware;
    fwBinary_ = o_.binaryFirmware;
    fwBaud_ = o_.firmwareBaud;
    FirmwareText();
    fwNextNs_ = Now();
    fwIn_.clear();
    Trace("firmware: %s at %u baud", fwBinary_ ? "binary" : "NMEA", fwBaud_);
    return;
  }
  firmwareLeft_ = false;
  mode_ = chip_ == 0x25 ? kRom25 : kRomS;
  Trace("boot ROM listening at 38400 baud");
}


void Receiver::FirmwareText() {
  fwPos_ = 0;
  fwText_.clear();
  if (!fwBinary_) {
    fwText_ = NmeaSentence("GPGGA,235959.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,46.9,M,,") +
              NmeaSentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1") +
              NmeaSentence("GPRMC,235959.00,A,4807.0380,N,01131.0000,E,0.0,0.0,311226,,,A");
    return;
  }
  std::vector<uint8_t> f1 = BinaryFrame({0x29, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                         0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D});
  std::vector<uint8_t> f2 = BinaryFrame({0x04, 0x07, 0xE2, 0x01, 0x00, 0x00, 0x08, 0x0C});
  fwText_.assign(f1.begin(), f1.end());
  fwText_.append(f2.begin(), f2.end());
}


uint64_t Receiver::RunRomS() {
  for (int c; mode_ == kRomS && (c = RxPop()) >= 0;) {
    uint8_t b = (uint8_t)c;
    switch (romState_) {
      case 0:
        if (b == BOOT_LOADER_COMMAND) romState_ = 1;
        break;
      case 1:
        romState_ = 0;
        if (b == BOOT_LOADER_TO_115200) {
          romBaud_ = 115200;
          Trace("boot ROM: 115200 baud");
        } else if (b == BOOT_LOADER_DOWNLOAD) {
          romState_ = 2;
          romCount_ = romLen_ = romPos_ = romEntry_ = 0;
        }
        break;
      case 2:
        romLen_ = romLen_ << 8 | b;
        if (++romCount_ == 4) {
          romCount_ = 0;
          romState_ = romLen_ ? 3 : 4;
          if (romLen_ > ram_.size())
            Trace("boot ROM: program of %u bytes, only %zu kept", romLen_, ram_.size());
        }
        break;
      case 3:
        if (romPos_ < ram_.size()) ram_[romPos_] = b;
        if (++romPos_ == romLen_) romState_ = 4;
        break;
      case 4:
        romEntry_ = romEntry_ << 8 | b;
        if (++romCount_ == 4) {
          regs_[0x80030008] = UartDivisor(chip_, romBaud_);
          StartCpu(romEntry_ & ~1u);
          return 0;
        }
        break;
    }
  }
  return NextRx();
}


uint64_t Receiver::RunRom25() {
  for (int c; mode_ == kRom25 && (c = RxPop()) >= 0;) {
    uint8_t b = (uint8_t)c;
    switch (romState_) {
      case 0:
        if (b == BOOT_ROM_PROBE) romState_ = 1;
        break;
      case 1:
        if (b == 0x00) {
          Transmit(BOOT_ACK, romBaud_);
          romState_ = 2;
        } else if (b != BOOT_ROM_PROBE) {
          romState_ = 0;
        }
        break;
      case 2:
        romState_ = b == BOOT_ACK ? 3 : b == BOOT_ROM_PROBE ? 1 : 0;
        romCount_ = romLen_ = romPos_ = 0;
        break;
      case 3:
        Transmit(b, romBaud_);
        romLen_ |= (uint32_t)b << (8 * romCount_);
        if (++romCount_ == 2) romState_ = romLen_ ? 4 : 5;
        break;
      case 4:
        Transmit(b, romBaud_);
        if (romPos_ < ram_.size()) ram_[romPos_] = b;
        if (++romPos_ == romLen_) romState_ = 5;
        break;
      case 5:
        romState_ = b == BOOT_ACK ? 6 : b == BOOT_ROM_PROBE ? 1 : 0;
        if (b == BOOT_ACK) {
          regs_[0xE0005000] = UartDivisor(0x25, romBaud_);
          StartCpu(kRam25);
          return 0;
        }
        break;
    }
    if (romState_ == 5 && romCount_ == 2) {
      uint32_t n = romLen_ < ram_.size() ? romLen_ : (uint32_t)ram_.size();
      uint32_t sum = WordSum(ram_.data(), n);
      for (int k = 0; k < 4; k++) Transmit((uint8_t)(sum >> (8 * k)), romBaud_);
      romCount_ = 3;
    }
  }
  return NextRx();
}


uint64_t Receiver::RunFirmware() {
  for (int c; mode_ == kFirmware && (c = RxPop()) >= 0;) FirmwareByte((uint8_t)c);
  if (mode_ != kFirmware) return 0;
  uint64_t now = Now();
  uint64_t period = 10000000000ull / fwBaud_;
  if (fwNextNs_ + 50000000ull < now) fwNextNs_ = now - 50000000ull;
  while (fwNextNs_ <= now) {
    // Nobody reading: the bytes are lost on the line, as on a real one.
    if (!outputBlocked_ && out_.size() < 4096) Transmit((uint8_t)fwText_[fwPos_], fwBaud_);
    fwPos_ = (fwPos_ + 1) % fwText_.size();
    fwNextNs_ += period;
  }
  uint64_t next = fwNextNs_ + 2000000ull;
  uint64_t rx = NextRx();
  return rx < next ? rx : next;
}


void Receiver::FirmwareByte(uint8_t b) {
  if (!fwBinary_) {
    if (b == '$') fwIn_.clear();
    if (b != '$' && fwIn_.empty()) return;
    fwIn_.push_back(b);
    if (fwIn_.size() > 120) {
      fwIn_.clear();
      return;
    }
    if (b != '\n') return;
    std::string line(fwIn_.begin(), fwIn_.end());
    fwIn_.clear();
    size_t star = line.find('*');
    if (star == std::string::npos || line.size() < star + 5 || line[star + 3] != '\r') return;
    std::string body = line.substr(1, star - 1);
    unsigned ck = 0;
    if (std::sscanf(line.c_str() + star + 1, "%2x", &ck) != 1) return;
    if (ck != NmeaChecksum(body)) {
      Trace("firmware: sentence with a bad checksum ignored");
      return;
    }
    if (body == "PVRN100,0,38400,8,1,0") {
      Trace("firmware: switching to the binary protocol at 38400 baud");
      fwBinary_ = true;
      fwBaud_ = 38400;
      FirmwareText();
      fwNextNs_ = Now();
    }
    return;
  }
  fwIn_.push_back(b);
  for (;;) {
    while (!fwIn_.empty() && fwIn_[0] != BOOT_FRAME_START1) fwIn_.erase(fwIn_.begin());
    if (fwIn_.size() < 2) return;
    if (fwIn_[1] != BOOT_FRAME_START2) {
      fwIn_.erase(fwIn_.begin());
      continue;
    }
    if (fwIn_.size() < 4) return;
    size_t len = (size_t)fwIn_[2] << 8 | fwIn_[3];
    if (len == 0 || len > 1023) {
      fwIn_.erase(fwIn_.begin());
      continue;
    }
    if (fwIn_.size() < len + 8) return;
    uint32_t sum = 0;
    for (size_t i = 0; i < len; i++) sum += fwIn_[4 + i];
    uint32_t field = (uint32_t)fwIn_[4 + len] << 8 | fwIn_[5 + len];
    if ((field & 0x7FFF) == (sum & 0x7FFF) && fwIn_[6 + len] == BOOT_FRAME_END1 &&
        fwIn_[7 + len] == BOOT_FRAME_END2) {
      std::vector<uint8_t> payload(fwIn_.begin() + 4, fwIn_.begin() + 4 + len);
      fwIn_.erase(fwIn_.begin(), fwIn_.begin() + len + 8);
      FirmwareFrame(payload);
      if (mode_ != kFirmware) return;
      continue;
    }
    fwIn_.erase(fwIn_.begin());
  }
}


void Receiver::FirmwareFrame(const std::vector<uint8_t>& p) {
  bool main = p == std::vector<uint8_t>{0x94};
  bool alt = p == std::vector<uint8_t>{0xEE, 0x94};
  if ((main && o_.bootFrame != 1) || (alt && o_.bootFrame != 0)) {
    Trace("firmware: %s internal boot frame obeyed", main ? "main" : "alternative");
    firmwareLeft_ = true;
    EnterBoot();
    return;
  }
  if (p == std::vector<uint8_t>{0x02, 0xA0, 0x00, 0xEE, 0x00}) {
    Trace("firmware: preamble frame accepted");
    return;
  }
  Trace("firmware: frame with %zu payload bytes ignored", p.size());
}

}  // namespace varnsim
