// The station as a process (build/varnstation with build/varnflashcl beside it) against
// simulated receivers (varnsim), through its HTTP API.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/child_process.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using e2e::Bytes;
using e2e::Sim;

// Am29LV160DB, bottom boot, as the shipped chip list knows it.
const char kLayout[] = "1*0x4000+2*0x2000+1*0x8000+31*0x10000";
constexpr uint32_t kFlashSize = 0x200000;
constexpr uint32_t kImageAt = 0x10000;
// Simulated lines at 57600 or below: see scripts/demo for why not faster on a busy machine.
constexpr int kBaud = 57600;

std::vector<std::string> SimArgs(const std::string& flashOut, bool realTiming = false) {
  std::vector<std::string> args{"--baseband", "0x20", "--cs", std::string("0=amd:0x01:0x2249:0x200000:") + kLayout,
                                "--flash-out", flashOut};
  if (realTiming) args.insert(args.end(), {"--timing", "real"});
  return args;
}

std::string Sha256Of(const std::string& path) {
  std::string out;
  FILE* p = popen(("sha256sum '" + path + "'").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[128];
  if (fgets(buffer, sizeof buffer, p) != nullptr) out = std::string(buffer).substr(0, 64);
  pclose(p);
  return out;
}

std::string ProgramDir() {
  std::string path = VARNSTATION_PATH;
  return path.substr(0, path.rfind('/') + 1);
}

// True once pid has ended (gone, or a zombie nobody reaped yet).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

bool WaitEnded(pid_t pid, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!Ended(pid)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string all;
    if (!std::getline(stat, all)) continue;
    size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (sscanf(all.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent)
      children.push_back(std::stoi(name));
  }
  return children;
}

// One varnstation process on 127.0.0.1 and a free port.
class Station {
 public:
  Station(const std::string& data, const std::string& portDir, const std::vector<std::string>& extra = {})
      : errPath_(data + ".stderr") {
    testsupport::Launch launch;
    launch.argv = {VARNSTATION_PATH, "--listen", "127.0.0.1:0", "--data", data, "--port-dir", portDir};
    launch.argv.insert(launch.argv.end(), extra.begin(), extra.end());
    launch.stderrFile = errPath_;
    if (child_.Start(launch) && child_.ReadUntil("\n", 20000) &&
        sscanf(child_.out().c_str(), "listening http://127.0.0.1:%d/", &port_) != 1)
      port_ = 0;
    child_.CloseOutput();
  }
  int port() const { return port_; }
  pid_t pid() const { return child_.running() ? child_.pid() : -1; }
  std::string stderrText() const { return e2e::ReadText(errPath_); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    return c;
  }
  // SIGTERM and its exit status (-1 if it had to be killed).
  int Stop() { return child_.Stop(SIGTERM, 30000) ? child_.exitCode() : -1; }
  void Crash() { child_.Stop(SIGKILL); }

 private:
  testsupport::Child child_;
  int port_ = 0;
  std::string errPath_;
};

json Body(const httplib::Result& r) { return r ? json::parse(r->body, nullptr, false) : json(); }

json Upload(httplib::Client& c, const std::string& name, const std::string& content) {
  auto r = c.Post(("/api/images?name=" + httplib::detail::encode_query_param(name)).c_str(), content,
                  "application/octet-stream");
  EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
  return Body(r);
}

int64_t StartJob(httplib::Client& c, const json& job) {
  auto r = c.Post("/api/jobs", job.dump(), "application/json");
  EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
  json b = Body(r);
  return b.is_object() && b.contains("id") ? b["id"].get<int64_t>() : 0;
}

// Polls the job until done(job) or the time is up; returns its last state.
json WaitJob(httplib::Client& c, int64_t id, const std::function<bool(const json&)>& done, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  json job;
  while (Clock::now() < end) {
    job = Body(c.Get(("/api/jobs/" + std::to_string(id)).c_str()));
    if (job.is_object() && done(job)) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "job " << id << " did not get there in " << seconds << " s: " << job.dump();
  return job;
}

bool JobEnded(const json& job) { return job["state"] != "running"; }
bool Programming(const json& job) { return job["ports"][0]["state"] == "programming"; }

// Uploads a 256 KiB image and starts it at 38400 baud on a receiver in real timing, a job
// that runs for a good while; returns once it is programming.
int64_t StartLongJob(httplib::Client& c, int port) {
  Bytes image = e2e::FirmwareLike(256 * 1024, static_cast<uint32_t>(port));
  json uploaded = Upload(c, "big.bin", std::string(image.begin(), image.end()));
  int64_t id = StartJob(c, {{"image", uploaded["id"]}, {"ports", std::to_string(port)}, {"baud", 38400}});
  WaitJob(c, id, Programming, 90);
  return id;
}

struct Fixture {
  TempDir dir;
  std::string ports = dir / "ports";
  std::string data = dir / "data";
  Fixture() { mkdir(ports.c_str(), 0755); }
};

// A station with one long job running on a receiver in real timing, and its programmer.
struct LongJobRig {
  Fixture f;
  Sim sim;
  Station station;
  httplib::Client c;
  int64_t id;
  std::vector<pid_t> programmer;
  explicit LongJobRig(int port)
      : sim(f.ports, port, SimArgs(f.dir / "flash.bin", true)),
        station(f.data, f.ports),
        c(station.Client()),
        id(StartLongJob(c, port)),
        programmer(ChildrenOf(station.pid())) {}
};

// ---- A job to PASS ----

TEST(StationApi, TwoPortsProgrammedToPassWithTheFlashRight) {
  Fixture f;
  Sim sim1(f.ports, 1, SimArgs(f.dir / "flash1.bin"));
  Sim sim2(f.ports, 2, SimArgs(f.dir / "flash2.bin"));
  ASSERT_TRUE(sim1.ok() && sim2.ok());
  Station station(f.data, f.ports);
  ASSERT_GT(station.port(), 0) << station.stderrText();
  httplib::Client c = station.Client();

  Bytes image = e2e::FirmwareLike(48 * 1024, 7);
  std::string srec = e2e::SRecords(image, kImageAt);
  e2e::WriteFile(f.dir / "fw.s19", Bytes(srec.begin(), srec.end()));
  json uploaded = Upload(c, "fw.s19", srec);
  EXPECT_EQ(uploaded["sha256"], Sha256Of(f.dir / "fw.s19"));
  EXPECT_EQ(uploaded["size"], srec.size());

  // The event stream, read while the job runs, until the job's end.
  std::string events;
  std::atomic<bool> streamOpen{false};
  std::thread reader([&] {
    httplib::Client sse = station.Client();
    sse.Get("/api/events", [&](const char* data, size_t length) {
      events.append(data, length);
      streamOpen = true;
      return events.find("\"state\":\"done\"") == std::string::npos;
    });
  });
  for (int i = 0; i < 100 && !streamOpen; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  int64_t id = StartJob(c, {{"image", uploaded["id"]}, {"ports", "1-2"}, {"baud", kBaud},
                            {"serials", {{"1", "SN-0001"}}}});
  json job = WaitJob(c, id, JobEnded, 180);
  reader.join();
  EXPECT_EQ(job["state"], "done");
  ASSERT_EQ(job["ports"].size(), 2u);
  for (const json& p : job["ports"]) {
    EXPECT_EQ(p["result"], "PASS") << p.dump();
    EXPECT_EQ(p["baseband"], "BX20");
    EXPECT_NE(p["flash"].get<std::string>().find("Am29LV160DB"), std::string::npos) << p.dump();
    EXPECT_EQ(p["programmed"], 100);
  }
  EXPECT_EQ(job["ports"][0]["serial"], "SN-0001");

  sim1.Stop();
  sim2.Stop();
  Bytes expected = e2e::Expected(Bytes(kFlashSize, 0xFF), image, kImageAt, e2e::ParseLayout(kLayout), e2e::Mode::kErase);
  for (const char* flash : {"flash1.bin", "flash2.bin"})
    EXPECT_EQ(e2e::FirstDifference(e2e::ReadFile(f.dir / flash), expected), -1) << flash;

  // The live view saw each port's way to its result.
  for (int port : {1, 2}) {
    std::string last, tag = "\"port\":" + std::to_string(port) + ",";
    bool sawProgress = false;
    size_t at = 0;
    while ((at = events.find("event: port\ndata: ", at)) != std::string::npos) {
      at += 18;
      std::string data = events.substr(at, events.find('\n', at) - at);
      if (data.find(tag) == std::string::npos) continue;
      last = data;
      sawProgress = sawProgress || data.find("\"state\":\"programming\"") != std::string::npos;
    }
    EXPECT_TRUE(sawProgress) << "COM" << port;
    EXPECT_EQ(json::parse(last, nullptr, false)["result"], "PASS") << last;
  }

  // The history: one row per port, with what went onto it and with which programmer.
  json rows = Body(c.Get("/api/history?port=1"));
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["job"], id);
  EXPECT_EQ(rows[0]["serial"], "SN-0001");
  EXPECT_EQ(rows[0]["result"], "PASS");
  EXPECT_EQ(rows[0]["image_name"], "fw.s19");
  EXPECT_EQ(rows[0]["image_sha256"], uploaded["sha256"]);
  EXPECT_EQ(rows[0]["chiplist_sha256"], Sha256Of(ProgramDir() + "chiplist.txt"));
  EXPECT_NE(rows[0]["programmer_version"], "unknown");
  EXPECT_EQ(Body(c.Get("/api/history?result=FAIL")).size(), 0u);
  EXPECT_EQ(Body(c.Get("/api/history?to=2000-01-01")).size(), 0u);
  auto csv = c.Get("/api/history?format=csv&from=2000-01-01");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->get_header_value("Content-Type").rfind("text/csv", 0), 0u);
  EXPECT_EQ(std::count(csv->body.begin(), csv->body.end(), '\n'), 3) << csv->body;
}

// ---- Cancel, a busy port, a programmer that dies ----

TEST(StationApi, CancelStopsTheJobAndFreesItsPort) {
  LongJobRig rig(3);
  ASSERT_EQ(rig.programmer.size(), 1u);
  httplib::Client& c = rig.c;
  const int64_t id = rig.id;

  // One job per port: a second job that wants COM3 is refused and does not start.
  auto busy = c.Post("/api/jobs", json{{"job", "erase"}, {"ports", "3-4"}}.dump(), "application/json");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_NE(Body(busy)["error"].get<std::string>().find("COM3"), std::string::npos) << busy->body;

  auto cancel = c.Post(("/api/jobs/" + std::to_string(id) + "/cancel").c_str(), "", "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 202);
  json job = WaitJob(c, id, JobEnded, 30);
  EXPECT_EQ(job["state"], "cancelled");
  EXPECT_EQ(job["ports"][0]["result"], "FAIL");
  EXPECT_TRUE(WaitEnded(rig.programmer[0], 5000));
  auto again = c.Post(("/api/jobs/" + std::to_string(id) + "/cancel").c_str(), "", "application/json");
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(Body(c.Get("/api/history?result=FAIL")).size(), 1u);

  // The port is free again.
  int64_t next = StartJob(c, {{"job", "erase"}, {"ports", "3"}, {"baud", 38400}});
  EXPECT_GT(next, id);
  c.Post(("/api/jobs/" + std::to_string(next) + "/cancel").c_str(), "", "application/json");
  EXPECT_EQ(WaitJob(c, next, JobEnded, 30)["state"], "cancelled");
}

TEST(StationApi, AProgrammerThatDiesFailsItsPorts) {
  LongJobRig rig(5);
  ASSERT_EQ(rig.programmer.size(), 1u);
  kill(rig.programmer[0], SIGKILL);
  json job = WaitJob(rig.c, rig.id, JobEnded, 30);
  EXPECT_EQ(job["state"], "done");
  EXPECT_EQ(job["ports"][0]["result"], "FAIL");
  EXPECT_NE(job["ports"][0]["message"].get<std::string>().find("signal 9"), std::string::npos) << job.dump();
}

TEST(StationApi, StoppingTheStationCancelsItsRunningJobAndRecordsIt) {
  LongJobRig rig(8);
  ASSERT_EQ(rig.programmer.size(), 1u);
  EXPECT_EQ(rig.station.Stop(), 0);
  EXPECT_TRUE(Ended(rig.programmer[0]));
  Station again(rig.f.data, rig.f.ports);
  httplib::Client c = again.Client();
  json job = Body(c.Get(("/api/jobs/" + std::to_string(rig.id)).c_str()));
  EXPECT_EQ(job["state"], "cancelled");
  EXPECT_EQ(job["ports"][0]["result"], "FAIL");
  EXPECT_EQ(again.stderrText().find("interrupted"), std::string::npos) << again.stderrText();
}

// ---- Restart after a crash ----

TEST(StationApi, ARestartAfterACrashMarksTheRunningJobInterruptedAndKeepsTheHistory) {
  Fixture f;
  Sim fast(f.ports, 6, SimArgs(f.dir / "flash6.bin"));
  Sim slow(f.ports, 7, SimArgs(f.dir / "flash7.bin", true));
  ASSERT_TRUE(fast.ok() && slow.ok());
  int64_t passed = 0, crashed = 0, imageId = 0;
  {
    Station first(f.data, f.ports);
    httplib::Client c = first.Client();
    crashed = StartLongJob(c, 7);
    imageId = Body(c.Get("/api/images"))[0]["id"];
    passed = StartJob(c, {{"image", imageId}, {"ports", "6"}, {"baud", kBaud}});
    EXPECT_EQ(WaitJob(c, passed, JobEnded, 180)["ports"][0]["result"], "PASS");
    std::vector<pid_t> programmer = ChildrenOf(first.pid());
    ASSERT_EQ(programmer.size(), 1u);
    first.Crash();
    // The programmer dies with the station, so it keeps no port busy.
    EXPECT_TRUE(WaitEnded(programmer[0], 5000));
  }
  Station second(f.data, f.ports);
  ASSERT_GT(second.port(), 0) << second.stderrText();
  httplib::Client c = second.Client();
  json old = Body(c.Get(("/api/jobs/" + std::to_string(crashed)).c_str()));
  EXPECT_EQ(old["state"], "interrupted");
  EXPECT_EQ(old["ports"][0]["state"], "interrupted");
  EXPECT_TRUE(old["ports"][0]["result"].is_null());
  EXPECT_EQ(Body(c.Get(("/api/jobs/" + std::to_string(passed)).c_str()))["ports"][0]["result"], "PASS");
  EXPECT_EQ(Body(c.Get(("/api/jobs/" + std::to_string(passed)).c_str()))["state"], "done");
  EXPECT_EQ(Body(c.Get("/api/history")).size(), 2u);
  EXPECT_NE(second.stderrText().find("1 job(s)"), std::string::npos);
  // The kept image programs again after the restart.
  int64_t again = StartJob(c, {{"image", imageId}, {"ports", "6"}, {"baud", kBaud}});
  EXPECT_EQ(WaitJob(c, again, JobEnded, 180)["ports"][0]["result"], "PASS");
  EXPECT_EQ(second.Stop(), 0);
}

// ---- Requests that are refused ----

TEST(StationApi, BadRequestsAreRefusedWithAReason) {
  Fixture f;
  Station station(f.data, f.ports);
  ASSERT_GT(station.port(), 0) << station.stderrText();
  httplib::Client c = station.Client();
  Upload(c, "one.bin", "\x01\x02\x03");
  const std::string host = "127.0.0.1:" + std::to_string(station.port());
  struct Case {
    const char* method;
    std::string path;
    std::string type;
    std::string body;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"POST", "/api/jobs", "application/json", "{not json", {}, 400},
      {"POST", "/api/jobs", "application/json", R"({"ports": "1-20", "image": 1})", {}, 400},
      {"POST", "/api/jobs", "application/json", R"({"ports": "1", "image": 1, "baud": 1})", {}, 400},
      {"POST", "/api/jobs", "application/json", R"({"ports": "1", "image": 99})", {}, 404},
      {"POST", "/api/jobs", "text/plain", R"({"ports": "1", "image": 1})", {}, 415},
      {"POST", "/api/jobs", "application/x-www-form-urlencoded", "ports=1&image=1", {}, 415},
      {"POST", "/api/jobs", "", R"({"ports": "1", "image": 1})", {}, 415},
      {"POST", "/api/jobs/99/cancel", "application/json", "", {}, 404},
      {"POST", "/api/jobs/1/cancel", "text/plain", "", {}, 415},
      {"GET", "/api/jobs/99", "", "", {}, 404},
      {"GET", "/api/jobs/abc", "", "", {}, 404},
      {"GET", "/api/nothing", "", "", {}, 404},
      {"GET", "/api/history?from=yesterday", "", "", {}, 400},
      {"GET", "/api/history?to=2026-02-30T10:00:00Zx", "", "", {}, 400},
      {"GET", "/api/history?result=MAYBE", "", "", {}, 400},
      {"GET", "/api/history?port=0", "", "", {}, 400},
      {"GET", "/api/history?port=1%20OR%201", "", "", {}, 400},
      {"GET", "/api/history?format=xml", "", "", {}, 400},
      {"POST", "/api/images?name=empty.bin", "application/octet-stream", "", {}, 400},
      {"POST", "/api/images?name=x.bin", "multipart/form-data", "abc", {}, 415},
      {"POST", "/api/images?name=a%0Ab.bin", "application/octet-stream", "abc", {}, 400},
      {"POST", "/api/images?name=" + std::string(201, 'n'), "application/octet-stream", "abc", {}, 400},
      {"POST", "/api/images?name=big.bin", "application/octet-stream", std::string((64u << 20) + 1, 'x'), {}, 413},
      // From a browser, only the station's own page may change anything.
      {"POST", "/api/jobs", "application/json", R"({"ports": "1", "image": 99})",
       {{"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/jobs", "application/json", R"({"ports": "1", "image": 99})", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"POST", "/api/jobs", "application/json", R"({"ports": "1", "image": 99})", {{"Origin", "http://" + host}}, 404},
      // A name that was made to point at 127.0.0.1 does not reach the API.
      {"GET", "/api/history", "", "", {{"Host", "rebind.example:" + std::to_string(station.port())}}, 403},
  };
  for (const Case& k : cases) {
    httplib::Result r = std::string(k.method) == "GET"
                            ? c.Get(k.path.c_str(), k.headers)
                            : c.Post(k.path.c_str(), k.headers, k.body, k.type.c_str());
    ASSERT_TRUE(r) << k.method << " " << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path.substr(0, 80) << ": " << r->body;
    json body = Body(r);
    EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string())
        << k.path.substr(0, 80) << ": " << r->body;
  }
  // Nothing of it was kept: one image, no jobs.
  EXPECT_EQ(Body(c.Get("/api/images")).size(), 1u);
  EXPECT_EQ(Body(c.Get("/api/jobs")).size(), 0u);
}

TEST(StationApi, NamesThatTryToLeaveTheDataDirectoryStayLabels) {
  Fixture f;
  Station station(f.data, f.ports);
  httplib::Client c = station.Client();
  const std::string names[] = {"../../escape.bin", "/tmp/escape-abs.bin", "images/../../station.db", "..", "."};
  for (const std::string& name : names) EXPECT_EQ(Upload(c, name, "payload")["name"], name);
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(f.data + "/images")) files.insert(e.path().filename());
  EXPECT_EQ(files, (std::set<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_FALSE(std::filesystem::exists(f.dir / "escape.bin"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape-abs.bin"));
  EXPECT_EQ(e2e::ReadText(f.data + "/images/3"), "payload");
  // The database still opens: the third name did not overwrite it.
  EXPECT_EQ(Body(c.Get("/api/images")).size(), 5u);
  // Paths under the page name no file outside the page.
  for (const char* path : {"/../data/station.db", "/images/1", "/%2e%2e/%2e%2e/etc/passwd", "/station.db"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

// ---- The token ----

TEST(StationApi, WithATokenEveryApiRequestNeedsItOrItsSession) {
  Fixture f;
  const std::string token = "correct-horse-battery-staple";
  Station station(f.data, f.ports, {"--token", token});
  ASSERT_GT(station.port(), 0) << station.stderrText();
  httplib::Client c = station.Client();
  auto status = [&](const char* path, const httplib::Headers& headers) {
    auto r = c.Get(path, headers);
    return r ? r->status : -1;
  };
  EXPECT_EQ(status("/api/history", {}), 401);
  EXPECT_EQ(status("/api/history", {{"Authorization", "Bearer wrong-horse-battery-staple"}}), 401);
  EXPECT_EQ(status("/api/history", {{"Authorization", "Bearer " + token + "x"}}), 401);
  EXPECT_EQ(status("/api/history", {{"Authorization", "Basic " + token}}), 401);
  EXPECT_EQ(status("/api/history", {{"Authorization", "Bearer " + token}}), 200);
  EXPECT_EQ(status("/api/history", {{"Cookie", "varnstation_session=0123456789abcdef"}}), 401);
  EXPECT_EQ(status("/", {}), 200);  // the page itself asks for the token
  auto post = c.Post("/api/jobs", json{{"ports", "1"}, {"job", "erase"}}.dump(), "application/json");
  EXPECT_EQ(post->status, 401);

  // The page presents the token once and gets a session cookie for what cannot send a header.
  auto wrong = c.Post("/api/session", json{{"token", "nope"}}.dump(), "application/json");
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  auto login = c.Post("/api/session", json{{"token", token}}.dump(), "application/json");
  ASSERT_EQ(login->status, 200);
  std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(token), std::string::npos) << cookie;
  std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(status("/api/history?format=csv", {{"Cookie", session}}), 200);
  EXPECT_EQ(status("/api/images", {{"Cookie", "other=1; " + session}}), 200);
  // A cross-site page cannot use the session to start anything.
  auto forged = c.Post("/api/jobs", {{"Cookie", session}, {"Origin", "http://evil.example"}},
                       json{{"ports", "1"}, {"job", "erase"}}.dump(), "application/json");
  EXPECT_EQ(forged->status, 403);
}

TEST(StationApi, ItRefusesToStartWhereItWouldBeOpen) {
  Fixture f;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"--listen", "0.0.0.0:0", "--data", f.data}, "loopback"},
      {{"--listen", "[::]:0", "--data", f.data}, "loopback"},
      {{"--listen", "127.0.0.1:0", "--data", f.data, "--token", "short"}, "at least"},
      {{"--listen", "127.0.0.1:0"}, "--data"},
  };
  for (const Case& k : cases) {
    std::string command = std::string(VARNSTATION_PATH);
    for (const std::string& a : k.args) command += " '" + a + "'";
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 2) << command << "\n" << out;
    EXPECT_NE(out.find(k.says), std::string::npos) << command << "\n" << out;
    EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  }
}

}  // namespace
