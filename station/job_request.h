#pragma once
// A job as a client asks for it (POST /api/jobs), checked field by field, and the programmer's
// command line made from it. Pure: no file system, no processes.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "station/frames.h"

struct JobRequest {
  JobKind kind = JobKind::kProgram;
  int64_t imageId = 0;  // 0: none (an erase job)
  std::vector<int32_t> ports;
  int32_t baud = 115200;
  bool update = false, eraseAll = false, halfDuplex = false, externalBoot = false, noCompression = false;
  bool chipSelectGiven = false, chipOffsetGiven = false;
  uint32_t chipSelect = 0, chipOffset = 0;
  int32_t minReadTimeoutMs = 0;  // 0: the programmer's default
  std::map<int32_t, std::string> serials;
};

// Parses and checks the JSON body; on failure returns false with a message for the client.
bool ParseJobRequest(const std::string& body, JobRequest* request, std::string* error);

// The ports as the programmer's -l list ("1,2,3").
std::string PortListText(const std::vector<int32_t>& ports);

// varnflashcl's arguments for the job (without the program name and the pipe options).
std::vector<std::string> ProgrammerArguments(const JobRequest& request, const std::string& imagePath);

// A label the operator gave (image name, serial): at most `max` bytes, no control characters.
bool IsPlainLabel(const std::string& text, size_t max);

constexpr int32_t kMaxPortNumber = 99;
constexpr size_t kMaxSerialLength = 64;
