#pragma once
// Runs the jobs: one varnflashcl in pipe mode per job, on a thread of its own that reads the
// frames, keeps the ports' status, publishes each change and records the milestones.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "station/events.h"
#include "station/job_request.h"
#include "station/store.h"

struct RunnerSettings {
  std::string programmer;  // varnflashcl's path
  std::string portDir;     // VARNFLASH_PORT_DIR for the jobs, or empty
  std::string workDir;     // the jobs' working directory
  int cancelGraceMs = 5000;  // how long a cancelled programmer gets to stop before SIGKILL
};

struct StartOutcome {
  int status;  // 201, or 404 / 409 / 500 / 503 with error
  int64_t id = 0;
  std::string error;
};

class Runner {
 public:
  Runner(Store& store, EventHub& events, RunnerSettings settings);
  ~Runner();
  StartOutcome Start(const JobRequest& request);
  // 202 once asked to stop, 404 for no such job, 409 for a job that is not running.
  int Cancel(int64_t id, std::string* error);
  // A running job as it is now, or the recorded one.
  std::optional<JobRecord> Job(int64_t id);
  std::vector<JobRecord> Recent(int limit);
  // Cancels every running job and waits for their ends; no job starts afterwards.
  void Shutdown();

 private:
  struct Running;
  void Run(std::shared_ptr<Running> job, JobRequest request, std::string imagePath);
  void Finish(const std::shared_ptr<Running>& job, const std::string& state);
  void ReapFinished();
  std::string ProgrammerVersion();

  Store& store_;
  EventHub& events_;
  RunnerSettings settings_;
  std::mutex lock_;
  std::map<int64_t, std::shared_ptr<Running>> running_;
  std::map<int32_t, int64_t> busyPorts_;  // port -> job
  std::vector<std::shared_ptr<Running>> threads_;  // jobs whose thread is not joined yet
  bool stopping_ = false;
};

// "3.21 (engine 2.21)" from what varnflashcl --version prints ("..., Version 3.21" and
// "... Engine version 2.21").
std::string VersionFromUsage(const std::string& usage);
