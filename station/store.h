#pragma once
// What the station keeps under its data directory: the images (files named by their id) and
// the SQLite database of images, jobs and their ports. Every statement is prepared with bound
// parameters. One connection, used under one lock.
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "station/frames.h"

struct ImageRecord {
  int64_t id = 0;
  std::string name, sha256, uploaded;
  int64_t size = 0;
};

struct JobRecord {
  int64_t id = 0;
  std::string state;  // running done cancelled interrupted
  JobKind kind = JobKind::kProgram;
  std::string started, ended;
  std::optional<ImageRecord> image;
  std::string portList;
  std::string programmerVersion, chipListSha256;
  std::vector<PortStatus> ports;
};

struct HistoryFilter {
  std::string from, to;  // normalised UTC times (see NormaliseTime), empty for no bound
  int32_t port = 0;      // 0: all
  std::string result;    // "PASS", "FAIL", or empty for all
  int64_t limit = 0;     // 0: no limit
};

struct HistoryRow {
  int64_t job = 0;
  std::string time, kind, jobState, imageName, imageSha256;
  PortStatus port;
  std::string programmerVersion, chipListSha256;
};

class Store {
 public:
  ~Store();
  // Opens (creating) <dataDir>/station.db and <dataDir>/images/, and marks the jobs a previous
  // run left running as interrupted. False with a message on failure.
  bool Open(const std::string& dataDir, std::string* error);
  std::string ImagePath(int64_t id) const;

  // Moves the finished upload `tempPath` to its place and records it.
  bool AddImage(const std::string& tempPath, const std::string& name, const std::string& sha256, int64_t size,
                ImageRecord* out);
  std::vector<ImageRecord> Images();
  std::optional<ImageRecord> Image(int64_t id);

  // Records a new running job with its ports; fills job->id and job->started.
  bool AddJob(JobRecord* job, const std::string& options);
  bool SavePort(int64_t job, const PortStatus& port);
  bool EndJob(int64_t job, const std::string& state, const std::vector<PortStatus>& ports);
  std::optional<JobRecord> Job(int64_t id);
  std::vector<JobRecord> RecentJobs(int limit);
  std::vector<HistoryRow> History(const HistoryFilter& filter);
  // How many jobs the last Open marked interrupted.
  int interruptedAtOpen() const { return interrupted_; }

 private:
  bool Exec(const char* sql);
  std::vector<PortStatus> Ports(int64_t job);
  std::recursive_mutex lock_;
  sqlite3* db_ = nullptr;
  std::string dataDir_;
  int interrupted_ = 0;
};

// The current time as "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string NowUtc();
// An ISO 8601 date or time ("2026-12-17", "2026-12-17T15:30", "...:05Z", "...+01:00") as
// "YYYY-MM-DDTHH:MM:SSZ" in UTC; a date alone stands for its first second, or with
// endOfDay for its last. False when the text is no such time.
bool NormaliseTime(const std::string& text, bool endOfDay, std::string* out);
