// varnstation: the production line's web page over varnflashcl's pipe mode, with a job history.
//   varnstation --listen HOST:PORT --data DIR [--port-dir DIR] [--token TOKEN]
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "station/access.h"
#include "station/events.h"
#include "station/runner.h"
#include "station/server.h"
#include "station/store.h"

namespace {

constexpr size_t kMinTokenLength = 16;

const char kUsage[] =
    "Usage: varnstation --listen HOST:PORT --data DIR [--port-dir DIR] [--token TOKEN]\n"
    "  --listen    address to serve on, e.g. 127.0.0.1:8080 (port 0: any free port)\n"
    "  --data      directory for the uploaded images and the job history (created if missing)\n"
    "  --port-dir  directory of the COM<n> links, passed to varnflashcl as VARNFLASH_PORT_DIR\n"
    "  --token     secret the API asks for; required for an address that is not loopback\n";

// The returned 2 becomes the exit status, so each refused start ends with the same code.
int Refuse(const std::string& message) {
  fprintf(stderr, "varnstation: %s\n", message.c_str());
  return 2;
}

std::string ProgramDir() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so one byte of the buffer is held back for it. If the
  // link cannot be read, the current directory is used.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  // "/opt/station/varnstation" gives "/opt/station".
  return s.substr(0, s.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8080", data, portDir, token;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    // Apart from help, the options take a value, so a missing one is reported before the name is
    // looked at; an unknown option in last place gets this message too.
    if (i + 1 >= argc) return Refuse("option " + arg + " needs a value\n" + kUsage);
    std::string value = argv[++i];
    if (arg == "--listen") listen = value;
    else if (arg == "--data") data = value;
    else if (arg == "--port-dir") portDir = value;
    else if (arg == "--token") token = value;
    else return Refuse("unknown option " + arg + "\n" + kUsage);
  }
  ListenAddress address;
  if (!ParseListen(listen, &address)) return Refuse("--listen wants HOST:PORT, e.g. 127.0.0.1:8080");
  if (data.empty()) return Refuse("--data DIR is required");
  // Without a token the API asks for no secret, so only this machine may reach it.
  if (token.empty() && !IsLoopback(address.host))
    return Refuse("without --token the station listens only on a loopback address (127.0.0.1, ::1), not " +
                  address.host);
  if (!token.empty() && token.size() < kMinTokenLength)
    return Refuse("the token must have at least " + std::to_string(kMinTokenLength) + " characters");

  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  // canonical fails if the directory does not exist, so the test below also covers a failed
  // creation. The absolute path keeps naming the same place for a child started in another
  // directory.
  std::string dataDir = std::filesystem::canonical(data, ec).string();
  if (ec) return Refuse("cannot use the data directory " + data + ": " + ec.message());
  if (!portDir.empty()) {
    portDir = std::filesystem::absolute(portDir, ec).string();
    if (!std::filesystem::is_directory(portDir, ec)) return Refuse("--port-dir " + portDir + " is no directory");
  }
  std::string programmer = ProgramDir() + "/varnflashcl";
  // Tested at the start, so that a missing programmer shows here and not at the first job.
  if (access(programmer.c_str(), X_OK) != 0) return Refuse("cannot run " + programmer + ": " + strerror(errno));

  // SIGTERM and SIGINT are taken by one thread (every thread started later inherits the mask);
  // a broken connection must not end the station.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // A blocked signal stays pending, so one that arrives before the stopper thread runs is not
  // lost: its sigwait picks it up. The mask must be set before the first thread is started.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a closed connection then fails with EPIPE instead of ending the process. SpawnChild
  // restores the default for the children.
  signal(SIGPIPE, SIG_IGN);

  Store store;
  std::string error;
  if (!store.Open(dataDir, &error)) return Refuse(error);
  if (store.interruptedAtOpen() > 0)
    fprintf(stderr, "varnstation: %d job(s) of an earlier run marked interrupted\n", store.interruptedAtOpen());
  // Locals are destroyed in reverse order, and the runner's destructor still uses the store and
  // the events, so both must be declared before it.
  EventHub events;
  Runner runner(store, events, RunnerSettings{programmer, portDir, dataDir});
  StationServer server(store, runner, events, ServerSettings{token, dataDir});
  // Returns the port in use, which matters when port 0 asked for any free one.
  int port = server.Bind(address.host, address.port);
  if (port < 0) return Refuse("cannot listen on " + listen + ": " + strerror(errno));

  // Shutdown waits for the job threads, so their last events are published before the hub is
  // closed, and the server stops after that.
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    runner.Shutdown();  // running jobs are cancelled and recorded first
    events.Close();
    server.Stop();
  });
  bool ipv6 = address.host.find(':') != std::string::npos;
  printf("listening http://%s%s%s:%d/\n", ipv6 ? "[" : "", address.host.c_str(), ipv6 ? "]" : "", port);
  // Output to a pipe or file is buffered, and a program waiting for this line would otherwise not
  // see it while the station serves.
  fflush(stdout);
  server.Serve();
  // Without it join would wait for a signal that may never come. If the stopper has already been
  // woken, the extra signal stays blocked in that thread and does nothing.
  pthread_kill(stopper.native_handle(), SIGTERM);  // in case serving ended on its own
  stopper.join();
  return 0;
}
