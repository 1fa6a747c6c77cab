// Text every front end and the state file carry as it is: well-formed UTF-8
// (no overlong forms, no surrogates, nothing above U+10FFFF) without control
// characters (C0, DEL, C1) and without the non-characters U+FFFE and U+FFFF,
// which XML does not allow.
#pragma once

#include <cstddef>
#include <string_view>

namespace pddll::host {

// The length of the sound character at `at` (1 to 4 bytes), or 0 when the
// bytes there are none.
size_t soundCharacterAt(std::string_view text, size_t at);

// Whether every character of the text is sound (the empty text is).
bool isSoundText(std::string_view text);

}  // namespace pddll::host
