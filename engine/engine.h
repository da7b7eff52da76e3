#pragma once
// The flash engine's interface. Every operation works on the calling thread's context and
// returns 0 on success or an EngineError code (text via GetLastErrorText).
#include <cstdint>

#include "engine/context.h"
#include "engine/errors.h"

enum BootMode : int32_t { kInternalBoot = 1, kExternalBoot = 2 };

// The protocol of a boot mode: kInternalBoot takes only kProtocolInternal; kExternalBoot
// takes kProtocolExternalFirst..kProtocolExternalLast, of which those from
// kProtocolPreambleFirst on send the preamble frame before the internal-boot frames.
enum BootProtocol : int32_t {
  kProtocolInternal = 1,
  kProtocolExternalFirst = 2,
  kProtocolPreambleFirst = 4,
  kProtocolExternalLast = 5,
};

// How CopyFileToFlash makes room for the image.
enum FlashingMode : int32_t { kEraseSectors = 0, kEraseWholeChips = 1, kUpdateSectors = 2 };

// SetParameter's numbers: the minimal serial read time-out (ms) and full duplex (0 or 1).
enum EngineParameter : int32_t { kParamMinReadTimeout = 0, kParamFullDuplex = 1 };

struct TargetConfig {
  int32_t basebandChip;  // 0 = detect; 1..10
  int32_t bootMode;      // a BootMode
  int32_t protocol;      // a BootProtocol
  int32_t rfChip;        // 0 = any, else a bit mask
  int32_t rfClockHz;     // 0 = detect
};

struct FlashInfo {
  int32_t flashCount;
  uint16_t manufacturerId;
  uint16_t deviceId;
  char manufacturerName[40];
  char chipName[40];
};

struct ImageInfo {
  int32_t fileType;      // 0 binary, 1 S-record, 2 Intel HEX, 3 AXF
  uint32_t lowAddress;
  uint32_t highAddress;
};

// What CheckJobInputs checks: the chip select and offset, the chip list, and the image of a
// program job (imagePath empty otherwise) or the range of a read job.
struct JobInputs {
  uint32_t chipSelect;
  uint32_t chipOffset;
  char chipListPath[4096 + 64];
  char imagePath[260];
  int32_t isRead;
  uint32_t readTo;
};

struct ProgressInfo {
  float percentTransferred;
  float percentProgrammed;
  float eraseSeconds;
  float programSeconds;
};

enum EngineReason { ProcessDetach = 0, ProcessAttach = 1, ThreadAttach = 2, ThreadDetach = 3 };

int ConnectTargetAndDetectFlash(int32_t port, int32_t baudRate, uint32_t chipSelect, uint32_t chipOffset,
                                const char* chipListPath, TargetConfig* config, FlashInfo* info);
int OpenInputFile(const char* path, ImageInfo* info);
// Before connecting (state NotConnected, no port touched): the checks of ConnectTargetAndDetectFlash
// and OpenInputFile that need no receiver, the flash size bounded by the largest chip of the
// list. Leaves nothing loaded or open; 0 or an error code with its text.
int CheckJobInputs(const JobInputs& job, ImageInfo* info);
int CreateOutputFile(const char* path);
int EraseFlash();
int CopyFileToFlash(int32_t mode);
int CopyFlashToFile(uint32_t offset, uint32_t length);
int CloseFile();
int DisconnectTarget();
int GetProgress(uint32_t threadId, ProgressInfo* out);
int GetLastErrorText(char out[512]);
int GetEngineVersion(char* out);
int SetParameter(int32_t number, int32_t value);
int SetLogCallback(LogCallback callback);
int DisableCompression();
int EngineThreadControl(int32_t reason);
// How many times the calling thread's current or last job began its connection again or
// resumed after a communication failure; 0.
int GetRetryCount(int32_t* retries);
