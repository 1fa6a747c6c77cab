// The device's report: one line per command read (or run of unreadable
// bytes) with the head's state after it, as text or as one JSON object.
#pragma once

#include "simulated_device/device_stream.h"
#include "simulated_device/ptz_head.h"

#include <string>

namespace pddll::device {

enum class ReportFormat { text, json };

// Each without its line break.
std::string commandLine(ReportFormat format, const Command &command, const Outcome &outcome, const PtzHead &head);
std::string unreadableLine(ReportFormat format, const Unreadable &unreadable, const PtzHead &head);
std::string connectionLine(ReportFormat format, bool opened, const std::string &peer);

// A position value: an integer as such, otherwise up to three decimals.
std::string positionText(double value);

}  // namespace pddll::device
