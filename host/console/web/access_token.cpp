#include "console/web/access_token.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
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

namespace {

constexpr size_t kShortestKeptToken = 16;
constexpr size_t kLongestKeptToken = 256;

bool plausibleToken(const std::string &token) {
    return token.size() >= kShortestKeptToken && token.size() <= kLongestKeptToken &&
           std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
           });
}

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
    throw std::runtime_error(path + ": " + why);
}

#if !defined(_WIN32)
std::string systemError() { return std::strerror(errno); }

// The file's token, when it is a file only this user may read and write.
std::string readTokenFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) refuse(path, "is a symbolic link: give the token file itself");
        refuse(path, "cannot be read: " + systemError());
    }
    struct stat status {};
    std::string text;
    const auto check = [&]() -> std::string {
        if (::fstat(fd, &status) != 0) return "cannot be read: " + systemError();
        if (!S_ISREG(status.st_mode)) return "is not a regular file";
        if (status.st_uid != ::geteuid()) return "belongs to another user";
        if ((status.st_mode & 077) != 0) return "may be read or written by others: make it 0600 (chmod 600)";
        char buffer[kLongestKeptToken + 2];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kLongestKeptToken + 1) text.append(buffer, got);
        if (got < 0) return "cannot be read: " + systemError();
        return {};
    };
    const std::string why = check();
    ::close(fd);
    if (!why.empty()) refuse(path, why);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!plausibleToken(text)) refuse(path, "holds no token (16 to 256 of A-Z a-z 0-9 - . _ ~ on one line)");
    return text;
}

// A new token, written beside `path` and linked there: the file appears whole, and never over another.
// False when a file appeared at `path` meanwhile.
bool writeTokenFile(const std::string &path, const std::string &token) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
    if (fd < 0) refuse(path, "cannot be written: " + systemError());
    const std::string text = token + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    const std::string writeError = written ? std::string() : systemError();
    ::close(fd);
    if (!written) {
        ::unlink(temporary.c_str());
        refuse(path, "cannot be written: " + writeError);
    }
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int linkErrno = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return true;
    if (linkErrno == EEXIST) return false;
    errno = linkErrno;
    refuse(path, "cannot be written: " + systemError());
}
#endif

}  // namespace

std::string accessTokenFromFile(const std::string &path) {
#if defined(_WIN32)
    refuse(path, "a kept token file is not supported on Windows");
#else
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 || errno != ENOENT) return readTokenFile(path);
    const std::string token = makeAccessToken();
    if (writeTokenFile(path, token)) return token;
    return readTokenFile(path);  // another start wrote it first: theirs is the token
#endif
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
