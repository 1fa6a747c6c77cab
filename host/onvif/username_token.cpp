// UsernameToken digests with OpenSSL's SHA-1 and Base64; the nonce cache;
// the credentials file.
#include "onvif/username_token.h"

#include "onvif/xml_names.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pddll::host::onvif {

namespace {

constexpr size_t kMaxCredentialsFileBytes = 4096;
constexpr size_t kMinNonceBytes = 8;  // a token's nonce is random: too short to be one is refused

bool digitsAt(std::string_view text, size_t at, size_t count, int &value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// "... is 412 s ahead of the device's clock ...": what a client's user needs to set either clock right.
std::string clockSkewReason(Clock::duration skew, std::chrono::seconds window) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(skew).count();
    return "the UsernameToken's Created time is " + std::to_string(seconds < 0 ? -seconds : seconds) + " s " +
           (seconds < 0 ? "behind" : "ahead of") + " the device's clock, more than the " + std::to_string(window.count()) +
           " s allowed (ptzhost serve --onvif-clock-window): set the client's clock, or have it correct for the "
           "device's time (GetSystemDateAndTime)";
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()),
                                        reinterpret_cast<const unsigned char *>(bytes.data()), int(bytes.size()));
    text.resize(size_t(written));
    return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
    const bool allBase64 = std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
    });
    const size_t firstPad = text.find('=');
    if (!allBase64 || (firstPad != std::string_view::npos && firstPad < text.size() - 2) ||
        (firstPad == text.size() - 2 && text.back() != '=')) {
        return std::nullopt;
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(bytes.data()),
                                        reinterpret_cast<const unsigned char *>(text.data()), int(text.size()));
    if (decoded < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding's bytes as data.
    const size_t padding = size_t(std::count(text.end() - 2, text.end(), '='));
    bytes.resize(size_t(decoded) - padding);
    return bytes;
}

std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
    std::string input;
    input.reserve(nonce.size() + created.size() + password.size());
    input.append(nonce).append(created).append(password);
    // Through EVP: a plain SHA1 symbol is also exported by other libraries a
    // host may load (libonvif has its own), and the first one loaded wins.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
        throw std::runtime_error("OpenSSL cannot compute SHA-1");
    }
    return base64Encode(std::string_view(reinterpret_cast<const char *>(digest), length));
}

std::optional<Clock::time_point> parseDateTime(std::string_view text) {
    // YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)
    int year, month, day, hour, minute, second;
    if (text.size() < 20 || !digitsAt(text, 0, 4, year) || text[4] != '-' || !digitsAt(text, 5, 2, month) ||
        text[7] != '-' || !digitsAt(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
        !digitsAt(text, 11, 2, hour) || text[13] != ':' || !digitsAt(text, 14, 2, minute) || text[16] != ':' ||
        !digitsAt(text, 17, 2, second)) {
        return std::nullopt;
    }
    size_t at = 19;
    long long fractionNanos = 0;
    if (at < text.size() && text[at] == '.') {
        const size_t digitsFrom = ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == digitsFrom || at - digitsFrom > 12) return std::nullopt;
        // Nanoseconds: digits beyond the ninth are below what the clock holds.
        for (size_t i = 0; i < 9; ++i) {
            fractionNanos = fractionNanos * 10 + (digitsFrom + i < at ? text[digitsFrom + i] - '0' : 0);
        }
    }
    int offsetMinutes = 0;
    const std::string_view zone = text.substr(at);
    if (zone != "Z" && zone != "z") {
        int offsetHours, offsetRest;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digitsAt(zone, 1, 2, offsetHours) ||
            zone[3] != ':' || !digitsAt(zone, 4, 2, offsetRest) || offsetHours > 14 || offsetRest > 59) {
            return std::nullopt;
        }
        offsetMinutes = (offsetHours * 60 + offsetRest) * (zone[0] == '-' ? -1 : 1);
    }
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::tm broken{};
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = second;
    const time_t seconds = timegm(&broken);
    if (seconds == time_t(-1)) return std::nullopt;
    return Clock::from_time_t(seconds) - std::chrono::minutes(offsetMinutes) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(fractionNanos));
}

