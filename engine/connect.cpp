#include <cstdio>
#include <cstring>
#include <strings.h>

#include "agents/common/chips.h"
#include "agents/images.h"
#include "chiplist/chiplist.h"
#include "engine/context.h"
#include "engine/detect_tables.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/internal.h"
#include "engine/log.h"
#include "engine/port_memory.h"
#include "engine/recovery.h"
#include "engine/stop.h"
#include "link/bootload.h"
#include "link/serial.h"
#include "link/usb.h"
#include "link/wakeup.h"
#include "protocol/commands.h"
#include "protocol/download.h"

// ---- Decoding tables ------------------------------------------------------------------

namespace {

struct BasebandRow {
  uint8_t byte;
  int32_t code;
  const char* name;
  int clock;  // RF_CLOCK_...
};
#define BASEBAND_ROW_(byte, code, name, ramTop, rf, clock, uart) {byte, code, name, clock},
constexpr BasebandRow kBasebands[] = {BASEBAND_CHIPS(BASEBAND_ROW_)};
#undef BASEBAND_ROW_

const BasebandRow* BasebandByCode(int32_t code) {
  if (code == BASEBAND_BX32_ENGINE) code = BasebandCodeOfByte(BASEBAND_BX32_CODE);
  for (const BasebandRow& row : kBasebands)
    if (row.code == code) return &row;
  return nullptr;
}

// The RF chips by the byte the detection agent gives for them.
struct RfRow {
  uint8_t byte;
  int32_t code;
  const char* name;
};
constexpr RfRow kRfChips[] = {
    {0, kRfCodeRx30, "RX30"}, {1, 4, "RX31"}, {2, 6, "RX33"}, {3, 5, "RX32"}, {255, 3, "RX20"}};
// An older number of the RX20: named, never detected.
constexpr int32_t kRfCodeOldRx20 = 1;

}  // namespace

int32_t BasebandCodeOfByte(uint8_t b) {
  for (const BasebandRow& row : kBasebands)
    if (row.byte == b) return row.code;
  return 0;
}

int32_t BasebandCodeWithRf(int32_t baseband, uint8_t basebandByte, uint8_t rfByte) {
  return basebandByte == BASEBAND_BX32_CODE && rfByte == BASEBAND_BX32_RF_CHIP ? BASEBAND_BX32_ENGINE
                                                                               : baseband;
}

const char* BasebandCodeName(int32_t baseband) {
  if (baseband == BASEBAND_BX32_ENGINE) return BASEBAND_BX32_NAME;
  const BasebandRow* row = BasebandByCode(baseband);
  return row ? row->name : "UNK";
}

namespace {

int ClockKind(int32_t baseband) {
  const BasebandRow* row = BasebandByCode(baseband);
  return row ? row->clock : RF_CLOCK_NONE;
}

}  // namespace

bool HasRfClockStep(int32_t baseband) { return ClockKind(baseband) != RF_CLOCK_NONE; }

int32_t RfCodeOfByte(uint8_t b) {
  for (const RfRow& row : kRfChips)
    if (row.byte == b) return row.code;
  return 0;
}

const char* RfCodeName(int32_t code) {
  if (code == kRfCodeOldRx20) code = RfCodeOfByte(255);
  for (const RfRow& row : kRfChips)
    if (row.code == code) return row.name;
  return "UNK";
}

namespace {

struct ClockRow {
  uint8_t key;
  uint32_t hz;
};

uint32_t Lookup(const ClockRow* rows, int n, uint32_t key) {
  for (int i = 0; i < n; ++i)
    if (rows[i].key == key) return rows[i].hz;
  return 0;
}

// The clocks by a field of the chip configuration word A, per way of reading the clock.
constexpr uint32_t kByA12WithB[3] = {16369000, 24553500, 26000000};  // field value 3: word B decides
constexpr uint32_t kByA6[8] = {0, 33600000, 19200000, 16800000, 13000000, 24553500, 26000000, 16369000};
constexpr uint32_t kByA7[8] = {38400000, 33600000, 19200000, 16800000,
                               13000000, 24553500, 26000000, 16369000};
constexpr uint32_t kByA12[4] = {13000000, 24553500, 26000000, 16369000};

// The clock by the low five bits of the clock configuration word B, for the RX30 and for the
// other RF chips.
constexpr ClockRow kRx30ByB[] = {{0, 13000000},  {10, 16369000}, {11, 16800000},
                                 {18, 19200000}, {29, 24553500}, {31, 26000000}};
constexpr ClockRow kOtherByB[] = {{0, 13000000},  {7, 16369000},  {8, 16800000}, {13, 19200000},
                                  {21, 24553500}, {23, 26000000}, {30, 33600000}};

}  // namespace

