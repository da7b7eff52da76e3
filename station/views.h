#pragma once
// The JSON and CSV shapes of the API and of the events (the README documents them).
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "station/store.h"

nlohmann::json ImageJson(const ImageRecord& image);
nlohmann::json PortJson(const PortStatus& port);
nlohmann::json JobJson(const JobRecord& job);
nlohmann::json HistoryJson(const std::vector<HistoryRow>& rows);
// RFC 4180 CSV with a header line; text a spreadsheet would take for a formula is defused.
std::string HistoryCsv(const std::vector<HistoryRow>& rows);
