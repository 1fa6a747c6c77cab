// What `serve --state FILE` keeps across restarts, per device: the parameters
// as set (in order) and the presets stored with their names. The file is
// written whole and atomically (a temporary file beside it, flushed to disk,
// renamed over it), so a crash at any moment leaves the old or the new file;
// one that is damaged, cut short or not this program's is refused with its
// line named and never overwritten.
#pragma once

#include "devices/device_state.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host::devices {

struct KeptDevice {
    std::string id;   // "1", "2", ...
    std::string uri;  // as given: a device whose URI changed starts afresh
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

// The file's text for that state, and the state of a text (`file` names it in errors).
std::string stateText(const KeptState &state);
KeptState parseStateText(std::string_view text, const std::string &file);

// Nothing when the file does not exist; throws StateFileError when it cannot
// be read or is not a whole state file of this program.
std::optional<KeptState> readStateFile(const std::string &path);
// Replaces the file whole, atomically; throws std::system_error naming the file.
void writeStateFile(const std::string &path, const KeptState &state);

}  // namespace pddll::host::devices