NonceCache::NonceCache(Limits limits) : limits_(limits) {
    if (limits_.bucket <= Clock::duration::zero()) limits_.bucket = std::chrono::seconds(1);
    if (limits_.segment == 0) limits_.segment = 1;
    if (limits_.freedPerCall == 0) limits_.freedPerCall = 1;
    if (RAND_bytes(salt_, sizeof salt_) != 1) throw std::runtime_error("cannot read OpenSSL's random generator");
}

NonceCache::NonceCache(size_t capacity) : NonceCache(Limits{capacity, capacity, std::chrono::seconds(30)}) {}

uint64_t NonceCache::keyOf(std::string_view token) const {
    // Eight bytes of a salted SHA-256: a sender cannot choose tokens that
    // collide with another's, and a collision could only refuse a token.
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, salt_, sizeof salt_) == 1 &&
                      EVP_DigestUpdate(context, token.data(), token.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest, &length) == 1;
    EVP_MD_CTX_free(context);
    if (!done || length < 8) throw std::runtime_error("OpenSSL cannot compute SHA-256");
    uint64_t key = 0;
    for (int i = 0; i < 8; ++i) key = key << 8 | digest[i];
    return key;
}

void NonceCache::forgetExpired(Clock::time_point now) {
    // A bucket goes once the last expiry time it can hold is past: its
    // tokens stop counting at once, and are freed a few a call.
    const Clock::rep width = limits_.bucket.count();
    while (!buckets_.empty() && buckets_.begin()->first + width <= now.time_since_epoch().count()) {
        Bucket &bucket = buckets_.begin()->second;
        for (const auto &[client, count] : bucket.byClient) {
            const auto held = clients_.find(client);
            if (held == clients_.end()) continue;
            held->second -= std::min(held->second, count);
            if (held->second == 0) clients_.erase(held);
        }
        held_ -= std::min(held_, bucket.tokens);
        awaitingRelease_ += bucket.tokens;
        for (Segment &segment : bucket.segments) retired_.push_back(std::move(segment));
        buckets_.erase(buckets_.begin());
    }
    // Erasing a set's first element is constant time: no call pays for more
    // than its share, however many tokens a flood left.
    for (size_t quota = limits_.freedPerCall; quota > 0 && !retired_.empty();) {
        Segment &segment = retired_.back();
        for (; quota > 0 && !segment.empty(); --quota) {
            segment.erase(segment.begin());
            --awaitingRelease_;
        }
        if (segment.empty()) retired_.pop_back();
    }
}

size_t NonceCache::heldBy(std::string_view client) const {
    const auto held = clients_.find(std::string(client));
    return held == clients_.end() ? 0 : held->second;
}

NonceCache::Result NonceCache::acceptOnce(std::string_view token, std::string_view client, Clock::time_point expires,
                                          Clock::time_point now, Reuse reuse) {
    forgetExpired(now);
    const uint64_t key = keyOf(token);
    const uint64_t clientKey = keyOf(client);
    // At most the window's span over the bucket width, plus two, buckets;
    // a bucket's sets are a few unless one client fills its bound there.
    for (const auto &[start, bucket] : buckets_) {
        for (const Segment &segment : bucket.segments) {
            const auto seen = segment.find(key);
            if (seen == segment.end()) continue;
            const FirstUse &first = seen->second;
            if (reuse.connection != 0 && first.connection == reuse.connection) return reused;
            if (first.client == clientKey && now.time_since_epoch().count() < first.at + reuse.sameClientSpan.count()) {
                return reused;
            }
            return replayed;
        }
    }
    const std::string clientName(client);
    const auto held = clients_.find(clientName);
    const size_t heldNow = held == clients_.end() ? 0 : held->second;
    // Every token held could still be replayed: forgetting one would let it.
    if (heldNow >= limits_.perClient || held_ >= limits_.total) return full;
    const Clock::rep width = limits_.bucket.count();
    const Clock::rep at = expires.time_since_epoch().count();
    const Clock::rep start = at - ((at % width) + width) % width;
    Bucket &bucket = buckets_[start];
    if (bucket.segments.empty() || bucket.segments.back().size() >= limits_.segment) bucket.segments.emplace_back();
    bucket.segments.back().emplace(key, FirstUse{reuse.connection, clientKey, now.time_since_epoch().count()});
    ++bucket.tokens;
    ++bucket.byClient[clientName];
    ++clients_[clientName];
    ++held_;
    return accepted;
}

