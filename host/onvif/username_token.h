// WS-Security UsernameToken with PasswordDigest, as ONVIF clients send it:
// Base64(SHA-1(nonce + created + password)), each nonce accepted once, and
// Created within a window around the endpoint's clock. Also the credentials
// themselves: read from a file, or made up at random.
#pragma once

#include "onvif/soap_envelope.h"
#include "onvif/soap_request.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pddll::host::onvif {

using Clock = std::chrono::system_clock;

struct Credentials {
    std::string user;
    std::string password;
};

// The file holds one line "user:password" (the user has no colon). Throws
// std::runtime_error naming the file and what is wrong with it.
Credentials readCredentialsFile(const std::string &path);
// A random password of 24 characters for the user, from OpenSSL's generator.
Credentials randomCredentials(std::string user = "admin");

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);  // nothing unless proper Base64
// Base64(SHA-1(nonce + created + password)); the nonce as raw bytes.
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password);
// An xs:dateTime in UTC ("Z") or with an offset, seconds' fractions allowed.
std::optional<Clock::time_point> parseDateTime(std::string_view text);

// Nonces seen (with their Created, or alone), each remembered until its token could no longer be accepted
// anyway; at most `capacity` of them.
class NonceCache {
public:
    explicit NonceCache(size_t capacity) : capacity_(capacity) {}
    enum Result { accepted, replayed, full };
    // Records the nonce, usable until `expires`, unless it was seen before.
    Result acceptOnce(const std::string &nonce, Clock::time_point expires, Clock::time_point now);
    size_t size() const { return expiry_.size(); }

private:
    size_t capacity_;
    std::map<std::string, Clock::time_point> expiry_;
};

struct VerifierOptions {
    std::chrono::seconds window{5 * 60};  // Created may be this far before or after now
    size_t nonceCapacity = 4096;
    // What may be accepted only once. A token's nonce and Created are both
    // in its digest, so a captured token cannot be replayed with another
    // Created: the pair is enough to refuse every replay. Some clients
    // (libonvif seeds its nonce from the clock's second) send one nonce
    // with several Created times; `nonceAlone` refuses those too.
    enum ReplayKey { nonceAndCreated, nonceAlone } onceEach = nonceAndCreated;
};

class TokenVerifier {
public:
    explicit TokenVerifier(Credentials credentials, VerifierOptions options = {});
    // Nothing when the token proves the password; otherwise the fault to answer with.
    std::optional<SoapFault> verify(const std::optional<UsernameToken> &token, Clock::time_point now);

private:
    Credentials credentials_;
    VerifierOptions options_;
    NonceCache nonces_;
};

}  // namespace pddll::host::onvif
