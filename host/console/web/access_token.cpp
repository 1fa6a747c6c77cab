#include "console/web/access_token.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#ifdef _WIN32
#define _CRT_RAND_S
#include <stdlib.h>
#endif

namespace pddll::host::console {

namespace {

constexpr size_t kTokenBytes = 32;

std::array<uint8_t, kTokenBytes> randomBytes() {
    std::array<uint8_t, kTokenBytes> bytes{};
#ifdef _WIN32
    for (size_t i = 0; i < bytes.size(); i += 4) {
        unsigned int word = 0;
        if (rand_s(&word) != 0) throw std::runtime_error("cannot read the system's random source");
        for (size_t k = 0; k < 4; ++k) bytes[i + k] = uint8_t(word >> (8 * k));
    }
#else
    FILE *source = std::fopen("/dev/urandom", "rbe");
    if (source == nullptr) throw std::runtime_error("cannot open /dev/urandom");
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), source);
    std::fclose(source);
    if (got != bytes.size()) throw std::runtime_error("cannot read /dev/urandom");
#endif
    return bytes;
}

}  // namespace

std::string makeAccessToken() {
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (const uint8_t byte : randomBytes()) {
        token += digits[byte >> 4];
        token += digits[byte & 0xF];
    }
    return token;
}

bool tokenMatches(std::string_view token, std::string_view offered) {
    if (token.empty() || offered.size() != token.size()) return false;
    // volatile: the loop must not be turned into one that stops early.
    volatile unsigned difference = 0;
    for (size_t i = 0; i < token.size(); ++i) {
        difference = difference | unsigned(uint8_t(token[i]) ^ uint8_t(offered[i]));
    }
    return difference == 0;
}

}  // namespace pddll::host::console