TokenVerifier::TokenVerifier(Credentials credentials, VerifierOptions options)
    : credentials_(std::move(credentials)), options_(options), nonces_(options.nonces) {}

std::optional<SoapFault> TokenVerifier::verify(const std::optional<UsernameToken> &token, std::string_view client,
                                              Clock::time_point now, uint64_t connection) {
    if (!token) return faults::notAuthorized("this operation needs a WS-Security UsernameToken");
    if (token->passwordType != ns::kPasswordDigest) return faults::notAuthorized("only PasswordDigest is accepted");
    const std::optional<std::string> nonce = base64Decode(token->nonce);
    if (!nonce || nonce->size() < kMinNonceBytes) return faults::notAuthorized("the UsernameToken needs a Base64 nonce");
    const std::optional<Clock::time_point> created = parseDateTime(token->created);
    if (!created) return faults::notAuthorized("the UsernameToken needs its Created time");

    const std::string expected = passwordDigest(*nonce, token->created, credentials_.password);
    const bool userMatches = token->username == credentials_.user;
    const bool digestMatches = token->password.size() == expected.size() &&
                               CRYPTO_memcmp(token->password.data(), expected.data(), expected.size()) == 0;
    if (!userMatches || !digestMatches) return faults::notAuthorized("the user name or password is wrong");

    if (*created < now - options_.window || *created > now + options_.window) {
        return faults::notAuthorized(clockSkewReason(*created - now, options_.window));
    }
    const std::string onceKey = options_.onceEach == VerifierOptions::nonceAlone ? *nonce : *nonce + '\n' + token->created;
    // A token of no named client is no one's to re-use.
    const NonceCache::Reuse reuse{connection, client.empty() ? Clock::duration::zero() : Clock::duration(options_.sameClientReuse)};
    switch (nonces_.acceptOnce(onceKey, client, *created + options_.window, now, reuse)) {
    case NonceCache::accepted:
    case NonceCache::reused: return std::nullopt;
    case NonceCache::replayed: return faults::notAuthorized("the UsernameToken's nonce was used before, by another connection: sign each request anew");
    case NonceCache::full: return faults::notAuthorized("too many signed requests from this client: try again shortly");
    }
    return faults::notAuthorized("the UsernameToken was not accepted");
}

Credentials readCredentialsFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error(path + ": cannot be read");
    std::string content;
    content.resize(kMaxCredentialsFileBytes + 1);
    file.read(content.data(), std::streamsize(content.size()));
    content.resize(size_t(file.gcount()));
    if (content.size() > kMaxCredentialsFileBytes) throw std::runtime_error(path + ": too long for a credentials file");
    const std::string line = content.substr(0, content.find_first_of("\r\n"));
    const std::string rest = content.substr(line.size());
    if (rest.find_first_not_of("\r\n") != std::string::npos) {
        throw std::runtime_error(path + ": holds more than the one line user:password");
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
        throw std::runtime_error(path + ": the line must be user:password, both not empty");
    }
    return {line.substr(0, colon), line.substr(colon + 1)};
}

Credentials randomCredentials(std::string user) {
    unsigned char bytes[18];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("cannot read OpenSSL's random generator");
    std::string password = base64Encode(std::string_view(reinterpret_cast<const char *>(bytes), sizeof bytes));
    // Only letters and digits: a password a user can type into any client.
    for (char &c : password) {
        if (c == '+') c = 'x';
        if (c == '/') c = 'z';
    }
    return {std::move(user), std::move(password)};
}

}  // namespace pddll::host::onvif
