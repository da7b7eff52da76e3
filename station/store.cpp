/*
 * Keeps images, jobs and the status of each job's ports in an SQLite database, with the image
 * files beside it under dataDir/images. Open must succeed first: it creates the tables and closes
 * off jobs that an earlier run left unfinished. A job is then added with its ports, updated port
 * by port, and ended in one transaction; the reading calls join these rows back into records. The
 * callers share one connection, so the calls that touch rows hold lock_, which is recursive
 * because some of them call each other.
 */
#include "station/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

// Runs at each Open, and IF NOT EXISTS leaves existing tables as they are, so a column added here
// does not reach a database that already has the table. A NULL result in job_ports marks a port
// that has no result yet.
const char* const kSchema = R"(
CREATE TABLE IF NOT EXISTS images(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL, sha256 TEXT NOT NULL, size INTEGER NOT NULL,
  uploaded TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS jobs(
  id INTEGER PRIMARY KEY, started TEXT NOT NULL, ended TEXT, state TEXT NOT NULL,
  kind TEXT NOT NULL, image_id INTEGER REFERENCES images(id), ports TEXT NOT NULL,
  options TEXT NOT NULL, programmer_version TEXT NOT NULL, chiplist_sha256 TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS job_ports(
  job_id INTEGER NOT NULL REFERENCES jobs(id), port INTEGER NOT NULL, serial TEXT NOT NULL,
  state TEXT NOT NULL, transferred INTEGER NOT NULL, programmed INTEGER NOT NULL, result TEXT,
  code INTEGER NOT NULL, message TEXT NOT NULL, baseband TEXT NOT NULL, rf TEXT NOT NULL,
  flash TEXT NOT NULL, seconds REAL NOT NULL, erase_seconds REAL NOT NULL,
  program_seconds REAL NOT NULL, PRIMARY KEY(job_id, port));
CREATE INDEX IF NOT EXISTS jobs_started ON jobs(started);
)";

// A prepared statement, finalised on every path.
class Statement {
 public:
  // A failed prepare leaves s_ null. Step and Run then return false and finalising null does
  // nothing, so callers see the failure at the first Step or Run.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return s_ != nullptr; }
  // Parameters count from 1, while the columns read below count from 0. A plain int would fit this
  // overload and the double one equally well and not compile, hence the int64_t{...} at the calls.
  Statement& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Statement& Bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  Statement& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so a temporary such as the result of
    // NowUtc() may be bound.
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Stores an empty string as NULL. Text turns NULL back into an empty string, so callers see no
  // difference, but SQL can test for IS NULL.
  Statement& BindNullable(int i, const std::string& v) {
    if (v.empty()) sqlite3_bind_null(s_, i);
    else Bind(i, v);
    return *this;
  }
  // Step is for queries and is true while there is a row; Run is for statements that return no
  // rows and is true only when they finished.
  bool Step() { return s_ != nullptr && sqlite3_step(s_) == SQLITE_ROW; }
  bool Run() { return s_ != nullptr && sqlite3_step(s_) == SQLITE_DONE; }
  int64_t Int(int c) { return sqlite3_column_int64(s_, c); }
  double Real(int c) { return sqlite3_column_double(s_, c); }
  std::string Text(int c) {
    // The text is fetched before its length, since fetching may convert the value and change the
    // byte count.
    const unsigned char* t = sqlite3_column_text(s_, c);
    return t == nullptr ? "" : std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s_, c));
  }
  bool IsNull(int c) { return sqlite3_column_type(s_, c) == SQLITE_NULL; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

const char* KindName(JobKind kind) { return kind == JobKind::kErase ? "erase" : "program"; }

// The order is a contract with ReadPort, which reads these 14 columns by offset 0 to 13. A new
// column goes at the same place in both, and History relies on this list coming last in its
// SELECT.
constexpr const char* kPortColumns =
    "job_ports.port, job_ports.serial, job_ports.state, job_ports.transferred, job_ports.programmed, "
    "job_ports.result, job_ports.code, job_ports.message, job_ports.baseband, job_ports.rf, job_ports.flash, "
    "job_ports.seconds, job_ports.erase_seconds, job_ports.program_seconds";

// Reads kPortColumns starting at column `c`.
PortStatus ReadPort(Statement& s, int c) {
  PortStatus p;
  p.port = static_cast<int32_t>(s.Int(c));
  p.serial = s.Text(c + 1);
  p.state = s.Text(c + 2);
  p.transferred = static_cast<int32_t>(s.Int(c + 3));
  p.programmed = static_cast<int32_t>(s.Int(c + 4));
  p.result = s.Text(c + 5);
  p.code = static_cast<int32_t>(s.Int(c + 6));
  p.message = s.Text(c + 7);
  p.baseband = s.Text(c + 8);
  p.rf = s.Text(c + 9);
  p.flash = s.Text(c + 10);
  p.seconds = s.Real(c + 11);
  p.eraseSeconds = s.Real(c + 12);
  p.programSeconds = s.Real(c + 13);
  return p;
}

// Fills a job's columns from "SELECT jobs.id, state, kind, started, ended, ports,
// programmer_version, chiplist_sha256, images.id, images.name, images.sha256, images.size,
// images.uploaded ...".
constexpr const char* kJobSelect =
    "SELECT jobs.id, jobs.state, jobs.kind, jobs.started, jobs.ended, jobs.ports, jobs.programmer_version, "
    "jobs.chiplist_sha256, images.id, images.name, images.sha256, images.size, images.uploaded "
    "FROM jobs LEFT JOIN images ON images.id = jobs.image_id ";

JobRecord ReadJob(Statement& s) {
  JobRecord j;
  j.id = s.Int(0);
  j.state = s.Text(1);
  j.kind = s.Text(2) == "erase" ? JobKind::kErase : JobKind::kProgram;
  j.started = s.Text(3);
  j.ended = s.Text(4);
  j.portList = s.Text(5);
  j.programmerVersion = s.Text(6);
  j.chipListSha256 = s.Text(7);
  // A job without an image has NULL in the joined columns, and image then stays unset. Columns 12
  // and 11 are swapped on purpose: the query gives size before uploaded, while ImageRecord takes
  // uploaded before size. ReadImage does the same with 4 and 3.
  if (!s.IsNull(8)) j.image = ImageRecord{s.Int(8), s.Text(9), s.Text(10), s.Text(12), s.Int(11)};
  return j;
}

ImageRecord ReadImage(Statement& s) { return ImageRecord{s.Int(0), s.Text(1), s.Text(2), s.Text(4), s.Int(3)}; }

}  // namespace

