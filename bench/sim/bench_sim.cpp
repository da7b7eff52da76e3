// Receiver simulator figures:
//  1. emulated instructions per second in a compute loop, and the interrupt-driven byte rate;
//  2. the CPU cost of idle simulators (waiting in the boot ROM, in a polling loop, in a loop
//     that waits for interrupts);
//  3. a 1 MiB programming run through varnflashcl in fast timing (when varnflashcl is built).
// Usage: bench_sim [simulators, default 16]
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "simtest.h"

using namespace simtest;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t start = p + 2;
  while (start < s.size()) {
    size_t e = s.find(' ', start);
    fields.push_back(s.substr(start, e - start));
    if (e == std::string::npos) break;
    start = e + 1;
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

void Compute() {
  Rig rig(0x20);
  if (!rig.Init()) return;
  rig.r->StartProgram(Program("echo20"), 0, 0);
  rig.Talk({}, 1);
  uint64_t i0 = rig.r->Instructions();
  auto t0 = Clock::now();
  Bytes got = rig.Talk(B("L"), 1, 120000);
  double s = Seconds(t0, Clock::now());
  uint64_t n = rig.r->Instructions() - i0;
  std::printf("compute loop:   %.1f M instructions in %.3f s: %.0f M instructions/s%s\n", n / 1e6,
              s, n / 1e6 / s, got == B("L") ? "" : " (NO ANSWER)");
}

void InterruptBytes() {
  Rig rig(0x20);
  if (!rig.Init()) return;
  rig.r->StartProgram(Program("irq20"), 0, 0);
  rig.Talk({}, 1);
  // 64 bytes at a time: the program's ring holds 256.
  const size_t kBytes = 200000, kChunk = 64;
  Bytes data(kBytes), got;
  for (size_t i = 0; i < kBytes; i++) data[i] = (uint8_t)('a' + i % 19);  // no command bytes
  auto t0 = Clock::now();
  for (size_t i = 0; i < kBytes; i += kChunk) {
    Bytes chunk(data.begin() + i, data.begin() + i + kChunk);
    Bytes back = rig.Talk(chunk, kChunk, 10000);
    if (back.size() != kChunk) {
      std::printf("IRQ echo: chunk at %zu: %zu bytes back\n", i, back.size());
      return;
    }
    got.insert(got.end(), back.begin(), back.end());
  }
  double s = Seconds(t0, Clock::now());
  std::printf("IRQ echo:       %zu bytes each taken by an interrupt and sent back in %.3f s: "
              "%.0f kbytes/s (%.2f us per byte)%s\n",
              kBytes, s, kBytes / s / 1000, s / kBytes * 1e6, got == data ? "" : " (WRONG)");
}

void Idle(int sims) {
  std::vector<std::unique_ptr<SimProcess>> procs;
  const char* what[3] = {"boot ROM", "polling loop", "interrupt wait"};
  for (int i = 0; i < sims; i++) {
    auto p = std::make_unique<SimProcess>();
    if (!p->Start({"--baseband", "0x20"}, 10 + i)) {
      std::printf("idle: cannot start simulator %d\n", i);
      return;
    }
    if (i % 3) {
      p->Send(SLoad(Program(i % 3 == 1 ? "echo20" : "irq20")));
      p->Read(1);
    }
    procs.push_back(std::move(p));
  }
  usleep(300000);
  std::vector<double> c0;
  for (auto& p : procs) c0.push_back(CpuSeconds(p->pid));
  auto t0 = Clock::now();
  sleep(5);
  double s = Seconds(t0, Clock::now());
  double total = 0, worst[3] = {0, 0, 0};
  for (int i = 0; i < sims; i++) {
    double c = CpuSeconds(procs[i]->pid) - c0[i];
    total += c;
    if (c > worst[i % 3]) worst[i % 3] = c;
  }
  std::printf("idle:           %d simulators for %.1f s used %.3f s of CPU in all (%.2f%% of one "
              "core each on average)\n", sims, s, total, total / s / sims * 100);
  for (int k = 0; k < 3; k++)
    std::printf("                worst waiting in the %s: %.2f%% of one core\n", what[k],
                worst[k] / s * 100);
}

void Programming() {
  struct stat st;
  if (stat(VARNFLASHCL_PATH, &st) != 0) {
    std::printf("1 MiB run:      skipped (build varnflashcl first)\n");
    return;
  }
  std::string image = "/tmp/varnsim-bench-image.bin";
  {
    std::ofstream f(image, std::ios::binary);
    uint32_t x = 12345;
    for (int i = 0; i < 1 << 20; i++) {
      x = x * 1664525u + 1013904223u;
      f.put((char)(x >> 24));
    }
  }
  SimProcess p;
  if (!p.Start({"--baseband", "0x35", "--cs",
                "0=amd:0x01:0x22C4:0x200000:31*0x10000+1*0x8000+2*0x2000+1*0x4000"}, 30)) {
    std::printf("1 MiB run:      cannot start the simulator\n");
    return;
  }
  close(p.fd);  // the programmer opens the port itself
  p.fd = -1;
  double c0 = CpuSeconds(p.pid);
  auto t0 = Clock::now();
  std::string cmd = "VARNFLASH_PORT_DIR=" + p.dir + " " VARNFLASHCL_PATH " " + image +
                    " -l 30 -b 921600 -q > /dev/null 2>&1";
  int rc = system(cmd.c_str());
  double s = Seconds(t0, Clock::now());
  double c = CpuSeconds(p.pid) - c0;
  std::printf("1 MiB run:      incompressible 1 MiB programmed through varnflashcl at 921600 baud "
              "onto chip 0x35 in %.1f s (%s); the simulator used %.1f s of CPU\n",
              s, rc == 0 ? "success" : "FAILED", c);
  unlink(image.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int sims = argc > 1 ? std::atoi(argv[1]) : 16;
  Compute();
  InterruptBytes();
  Idle(sims);
  Programming();
  return 0;
}
