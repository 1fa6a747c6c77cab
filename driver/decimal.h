// Decimal text in and out, as printf's "%3d" writes it and atoi reads it, but
// bounded: no input can make either run past its buffer or overflow.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

namespace pddll {

// Longest decimal text of an int32_t: "-2147483648".
inline constexpr int kInt32Chars = 11;

// Writes `value` as printf's "%3d" does: at least three characters,
// blank-padded on the left (a minus sign counts toward the width; a wider
// number is written in full). Writes at most kInt32Chars characters, no zero
// byte, and returns the end. The blanks are decided by range, and the digits
// go straight to `out`: no digit is copied twice.
inline char *putPadded3(char *out, int32_t value) {
    if (value > -10 && value < 100) *out++ = ' ';  // a text of at most two characters
    if (value >= 0 && value < 10) *out++ = ' ';    // a text of one character
    return std::to_chars(out, out + kInt32Chars, value).ptr;
}

// Reads text the way atoi does (leading white space of the C locale, one
// optional sign, decimal digits up to the first non-digit; no digits reads 0),
// except that a number beyond the int32_t range saturates to its nearer bound
// instead of wrapping.
inline int32_t readSaturating(const char *text) {
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (isSpace(*text)) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    // Accumulate the magnitude, stopping once it is past any int32_t.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (magnitude <= kLimit) magnitude = magnitude * 10 + (*text - '0');
    }
    const int64_t number = negative ? -magnitude : magnitude;
    if (number > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (number < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(number);
}

}  // namespace pddll
