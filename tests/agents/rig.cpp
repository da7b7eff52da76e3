#include "tests/agents/rig.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "agents/images.h"
#include "link/bootload.h"
#include "link/serial.h"
#include "protocol/download.h"
#include "protocol/packet.h"

namespace agentstest {

bool Sim::Start(const std::vector<std::string>& args, int port) {
  if (dir_.path().empty()) return false;
  port_ = port;
  std::vector<std::string> all = args;
  // AGENTSTEST_TRACE=FILE: the simulator's trace of the line, exceptions and resets.
  if (const char* trace = getenv("AGENTSTEST_TRACE")) all.insert(all.end(), {"--trace", trace});
  std::string ready;
  bool ok = testsupport::StartVarnsim(child_, VARNSIM_PATH, dir_.path(), port, all, "", &ready);
  child_.CloseOutput();  // varnsim writes nothing more on its standard output
  if (!ok) return false;
  pty_ = ready.substr(ready.rfind(' ') + 1);
  return true;
}

int Sim::Stop() { return child_.Stop(SIGTERM, 5000) ? child_.exitCode() : -1; }

Sim::~Sim() { Stop(); }

Host::~Host() { CloseComm(ctx->serial); }

bool Host::Open(const Sim& sim, int32_t baud, int32_t minReadTimeoutMs) {
  setenv("VARNFLASH_PORT_DIR", sim.dir().c_str(), 1);
  ctx->serial.minReadTimeoutMs = minReadTimeoutMs;
  return InitComm(ctx->serial, sim.portName().c_str(), baud) == 1;
}

bool Host::Write(const Bytes& b) {
  uint32_t n = 0;
  return WriteComm(ctx->serial, b.data(), (uint32_t)b.size(), &n) == 1 && n == b.size();
}

Bytes Host::Read(uint32_t n) {
  Bytes b(n);
  uint32_t got = 0;
  if (ReadComm(ctx->serial, b.data(), n, &got) != 1) got = 0;
  b.resize(got);
  return b;
}

Bytes Host::Drain(int quietMs) {
  Bytes all;
  int32_t saved = ctx->serial.minReadTimeoutMs;
  ctx->serial.minReadTimeoutMs = quietMs;
  UseNormalReadTimeouts(ctx->serial);
  for (;;) {
    uint8_t b;
    uint32_t got = 0;
    if (ReadComm(ctx->serial, &b, 1, &got) != 1 || got == 0) break;
    all.push_back(b);
  }
  ctx->serial.minReadTimeoutMs = saved;
  UseNormalReadTimeouts(ctx->serial);
  return all;
}

bool Host::BootAgent(int32_t jobBaud) {
  return DownloadBootLoader(ctx->serial, kBootLoaderImage, kBootLoaderImageSize) == 1 &&
         SendProgramToLoader(ctx->serial, kDetectionAgentImage, kDetectionAgentImageSize, jobBaud) == 1 &&
         VerifyDetectionAgent(ctx->link, kDetectionAgentImage, kDetectionAgentImageSize) == 1;
}

bool Host::StartDriver(bool amd) {
  return amd ? DownloadAgentImage(ctx->link, kGenericImage, kGenericImageSize) == 1
             : DownloadAgentImage(ctx->link, kGenericaImage, kGenericaImageSize) == 1;
}

Bytes Req(std::initializer_list<uint8_t> payload) { return Bytes(payload); }

void PutBe32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back((uint8_t)(v >> s));
}

int Exchange(Host& h, const Bytes& payload, Bytes* reply, int32_t expected) {
  if (SendPacket(h.c().link, payload.data(), (uint32_t)payload.size()) != 1) return 0;
  if (!reply) return 1;
  reply->assign(kMaxReplyPayload, 0);
  uint32_t n = 0;
  if (ReceivePacket(h.c().link, reply->data(), &n, expected) != 1) return 0;
  reply->resize(n);
  return 1;
}

}  // namespace agentstest
