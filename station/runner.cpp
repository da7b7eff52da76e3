/*
 * Runs each job in a thread of its own, which starts the programmer, applies its frames to the
 * job's ports and passes the changes to the store and the event hub. Start checks and registers a
 * job, Run drives the child process, and Finish records the end and frees the ports. Cancel and
 * Shutdown set a flag that Run polls; Shutdown then also waits for the threads. lock_ guards the
 * running jobs, the busy ports and the thread list, while a job's own lock guards its record.
 * Where both are held, lock_ is taken first.
 */
#include "station/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "cli/command_line.h"
#include "cli/locations.h"
#include "station/digest.h"
#include "station/process.h"
#include "station/views.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxCapturedOutput = 4096;
// The longest wait before the loop in Run looks at the cancel flag and the grace period again.
constexpr int kPollMs = 200;
constexpr int kReapMs = 10000;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Descriptors of one programmer run, closed on every path.
struct Fds {
  // -1 marks a descriptor that is not open, so a setup that stopped halfway closes just what it
  // had opened.
  int frames[2] = {-1, -1};
  int output[2] = {-1, -1};
  int semaphore = -1;
  int readPipe = -1;
  ~Fds() {
    for (int fd : {frames[0], frames[1], output[0], output[1], semaphore, readPipe})
      if (fd >= 0) close(fd);
  }
  // The child has its own copies by now. If the station kept these, the frame and output pipes
  // would never reach their end and Run would loop on. The semaphore stays open because Run polls
  // it.
  void CloseChildEnds() {
    for (int* fd : {&frames[1], &output[1], &readPipe}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }
};

}  // namespace

// Shared between the maps, the thread list and the job's thread, so it lives until the last of
// them lets go.
struct Runner::Running {
  JobRecord record;  // guarded by lock
  std::mutex lock;
  std::atomic<bool> cancel{false};
  // Set as the last step of Finish, so a thread marked this way can be joined with hardly any
  // wait.
  std::atomic<bool> ended{false};
  std::thread thread;
};

// A usage text with "Version 2.1" and "Engine version 1.4" gives "2.1 (engine 1.4)". The search is
// case-sensitive, so the first key does not match inside the second phrase.
std::string VersionFromUsage(const std::string& usage) {
  auto after = [&usage](const char* key) {
    size_t at = usage.find(key);
    if (at == std::string::npos) return std::string();
    at += strlen(key);
    size_t end = usage.find_first_of(" \r\n", at);
    return usage.substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  std::string program = after("Version "), engine = after("Engine version ");
  if (program.empty()) return "unknown";
  return engine.empty() ? program : program + " (engine " + engine + ")";
}

Runner::Runner(Store& store, EventHub& events, RunnerSettings settings)
    : store_(store), events_(events), settings_(std::move(settings)) {}

// Destroying a joinable std::thread would terminate the process. After an earlier Shutdown the
// list is empty and this does nothing.
Runner::~Runner() { Shutdown(); }

// The program is run at each call. If it cannot be run, the text stays empty and the version is
// "unknown".
std::string Runner::ProgrammerVersion() {
  std::string usage;
  RunAndCapture(settings_.programmer, {"--version"}, 5000, &usage);
  return VersionFromUsage(usage);
}

// Finished threads stay in the list until the next Start or Shutdown. They are taken out under the
// lock but joined without it, so other calls are not held up.
void Runner::ReapFinished() {
  std::vector<std::shared_ptr<Running>> done;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->ended) {
        done.push_back(*it);
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : done)
    if (job->thread.joinable()) job->thread.join();
}

StartOutcome Runner::Start(const JobRequest& request) {
  ReapFinished();
  JobRecord record;
  record.kind = request.kind;
  std::string imagePath;
  if (request.kind == JobKind::kProgram) {
    record.image = store_.Image(request.imageId);
    if (!record.image) return {404, 0, "image " + std::to_string(request.imageId) + " not found"};
    imagePath = store_.ImagePath(record.image->id);
    if (imagePath.size() >= kFileNameSize) return {500, 0, "the data directory's path is too long for the programmer"};
  }
  record.portList = PortListText(request.ports);
  // Running the programmer may take seconds, so this and the hashing are done before lock_ is
  // taken.
  record.programmerVersion = ProgrammerVersion();
  // The chip list the programmer reads: beside it, the administrator's, or the installed one.
  record.chipListSha256 = Sha256File(ChipListPath(settings_.programmer.substr(0, settings_.programmer.rfind('/') + 1)));
  for (int32_t port : request.ports) {
    PortStatus p;
    p.port = port;
    auto serial = request.serials.find(port);
    if (serial != request.serials.end()) p.serial = serial->second;
    record.ports.push_back(p);
  }

  // Held to the end of the function, which makes the busy check and the reservation one step: two
  // requests for the same port cannot both pass. Finish needs this lock too, so even a very short
  // job cannot remove its entries before they are added below.
  std::lock_guard<std::mutex> hold(lock_);
  if (stopping_) return {503, 0, "the station is stopping"};
  for (int32_t port : request.ports) {
    auto busy = busyPorts_.find(port);
    if (busy != busyPorts_.end())
      return {409, 0, "COM" + std::to_string(port) + " is busy in job " + std::to_string(busy->second)};
  }
  // The history keeps the programmer's options as they were run (the image by its id).
  std::string options = nlohmann::json(ProgrammerArguments(request, "image " + std::to_string(request.imageId))).dump();
  if (!store_.AddJob(&record, options)) return {500, 0, "the job could not be recorded"};
  auto job = std::make_shared<Running>();
  // Copied after AddJob and before the thread starts, so that Run finds the id in place.
  job->record = record;
  events_.Publish("job", JobJson(record).dump());  // before the first of its port events
  try {
    job->thread = std::thread(&Runner::Run, this, job, request, imagePath);
  } catch (const std::system_error&) {
    // The job is already in the history and announced, so it has to be ended in both. Its ports
    // are not reserved yet, so there is nothing to free.
    for (PortStatus& p : job->record.ports) FailUnfinished(p, "The station could not start a thread for the job");
    job->record.state = "done";
    store_.EndJob(record.id, "done", job->record.ports);
    events_.Publish("job", JobJson(job->record).dump());
    return {500, 0, "the station could not start a thread for the job"};
  }
  for (int32_t port : request.ports) busyPorts_[port] = record.id;
  running_[record.id] = job;
  threads_.push_back(job);
  return {201, record.id, ""};
}

