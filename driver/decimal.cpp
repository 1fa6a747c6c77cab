#include "decimal.h"

#include <charconv>

namespace pddll {

char *putPaddedAnyValue(char *out, int32_t value) {
    // The blanks are decided by range, and the digits go straight to `out`.
    if (value > -10 && value < 100) *out++ = ' ';  // a text of at most two characters
    if (value >= 0 && value < 10) *out++ = ' ';    // a text of one character
    return std::to_chars(out, out + kInt32Chars, value).ptr;
}

}  // namespace pddll
