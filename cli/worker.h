#pragma once
// The port worker and its status thread.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <string>

#include "cli/command_line.h"

// Held around every EngineThreadControl call of the program.
extern std::mutex g_engineAttachLock;

enum WorkerPhase : int32_t { Detecting = 0, Transferring = 1, Done = 2 };

struct StatusThreadArgs {
  std::binary_semaphore* statusReady;
  std::binary_semaphore* jobDone;  // released once by the worker when it sets phase to Done
  uint32_t workerThreadId;
  std::atomic<int32_t>* phase;
  int64_t startTime;
  std::atomic<int32_t>* detected;
  int32_t operation;
  int32_t port;
};

// Runs one port's job on the calling thread; 0 when the port succeeded, 1 otherwise.
int RunPortWorker(const PortJob& job);

// The -v log callback: "COM%-2d: %s\n" with the calling worker's port, console mode only.
int PrintLogLine(const char* text);

// Milliseconds on the steady clock, the clock of PortJob::startTime.
int64_t ClockMs();

// Tenths of a second since startTime.
int32_t ElapsedTenths(int64_t startTime);

// The directory of the running program, ending in '/', or empty (see FindProgramDir in
// program_dir.cpp).
std::string FindProgramDir(const char* argv0);
