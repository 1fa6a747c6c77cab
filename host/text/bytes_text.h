// Showing bytes a driver sent: as hex pairs and as printable text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host {

// The value of one hex digit (either case), or -1 when `c` is none.
int hexDigitValue(char c);

// "67 6F 74 6F": upper-case hex pairs separated by single blanks.
std::string hexPairs(std::string_view bytes);

// The bytes with everything outside printable ASCII shown as '.'.
std::string printable(std::string_view bytes);

// A word-sized value as a host shows addresses and contexts: "0xc0ffee".
std::string hexWord(uint64_t value);

// "a", "a and b", "a, b and c": items as a message lists them.
std::string listed(const std::vector<std::string> &items);

// Whether the bytes read as text of an ASCII protocol: printable ASCII,
// tabs, carriage returns and line feeds, and at least one byte.
bool isAsciiText(std::string_view bytes);

// The bytes as a double-quoted text, as replies files write it: \r \n \t
// \" \\ and \xHH for the other bytes outside printable ASCII (valid JSON
// too when every byte is ASCII text).
std::string quotedText(std::string_view bytes);

// A text from a driver, safe for a terminal and for JSON: control bytes and
// bytes outside ASCII as \xNN, everything else as it is.
std::string escaped(std::string_view text);

}  // namespace pddll::host
