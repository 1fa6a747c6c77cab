// WS-Security UsernameToken with PasswordDigest, as ONVIF clients send it:
// Base64(SHA-1(nonce + created + password)), each nonce accepted once (but
// for its own sender's re-use: NonceCache::Reuse), and Created within a
// window around the endpoint's clock. Also the credentials
// themselves: read from a file, or made up at random.
#pragma once

#include "onvif/soap_envelope.h"
#include "onvif/soap_request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// Who may send a token seen before again (the rule and its reasons: README's
// ONVIF section): the connection that first sent it, while it is fresh, and
// its client's address within a short span of that first use. By default nobody.
struct TokenReuse {
    uint64_t connection = 0;  // 0: no connection is named
    Clock::duration sameClientSpan = Clock::duration::zero();
};

// Tokens seen, each remembered until it could no longer be accepted
// anyway, and counted against the client that sent it. Held in buckets of
// the freshness window by when they expire: a whole bucket is forgotten at
// once, and a lookup or a refusal looks at a fixed number of buckets. A
// token sent again is refused as a replay unless its first sender re-uses it
// (Reuse); each client
// holds at most `perClient` tokens and all together at most `total`, so one
// client's flood is refused for that client alone. A bucket keeps its tokens
// in sets of at most `segment` each, and a forgotten bucket's tokens stop
// counting at once but are freed `freedPerCall` a call: no call grows a
// table of more than `segment` tokens or frees more than `freedPerCall`
// (a flood's half a million at once held the endpoint's thread, and every
// client with it, for a tenth of a second; freed a set a call, the calls
// queued behind each other still held a client for 30 ms).
class NonceCache {
public:
    struct Limits {
        size_t perClient = size_t(1) << 19;  // 1,000 tokens a second for a window of 5 minutes, with room
        size_t total = size_t(1) << 21;
        Clock::duration bucket = std::chrono::seconds(30);
        size_t segment = size_t(1) << 15;  // a millisecond or two to grow its table
        size_t freedPerCall = 1024;         // a tenth of a millisecond
    };
    explicit NonceCache(Limits limits);
    explicit NonceCache(size_t capacity);  // one bound for each client and for all
    using Reuse = TokenReuse;
    enum Result { accepted, reused, replayed, full };
    // Records the token, usable until `expires`, unless it was seen before.
    Result acceptOnce(std::string_view token, std::string_view client, Clock::time_point expires,
                      Clock::time_point now, Reuse reuse = {});
    Result acceptOnce(std::string_view token, Clock::time_point expires, Clock::time_point now) {
        return acceptOnce(token, {}, expires, now);
    }
    size_t size() const { return held_; }
    size_t heldBy(std::string_view client) const;
    size_t clients() const { return clients_.size(); }
    // Tokens forgotten (no longer counted, never looked at) whose memory later calls free.
    size_t awaitingRelease() const { return awaitingRelease_; }

private:
    // Who first sent a token, and when.
    struct FirstUse {
        uint64_t connection;
        uint64_t client;  // the client's name, salted and hashed as tokens are
        Clock::rep at;
    };
    using Segment = std::unordered_map<uint64_t, FirstUse>;
    struct Bucket {
        std::vector<Segment> segments;  // each of at most limits_.segment tokens
        size_t tokens = 0;
        std::unordered_map<std::string, size_t> byClient;
    };
    uint64_t keyOf(std::string_view token) const;
    void forgetExpired(Clock::time_point now);

    Limits limits_;
    unsigned char salt_[16];
    std::map<Clock::rep, Bucket> buckets_;  // by the start of the span of expiry times each holds
    std::vector<Segment> retired_;          // of forgotten buckets, emptied freedPerCall tokens a call
    size_t awaitingRelease_ = 0;
    std::unordered_map<std::string, size_t> clients_;  // tokens held for each client
    size_t held_ = 0;
};

struct VerifierOptions {
    std::chrono::seconds window{5 * 60};  // Created may be this far before or after now
    NonceCache::Limits nonces;
    // What may be accepted only once. A token's nonce and Created are both
    // in its digest, so a captured token cannot be replayed with another
    // Created: the pair is enough to refuse every replay. Some clients
    // (libonvif seeds its nonce from the clock's second) send one nonce
    // with several Created times; `nonceAlone` refuses those too.
    enum ReplayKey { nonceAndCreated, nonceAlone } onceEach = nonceAndCreated;
    // A token sent again by its client's address this soon after its first use is that client's own re-use
    // (libonvif sends the one token for the calls it makes within a millisecond, each on a connection of its
    // own); on the connection that first sent it, a token is accepted again all through the window.
    std::chrono::milliseconds sameClientReuse{1000};
};

class TokenVerifier {
public:
    explicit TokenVerifier(Credentials credentials, VerifierOptions options = {});
    // Nothing when the token proves the password; otherwise the fault to answer with.
    // `client` names the sender (e.g. its remote address): its tokens count
    // against its own bound only.
    // `connection` names the connection it came on (0: none): its own tokens
    // are accepted again there, and only there, while fresh.
    std::optional<SoapFault> verify(const std::optional<UsernameToken> &token, std::string_view client,
                                    Clock::time_point now, uint64_t connection = 0);
    std::optional<SoapFault> verify(const std::optional<UsernameToken> &token, Clock::time_point now) {
        return verify(token, {}, now);
    }
    std::chrono::seconds window() const { return options_.window; }
    const NonceCache &nonces() const { return nonces_; }

private:
    Credentials credentials_;
    VerifierOptions options_;
    NonceCache nonces_;
};

}  // namespace pddll::host::onvif