uint32_t DecodeRfClock(int32_t baseband, int32_t rfCode, uint16_t wordA, uint16_t wordB) {
  switch (ClockKind(baseband)) {
    case RF_CLOCK_WORD_A12_B: {
      uint32_t field = (wordA >> 12) & 3;
      if (field < 3) return kByA12WithB[field];
      if (rfCode == kRfCodeRx30) return Lookup(kRx30ByB, 6, wordB & 0x1F);
      return Lookup(kOtherByB, 7, wordB & 0x1F);
    }
    case RF_CLOCK_WORD_A6: return kByA6[(wordA >> 6) & 7];
    case RF_CLOCK_WORD_A7: return kByA7[(wordA >> 7) & 7];
    case RF_CLOCK_WORD_A12: return kByA12[(wordA >> 12) & 3];
    default: return 0;
  }
}

bool IsSupportedRfClock(int32_t rfCode, uint32_t hz) {
  if (rfCode == kRfCodeRx30) return hz >= 13000000 && hz <= 26000000;
  for (uint32_t f : {13000000u, 16369000u, 16800000u, 19200000u, 24553500u, 26000000u, 33600000u})
    if (hz == f) return true;
  return false;
}

namespace {

// The row of the chip's port in kUartDivisors.
const uint16_t* DivisorsOfChip(uint8_t chip) {
  return kUartDivisors[BASEBAND_DIVISORS(BasebandRfClocked(chip), BasebandUart(chip))];
}

}  // namespace

bool ChipRunsRate(uint8_t chip, uint32_t baud) {
  const uint16_t* divisors = DivisorsOfChip(chip);
  for (int i = 0; i < UART_RATE_COUNT; i++)
    if (kUartRates9600[i] * 9600u == baud) return divisors[i] != 0;
  return false;
}

uint32_t FastestRateOfChip(uint8_t chip) {
  const uint16_t* divisors = DivisorsOfChip(chip);
  uint32_t fastest = 0;
  for (int i = 0; i < UART_RATE_COUNT; i++)
    if (divisors[i] != 0) fastest = kUartRates9600[i] * 9600u;
  return fastest;
}

// ---- Connect and detect ----------------------------------------------------------------

