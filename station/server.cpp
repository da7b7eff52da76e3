/*
 * Serves the station's page, JSON API and event stream over HTTP. A request under /api/ first
 * passes a gate that checks host, origin and token; its handler then checks the input, calls the
 * store, the runner or the event hub, and answers with JSON, CSV or a stream. The constructor
 * installs the routes, Bind fixes the port that the gate uses, and Serve handles requests until
 * Stop. Handlers run on pool threads, so the session list they share has its own lock.
 */
#include "station/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "station/access.h"
#include "station/digest.h"
#include "station/job_request.h"
#include "station/views.h"

using nlohmann::json;

namespace {

constexpr size_t kMaxImageSize = 64u << 20;
constexpr size_t kMaxImageNameLength = 200;
constexpr size_t kMaxJsonBody = 64 * 1024;
constexpr size_t kMaxSessions = 64;
// Must stay above EventHub::kMaxSubscribers, or open streams could take the whole pool and leave
// no thread for other requests.
constexpr size_t kHttpThreads = 24;  // event streams hold one each (at most EventHub::kMaxSubscribers)
constexpr int kKeepaliveMs = 15000;
constexpr const char* kSessionCookie = "varnstation_session";

void Reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void Error(httplib::Response& res, int status, const std::string& message) { Reply(res, status, {{"error", message}}); }

// The request's body is of `type` (and, when it was read whole, no larger than kMaxJsonBody);
// otherwise the answer says what is wrong.
bool HasMediaType(const httplib::Request& req, httplib::Response& res, const char* type) {
  // A handler that takes a ContentReader gets here with an empty req.body, so the size test passes
  // and that handler must count the bytes itself.
  if (MediaType(req.get_header_value("Content-Type")) == type) {
    if (req.body.size() <= kMaxJsonBody) return true;
    Error(res, 413, "the request is larger than 64 KiB");
    return false;
  }
  res.set_header("Connection", "close");  // the body, if any, stays unread
  Error(res, 415, std::string("expected Content-Type: ") + type);
  return false;
}

// A decimal parameter within [low, high]; false when given but not such a number.
bool IntParam(const httplib::Request& req, const char* name, int64_t low, int64_t high, int64_t* out) {
  if (!req.has_param(name)) return true;
  std::string text = req.get_param_value(name);
  // Twelve digits at most keep std::stoll from overflowing. Signs are refused as well: "-5" fails
  // here, while "0020" passes as 20.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  int64_t v = std::stoll(text);
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

StationServer::StationServer(Store& store, Runner& runner, EventHub& events, ServerSettings settings)
    : store_(store), runner_(runner), events_(events), settings_(std::move(settings)) {
  http_.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second station share the port.
  http_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_.set_payload_max_length(kMaxImageSize + 1);
  http_.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                             {"Referrer-Policy", "no-referrer"},
                             {"X-Frame-Options", "DENY"},
                             {"Content-Security-Policy",
                              "default-src 'self'; img-src 'self' data:; object-src 'none'; "
                              "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"}});
  Routes();
}

int StationServer::Bind(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) http_.set_address_family(AF_INET6);
  // port_ holds the real port even when 0 was asked for, because the gate in Routes hands it to
  // the loopback check; so Bind has to come before Serve.
  port_ = port == 0 ? http_.bind_to_any_port(host) : (http_.bind_to_port(host, port) ? port : -1);
  return port_;
}

void StationServer::Serve() { http_.listen_after_bind(); }
void StationServer::Stop() { http_.stop(); }

// Sessions live in memory only, so a restart ends them. An empty id is passed on without being
// stored, and the login handler turns it into a 500.
std::string StationServer::NewSession() {
  std::string id = RandomHex(32);
  if (id.empty()) return id;
  std::lock_guard<std::mutex> hold(sessionsLock_);
  // New ids go to the back, so the front is the oldest: with 64 sessions held, the next login
  // drops the first one.
  if (sessions_.size() >= kMaxSessions) sessions_.erase(sessions_.begin());
  sessions_.push_back(id);
  return id;
}

// Accepts the configured token as a bearer token, or a session cookie issued by NewSession. A
// wrong bearer token does not end the check; the cookie still gets its turn.
bool StationServer::Authorised(const httplib::Request& req) {
  if (settings_.token.empty()) return true;
  std::string bearer = BearerToken(req.get_header_value("Authorization"));
  if (!bearer.empty() && SecretEquals(bearer, settings_.token)) return true;
  std::string cookie = CookieValue(req.get_header_value("Cookie"), kSessionCookie);
  if (cookie.empty()) return false;
  std::lock_guard<std::mutex> hold(sessionsLock_);
  bool found = false;
  for (const std::string& s : sessions_) found = SecretEquals(cookie, s) || found;  // every one, same time
  return found;
}

