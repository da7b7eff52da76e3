#pragma once
// Collects the link's log lines for the checks of a test.
#include <memory>
#include <string>
#include <vector>

#include "link/log_sink.h"
#include "link/serial_state.h"
#include "protocol/packet_state.h"

std::vector<std::string>& CapturedLog();
int CaptureLogLine(const char* text);

// A packet link over a closed port, as the engine sets one up.
struct TestLink {
  LogSink log{};
  SerialState serial = ClosedPort(&log);
  PacketState link = LinkOver(&serial);
};

// A link with the log captured, retransmission off and short time-outs.
std::unique_ptr<TestLink> NewTestContext();

// True when some captured line equals text.
bool Logged(const std::string& text);