// The fixed-width UTC form sorts as text in order of time, which the comparisons in History depend
// on; NormaliseTime must produce the same form.
std::string NowUtc() {
  time_t t = time(nullptr);
  tm u{};
  gmtime_r(&t, &u);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &u);
  return text;
}

// Turns a date, or a date and time with optional seconds, fraction and zone, into the form of
// NowUtc. A time without a zone counts as UTC, and a fraction is dropped. *out is written only on
// success.
bool NormaliseTime(const std::string& text, bool endOfDay, std::string* out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
  // %n stores how many characters were read. Requiring 10 refuses short fields such as a one-digit
  // month, and makes the fixed step to the eleventh character valid.
  if (sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &consumed) != 3 || consumed != 10) return false;
  const char* p = text.c_str() + 10;
  bool dateOnly = *p == '\0';
  if (!dateOnly) {
    if (*p != 'T' && *p != ' ') return false;
    p++;
    consumed = 0;
    if (sscanf(p, "%2d:%2d%n", &h, &mi, &consumed) != 2 || consumed != 5) return false;
    p += 5;
    if (*p == ':') {
      consumed = 0;
      if (sscanf(p + 1, "%2d%n", &s, &consumed) != 1 || consumed != 2) return false;
      p += 3;
      if (*p == '.')
        for (p++; *p >= '0' && *p <= '9'; p++) {
        }
    }
  } else if (endOfDay) {
    // A bare date used as an upper bound has to reach the day's last second, or jobs started
    // during that day would fall outside it.
    h = 23, mi = 59, s = 59;
  }
  long offset = 0;  // seconds east of UTC
  if (*p == 'Z') {
    p++;
  } else if (*p == '+' || *p == '-') {
    int oh = 0, om = 0;
    consumed = 0;
    if (sscanf(p + 1, "%2d:%2d%n", &oh, &om, &consumed) != 2 || consumed != 5 || oh > 23 || om > 59) return false;
    // Local time is ahead of UTC east of it, so the offset is subtracted below: +02:00 gives 7200,
    // and 00:30 becomes 22:30 of the day before.
    offset = (*p == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
    p += 6;
  }
  if (*p != '\0') return false;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  time_t utc = timegm(&t) - offset;
  tm u{};
  if (gmtime_r(&utc, &u) == nullptr) return false;
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &u);
  *out = buffer;
  return true;
}

Store::~Store() {
  if (db_ != nullptr) sqlite3_close(db_);
}

