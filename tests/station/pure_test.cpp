// The station's pure parts: the frame stream, what a frame does to a port, the job request's
// checks and the programmer's command line, the access checks, times and CSV cells.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/report.h"
#include "engine/errors.h"
#include "station/access.h"
#include "station/events.h"
#include "station/frames.h"
#include "station/job_request.h"
#include "station/store.h"
#include "station/views.h"

namespace {

// ---- Frame stream ----

TEST(FrameReader, FramesSplitAnywhereComeOutWhole) {
  std::string stream = BuildFrame(3, kReportTarget, "BX20 RX20") + BuildFrame(0, kReportResult, "0") + BuildFrame(12, kErrWriteOutput, "");
  // Fed one byte at a time: every frame comes out once, whole, in order.
  FrameReader reader;
  std::vector<Frame> got;
  for (char c : stream) {
    reader.Feed(&c, 1);
    Frame f;
    while (reader.Next(&f)) got.push_back(f);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].port, 3);
  EXPECT_EQ(got[0].code, kReportTarget);
  EXPECT_EQ(got[0].text, "BX20 RX20");
  EXPECT_EQ(got[1].port, 0);
  EXPECT_EQ(got[1].text, "0");
  EXPECT_EQ(got[2].code, kErrWriteOutput);
  EXPECT_EQ(got[2].text, "");
  EXPECT_EQ(reader.pending(), 0u);
  EXPECT_FALSE(reader.broken());
}

TEST(FrameReader, ImpossibleLengthsBreakTheStream) {
  for (uint32_t length : {0u, 8u, FrameReader::kMaxFrameLength + 1}) {
    std::string bad(12, '\0');
    for (int b = 0; b < 4; b++) bad[b] = static_cast<char>((length >> (8 * b)) & 0xFF);
    FrameReader reader;
    std::string stream = bad + BuildFrame(1, kReportResult, "0");
    reader.Feed(stream.data(), stream.size());
    Frame f;
    EXPECT_FALSE(reader.Next(&f)) << length;
    EXPECT_TRUE(reader.broken()) << length;
  }
}

TEST(FrameReader, AFrameCutShortStaysPending) {
  std::string frame = BuildFrame(2, kReportTransferProgress, "42 1.5");
  FrameReader reader;
  reader.Feed(frame.data(), frame.size() - 1);
  Frame f;
  EXPECT_FALSE(reader.Next(&f));
  EXPECT_EQ(reader.pending(), frame.size() - 1);
  EXPECT_FALSE(reader.broken());
}

// ---- A port's status ----

struct Step {
  int32_t code;
  const char* text;
};

PortStatus Play(JobKind kind, const std::vector<Step>& steps) {
  PortStatus p;
  p.port = 4;
  double t = 0;
  for (const Step& s : steps) ApplyFrame(p, kind, Frame{4, s.code, s.text}, t += 0.5);
  return p;
}

TEST(PortStatus, AProgrammingRunEndsPassedWithItsChipsAndTimes) {
  PortStatus p = Play(JobKind::kProgram, {{kReportTransferProgress, "0 0.1"},
                                          {kReportFlashFound, "? Detecting... Detecting..."},
                                          {kReportTarget, "BX20 RX20"},
                                          {kReportFlashFound, "2 AMD Am29LV160DB"},
                                          {kReportFileLoaded, "SREC 0x10000 0x1ffff"},
                                          {kReportProgramProgress, "40 25 0.5 1.0 2.0"},
                                          {kReportProgramProgress, "100 100 0.6 1.4 3.0"},
                                          {kReportProgrammed, "3.1 0.6 1.4"},
                                          {kReportResult, "0"}});
  EXPECT_EQ(p.result, "PASS");
  EXPECT_EQ(p.state, "passed");
  EXPECT_EQ(p.baseband, "BX20");
  EXPECT_EQ(p.rf, "RX20");
  EXPECT_EQ(p.flash, "2 x AMD Am29LV160DB");
  EXPECT_EQ(p.transferred, 100);
  EXPECT_EQ(p.programmed, 100);
  EXPECT_DOUBLE_EQ(p.eraseSeconds, 0.6);
  EXPECT_DOUBLE_EQ(p.programSeconds, 1.4);
  EXPECT_DOUBLE_EQ(p.seconds, 4.5);  // the job's clock at the result
  EXPECT_EQ(p.code, 0);
}

