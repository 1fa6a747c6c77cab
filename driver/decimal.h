// Decimal text in and out, as printf's "%3d" writes it and atoi reads it, but
// bounded: no input can make either run past its buffer or overflow.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace pddll {

// Longest decimal text of an int32_t: "-2147483648".
inline constexpr int kInt32Chars = 11;

// Any int32_t, written as putPadded3 writes it; out of line, since presets
// and positions are rarely outside 100..999.
char *putPaddedAnyValue(char *out, int32_t value);

// "00" to "99": the last two digits of a number in one copy.
inline constexpr auto kDigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// Writes `value` as printf's "%3d" does: at least three characters,
// blank-padded on the left (a minus sign counts toward the width; a wider
// number is written in full). Writes at most kInt32Chars characters, no zero
// byte, and returns the end.
//
// Three-digit values, what hosts mostly send, take an inline path of their
// own. In instructions per call of an execute and of a three-digit move,
// std::to_chars for every value cost 83 and 157; this path with its digits
// divided out 60 and 121; with the digit pairs 47 and 88.
inline char *putPadded3(char *out, int32_t value) {
    const auto magnitude = static_cast<uint32_t>(value);
    if (magnitude - 100u >= 900u) return putPaddedAnyValue(out, value);
    const uint32_t hundreds = magnitude / 100;
    out[0] = static_cast<char>('0' + hundreds);
    std::memcpy(out + 1, &kDigitPairs[2 * (magnitude - 100 * hundreds)], 2);
    return out + 3;
}

// Reads the number `text` starts with as atoi does (leading white space of
// the C locale, one optional sign, the decimal digits up to the first
// non-digit; no digits reads 0), as far as a device address needs: returns
// the number when it is 1 to 5, 0 when it is lower and 6 when it is higher.
// Only the first significant digit and whether another follows matter, so
// no number, however long, can overflow (and an event costs 26 to 56
// instructions less than when the whole number was read).
inline int32_t readAddress(const char *text) {
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    // Most texts start with their digit: testing for that first took an
    // address event from 55 to 42 instructions.
    if (!isDigit(*text)) {
        while (isSpace(*text)) ++text;
        if (*text == '-') return 0;  // zero or less, whatever follows
        if (*text == '+') ++text;
    }
    while (*text == '0') ++text;     // leading zeros leave the number as it is
    if (!isDigit(*text)) return 0;   // zero
    if (isDigit(text[1])) return 6;  // ten or more
    return *text <= '5' ? *text - '0' : 6;
}

}  // namespace pddll
