// Showing bytes a driver sent: as hex pairs and as printable text.
#pragma once

#include <string>
#include <string_view>

namespace pddll::host {

// "67 6F 74 6F": upper-case hex pairs separated by single blanks.
std::string hexPairs(std::string_view bytes);

// The bytes with everything outside printable ASCII shown as '.'.
std::string printable(std::string_view bytes);

}  // namespace pddll::host