namespace {

bool IsSupportedBaudRate(int32_t baud) {
  for (int32_t rate : {38400, 57600, 115200, 230400, 307200, 460800, 921600})
    if (baud == rate) return true;
  return false;
}

int NumberError(EngineContext& ctx, int code, uint32_t value) {
  ErrorArgs args;
  args.v[0] = value;
  return ReportError(ctx, code, args);
}

int TextError(EngineContext& ctx, int code, const char* text) {
  ErrorArgs args;
  args.text = text;
  return ReportError(ctx, code, args);
}

// The RF clock step of the basebands that have one; 0 or an error code.
int ConfigureRfClock(EngineContext& ctx, int32_t baseband, int32_t rfCode, int32_t requestedHz) {
  const int kind = ClockKind(baseband);
  if (kind == RF_CLOCK_NONE) return 0;
  uint16_t wordA = 0, wordB = 0;
  uint32_t hz = 0;
  if (kind == RF_CLOCK_WORD_A12_B && requestedHz != 0) {
    hz = static_cast<uint32_t>(requestedHz);
    if (!IsSupportedRfClock(rfCode, hz)) return kErrRfClockUnsupported;
  } else {
    if (!ReadChipConfig(ctx.link, &wordA)) return kErrTargetCommunication;
    if (kind == RF_CLOCK_WORD_A12_B) {
      if (!ReadClockConfig(ctx.link, &wordB)) return kErrTargetCommunication;
    } else {
      LogF(ctx, "%s chip config is: %04x\n", BasebandCodeName(baseband), wordA);
    }
    hz = DecodeRfClock(baseband, rfCode, wordA, wordB);
    if (hz == 0) return kErrRfClockUndetected;
  }
  int ok;
  if (kind == RF_CLOCK_WORD_A12_B && rfCode == kRfCodeRx30) ok = SetRfClockRatio(ctx.link, hz);
  else if (kind == RF_CLOCK_WORD_A7) ok = SetRfSynthesizer2(ctx.link, hz);
  else ok = SetRfSynthesizer(ctx.link, hz);
  return ok ? 0 : kErrTargetCommunication;
}

// Error 24 in the wording that fits: the manufacturer by name when the chip list knows it,
// otherwise by id; with the extended codes when they were read.
int NotInChipList(EngineContext& ctx, uint16_t manufacturer, uint16_t device, const uint16_t* extended) {
  char name[40];
  bool named = FindManufacturerName(ctx.chips, manufacturer, name);
  ErrorArgs args;
  int i = 0;
  if (named) args.text = name;
  else args.v[i++] = manufacturer;
  args.v[i++] = device;
  if (extended != nullptr) {
    args.v[i++] = extended[0];
    args.v[i++] = extended[1];
  }
  args.variant = (extended != nullptr ? 3 : 1) + (named ? 0 : 1);
  return ReportError(ctx, kErrUnknownFlash, args);
}

// Brings the receiver into its boot ROM and gets the detection agent running: 0, or the error
// code of the step that failed.
int WakeAndLoadAgent(EngineContext& ctx, const TargetConfig& config, int32_t baudRate, bool* romProtocolCut) {
  *romProtocolCut = false;
  if (config.bootMode == kExternalBoot) {
    if (config.protocol >= kProtocolPreambleFirst) SendPreambleFrame(ctx.serial);
    if (!ForceInternalBoot(ctx.serial)) return kErrTargetCommunication;
  }
  // Chip 0x25's boot ROM is probed at every job rate, 921600 included: that chip cannot run
  // 921600, and it is refused with that reason once it is known, instead of failing the agent
  // download for want of its boot loader.
  if (config.basebandChip == 0 || config.basebandChip == BasebandCodeOfByte(BASEBAND_BOOT_LOADER_CODE)) {
    BootLoaderOutcome outcome = DownloadBootLoaderWithOutcome(ctx.serial, kBootLoaderImage, kBootLoaderImageSize);
    if (outcome != kBootLoaderDone) {
      *romProtocolCut = outcome == kBootLoaderCut;
      return kErrTargetCommunication;
    }
  }
  if (!SendProgramToLoader(ctx.serial, kDetectionAgentImage, kDetectionAgentImageSize, baudRate)) return kErrDetectionDownload;
  NoteTargetProgram(ctx, kAgentRunning);
  if (!VerifyDetectionAgent(ctx.link, kDetectionAgentImage, kDetectionAgentImageSize)) return kErrDetectionDownload;
  return 0;
}

// How often a connection whose start could not be completed is begun again from the wake-up.
constexpr int kConnectRetries = 3;

// WakeAndLoadAgent, first resetting our program when the port's memory says an earlier run may
// have left it running, and begun again from the wake-up after a failure that the link cannot
// repair (a spoilt boot-ROM or agent download, our program still running from an earlier run),
// up to kConnectRetries times. A port where nothing answers at all is not tried again.
int ConnectToAgent(EngineContext& ctx, const TargetConfig& config, int32_t baudRate) {
  char portName[16];
  snprintf(portName, sizeof portName, "COM%d", ctx.port);
  const PortMemory memory = RecallPort(portName);
  if (memory.running) {
    LogF(ctx, "The last run on this port may have left our program running at %d baud", memory.baudRate);
    ResetStrandedProgram(ctx, memory.baudRate);
  }
  for (int attempt = 0;; attempt++) {
    const uint32_t heardBefore = ctx.serial.bytesReceived;
    bool romProtocolCut = false;
    const int rc = WakeAndLoadAgent(ctx, config, baudRate, &romProtocolCut);
    if (rc == 0 || StopDue(ctx) || attempt == kConnectRetries) return rc;
    if (romProtocolCut) FinishBootRomDownload(ctx.serial);
    bool reset = ResetTargetProgram(ctx);
    if (!reset) reset = ResetStrandedProgram(ctx, memory.baudRate != 0 ? memory.baudRate : baudRate);
    if (!reset && ctx.serial.bytesReceived == heardBefore) return rc;  // nothing answers
    if (StopDue(ctx)) return rc;
    ctx.retries++;
    LogF(ctx, "Connection failed (error %d); starting again from the wake-up, retry %d of %d", rc, attempt + 1,
         kConnectRetries);
    SetCommBaud(ctx.serial, 38400);
    PurgeComm(ctx.serial);
  }
}

// A failure on the way to the detection agent. When not one byte has come from the receiver
// since the port was opened, at whatever rate, the receiver is silent, and that is what the
// user needs to hear rather than which step noticed it.
int StartFailure(EngineContext& ctx, int code, bool externalBoot) {
  if (ctx.serial.bytesReceived != 0) return ReportError(ctx, code);
  ErrorArgs args;
  args.detail = externalBoot ? "Nothing came back at any rate: is the receiver powered, wired to this port and "
                               "running its firmware?"
                             : "Nothing came back at any rate: is the receiver powered, wired to this port and "
                               "set to start from its boot ROM?";
  return ReportError(ctx, kErrTargetNotResponding, args);
}

}  // namespace