bool Store::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool Store::Open(const std::string& dataDir, std::string* error) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  dataDir_ = dataDir;
  std::error_code ec;
  std::filesystem::create_directories(dataDir + "/images", ec);
  if (ec) {
    *error = "cannot create " + dataDir + "/images: " + ec.message();
    return false;
  }
  std::string path = dataDir + "/station.db";
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  // foreign_keys holds for one connection only, so it has to be set at each open. With WAL,
  // synchronous=NORMAL keeps the database consistent after a power cut, though the last commits
  // may be lost.
  if (!Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;") || !Exec(kSchema)) {
    *error = "cannot set up " + path + ": " + sqlite3_errmsg(db_);
    return false;
  }
  // Jobs that were running when the last station ended without finishing them.
  std::string now = NowUtc();
  Exec("BEGIN");
  // The ports must go first: their query finds the jobs by state 'running', which the second
  // update removes. Ports that already have a result keep their state.
  Statement ports(db_,
                  "UPDATE job_ports SET state = 'interrupted' WHERE result IS NULL AND job_id IN "
                  "(SELECT id FROM jobs WHERE state = 'running')");
  Statement jobs(db_, "UPDATE jobs SET state = 'interrupted', ended = ? WHERE state = 'running'");
  bool ok = ports.Run() && jobs.Bind(1, now).Run();
  // sqlite3_changes counts the rows of the latest update, so here it gives the number of jobs, not
  // of ports.
  interrupted_ = sqlite3_changes(db_);
  if (!ok || !Exec("COMMIT")) {
    Exec("ROLLBACK");
    *error = "cannot update " + path + ": " + sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

std::string Store::ImagePath(int64_t id) const { return dataDir_ + "/images/" + std::to_string(id); }

// Inserts the row first because its id names the file, then moves the file into place, and commits
// last. If the process dies between the move and the commit, the row is rolled back, and the next
// image gets the same id and replaces the stray file. On false, the caller still has to remove
// tempPath.
bool Store::AddImage(const std::string& tempPath, const std::string& name, const std::string& sha256, int64_t size,
                     ImageRecord* out) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::string now = NowUtc();
  if (!Exec("BEGIN")) return false;
  Statement s(db_, "INSERT INTO images(name, sha256, size, uploaded) VALUES(?, ?, ?, ?)");
  if (!s.Bind(1, name).Bind(2, sha256).Bind(3, size).Bind(4, now).Run()) {
    Exec("ROLLBACK");
    return false;
  }
  // This value belongs to the connection, so lock_ must stay held from the insert to here, or
  // another thread's insert could change it.
  int64_t id = sqlite3_last_insert_rowid(db_);
  if (rename(tempPath.c_str(), ImagePath(id).c_str()) != 0 || !Exec("COMMIT")) {
    unlink(ImagePath(id).c_str());
    Exec("ROLLBACK");
    return false;
  }
  *out = ImageRecord{id, name, sha256, now, size};
  return true;
}

std::vector<ImageRecord> Store::Images() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<ImageRecord> images;
  Statement s(db_, "SELECT id, name, sha256, size, uploaded FROM images ORDER BY id DESC");
  while (s.Step()) images.push_back(ReadImage(s));
  return images;
}

std::optional<ImageRecord> Store::Image(int64_t id) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Statement s(db_, "SELECT id, name, sha256, size, uploaded FROM images WHERE id = ?");
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  return ReadImage(s);
}

bool Store::AddJob(JobRecord* job, const std::string& options) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  job->started = NowUtc();
  if (!Exec("BEGIN")) return false;
  Statement s(db_,
              "INSERT INTO jobs(started, state, kind, image_id, ports, options, programmer_version, "
              "chiplist_sha256) VALUES(?, 'running', ?, ?, ?, ?, ?, ?)");
  s.Bind(1, job->started).Bind(2, std::string(KindName(job->kind)));
  // Without an image, parameter 3 stays unbound, which SQLite stores as NULL.
  if (job->image) s.Bind(3, job->image->id);
  bool ok = s.Bind(4, job->portList).Bind(5, options).Bind(6, job->programmerVersion).Bind(7, job->chipListSha256).Run();
  job->id = sqlite3_last_insert_rowid(db_);
  for (const PortStatus& p : job->ports) {
    Statement port(db_,
                   "INSERT INTO job_ports(job_id, port, serial, state, transferred, programmed, code, message, "
                   "baseband, rf, flash, seconds, erase_seconds, program_seconds) "
                   "VALUES(?, ?, ?, ?, 0, 0, 0, '', '', '', '', 0, 0, 0)");
    // Once a statement has failed, && skips the remaining inserts, so no port row is written under
    // an id left over from an earlier insert.
    ok = ok && port.Bind(1, job->id).Bind(2, int64_t{p.port}).Bind(3, p.serial).Bind(4, p.state).Run();
  }
  if (!ok || !Exec("COMMIT")) {
    Exec("ROLLBACK");
    return false;
  }
  job->state = "running";
  return true;
}

