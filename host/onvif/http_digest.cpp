// HTTP Digest with OpenSSL's MD5 and SHA-256: the challenges, the
// Authorization's parameters, the response checked and each nonce count taken.
#include "onvif/http_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <stdexcept>

namespace pddll::host::onvif {

namespace {

constexpr size_t kNonceBytes = 18;
constexpr uint64_t kCountWindow = 64;  // counts older than the highest by this much are refused
constexpr size_t kMaxParameterBytes = 1024;

struct Algorithm {
    const char *name;  // as the challenge and the Authorization name it
    const EVP_MD *(*digest)();
};
const Algorithm kAlgorithms[] = {{"SHA-256", EVP_sha256}, {"MD5", EVP_md5}};  // the preferred first

std::string lowercase(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string hexDigest(const EVP_MD *md, std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr) != 1) {
        throw std::runtime_error("OpenSSL cannot compute a digest");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// nc: exactly 8 hex digits.
std::optional<uint64_t> nonceCount(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        value = value * 16 + uint64_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return value;
}

}  // namespace

std::optional<std::unordered_map<std::string, std::string>> digestParameters(std::string_view text) {
    if (text.size() < 7 || lowercase(text.substr(0, 6)) != "digest" || (text[6] != ' ' && text[6] != '\t')) return std::nullopt;
    std::unordered_map<std::string, std::string> parameters;
    size_t at = 7;
    const auto skipSpace = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ',')) ++at;
    };
    for (skipSpace(); at < text.size(); skipSpace()) {
        const size_t nameStart = at;
        while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '-' || text[at] == '_' ||
                                    text[at] == '*')) {
            ++at;
        }
        if (at == nameStart || at >= text.size() || text[at] != '=') return std::nullopt;
        const std::string name = lowercase(text.substr(nameStart, at - nameStart));
        ++at;
        std::string value;
        if (at < text.size() && text[at] == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\' && at + 1 < text.size()) ++at;
                value += text[at];
            }
            if (at >= text.size()) return std::nullopt;  // no closing quote
            ++at;
        } else {
            while (at < text.size() && text[at] != ',' && text[at] != ' ' && text[at] != '\t') value += text[at++];
        }
        if (value.size() > kMaxParameterBytes || parameters.count(name) != 0) return std::nullopt;
        parameters.emplace(name, std::move(value));
    }
    return parameters;
}

DigestAuthenticator::DigestAuthenticator(Credentials credentials, DigestOptions options)
    : credentials_(std::move(credentials)), options_(std::move(options)) {
    if (options_.maxNonces == 0) options_.maxNonces = 1;
}

std::string DigestAuthenticator::newNonce(std::chrono::steady_clock::time_point now) {
    // The oldest go first: those past their time, then any beyond the bound.
    while (!issuedOrder_.empty()) {
        const auto oldest = nonces_.find(issuedOrder_.front());
        const bool expired = oldest == nonces_.end() || oldest->second.issued + options_.nonceLifetime <= now;
        if (!expired && nonces_.size() < options_.maxNonces) break;
        if (oldest != nonces_.end()) nonces_.erase(oldest);
        issuedOrder_.pop_front();
    }
    unsigned char bytes[kNonceBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("cannot read OpenSSL's random generator");
    std::string nonce = base64Encode(std::string_view(reinterpret_cast<const char *>(bytes), sizeof bytes));
    nonces_[nonce] = NonceState{now};
    issuedOrder_.push_back(nonce);
    return nonce;
}

std::vector<std::string> DigestAuthenticator::challenges(bool stale, std::chrono::steady_clock::time_point now) {
    std::vector<std::string> values;
    for (const Algorithm &algorithm : kAlgorithms) {
        values.push_back("Digest realm=\"" + options_.realm + "\", qop=\"auth\", algorithm=" + algorithm.name +
                         ", nonce=\"" + newNonce(now) + "\"" + (stale ? ", stale=true" : ""));
    }
    return values;
}

bool DigestAuthenticator::takeCount(NonceState &state, uint64_t count) {
    if (count == 0) return false;
    if (count > state.highestCount) {
        const uint64_t shift = count - state.highestCount;
        state.seenBelow = shift >= kCountWindow ? 0 : state.seenBelow << shift;
        state.seenBelow |= 1;
        state.highestCount = count;
        return true;
    }
    const uint64_t below = state.highestCount - count;
    if (below >= kCountWindow || (state.seenBelow >> below & 1) != 0) return false;
    state.seenBelow |= uint64_t(1) << below;
    return true;
}

DigestAuthenticator::Verdict DigestAuthenticator::verify(std::string_view method, std::string_view target,
                                                         std::string_view authorization,
                                                         std::chrono::steady_clock::time_point now) {
    const auto parameters = digestParameters(authorization);
    if (!parameters) return {Outcome::refused, "the Authorization is not a readable Digest"};
    const auto given = [&](const char *name) -> std::string {
        const auto found = parameters->find(name);
        return found == parameters->end() ? std::string() : found->second;
    };
    const std::string algorithmName = given("algorithm").empty() ? "MD5" : given("algorithm");
    const Algorithm *algorithm = nullptr;
    for (const Algorithm &each : kAlgorithms) {
        if (lowercase(each.name) == lowercase(algorithmName)) algorithm = &each;
    }
    if (algorithm == nullptr) return {Outcome::refused, "the Digest algorithm must be SHA-256 or MD5"};
    if (given("qop") != "auth") return {Outcome::refused, "the Digest must have qop=auth"};
    if (given("realm") != options_.realm) return {Outcome::refused, "the Digest is for another realm"};
    if (given("uri") != target) return {Outcome::refused, "the Digest's uri is not the request's"};
    const std::optional<uint64_t> count = nonceCount(given("nc"));
    const std::string nonce = given("nonce"), cnonce = given("cnonce"), response = given("response");
    if (!count || nonce.empty() || cnonce.empty() || response.empty()) {
        return {Outcome::refused, "the Digest needs its nonce, nc, cnonce and response"};
    }

    const EVP_MD *md = algorithm->digest();
    const std::string ha1 = hexDigest(md, credentials_.user + ":" + options_.realm + ":" + credentials_.password);
    const std::string ha2 = hexDigest(md, std::string(method) + ":" + std::string(target));
    const std::string expected = hexDigest(md, ha1 + ":" + nonce + ":" + given("nc") + ":" + cnonce + ":auth:" + ha2);
    const bool userMatches = given("username") == credentials_.user;
    if (!userMatches || !sameText(lowercase(response), expected)) return {Outcome::refused, "the user name or password is wrong"};

    const auto state = nonces_.find(nonce);
    if (state == nonces_.end() || state->second.issued + options_.nonceLifetime <= now) {
        return {Outcome::stale, "the Digest's nonce is not, or no longer, one of this device's: sign with the new one"};
    }
    if (!takeCount(state->second, *count)) return {Outcome::refused, "the Digest's nonce count was used before"};
    return {Outcome::accepted, {}};
}

}  // namespace pddll::host::onvif
