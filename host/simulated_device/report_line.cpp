#include "simulated_device/report_line.h"

#include "text/bytes_text.h"

#include <cmath>
#include <cstdio>
#include <sstream>

namespace pddll::device {

namespace {

using pddll::host::hexPairs;

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

// What the command said, in words: "goto 5", "move -10 5 100".
std::string commandWords(const Command &command) {
    std::string words = commandName(command.kind);
    switch (command.kind) {
    case CommandKind::gotoPreset:
    case CommandKind::storePreset:
    case CommandKind::aux:
        words += ' ' + std::to_string(command.values[0]);
        break;
    case CommandKind::move:
        for (int32_t value : command.values) words += ' ' + std::to_string(value);
        break;
    case CommandKind::init:
    case CommandKind::event:
        break;
    }
    return words;
}

std::string argsJson(const Command &command) {
    switch (command.kind) {
    case CommandKind::gotoPreset:
    case CommandKind::storePreset:
    case CommandKind::aux:
        return "[" + std::to_string(command.values[0]) + "]";
    case CommandKind::move:
        return "[" + std::to_string(command.values[0]) + "," + std::to_string(command.values[1]) + "," +
               std::to_string(command.values[2]) + "]";
    case CommandKind::init:
    case CommandKind::event:
        break;
    }
    return "[]";
}

std::string presetList(const PtzHead &head, const char *separator) {
    std::string list;
    for (const auto &preset : head.presets()) {
        if (!list.empty()) list += separator;
        list += std::to_string(preset.first);
    }
    return list;
}

std::string stateText(const PtzHead &head) {
    std::ostringstream out;
    const Position &p = head.position();
    out << " | pan " << positionText(p.pan) << " tilt " << positionText(p.tilt) << " zoom " << positionText(p.zoom);
    if (head.mode() == MoveMode::speed) {
        const Position &s = head.speed();
        out << " | speed " << positionText(s.pan) << ' ' << positionText(s.tilt) << ' ' << positionText(s.zoom);
    }
    const std::string presets = presetList(head, ",");
    out << " | presets " << (presets.empty() ? "-" : presets);
    out << " | aux " << (head.lastAux().empty() ? "-" : head.lastAux());
    out << " | commands " << head.commands() << " events " << head.events() << " unreadable "
        << head.unreadableBytes();
    return out.str();
}

std::string stateJson(const PtzHead &head) {
    std::ostringstream out;
    const Position &p = head.position();
    const Position &s = head.speed();
    out << ",\"pan\":" << positionText(p.pan) << ",\"tilt\":" << positionText(p.tilt)
        << ",\"zoom\":" << positionText(p.zoom) << ",\"speed\":[" << positionText(s.pan) << ','
        << positionText(s.tilt) << ',' << positionText(s.zoom) << "]"
        << ",\"presets\":[" << presetList(head, ",") << "]"
        << ",\"aux\":" << (head.lastAux().empty() ? "null" : jsonString(head.lastAux()))
        << ",\"commands\":" << head.commands() << ",\"events\":" << head.events()
        << ",\"unreadable\":" << head.unreadableBytes() << '}';
    return out.str();
}

std::string line(ReportFormat format, const std::string &kind, const std::string &words, const std::string &args,
                 std::string_view bytes, const Outcome &outcome, const PtzHead &head) {
    if (format == ReportFormat::text) {
        return words + " [" + hexPairs(bytes) + "] " + (outcome.ok ? "ok" : outcome.note) + stateText(head);
    }
    return "{\"command\":" + jsonString(kind) + ",\"args\":" + args + ",\"bytes\":" + jsonString(hexPairs(bytes)) +
           ",\"ok\":" + (outcome.ok ? "true" : "false") + ",\"note\":" + jsonString(outcome.note) + stateJson(head);
}

}  // namespace

std::string positionText(double value) {
    if (!std::isfinite(value)) return "null";
    if (std::floor(value) == value && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string out = text;
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
    return out == "-0" ? "0" : out;
}

std::string commandLine(ReportFormat format, const Command &command, const Outcome &outcome, const PtzHead &head) {
    return line(format, commandName(command.kind), commandWords(command), argsJson(command), command.bytes, outcome,
                head);
}

std::string unreadableLine(ReportFormat format, const Unreadable &unreadable, const PtzHead &head) {
    const std::string count = std::to_string(unreadable.bytes.size());
    const Outcome outcome{false, "not a command"};
    return line(format, "unreadable", "unreadable " + count + " bytes", "[]", unreadable.bytes, outcome, head);
}

std::string connectionLine(ReportFormat format, bool opened, const std::string &peer) {
    if (format == ReportFormat::text) return opened ? "connected " + peer : "disconnected " + peer;
    return std::string("{\"connection\":") + (opened ? "\"open\"" : "\"closed\"") + ",\"peer\":" + jsonString(peer) +
           "}";
}

}  // namespace pddll::device