// Commits by itself when called alone, and joins the open transaction when called from EndJob. An
// update that matches no row also counts as success, so true does not prove that the port exists.
bool Store::SavePort(int64_t job, const PortStatus& p) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Statement s(db_,
              "UPDATE job_ports SET state = ?, transferred = ?, programmed = ?, result = ?, code = ?, message = ?, "
              "baseband = ?, rf = ?, flash = ?, seconds = ?, erase_seconds = ?, program_seconds = ? "
              "WHERE job_id = ? AND port = ?");
  return s.Bind(1, p.state)
      .Bind(2, int64_t{p.transferred})
      .Bind(3, int64_t{p.programmed})
      .BindNullable(4, p.result)
      .Bind(5, int64_t{p.code})
      .Bind(6, p.message)
      .Bind(7, p.baseband)
      .Bind(8, p.rf)
      .Bind(9, p.flash)
      .Bind(10, p.seconds)
      .Bind(11, p.eraseSeconds)
      .Bind(12, p.programSeconds)
      .Bind(13, job)
      .Bind(14, int64_t{p.port})
      .Run();
}

// Final port values and the job's end are committed together, so no reader finds an ended job with
// old port values. If this fails, the row stays 'running' and the next Open marks it interrupted.
bool Store::EndJob(int64_t job, const std::string& state, const std::vector<PortStatus>& ports) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (!Exec("BEGIN")) return false;
  bool ok = true;
  for (const PortStatus& p : ports) ok = SavePort(job, p) && ok;
  Statement s(db_, "UPDATE jobs SET state = ?, ended = ? WHERE id = ?");
  ok = s.Bind(1, state).Bind(2, NowUtc()).Bind(3, job).Run() && ok;
  if (!ok || !Exec("COMMIT")) {
    Exec("ROLLBACK");
    return false;
  }
  return true;
}

std::vector<PortStatus> Store::Ports(int64_t job) {
  std::vector<PortStatus> ports;
  // Takes no lock itself; Job and RecentJobs call it while holding lock_.
  Statement s(db_, (std::string("SELECT ") + kPortColumns + " FROM job_ports WHERE job_id = ? ORDER BY port").c_str());
  s.Bind(1, job);
  while (s.Step()) ports.push_back(ReadPort(s, 0));
  return ports;
}

std::optional<JobRecord> Store::Job(int64_t id) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  Statement s(db_, (std::string(kJobSelect) + "WHERE jobs.id = ?").c_str());
  s.Bind(1, id);
  if (!s.Step()) return std::nullopt;
  JobRecord j = ReadJob(s);
  j.ports = Ports(id);
  return j;
}

std::vector<JobRecord> Store::RecentJobs(int limit) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::vector<JobRecord> jobs;
  Statement s(db_, (std::string(kJobSelect) + "ORDER BY jobs.id DESC LIMIT ?").c_str());
  s.Bind(1, int64_t{limit});
  while (s.Step()) jobs.push_back(ReadJob(s));
  for (JobRecord& j : jobs) j.ports = Ports(j.id);
  return jobs;
}

// Returns one row per port, not per job, so a job on four ports uses four of the limit. Both time
// bounds are inclusive and compared as text, so they must come from NormaliseTime or be empty.
std::vector<HistoryRow> Store::History(const HistoryFilter& f) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Every filter is a parameter; an empty one is switched off by its own test.
  std::string sql = std::string("SELECT jobs.id, jobs.started, jobs.kind, jobs.state, images.name, images.sha256, "
                                "jobs.programmer_version, jobs.chiplist_sha256, ") +
                    kPortColumns +
                    " FROM job_ports JOIN jobs ON jobs.id = job_ports.job_id "
                    "LEFT JOIN images ON images.id = jobs.image_id "
                    "WHERE (?1 = '' OR jobs.started >= ?1) AND (?2 = '' OR jobs.started <= ?2) "
                    "AND (?3 = 0 OR job_ports.port = ?3) AND (?4 = '' OR job_ports.result = ?4) "
                    "ORDER BY jobs.id DESC, job_ports.port LIMIT ?5";
  Statement s(db_, sql.c_str());
  // A negative LIMIT means no limit in SQLite, so a limit of 0 returns everything that matches.
  s.Bind(1, f.from).Bind(2, f.to).Bind(3, int64_t{f.port}).Bind(4, f.result).Bind(5, f.limit > 0 ? f.limit : -1);
  std::vector<HistoryRow> rows;
  while (s.Step()) {
    HistoryRow r;
    r.job = s.Int(0);
    r.time = s.Text(1);
    r.kind = s.Text(2);
    r.jobState = s.Text(3);
    r.imageName = s.Text(4);
    r.imageSha256 = s.Text(5);
    r.programmerVersion = s.Text(6);
    r.chipListSha256 = s.Text(7);
    // Eight job and image columns, 0 to 7, stand before kPortColumns; adding one to the SELECT
    // moves this start.
    r.port = ReadPort(s, 8);
    rows.push_back(std::move(r));
  }
  return rows;
}
