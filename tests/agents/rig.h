// A simulated receiver (a varnsim child process on its own port directory) and the host's
// end of its line, opened through InitComm in a fresh engine context, so that the target
// programs are driven by the host's own protocol code.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"
#include "protocol/commands.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace agentstest {

using Bytes = std::vector<uint8_t>;

// One varnsim process. Start() waits for its "ready COM<n> <pty>" line; the destructor stops
// it with SIGTERM (SIGKILL if it does not end) and removes the port directory.
class Sim {
 public:
  Sim() = default;
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool Start(const std::vector<std::string>& args, int port = 7);
  // Stops the process; returns its exit code (-1 when it had to be killed or never ran).
  int Stop();
  const std::string& dir() const { return dir_.path(); }
  std::string portName() const { return "COM" + std::to_string(port_); }
  const std::string& ptyPath() const { return pty_; }

 private:
  TempDir dir_;
  testsupport::Child child_;
  int port_ = 0;
  std::string pty_;
  std::vector<std::string> files_;
};

// The host's side: an engine context (value-initialised) with the port open.
struct Host {
  std::unique_ptr<EngineContext> ctx = std::make_unique<EngineContext>();
  ~Host();
  // minReadTimeoutMs: half of the usual 2 s keeps failing waits short, and still gives the
  // boot ROM probe 54 ms to be answered on a loaded machine.
  bool Open(const Sim& sim, int32_t baud = 38400, int32_t minReadTimeoutMs = 1000);
  EngineContext& c() { return *ctx; }

  // Raw bytes on the line, outside the packet link.
  bool Write(const Bytes& b);
  Bytes Read(uint32_t n);  // under the read time-outs in force
  // Everything that arrives until the line has been quiet for quietMs.
  Bytes Drain(int quietMs = 150);

  // The first two steps of every connection: the boot loader when the boot ROM answers the
  // probe, then the detection agent by the "S" protocol, checked by its own checksum.
  bool BootAgent(int32_t jobBaud = 38400);
  // Downloads a flash driver (generic.bin when amd) and takes its start-up reply.
  bool StartDriver(bool amd);
};

// A request built by hand (payload code first), for what the host's commands never send.
Bytes Req(std::initializer_list<uint8_t> payload);
void PutBe32(Bytes& b, uint32_t v);

// Sends a request by the packet link and receives its reply (expected payload length as
// for ReceivePacket); 1 or 0.
int Exchange(Host& h, const Bytes& payload, Bytes* reply, int32_t expected);

}  // namespace agentstest
