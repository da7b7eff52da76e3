#include "tests/agents/rig.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "agents/images.h"
#include "link/bootload.h"
#include "link/serial.h"
#include "protocol/download.h"
#include "protocol/packet.h"

extern char** environ;

namespace agentstest {

bool Sim::Start(const std::vector<std::string>& args, int port) {
  char tmpl[] = "/tmp/agentstest-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  dir_ = tmpl;
  port_ = port;
  std::vector<std::string> all = {VARNSIM_PATH, "--port-dir", dir_, "--port", std::to_string(port)};
  all.insert(all.end(), args.begin(), args.end());
  // AGENTSTEST_TRACE=FILE: the simulator's trace of the line, exceptions and resets.
  if (const char* trace = getenv("AGENTSTEST_TRACE")) all.insert(all.end(), {"--trace", trace});
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc != 0) {
    pid_ = -1;
    close(p[0]);
    return false;
  }
  std::string line;
  bool done = false;
  while (!done) {
    pollfd pf = {p[0], POLLIN, 0};
    char c;
    if (poll(&pf, 1, 10000) <= 0 || read(p[0], &c, 1) != 1) break;
    if (c == '\n') done = true;
    else line += c;
  }
  close(p[0]);  // varnsim writes nothing more on its standard output
  std::string want = "ready " + portName() + " ";
  if (!done || line.compare(0, want.size(), want) != 0) return false;
  pty_ = line.substr(want.size());
  return !pty_.empty();
}

int Sim::Stop() {
  int code = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; i++) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) ended = true;
      else usleep(10000);
    }
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    } else if (WIFEXITED(st)) {
      code = WEXITSTATUS(st);
    }
    pid_ = -1;
  }
  return code;
}

Sim::~Sim() {
  Stop();
  if (!dir_.empty()) {
    unlink((dir_ + "/" + portName()).c_str());
    unlink((dir_ + "/" + portName() + ".lock").c_str());  // left only by a killed simulator
    rmdir(dir_.c_str());
  }
}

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