int Runner::Cancel(int64_t id, std::string* error) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = running_.find(id);
    if (it != running_.end()) {
      // Only the flag is set; Run ends the child and records the job later, hence 202 and not a
      // final answer.
      it->second->cancel = true;
      return 202;
    }
  }
  // The job is not running, so the store decides between an id it does not know (404) and a job
  // that is over (409).
  if (!store_.Job(id)) {
    *error = "job " + std::to_string(id) + " not found";
    return 404;
  }
  *error = "job " + std::to_string(id) + " is not running";
  return 409;
}

// The live record comes first because the store gets only milestones while a job runs. Finish
// writes to the store before it takes the job out of running_, so a job that has just left the map
// is found in the store with its final state.
std::optional<JobRecord> Runner::Job(int64_t id) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = running_.find(id);
    if (it != running_.end()) {
      std::lock_guard<std::mutex> holdJob(it->second->lock);
      return it->second->record;
    }
  }
  return store_.Job(id);
}

std::vector<JobRecord> Runner::Recent(int limit) {
  std::vector<JobRecord> jobs = store_.RecentJobs(limit);
  // A job that ended after the list was read is replaced as well, since Job then returns its
  // stored final state.
  for (JobRecord& j : jobs)
    if (j.state == "running")
      if (auto live = Job(j.id)) j = *live;
  return jobs;
}

void Runner::Shutdown() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Set under the same lock that Start holds while registering, so no job can slip in after the
    // flags below are set.
    stopping_ = true;
    for (auto& [id, job] : running_) job->cancel = true;
  }
  std::vector<std::shared_ptr<Running>> all;
  {
    std::lock_guard<std::mutex> hold(lock_);
    all.swap(threads_);
  }
  // Joined without lock_, because each job thread takes it in Finish; holding it here would be a
  // deadlock.
  for (auto& job : all)
    if (job->thread.joinable()) job->thread.join();
}

void Runner::Finish(const std::shared_ptr<Running>& job, const std::string& state) {
  JobRecord record;
  {
    std::lock_guard<std::mutex> holdJob(job->lock);
    job->record.state = state;
    job->record.ended = NowUtc();
    record = job->record;
  }
  // Stored before the job leaves running_, so that Job finds it in one place or the other at any
  // moment.
  store_.EndJob(record.id, state, record.ports);
  {
    std::lock_guard<std::mutex> hold(lock_);
    running_.erase(record.id);
    // The ports are freed before the final event goes out, so a client that reacts to the event
    // can start the next job on them at once.
    for (const PortStatus& p : record.ports) busyPorts_.erase(p.port);
  }
  events_.Publish("job", JobJson(record).dump());
  job->ended = true;
}

