#pragma once
// The per-thread engine context. Every engine operation finds its context through a
// thread-local slot (CurrentContext); the layers below are handed only their own group, which
// points at the groups under it that it uses (the serial port at the log sink).
// All groups are plain data: a context is created value-initialised, i.e. zero-filled, and
// then gets those links.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "chiplist/chiplist.h"
#include "flashops/flashops_state.h"
#include "image/image_state.h"
#include "image/lzss.h"
#include "link/log_sink.h"
#include "link/serial_state.h"
#include "protocol/packet_state.h"

enum TargetState : int32_t {
  NotConnected = 0,
  Connected = 1,
  InputFileOpened = 2,
  OutputFileCreated = 3,
  CopyToFlashInProgress = 4,
  CopyToFlashDone = 5,
  CopyFromFlashInProgress = 6,
  CopyFromFlashDone = 7,
  EraseInProgress = 8,
  EraseDone = 9,
  FileClosed = 10,
};

// What a connection was asked for and what it found, so that a job resumed after the link
// failed connects the same way again and to the same flash.
struct ConnectRequest {
  int32_t baudRate;
  uint32_t chipSelect;
  uint32_t chipOffset;
  int32_t basebandChip, bootMode, protocol, rfChip, rfClockHz;  // as asked (TargetConfig)
  char chipListPath[4096 + 64];
  int32_t flashCount;  // found
  uint16_t manufacturerId, deviceId;
};

struct EngineContext {
  // operation state
  int32_t state;
  uint32_t connectTime;      // milliseconds (monotonic clock) when the connection began
  LogSink log;

  // parameters
  int32_t fullDuplex;

  char messageText[512];
  ProgressCounters progress;

  // groups owned by the subsystems
  SerialState serial = ClosedPort(&log);
  PacketState link = LinkOver(&serial);
  ImageState image;
  ChipListState chips;
  FlashOpState flash = FlashOpsOver(&link, &chips, &image, &progress);

  // file and target facts
  FILE* file;
  uint32_t fileIsInput;
  // An output file that replaces a regular file is written as outputTemp beside it and renamed
  // to outputPath by a successful CloseFile; outputTemp is empty when the file is written in
  // place (a device, a FIFO).
  char outputPath[4096];
  char outputTemp[4096 + 64];
  uint32_t flashBase;
  uint32_t internalBootFlag;

  // recovery: what runs on the receiver, so that every way out can reset it
  int32_t port;             // the port number of the connection (COMn)
  uint32_t targetProgram;   // kNoProgram, kAgentRunning or kDriverRunning
  int32_t retries;          // connection retries and job resumptions of the current job
  ConnectRequest connection;
};

// What the host last started on the receiver (EngineContext::targetProgram).
enum TargetProgram : uint32_t { kNoProgram = 0, kAgentRunning = 1, kDriverRunning = 2 };

// The calling thread's context, created on first use (compression off) when the thread
// never attached. Returns nullptr only when no context can be allocated.
EngineContext* CurrentContext();
