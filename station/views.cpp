#include "station/views.h"

#include <cmath>

using nlohmann::json;

namespace {

json NullIfEmpty(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// Seconds as the programmer shows them: to a tenth.
double Tenths(double seconds) { return std::round(seconds * 10) / 10; }

const char* KindName(JobKind kind) { return kind == JobKind::kErase ? "erase" : "program"; }

// One CSV cell. A cell that starts like a formula (=, +, -, @, tab, carriage return) gets a
// leading apostrophe, so that a serial label typed as "=cmd|..." stays text in a spreadsheet.
std::string Cell(const std::string& text) {
  std::string t = text;
  if (!t.empty() && std::string("=+-@\t\r").find(t[0]) != std::string::npos) t = "'" + t;
  if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
  std::string quoted = "\"";
  for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string Number(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.1f", v);
  return text;
}

}  // namespace

json ImageJson(const ImageRecord& image) {
  return {{"id", image.id}, {"name", image.name}, {"sha256", image.sha256}, {"size", image.size},
          {"uploaded", image.uploaded}};
}

json PortJson(const PortStatus& p) {
  return {{"port", p.port},
          {"state", p.state},
          {"transferred", p.transferred},
          {"programmed", p.programmed},
          {"result", NullIfEmpty(p.result)},
          {"code", p.code},
          {"message", p.message},
          {"baseband", p.baseband},
          {"rf", p.rf},
          {"flash", p.flash},
          {"seconds", Tenths(p.seconds)},
          {"erase_seconds", Tenths(p.eraseSeconds)},
          {"program_seconds", Tenths(p.programSeconds)},
          {"serial", p.serial}};
}

json JobJson(const JobRecord& job) {
  json ports = json::array();
  for (const PortStatus& p : job.ports) ports.push_back(PortJson(p));
  return {{"id", job.id},
          {"state", job.state},
          {"job", KindName(job.kind)},
          {"image", job.image ? ImageJson(*job.image) : json(nullptr)},
          {"port_list", job.portList},
          {"started", job.started},
          {"ended", NullIfEmpty(job.ended)},
          {"programmer_version", job.programmerVersion},
          {"chiplist_sha256", job.chipListSha256},
          {"ports", ports}};
}

json HistoryJson(const std::vector<HistoryRow>& rows) {
  json out = json::array();
  for (const HistoryRow& r : rows) {
    json row = PortJson(r.port);
    row.update({{"job", r.job},
                {"time", r.time},
                {"job_kind", r.kind},
                {"job_state", r.jobState},
                {"image_name", NullIfEmpty(r.imageName)},
                {"image_sha256", NullIfEmpty(r.imageSha256)},
                {"programmer_version", r.programmerVersion},
                {"chiplist_sha256", r.chipListSha256}});
    out.push_back(row);
  }
  return out;
}

std::string HistoryCsv(const std::vector<HistoryRow>& rows) {
  std::string csv =
      "job,time,job_kind,job_state,image_name,image_sha256,port,serial,result,state,code,message,baseband,rf,flash,"
      "seconds,erase_seconds,program_seconds,programmer_version,chiplist_sha256\r\n";
  for (const HistoryRow& r : rows) {
    const PortStatus& p = r.port;
    std::vector<std::string> cells = {std::to_string(r.job), r.time, r.kind, r.jobState, Cell(r.imageName),
                                      r.imageSha256, std::to_string(p.port), Cell(p.serial), p.result, p.state,
                                      std::to_string(p.code), Cell(p.message), Cell(p.baseband), Cell(p.rf),
                                      Cell(p.flash), Number(p.seconds), Number(p.eraseSeconds),
                                      Number(p.programSeconds), Cell(r.programmerVersion), r.chipListSha256};
    for (size_t i = 0; i < cells.size(); i++) csv += (i ? "," : "") + cells[i];
    csv += "\r\n";
  }
  return csv;
}
