// HTTP Digest access authentication, beside WS-Security's UsernameToken: the
// server's challenge (SHA-256 and MD5, qop=auth, a nonce of its own) and the
// check of a client's Authorization, each nonce's counts used once.
//
// The nonces are random, at most `maxNonces` alive (a newer one replaces the
// oldest), each for `nonceLifetime` (then the client is told it is stale and
// signs again with a fresh one); each one's nc values are taken once each,
// in any order within the last 64 of the highest seen, so that a captured
// request cannot be sent again.
#pragma once

#include "onvif/username_token.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pddll::host::onvif {

struct DigestOptions {
    std::string realm = "pddll ONVIF";
    size_t maxNonces = 4096;
    std::chrono::seconds nonceLifetime{300};
};

class DigestAuthenticator {
public:
    explicit DigestAuthenticator(Credentials credentials, DigestOptions options = {});

    enum class Outcome { accepted, refused, stale };
    struct Verdict {
        Outcome outcome = Outcome::refused;
        std::string reason;  // why not, for the fault; never the password
    };
    // `authorization` is the Authorization field's value ("Digest username=...").
    Verdict verify(std::string_view method, std::string_view target, std::string_view authorization,
                   std::chrono::steady_clock::time_point now);

    // The WWW-Authenticate values of a 401, SHA-256's first: each with a new nonce.
    std::vector<std::string> challenges(bool stale, std::chrono::steady_clock::time_point now);

    size_t noncesAlive() const { return nonces_.size(); }

private:
    struct NonceState {
        std::chrono::steady_clock::time_point issued;
        uint64_t highestCount = 0;
        uint64_t seenBelow = 0;  // bit i: highestCount - i was taken (bit 0: highestCount itself)
    };
    std::string newNonce(std::chrono::steady_clock::time_point now);
    // True when the count had not been taken for this nonce; takes it.
    static bool takeCount(NonceState &state, uint64_t count);

    Credentials credentials_;
    DigestOptions options_;
    std::unordered_map<std::string, NonceState> nonces_;
    std::deque<std::string> issuedOrder_;  // oldest first; may name nonces already gone
};

// The parameters of a Digest Authorization value, names lower case; nothing
// unless it is "Digest" followed by name=value pairs (values quoted or tokens).
std::optional<std::unordered_map<std::string, std::string>> digestParameters(std::string_view authorization);

}  // namespace pddll::host::onvif
