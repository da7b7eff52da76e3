#pragma once
// The station's HTTP side: the page, the API and the event stream.
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "station/events.h"
#include "station/runner.h"
#include "station/store.h"

struct ServerSettings {
  std::string token;  // empty: no token, loopback only
  std::string dataDir;
};

class StationServer {
 public:
  StationServer(Store& store, Runner& runner, EventHub& events, ServerSettings settings);
  // Binds; returns the port (the one chosen when 0 was asked for), or -1.
  int Bind(const std::string& host, int port);
  void Serve();  // until Stop
  void Stop();

 private:
  void Routes();
  bool Authorised(const httplib::Request& req);
  std::string NewSession();

  httplib::Server http_;
  Store& store_;
  Runner& runner_;
  EventHub& events_;
  ServerSettings settings_;
  int port_ = 0;
  std::mutex sessionsLock_;
  std::vector<std::string> sessions_;  // newest last
};

// The page's files, compiled in: its path ("/", "/app.js", ...) -> content and type.
struct PageFile {
  const char* path;
  const char* type;
  const unsigned char* data;
  unsigned long size;
};
extern const PageFile kPageFiles[];
extern const unsigned long kPageFileCount;
