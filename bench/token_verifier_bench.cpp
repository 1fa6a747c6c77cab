// The ONVIF UsernameToken verifier per signed request: a fresh token
// accepted, a replay refused and a flooding client's token refused, with a
// cache holding a window's worth (300,000) of one client's tokens, beside
// the digest alone (the SHA-1 every verification computes); and the longest
// single call of the nonce cache while a flood fills it and expires.
#include "onvif/username_token.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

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
    // From another client: from its own, at the same moment, it would be that client's re-use.
    for (auto _ : state) benchmark::DoNotOptimize(loaded.verifier.verify(replay, "c", loaded.now));
}
BENCHMARK(RefusesAReplay);

// One client's flood of half a million tokens into one bucket of the
// window, then that bucket's expiry: the longest any one call took while
// the tokens went in (a table that grows) and in the calls after the expiry
// (a bucket that is forgotten, until all its tokens are freed), beside the
// mean call. The longest call is
// what a request on the endpoint's thread waits for.
void TheLongestCallWhileAFloodFillsAndExpires(benchmark::State &state) {
    using Seconds = std::chrono::duration<double>;
    constexpr size_t kFlood = size_t(1) << 19;
    double longestFilling = 0, longestForgetting = 0, filling = 0;
    size_t callsToRelease = 0;
    for (auto _ : state) {
        NonceCache cache(NonceCache::Limits{kFlood, kFlood + 64, std::chrono::seconds(30)});
        const Clock::time_point now = *parseDateTime(kCreated);
        const Clock::time_point expires = now + std::chrono::seconds(5);  // all in one bucket
        std::vector<std::string> tokens;
        tokens.reserve(kFlood);
        for (size_t i = 0; i < kFlood; ++i) tokens.push_back("flood-" + std::to_string(i));
        for (const std::string &token : tokens) {
            const auto started = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(cache.acceptOnce(token, "flood", expires, now));
            const double took = Seconds(std::chrono::steady_clock::now() - started).count();
            filling += took;
            longestFilling = std::max(longestFilling, took);
        }
        // Every call until the last of the flood's tokens is freed.
        const Clock::time_point later = now + std::chrono::minutes(1);
        size_t calls = 0;
        do {
            const std::string token = "fresh-" + std::to_string(calls++);
            const auto started = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(cache.acceptOnce(token, "client", later + std::chrono::minutes(5), later));
            longestForgetting = std::max(longestForgetting, Seconds(std::chrono::steady_clock::now() - started).count());
        } while (cache.awaitingRelease() > 0);
        callsToRelease = calls;
    }
    const double runs = double(state.iterations());
    state.counters["mean_call_us"] = filling / (runs * double(kFlood)) * 1e6;
    state.counters["longest_filling_ms"] = longestFilling * 1e3;
    state.counters["longest_after_expiry_ms"] = longestForgetting * 1e3;
    state.counters["calls_to_free_all"] = double(callsToRelease);
}
BENCHMARK(TheLongestCallWhileAFloodFillsAndExpires)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
