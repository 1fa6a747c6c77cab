// What `serve --state FILE` keeps across restarts, per device: the parameters
// as set (in order) and the presets stored with their names (and where the
// head was, when known). The file is written whole and atomically (a
// temporary file beside it, flushed to disk, renamed over it), so a crash at
// any moment leaves the old or the new file; one that is damaged, cut short,
// not this program's or beyond what any command could have made (the
// driver's parameters and preset range, the bounds of devices/bounds.h) is
// refused with its line named and never overwritten.
#pragma once

#include "descriptors/capabilities.h"
#include "devices/device_state.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host::devices {

struct KeptDevice {
    std::string id;   // "1", "2", ...: its place in the run that wrote it
    std::string uri;  // as given: how a later run finds it (a device whose URI changed starts afresh)
    std::vector<ParameterValue> parameters;  // in the order set
    std::vector<StoredPreset> presets;       // by number
};

struct KeptState {
    std::vector<KeptDevice> devices;
};

// The same devices, parameters and presets, in the same order: nothing to write.
bool operator==(const KeptState &a, const KeptState &b);
inline bool operator!=(const KeptState &a, const KeptState &b) { return !(a == b); }

class StateFileError : public std::runtime_error {
public:
    // "FILE:LINE: what is wrong"; line 0 when the fault is not on one line (a missing end).
    StateFileError(const std::string &file, size_t line, const std::string &what);
    size_t line() const { return line_; }

private:
    size_t line_;
};

// The file's text for that state (whatever it holds), and the state of a
// text (`file` names it in errors), held to the bounds a command is held to:
// for `driver`'s parameters and preset range, and to the file's own bounds
// (devices, URIs). Throws StateFileError naming the line.
std::string stateText(const KeptState &state);
KeptState parseStateText(std::string_view text, const std::string &file, const Capabilities &driver);

// Why a device of this URI cannot be kept in a state file (too long, or not
// sound text), or nothing.
std::optional<std::string> unkeptUriWhy(std::string_view uri);
// Why this many devices cannot be kept in one state file, or nothing.
std::optional<std::string> tooManyKeptDevicesWhy(size_t devices);

// The whole text of a state file open as `fd`, read to its end (`file` names
// it in errors); throws StateFileError when it cannot be read or is larger
// than a state file may be.
std::string readStateText(int fd, const std::string &file);
// Nothing when the file does not exist; throws StateFileError when it cannot
// be read or is not a whole state file of this program for `driver`.
std::optional<KeptState> readStateFile(const std::string &path, const Capabilities &driver);
// Replaces the file whole, atomically; throws std::system_error naming the
// file (EFBIG for a state larger than the reader takes: never written).
void writeStateFile(const std::string &path, const KeptState &state);

}  // namespace pddll::host::devices