TEST(PortStatus, StatesAlongTheWay) {
  struct Case {
    JobKind kind;
    std::vector<Step> steps;
    const char* state;
    int32_t transferred;
  } cases[] = {
      {JobKind::kProgram, {{kReportTransferProgress, "0 0.1"}}, "detecting", 0},
      // The percentage of 1005 while detecting is no transfer.
      {JobKind::kProgram, {{kReportTransferProgress, "55 0.1"}}, "detecting", 0},
      {JobKind::kProgram, {{kReportFlashFound, "1 AMD Am29LV160DB"}}, "loading", 0},
      {JobKind::kErase, {{kReportFlashFound, "1 AMD Am29LV160DB"}}, "erasing", 0},
      {JobKind::kErase, {{kReportFlashFound, "1 AMD Am29LV160DB"}, {kReportErased, ""}}, "erased", 0},
      {JobKind::kProgram, {{kReportFileLoaded, "BIN 0x0 0xfff"}, {kReportProgramProgress, "140 -3 0 0 1"}}, "programming", 100},
  };
  for (const Case& c : cases) {
    PortStatus p = Play(c.kind, c.steps);
    EXPECT_EQ(p.state, c.state) << c.steps.back().code << " " << c.steps.back().text;
    EXPECT_EQ(p.transferred, c.transferred) << c.steps.back().text;
    EXPECT_TRUE(p.result.empty());
  }
}

TEST(PortStatus, AFailureKeepsTheProgrammersCodeAndMessage) {
  PortStatus p = Play(JobKind::kProgram, {{kReportTarget, "BX20 RX20"},
                                          {kErrProgramFailed, "Verification failed at 0x12000\nsector 0x10000 not erased\n"},
                                          {kReportResult, "1"},
                                          {kReportProgramProgress, "50 50 0 0 1"}});  // nothing after the result counts
  EXPECT_EQ(p.result, "FAIL");
  EXPECT_EQ(p.state, "failed");
  EXPECT_EQ(p.code, kErrProgramFailed);
  EXPECT_EQ(p.message, "Verification failed at 0x12000\nsector 0x10000 not erased");
  EXPECT_EQ(p.transferred, 0);
}

TEST(PortStatus, APortLeftWithoutResultFailsWithTheGivenReason) {
  PortStatus running = Play(JobKind::kProgram, {{kReportProgramProgress, "10 5 0 0 1"}});
  FailUnfinished(running, "Cancelled");
  EXPECT_EQ(running.result, "FAIL");
  EXPECT_EQ(running.message, "Cancelled");
  // A port that already failed with its own message keeps it; a finished one is left alone.
  PortStatus failed = Play(JobKind::kProgram, {{kErrOpenPort, "Cannot open port COM4"}});
  FailUnfinished(failed, "Cancelled");
  EXPECT_EQ(failed.message, "Cannot open port COM4");
  PortStatus passed = Play(JobKind::kProgram, {{kReportResult, "0"}});
  FailUnfinished(passed, "Cancelled");
  EXPECT_EQ(passed.result, "PASS");
}

// ---- Job requests ----

TEST(JobRequest, RejectsWhatTheProgrammerCannotRun) {
  const char* cases[] = {
      "",
      "[1]",
      R"({"ports": "1", "image": 1, "bogus": true})",
      R"({"ports": "1"})",                                   // program without image
      R"({"ports": "1", "image": "../etc/passwd"})",
      R"({"ports": "1", "image": 0})",
      R"({"ports": "1", "image": 1, "job": "read"})",
      R"({"ports": "1", "job": "erase", "image": 1})",
      R"({"ports": "1", "job": "erase", "erase_all": true})",
      R"({"ports": "", "image": 1})",
      R"({"ports": "0", "image": 1})",
      R"({"ports": "100", "image": 1})",
      R"({"ports": "1-17", "image": 1})",
      R"({"ports": "1,1", "image": 1})",
      R"({"ports": "1;2", "image": 1})",
      R"({"ports": "1 -b 9", "image": 1})",
      R"({"ports": 1, "image": 1})",
      R"({"ports": "1", "image": 1, "baud": 12345})",
      R"({"ports": "1", "image": 1, "baud": "115200"})",
      R"({"ports": "1", "image": 1, "update": true, "erase_all": true})",
      R"({"ports": "1", "image": 1, "update": 1})",
      R"({"ports": "1", "image": 1, "chip_select": 8})",
      R"({"ports": "1", "image": 1, "chip_offset": 4660})",
      R"({"ports": "1", "image": 1, "chip_offset": -65536})",
      R"({"ports": "1", "image": 1, "min_read_timeout": 0})",
      R"({"ports": "1", "image": 1, "serials": {"2": "SN1"}})",
      R"({"ports": "1", "image": 1, "serials": {"01x": "SN1"}})",
      R"({"ports": "1", "image": 1, "serials": {"1": 7}})",
      R"({"ports": "1", "image": 1, "serials": {"1": "line\nbreak"}})",
  };
  for (const char* body : cases) {
    JobRequest r;
    std::string error;
    EXPECT_FALSE(ParseJobRequest(body, &r, &error)) << body;
    EXPECT_FALSE(error.empty()) << body;
  }
  JobRequest r;
  std::string error;
  std::string longSerial = R"({"ports": "1", "image": 1, "serials": {"1": ")" + std::string(65, 'x') + "\"}}";
  EXPECT_FALSE(ParseJobRequest(longSerial, &r, &error));
}

