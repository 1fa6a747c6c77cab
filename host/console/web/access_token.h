// The secret that every request to the console must carry: made fresh at
// each start, so only whoever sees the start line can drive the devices.
#pragma once

#include <string>
#include <string_view>

namespace pddll::host::console {

// 256 bits from the system's cryptographic random source, as 64 hex digits.
// Throws std::runtime_error when that source cannot be read.
std::string makeAccessToken();

// Takes as long for every `offered` of the token's length, wherever the first
// difference lies, so timing does not reveal how much of a guess was right.
bool tokenMatches(std::string_view token, std::string_view offered);

}  // namespace pddll::host::console
