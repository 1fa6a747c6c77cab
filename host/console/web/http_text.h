// Small readers of HTTP texts the console's web side shares: header values,
// paths and query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pddll::host::console {

std::string lowercase(std::string_view text);
// Without the blanks and tabs around it.
std::string_view trimmed(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
// The raw value of `name` in "a=1&b=2"; nothing when it is not there.
std::optional<std::string_view> queryParameter(std::string_view query, std::string_view name);

// A request target split at its '?'.
struct Target {
    std::string_view path, query;
};
Target splitTarget(std::string_view target);

}  // namespace pddll::host::console