TEST(JobRequest, BecomesTheProgrammersCommandLine) {
  struct Case {
    const char* body;
    std::vector<std::string> args;
  } cases[] = {
      {R"({"ports": "1-3,7", "image": 5})", {"/d/images/5", "-l", "1,2,3,7", "-b", "115200"}},
      {R"({"ports": "2", "image": 5, "baud": 460800, "erase_all": true, "no_compression": true, "half_duplex": true})",
       {"/d/images/5", "-e", "-nc", "-l", "2", "-b", "460800", "-hd"}},
      {R"({"ports": "4", "image": 5, "update": true, "external_boot": true, "chip_select": 2,
           "chip_offset": 131072, "min_read_timeout": 3000})",
       {"/d/images/5", "-u", "-l", "4", "-b", "115200", "-xb", "-c", "2", "-o", "131072", "-mrt", "3000"}},
      {R"({"ports": "1-2", "job": "erase", "baud": 57600, "serials": {"2": "SN 0042"}})",
       {"-e", "-l", "1,2", "-b", "57600"}},
  };
  for (const Case& c : cases) {
    JobRequest r;
    std::string error;
    ASSERT_TRUE(ParseJobRequest(c.body, &r, &error)) << c.body << ": " << error;
    EXPECT_EQ(ProgrammerArguments(r, "/d/images/5"), c.args) << c.body;
  }
  JobRequest r;
  std::string error;
  ASSERT_TRUE(ParseJobRequest(R"({"ports": "1-2", "job": "erase", "serials": {"2": "SN 0042", "1": ""}})", &r, &error));
  EXPECT_EQ(r.serials, (std::map<int32_t, std::string>{{2, "SN 0042"}}));
}

// ---- Access ----

TEST(Access, ListenAddressesAndLoopback) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
      {"127.1.2.3:0", true, "127.1.2.3", 0, true},
      {"localhost:80", true, "127.0.0.1", 80, true},
      {"[::1]:8080", true, "::1", 8080, true},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
      {"192.168.1.5:8080", true, "192.168.1.5", 8080, false},
      {"[::]:8080", true, "::", 8080, false},
      {"127.0.0.1", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {":8080", false, "", 0, false},
      {"::1:8080", false, "", 0, false},
  };
  for (const Case& c : cases) {
    ListenAddress a;
    ASSERT_EQ(ParseListen(c.text, &a), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(IsLoopback(a.host), c.loopback) << c.text;
  }
}

TEST(Access, OnlyLoopbackHostsOfOurPortPass) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1:8080", 8080));
  EXPECT_TRUE(IsLoopbackHost("LocalHost:8080", 8080));
  EXPECT_TRUE(IsLoopbackHost("[::1]:8080", 8080));
  EXPECT_TRUE(IsLoopbackHost("localhost", 80));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1:8081", 8080));
  EXPECT_FALSE(IsLoopbackHost("rebind.example:8080", 8080));  // a name made to point at 127.0.0.1
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1.example:8080", 8080));
  EXPECT_FALSE(IsLoopbackHost("", 8080));
}

TEST(Access, BrowsersMustComeFromTheStationsOwnPage) {
  EXPECT_TRUE(IsSameOrigin("http://127.0.0.1:8080", "same-origin", "127.0.0.1:8080"));
  EXPECT_TRUE(IsSameOrigin("", "", "127.0.0.1:8080"));  // curl and scripts send neither
  EXPECT_TRUE(IsSameOrigin("", "none", "127.0.0.1:8080"));
  EXPECT_FALSE(IsSameOrigin("http://evil.example", "cross-site", "127.0.0.1:8080"));
  EXPECT_FALSE(IsSameOrigin("http://127.0.0.1:9999", "same-site", "127.0.0.1:8080"));
  EXPECT_TRUE(IsSameOrigin("https://station.line:443", "", "station.line:443"));  // through a TLS proxy
  EXPECT_FALSE(IsSameOrigin("http://127.0.0.1:8080.evil.example", "", "127.0.0.1:8080"));
  EXPECT_FALSE(IsSameOrigin("null", "", "127.0.0.1:8080"));  // a sandboxed frame or a file
  EXPECT_FALSE(IsSameOrigin("", "cross-site", "127.0.0.1:8080"));
}