// Runs in the constructor, before Bind has set port_. The handlers capture this, so they read
// port_ as it is when a request arrives.
void StationServer::Routes() {
  using httplib::Request;
  using httplib::Response;
  using Handled = httplib::Server::HandlerResponse;

  // Handled ends the request with the answer already set; Unhandled lets it go on to the routes.
  // Paths outside /api/ skip the gate, so the page can load before anyone has logged in.
  http_.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (!req.path.starts_with("/api/")) return Handled::Unhandled;
    res.set_header("Cache-Control", "no-store");
    std::string host = req.get_header_value("Host");
    // Without a token, the Host header must name the loopback address. A page whose own host name
    // resolves to this machine still sends that name, and gets 403.
    if (settings_.token.empty() && !IsLoopbackHost(host, port_)) {
      Error(res, 403, "this station answers only under its loopback address");
      return Handled::Handled;
    }
    // GET and HEAD skip the origin check, so a route that changes something must use another
    // method.
    if (req.method != "GET" && req.method != "HEAD" &&
        !IsSameOrigin(req.get_header_value("Origin"), req.get_header_value("Sec-Fetch-Site"), host)) {
      Error(res, 403, "a request from another site's page is refused");
      return Handled::Handled;
    }
    // This path stays open because a browser trades the token for a session there; the two checks
    // above still cover it.
    if (req.path != "/api/session" && !Authorised(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      Error(res, 401, "a token is needed: Authorization: Bearer TOKEN, or the session of the page");
      return Handled::Handled;
    }
    return Handled::Unhandled;
  });
  // An answer that already has a body was written by a handler here and stays as it is; bare ones,
  // such as that for an unknown path, get a JSON text.
  http_.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
    if (!res.body.empty()) return Handled::Unhandled;
    const char* text = res.status == 404   ? "not found"
                       : res.status == 413 ? "the image is larger than 64 MiB"
                       : res.status == 405 ? "method not allowed"
                                           : "bad request";
    Error(res, res.status, text);
    return Handled::Handled;
  }));

  for (unsigned long i = 0; i < kPageFileCount; i++) {
    const PageFile& f = kPageFiles[i];
    http_.Get(f.path, [f](const Request&, Response& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(reinterpret_cast<const char*>(f.data), f.size, f.type);
    });
  }

  http_.Get("/api/session", [this](const Request& req, Response& res) {
    Reply(res, 200, {{"token_required", !settings_.token.empty()}, {"authorised", Authorised(req)}});
  });
  http_.Post("/api/session", [this](const Request& req, Response& res) {
    if (!HasMediaType(req, res, "application/json")) return;
    // The false turns exceptions off: malformed text gives a discarded value, which is_object
    // rejects, so it ends in the same 400 as a missing token.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
      return Error(res, 400, "the body must be {\"token\": \"...\"}");
    if (settings_.token.empty()) return Reply(res, 200, {{"authorised", true}});
    if (!SecretEquals(body["token"].get<std::string>(), settings_.token)) return Error(res, 401, "wrong token");
    std::string session = NewSession();
    if (session.empty()) return Error(res, 500, "no session could be made");
    // HttpOnly hides the id from the page's scripts, and SameSite=Strict keeps the browser from
    // sending it on requests that other sites start.
    res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
    Reply(res, 200, {{"authorised", true}});
  });

  http_.Get("/api/images", [this](const Request&, Response& res) {
    json list = json::array();
    for (const ImageRecord& image : store_.Images()) list.push_back(ImageJson(image));
    Reply(res, 200, list);
  });
  // Writes the body to a temporary file block by block while hashing it, so the handler never
  // holds a whole image in memory. The file becomes an image only when AddImage renames it.
  http_.Post("/api/images", [this](const Request& req, Response& res, const httplib::ContentReader& content) {
    // The early refusals leave the body unread and therefore close the connection; the leftover
    // bytes would otherwise be taken for the next request.
    if (!HasMediaType(req, res, "application/octet-stream")) return;
    std::string name = req.has_param("name") ? req.get_param_value("name") : "image";
    if (name.empty() || !IsPlainLabel(name, kMaxImageNameLength)) {
      res.set_header("Connection", "close");
      return Error(res, 400, "\"name\" must be text of 1 to 200 characters");
    }
    // The file is named by the station alone; the client's name is only a label in the database.
    std::string temp = settings_.dataDir + "/images/.upload-XXXXXX";
    // mkostemp puts the real name into temp. The file lies in the images directory because rename
    // cannot cross file systems.
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Error(res, 500, "the image could not be stored");
    Sha256 hash;
    size_t size = 0;
    bool tooLarge = false, writeFailed = false;
    bool read = content([&](const char* data, size_t length) {
      size += length;
      if (size > kMaxImageSize) {
        tooLarge = true;
        return false;
      }
      hash.Update(data, length);
      // write may take fewer bytes than asked, say 3000 of 4096; done then moves on and the other
      // 1096 are offered again.
      for (size_t done = 0; done < length;) {
        ssize_t n = write(fd, data + done, length - done);
        if (n <= 0) {
          writeFailed = true;
          return false;
        }
        done += static_cast<size_t>(n);
      }
      return true;
    });
    bool closed = close(fd) == 0;
    ImageRecord image;
    // AddImage stands last so that it runs only after a complete, non-empty upload. Once it
    // succeeds, the temporary name is gone and nothing needs unlinking.
    if (tooLarge || !read || writeFailed || !closed || size == 0 ||
        !store_.AddImage(temp, name, hash.HexDigest(), static_cast<int64_t>(size), &image)) {
      unlink(temp.c_str());
      if (tooLarge) return Error(res, 413, "the image is larger than 64 MiB");
      if (read && size == 0) return Error(res, 400, "the image is empty");
      return Error(res, read ? 500 : 400, read ? "the image could not be stored" : "the upload broke off");
    }
    events_.Publish("image", ImageJson(image).dump());
    Reply(res, 201, ImageJson(image));
  });

  http_.Post("/api/jobs", [this](const Request& req, Response& res) {
    if (!HasMediaType(req, res, "application/json")) return;
    JobRequest request;
    std::string error;
    if (!ParseJobRequest(req.body, &request, &error)) return Error(res, 400, error);
    StartOutcome started = runner_.Start(request);
    if (started.status != 201) return Error(res, started.status, started.error);
    Reply(res, 201, {{"id", started.id}});
  });
  http_.Get("/api/jobs", [this](const Request& req, Response& res) {
    int64_t limit = 20;
    if (!IntParam(req, "limit", 1, 200, &limit)) return Error(res, 400, "\"limit\" must be 1 to 200");
    json list = json::array();
    for (const JobRecord& job : runner_.Recent(static_cast<int>(limit))) list.push_back(JobJson(job));
    Reply(res, 200, list);
  });
  // Eighteen digits at most stay below the int64_t limit, so std::stoll cannot throw; a longer id
  // matches no route and gets 404.
  http_.Get(R"(/api/jobs/(\d{1,18}))", [this](const Request& req, Response& res) {
    auto job = runner_.Job(std::stoll(req.matches[1]));
    if (!job) return Error(res, 404, "job not found");
    Reply(res, 200, JobJson(*job));
  });
  http_.Post(R"(/api/jobs/(\d{1,18})/cancel)", [this](const Request& req, Response& res) {
    if (!HasMediaType(req, res, "application/json")) return;
    std::string error;
    int64_t id = std::stoll(req.matches[1]);
    int status = runner_.Cancel(id, &error);
    if (status != 202) return Error(res, status, error);
    Reply(res, 202, {{"id", id}, {"cancelling", true}});
  });

  http_.Get("/api/history", [this](const Request& req, Response& res) {
    HistoryFilter filter;
    std::string format = req.has_param("format") ? req.get_param_value("format") : "json";
    if (format != "json" && format != "csv") return Error(res, 400, "\"format\" must be json or csv");
    // A bare date means midnight for "from" and 23:59:59 for "to", so the same day given as both
    // covers that whole day.
    if (req.has_param("from") && !NormaliseTime(req.get_param_value("from"), false, &filter.from))
      return Error(res, 400, "\"from\" must be an ISO 8601 date or time");
    if (req.has_param("to") && !NormaliseTime(req.get_param_value("to"), true, &filter.to))
      return Error(res, 400, "\"to\" must be an ISO 8601 date or time");
    // Zero means "no filter" to Store::History. Clients cannot send it, since both ranges start at
    // 1.
    int64_t port = 0, limit = 0;
    if (!IntParam(req, "port", 1, kMaxPortNumber, &port)) return Error(res, 400, "\"port\" must be a port number");
    filter.port = static_cast<int32_t>(port);
    if (!IntParam(req, "limit", 1, 1000000, &limit)) return Error(res, 400, "\"limit\" must be 1 to 1000000");
    filter.limit = limit;
    if (req.has_param("result")) {
      filter.result = req.get_param_value("result");
      if (filter.result != "PASS" && filter.result != "FAIL") return Error(res, 400, "\"result\" must be PASS or FAIL");
    }
    std::vector<HistoryRow> rows = store_.History(filter);
    if (format == "json") return Reply(res, 200, HistoryJson(rows));
    res.set_header("Content-Disposition", "attachment; filename=\"varnstation-history.csv\"");
    res.set_content(HistoryCsv(rows), "text/csv; charset=utf-8");
  });

  http_.Get("/api/events", [this](const Request&, Response& res) {
    auto subscriber = events_.Subscribe();
    if (!subscriber) return Error(res, 503, "too many event streams are open");
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    bool first = true;
    // The library calls the provider repeatedly on this pool thread until it returns false, as it
    // does once the hub ends the subscription or a write fails. The last lambda runs when the
    // response is finished and gives the subscriber's place back.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, subscriber, first](size_t, httplib::DataSink& sink) mutable {
          if (first) {  // tells the page that the stream is open, so it can reload what it shows
            first = false;
            std::string hello = "retry: 2000\nevent: hello\ndata: {}\n\n";
            return sink.write(hello.data(), hello.size());
          }
          bool ended = false;
          std::string events = events_.Wait(subscriber, kKeepaliveMs, &ended);
          if (ended) return false;
          // Event-stream readers ignore a line that starts with a colon. Writing one after 15
          // quiet seconds also lets a client that has left show up as a failed write.
          if (events.empty()) events = ": keep-alive\n\n";
          return sink.write(events.data(), events.size());
        },
        [this, subscriber](bool) { events_.Unsubscribe(subscriber); });
  });
}
