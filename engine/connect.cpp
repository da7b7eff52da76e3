#include <cstdio>

#include "chiplist/chiplist.h"
#include "engine/context.h"
#include "engine/engine.h"
#include "engine/errors.h"
#include "engine/internal.h"
#include "engine/log.h"
#include "link/serial.h"
#include "link/usb.h"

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

}  // namespace

int ConnectTargetAndDetectFlash(int32_t port, int32_t baudRate, uint32_t chipSelect, uint32_t chipOffset,
                                const char* chipListPath, TargetConfig* config, FlashInfo* info) {
  EngineContext* c = CurrentContext();
  if (c == nullptr) return kNoContextError;
  EngineContext& ctx = *c;
  if (int rc = CheckState(ctx, "ConnectTargetAndDetectFlash", {NotConnected})) return rc;

  ctx.updateSectors = 0;
  ctx.eraseWholeChips = 0;
  ctx.retransmit = 0;
  ctx.connectTime = NowMs();

  if (!IsSupportedBaudRate(baudRate)) return NumberError(ctx, 1, static_cast<uint32_t>(baudRate));
  char portName[16];
  snprintf(portName, sizeof portName, "COM%d", port);
  if (baudRate == 307200 && IsUsbSerialPort(portName)) return NumberError(ctx, 1, static_cast<uint32_t>(baudRate));

  if (!InitComm(ctx, portName, 38400)) return TextError(ctx, 2, portName);
  LogF(ctx, "Communication port successfully opened");

  if (chipSelect > 7) return NumberError(ctx, 3, chipSelect);
  if (chipOffset & 0xFFFF) return NumberError(ctx, 4, chipOffset);

  FILE* chipFile = fopen(chipListPath, "r");
  if (chipFile == nullptr) return TextError(ctx, 5, chipListPath);
  int loaded = LoadChipList(ctx.chips, chipFile);
  fclose(chipFile);
  if (!loaded) return ReportError(ctx, 6);
  LogF(ctx, "Chiplist file found and successfully processed");

  if (config->bootMode != 1 && config->bootMode != 2) return ReportError(ctx, 10);
  if ((config->bootMode == 1 && config->protocol != 1) ||
      (config->bootMode == 2 && (config->protocol < 2 || config->protocol > 5)))
    return ReportError(ctx, 11);
  if (config->basebandChip < 0 || config->basebandChip > 10) return ReportError(ctx, 7);

  // Waking the target, the agent downloads and the detection are not part of this build yet:
  // the connection cannot be completed, so it fails as a communication failure.
  (void)info;
  return ReportError(ctx, 16);
}