TEST(Access, HeadersAreReadStrictly) {
  EXPECT_EQ(CookieValue("a=1; varnstation_session=abc; b=2", "varnstation_session"), "abc");
  EXPECT_EQ(CookieValue("xvarnstation_session=abc", "varnstation_session"), "");
  EXPECT_EQ(CookieValue("", "varnstation_session"), "");
  EXPECT_EQ(BearerToken("Bearer s3cret-token"), "s3cret-token");
  EXPECT_EQ(BearerToken("bearer s3cret-token"), "s3cret-token");
  EXPECT_EQ(BearerToken("Basic czNjcmV0"), "");
  EXPECT_EQ(BearerToken("Bearer "), "");
  EXPECT_EQ(MediaType("Application/JSON; charset=utf-8"), "application/json");
  EXPECT_EQ(MediaType("text/plain"), "text/plain");
}

// ---- Event streams ----

TEST(EventHub, EverySubscriberGetsEveryEventInOrderAndASlowOneIsDropped) {
  EventHub hub;
  auto a = hub.Subscribe();
  auto b = hub.Subscribe();
  hub.Publish("port", R"({"port":1})");
  hub.Publish("job", R"({"id":2})");
  bool ended = false;
  std::string got = hub.Wait(a, 0, &ended);
  EXPECT_EQ(got, "id: 1\nevent: port\ndata: {\"port\":1}\n\nid: 2\nevent: job\ndata: {\"id\":2}\n\n");
  EXPECT_FALSE(ended);
  EXPECT_EQ(hub.Wait(a, 0, &ended), "");
  // b reads nothing while a keeps up: once b is too far behind, its stream ends.
  for (size_t i = 0; i < EventHub::kMaxQueued; i++) {
    hub.Publish("port", "{}");
    hub.Wait(a, 0, &ended);
  }
  EXPECT_FALSE(ended);
  hub.Wait(b, 0, &ended);
  EXPECT_TRUE(ended);
  // Streams are limited; an ended one gives its place back.
  hub.Unsubscribe(b);
  std::vector<std::shared_ptr<EventHub::Subscriber>> more;
  while (auto s = hub.Subscribe()) more.push_back(s);
  EXPECT_EQ(more.size() + 1, EventHub::kMaxSubscribers);
  hub.Close();
  hub.Wait(a, 1000, &ended);
  EXPECT_TRUE(ended);
}

// ---- Times and CSV ----

TEST(History, TimesBecomeUtc) {
  struct Case {
    const char* text;
    bool endOfDay;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2026-12-17", false, "2026-12-17T00:00:00Z"},
      {"2026-12-17", true, "2026-12-17T23:59:59Z"},
      {"2026-12-17T15:30", false, "2026-12-17T15:30:00Z"},
      {"2026-12-17T15:30:05Z", false, "2026-12-17T15:30:05Z"},
      {"2026-12-17T15:30:05.250Z", false, "2026-12-17T15:30:05Z"},
      {"2026-12-17T00:30:00+01:00", false, "2026-12-16T23:30:00Z"},
      {"2026-12-31T23:30:00-01:00", false, "2027-01-01T00:30:00Z"},
      {"yesterday", false, nullptr},
      {"2026-13-01", false, nullptr},
      {"2026-12-17T25:00", false, nullptr},
      {"2026-12-17T15:30:05Zjunk", false, nullptr},
      {"2026-12-17'; DROP TABLE jobs; --", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string out;
    bool ok = NormaliseTime(c.text, c.endOfDay, &out);
    EXPECT_EQ(ok, c.utc != nullptr) << c.text;
    if (ok && c.utc) {
      EXPECT_EQ(out, c.utc) << c.text;
    }
  }
}

TEST(History, CsvCellsAreQuotedAndFormulasDefused) {
  HistoryRow row;
  row.job = 7;
  row.time = "2026-12-17T15:30:05Z";
  row.imageName = "fw, \"final\".s19";
  row.port.port = 3;
  row.port.serial = "=HYPERLINK(\"http://x\")";
  row.port.result = "FAIL";
  row.port.message = "line one\nline two";
  std::string csv = HistoryCsv({row});
  size_t bodyAt = csv.find("\r\n") + 2;
  std::string line = csv.substr(bodyAt);
  EXPECT_NE(line.find("\"fw, \"\"final\"\".s19\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"'=HYPERLINK(\"\"http://x\"\")\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"line one\nline two\""), std::string::npos) << line;
  EXPECT_TRUE(line.starts_with("7,2026-12-17T15:30:05Z,")) << line;
}

}  // namespace