namespace {

// The connection as ctx.connection asks for it, from opening the port to the flash driver
// running on the sequenced link: 0 and state Connected, or the error code, reported.
int Connect(EngineContext& ctx, TargetConfig* config, FlashInfo* info) {
  const ConnectRequest& request = ctx.connection;
  const int32_t port = ctx.port, baudRate = request.baudRate;
  const uint32_t chipSelect = request.chipSelect, chipOffset = request.chipOffset;
  const char* chipListPath = request.chipListPath;
  ctx.link.retransmit = 0;
  ctx.link.sequenced = 0;
  ctx.connectTime = NowMs();
  ctx.targetProgram = kNoProgram;
  ctx.link.answerOwed = 0;

  if (!IsSupportedBaudRate(baudRate)) return NumberError(ctx, kErrBaudRate, static_cast<uint32_t>(baudRate));
  char portName[16];
  snprintf(portName, sizeof portName, "COM%d", port);
  if (baudRate == 307200 && IsUsbSerialPort(portName)) return NumberError(ctx, kErrBaudRate, static_cast<uint32_t>(baudRate));

  if (!InitComm(ctx.serial, portName, 38400)) {
    ErrorArgs args;
    args.text = portName;
    args.detail = ctx.serial.openFailure;
    return ReportError(ctx, kErrOpenPort, args);
  }
  LogF(ctx, "Communication port successfully opened");

  if (chipSelect > 7) return NumberError(ctx, kErrChipSelect, chipSelect);
  if (chipOffset & 0xFFFF) return NumberError(ctx, kErrChipOffset, chipOffset);

  if (int rc = LoadChipListFile(ctx, chipListPath)) return rc;
  LogF(ctx, "Chiplist file found and successfully processed");

  if (config->bootMode != kInternalBoot && config->bootMode != kExternalBoot)
    return ReportError(ctx, kErrBootMode);
  if ((config->bootMode == kInternalBoot && config->protocol != kProtocolInternal) ||
      (config->bootMode == kExternalBoot &&
       (config->protocol < kProtocolExternalFirst || config->protocol > kProtocolExternalLast)))
    return ReportError(ctx, kErrProtocol);
  if (config->basebandChip < 0 || config->basebandChip > BASEBAND_ENGINE_MAX) return ReportError(ctx, kErrUnsupportedBaseband);

  if (int rc = ConnectToAgent(ctx, *config, baudRate))
    return StartFailure(ctx, rc, config->bootMode == kExternalBoot);
  LogF(ctx, "Flash detection software downloaded successfully");

  // Baseband and RF chips.
  uint8_t basebandByte = 0, rfByte = 0;
  if (!GetBasebandChip(ctx.link, &basebandByte)) return ReportError(ctx, kErrTargetCommunication);
  int32_t baseband = BasebandCodeOfByte(basebandByte);
  if (baseband == 0) return ReportError(ctx, kErrUnknownBaseband);
  if (config->basebandChip != 0 && config->basebandChip != baseband) return ReportError(ctx, kErrBasebandMismatch);
  // A rate the chip's serial port cannot run is refused before the switch, which would leave
  // the two ends talking at different rates.
  if (!ChipRunsRate(basebandByte, static_cast<uint32_t>(baudRate))) {
    ErrorArgs args;
    args.v[0] = static_cast<uint32_t>(baudRate);
    args.v[1] = FastestRateOfChip(basebandByte);
    args.text = BasebandCodeName(baseband);
    return ReportError(ctx, kErrRateNotSupported, args);
  }
  if (!GetRfChip(ctx.link, &rfByte)) return ReportError(ctx, kErrTargetCommunication);
  int32_t rfCode = RfCodeOfByte(rfByte);
  baseband = BasebandCodeWithRf(baseband, basebandByte, rfByte);
  if (config->rfChip != 0 && (config->rfChip & rfCode) == 0) return ReportError(ctx, kErrRfChipMismatch);

  if (int rc = ConfigureRfClock(ctx, baseband, rfCode, config->rfClockHz)) return ReportError(ctx, rc);

  // Line speed, boot mode, bus.
  if (!SetBaudRate(ctx.link, static_cast<uint32_t>(baudRate))) return ReportError(ctx, kErrTargetCommunication);
  NoteTargetProgram(ctx, kAgentRunning);  // now at the job's rate
  uint8_t bootFlag = 0;
  if (!GetBootMode(ctx.link, &bootFlag)) return ReportError(ctx, kErrTargetCommunication);
  ctx.internalBootFlag = bootFlag;
  if ((bootFlag != 0) != (config->bootMode == kInternalBoot)) return ReportError(ctx, kErrBootModeMismatch);
  uint8_t busWidth = 0;
  if (!GetBusWidth(ctx.link, &busWidth)) return ReportError(ctx, kErrTargetCommunication);
  if (busWidth != 16 && busWidth != 32) return ReportError(ctx, kErrBusWidth);
  ctx.flashBase = chipSelect * 0x1000000u + chipOffset + 0x40000000u;
  if (!SetChipSelect(ctx.link, static_cast<uint8_t>(chipSelect), ctx.flashBase)) return ReportError(ctx, kErrTargetCommunication);

  // The flash chips.
  FlashIds ids{};
  if (!GetFlashIds(ctx.link, &ids) || ids.count == 0 || ids.count > 2) return ReportError(ctx, kErrFlashIds);
  LogF(ctx, "No flashes found: %d\n", static_cast<int>(ids.count));
  for (uint32_t i = 0; i < ids.count; ++i)
    LogF(ctx, "Flash no. %d manufacturer is: 0x%x, device is 0x%x\n", static_cast<int>(i),
         ids.manufacturer[i], ids.device[i]);
  if (ids.count == 2 && (ids.manufacturer[0] != ids.manufacturer[1] || ids.device[0] != ids.device[1]))
    return ReportError(ctx, kErrIncompatibleChips);
  const uint16_t manufacturer = ids.manufacturer[0], device = ids.device[0];
  if ((manufacturer & 0xFF) == 0xFF && device == 0xFFFF) return ReportError(ctx, kErrUnpopulated);
  if ((manufacturer & 0xFF) == 0 && device == 0) return ReportError(ctx, kErrRamFound);

  ChipEntry* entry = nullptr;
  int32_t matches = 0;
  if (!FindChipById(ctx.chips, manufacturer, device, &entry, &matches))
    return NotInChipList(ctx, manufacturer, device, nullptr);
  if (matches > 1) {
    uint16_t codes[4] = {};
    if (!GetFlashIdsExtended(ctx.link, ids.count, codes)) return ReportError(ctx, kErrTargetCommunication);
    if (ids.count == 2 && (codes[0] != codes[2] || codes[1] != codes[3])) return ReportError(ctx, kErrIncompatibleChips);
    if (!FindChipByExtendedIds(ctx.chips, manufacturer, device, codes[0], codes[1], &entry))
      return NotInChipList(ctx, manufacturer, device, codes);
  }

  char driverName[40], manufacturerName[40], chipName[40];
  GetDriverName(*entry, driverName);
  GetChipNames(*entry, manufacturerName, chipName);
  if (!BuildSectorMap(ctx.chips, *entry, busWidth)) return TextError(ctx, kErrAllocation, "chiplist file");
  ctx.chips.chosen = entry;

  // The flash driver.
  const bool generic = strcasecmp(driverName, "generic.bin") == 0;
  if (!generic && strcasecmp(driverName, "generica.bin") != 0) return TextError(ctx, kErrDriverName, driverName);
  if (!DownloadAgentImage(ctx.link, generic ? kGenericImage : kGenericaImage,
                          generic ? kGenericImageSize : kGenericaImageSize))
    return ReportError(ctx, kErrDriverDownload);
  NoteTargetProgram(ctx, kDriverRunning);
  LogF(ctx, "Flash driver downloaded successfully");
  if (!SetDriverParameters(ctx.link, ctx.flashBase, busWidth)) return ReportError(ctx, kErrTargetCommunication);
  LogF(ctx, "Parameters sent to flash driver");
  if (!SetDuplexMode(ctx.link, ctx.fullDuplex != 0 ? 1 : 0) || !SetSequencedLink(ctx.link))
    return ReportError(ctx, kErrTargetCommunication);
  int ok = generic ? SetNoErrorBits(ctx.link, static_cast<uint8_t>(GetNoErrorBits(*entry)))
                   : SetWritePageSize(ctx.link, GetUsePage256Write(*entry) ? static_cast<uint32_t>(GetPageSize(*entry)) : 0);
  // The faster program sequences only for a chip whose entry names them: others are programmed
  // word by word, with no further request.
  if (ok && generic && (GetUnlockBypass(*entry) || GetWriteBufferWords(*entry)))
    ok = SetProgramMethod(ctx.link, static_cast<uint8_t>(GetUnlockBypass(*entry)),
                          static_cast<uint16_t>(GetWriteBufferWords(*entry)));
  if (!ok) return ReportError(ctx, kErrTargetCommunication);

  info->flashCount = static_cast<int32_t>(ids.count);
  info->manufacturerId = manufacturer;
  info->deviceId = device;
  memcpy(info->manufacturerName, manufacturerName, sizeof info->manufacturerName);
  memcpy(info->chipName, chipName, sizeof info->chipName);
  config->basebandChip = baseband;
  config->rfChip = rfCode;
  ctx.state = Connected;
  return 0;
}

}  // namespace

