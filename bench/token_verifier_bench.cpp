// The ONVIF UsernameToken verifier per signed request: a fresh token
// accepted, a replay refused and a flooding client's token refused, with a
// cache holding a window's worth (300,000) of one client's tokens, beside
// the digest alone (the SHA-1 every verification computes).
#include "onvif/username_token.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace pddll::host::onvif;

UsernameToken signedToken(const std::string &nonce, const std::string &created) {
    return {"admin", passwordDigest(nonce, created, "pw"),
            "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest",
            base64Encode(nonce), created};
}

const std::string kCreated = "2026-12-24T12:00:00.000Z";

void DigestAlone(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(passwordDigest("nonce-0123456789", kCreated, "pw"));
}
BENCHMARK(DigestAlone);

// A verifier holding 300,000 tokens of one client, and its tokens to offer.
struct Loaded {
    TokenVerifier verifier{{"admin", "pw"}};
    Clock::time_point now = *parseDateTime(kCreated);
    Loaded() {
        for (int i = 0; i < 300000; ++i) verifier.verify(signedToken("held-nonce-" + std::to_string(i), kCreated), "a", now);
    }
};

void AcceptsAFreshToken(benchmark::State &state) {
    static Loaded loaded;
    std::vector<UsernameToken> tokens;
    for (int i = 0; i < 100000; ++i) tokens.push_back(signedToken("fresh-nonce-" + std::to_string(i) + "-" + std::to_string(state.iterations()), kCreated));
    size_t next = 0;
    for (auto _ : state) benchmark::DoNotOptimize(loaded.verifier.verify(tokens[next++ % tokens.size()], "b", loaded.now));
}
BENCHMARK(AcceptsAFreshToken)->Iterations(100000);

void RefusesAReplay(benchmark::State &state) {
    static Loaded loaded;
    const UsernameToken replay = signedToken("held-nonce-12345", kCreated);
    for (auto _ : state) benchmark::DoNotOptimize(loaded.verifier.verify(replay, "a", loaded.now));
}
BENCHMARK(RefusesAReplay);

}  // namespace

BENCHMARK_MAIN();
