// The secret that every request to the console must carry: made fresh at
// each start, so only whoever sees the start line can drive the devices, or
// kept in a file of the user's own, so that a bookmark outlives a restart.
#pragma once

#include <string>
#include <string_view>

namespace pddll::host::console {

// 256 bits from the system's cryptographic random source, as 64 hex digits.
// Throws std::runtime_error when that source cannot be read.
std::string makeAccessToken();

// The token kept in `path`: read when the file is there, else made and
// written there (mode 0600, whole or not at all, never over a file that
// appeared meanwhile). A file that is a symbolic link, not a regular file,
// not the user's own, or that others may read or write is refused, and so is
// one that holds anything but a token (16 to 256 of A-Z a-z 0-9 - . _ ~,
// a newline after it allowed). Throws std::runtime_error naming the file,
// never its content.
std::string accessTokenFromFile(const std::string &path);

// Takes as long for every `offered` of the token's length, wherever the first
// difference lies, so timing does not reveal how much of a guess was right.
bool tokenMatches(std::string_view token, std::string_view offered);

}  // namespace pddll::host::console
