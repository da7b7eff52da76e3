#pragma once
// Collects the engine's log lines for the checks of a test.
#include <memory>
#include <string>
#include <vector>

#include "engine/context.h"

std::vector<std::string>& CapturedLog();
int CaptureLogLine(const char* text);

// A zero-filled context with the log captured, retransmission off and short time-outs.
std::unique_ptr<EngineContext> NewTestContext();

// True when some captured line equals text.
bool Logged(const std::string& text);