// The request and the path are taken by value because Start returns while this thread is still
// running.
void Runner::Run(std::shared_ptr<Running> job, JobRequest request, std::string imagePath) {
  const int64_t id = job->record.id;
  const Clock::time_point start = Clock::now();
  Fds fds;
  std::string failure;  // why the ports that got no result failed
  pid_t pid = -1;
  // The chain stops at the first failure, so errno belongs to that call and the later descriptors
  // stay -1. /dev/null serves as the programmer's read pipe: reading from it gives end of file at
  // once.
  if (pipe2(fds.frames, O_CLOEXEC) != 0 || pipe2(fds.output, O_CLOEXEC) != 0 ||
      (fds.semaphore = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0 ||
      (fds.readPipe = open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
    failure = std::string("The station could not set up the programmer's pipes: ") + strerror(errno);
  } else {
    std::vector<std::string> args = ProgrammerArguments(request, imagePath);
    // The numbers are valid in the child because SpawnChild lets these three descriptors through
    // unchanged.
    args.insert(args.end(), {"-rp", std::to_string(fds.readPipe), "-wp", std::to_string(fds.frames[1]), "-wps",
                             std::to_string(fds.semaphore)});
    std::string error;
    pid = SpawnChild(settings_.programmer, args, EnvironmentWith("VARNFLASH_PORT_DIR", settings_.portDir),
                     settings_.workDir, fds.output[1], {fds.readPipe, fds.frames[1], fds.semaphore}, &error);
    if (pid < 0) failure = "The station could not start " + settings_.programmer + ": " + error;
  }
  fds.CloseChildEnds();

  FrameReader reader;
  std::string output;  // what the programmer printed (command-line errors)
  int exitCode = -1;   // from its summary frame
  if (pid > 0) {
    bool framesOpen = true, outputOpen = true, termSent = false, killSent = false;
    Clock::time_point termAt{};
    // Runs until both pipes have closed, not until the process exits, so frames still in the pipe
    // after the programmer's end are read as well.
    while (framesOpen || outputOpen) {
      // poll skips negative descriptors and leaves their revents at 0, so a closed pipe drops out
      // of the set.
      pollfd p[3] = {{framesOpen ? fds.frames[0] : -1, POLLIN, 0},
                     {outputOpen ? fds.output[0] : -1, POLLIN, 0},
                     {fds.semaphore, POLLIN, 0}};
      poll(p, 3, kPollMs);
      char buffer[8192];
      // Any event counts, a hang-up included, because only a read that returns 0 tells that the
      // pipe has ended.
      if (p[0].revents != 0) {
        ssize_t n = read(fds.frames[0], buffer, sizeof buffer);
        if (n > 0) reader.Feed(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) framesOpen = false;
      }
      if (p[1].revents != 0) {
        ssize_t n = read(fds.output[0], buffer, sizeof buffer);
        if (n > 0 && output.size() < kMaxCapturedOutput) output.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR) outputOpen = false;
      }
      if (p[2].revents != 0) {
        uint64_t count;  // one count per frame; the frames themselves come through the pipe
        // Reading sets the counter back to zero. If it were left standing, poll would return at
        // once each time and the loop would spin.
        [[maybe_unused]] ssize_t n = read(fds.semaphore, &count, sizeof count);
      }
      Frame frame;
      // One read may bring several frames or only part of one; an unfinished one waits in the
      // reader for the next bytes.
      while (reader.Next(&frame)) {
        // Port 0 stands for the whole run: its result frame carries the exit code, and its other
        // frames are passed over.
        if (frame.port == 0) {
          if (frame.code == kReportResult) exitCode = atoi(frame.text.c_str());
          continue;
        }
        std::lock_guard<std::mutex> holdJob(job->lock);
        for (PortStatus& port : job->record.ports) {
          if (port.port != frame.port) continue;
          // Progress frames go to the event hub only. The store is written just for milestones,
          // which spares it a write at each progress tick.
          bool milestone = ApplyFrame(port, request.kind, frame, SecondsSince(start));
          nlohmann::json event = PortJson(port);
          event["job"] = id;
          events_.Publish("port", event.dump());
          if (milestone) store_.SavePort(id, port);
        }
      }
      // SIGTERM is sent once and gives the programmer cancelGraceMs to end by itself; after that
      // SIGKILL follows. The loop goes on meanwhile, so reports sent during the grace period still
      // count.
      if (job->cancel && !termSent) {
        kill(pid, SIGTERM);
        termSent = true;
        termAt = Clock::now();
      }
      if (termSent && !killSent && Clock::now() - termAt > std::chrono::milliseconds(settings_.cancelGraceMs)) {
        kill(pid, SIGKILL);
        killSent = true;
      }
    }
    int status = 0;
    if (!WaitChild(pid, kReapMs, &status)) {
      kill(pid, SIGKILL);
      WaitChild(pid, kReapMs, &status);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    // The order matters: a cancelled run may also leave a broken stream or end by a signal, and
    // the cancellation is the reason to show.
    if (job->cancel)
      failure = "Cancelled";
    else if (reader.broken())
      failure = "The programmer's reports could not be read";
    else if (!output.empty() && exitCode < 0)
      failure = output;  // a command line the programmer refused
    else
      failure = "varnflashcl ended (" + DescribeExit(status) + ") without a result for this port";
  }
  {
    std::lock_guard<std::mutex> holdJob(job->lock);
    // Ports that already have a result keep it, even in a cancelled job. The others get the time
    // and the reason found above, and FailUnfinished keeps a more exact message if one had
    // arrived.
    for (PortStatus& port : job->record.ports) {
      if (port.finished()) continue;
      port.seconds = SecondsSince(start);
      FailUnfinished(port, failure);
      nlohmann::json event = PortJson(port);
      event["job"] = id;
      events_.Publish("port", event.dump());
    }
  }
  Finish(job, job->cancel ? "cancelled" : "done");
}