int ConnectTargetAndDetectFlash(int32_t port, int32_t baudRate, uint32_t chipSelect, uint32_t chipOffset,
                                const char* chipListPath, TargetConfig* config, FlashInfo* info) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "ConnectTargetAndDetectFlash", {NotConnected})) return rc;
  ctx.flash.updateSectors = 0;
  ctx.flash.eraseWholeChips = 0;
  ctx.port = port;
  ctx.retries = 0;
  ConnectRequest& request = ctx.connection;
  request = ConnectRequest{baudRate, chipSelect, chipOffset, config->basebandChip, config->bootMode,
                           config->protocol, config->rfChip, config->rfClockHz, {}, 0, 0, 0};
  snprintf(request.chipListPath, sizeof request.chipListPath, "%s", chipListPath != nullptr ? chipListPath : "");
  if (int rc = Connect(ctx, config, info)) return rc;
  request.flashCount = info->flashCount;
  request.manufacturerId = info->manufacturerId;
  request.deviceId = info->deviceId;
  return 0;
}

int ReconnectTarget(EngineContext& ctx) {
  ResetTargetProgram(ctx);
  FreeChipList(ctx.chips);
  CloseComm(ctx.serial);
  ctx.state = NotConnected;
  const ConnectRequest& request = ctx.connection;
  TargetConfig config{request.basebandChip, request.bootMode, request.protocol, request.rfChip, request.rfClockHz};
  FlashInfo info{};
  if (int rc = Connect(ctx, &config, &info)) return rc;
  if (info.flashCount != request.flashCount || info.manufacturerId != request.manufacturerId ||
      info.deviceId != request.deviceId) {
    ErrorArgs args;
    args.detail = "The flash found on connecting again is not the one the job began with";
    return ReportError(ctx, kErrTargetCommunication, args);
  }
  return 0;
}
