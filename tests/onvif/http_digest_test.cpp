// HTTP Digest against tables: responses computed here with OpenSSL as a
// client computes them, each nonce's counts, the nonces' age and bound.
#include "onvif/http_digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace pddll::host::onvif {
namespace {

using Steady = std::chrono::steady_clock;

std::string hex(const EVP_MD *md, const std::string &text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, md, nullptr);
    std::string out;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        out += pair;
    }
    return out;
}

// The nonce a challenge offers.
std::string nonceOf(const std::string &challenge) {
    const size_t start = challenge.find("nonce=\"") + 7;
    return challenge.substr(start, challenge.find('"', start) - start);
}

struct Client {
    std::string user = "operator", password = "correct horse", realm = "pddll ONVIF";
    std::string algorithm = "SHA-256";
    std::string uri = "/onvif/device_service";
    std::string authorization(const std::string &nonce, const std::string &nc, const std::string &cnonce = "0a4f113b") const {
        const EVP_MD *md = algorithm == "MD5" ? EVP_md5() : EVP_sha256();
        const std::string ha1 = hex(md, user + ":" + realm + ":" + password);
        const std::string ha2 = hex(md, "POST:" + uri);
        const std::string response = hex(md, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
        return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", algorithm=" + algorithm + ", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"";
    }
};

TEST(HttpDigest, OffersBothAlgorithmsAndAcceptsEachOnlyWithTheRightPassword) {
    DigestAuthenticator digest({"operator", "correct horse"});
    const Steady::time_point now = Steady::now();
    const std::vector<std::string> offered = digest.challenges(false, now);
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_NE(offered[0].find("algorithm=SHA-256"), std::string::npos) << offered[0];
    EXPECT_NE(offered[1].find("algorithm=MD5"), std::string::npos) << offered[1];
    for (const std::string &challenge : offered) {
        EXPECT_NE(challenge.find("qop=\"auth\""), std::string::npos) << challenge;
        EXPECT_EQ(challenge.find("stale"), std::string::npos) << challenge;
    }
    EXPECT_NE(nonceOf(offered[0]), nonceOf(offered[1]));

    Client sha, md5, wrongPassword, wrongUser, otherUri, otherRealm;
    md5.algorithm = "MD5";
    wrongPassword.password = "wrong";
    wrongUser.user = "admin";
    otherUri.uri = "/onvif/ptz_service";
    otherRealm.realm = "another";
    const std::string nonce = nonceOf(offered[0]);
    struct Case {
        const char *what;
        std::string authorization;
        DigestAuthenticator::Outcome outcome;
    };
    using Outcome = DigestAuthenticator::Outcome;
    const Case cases[] = {
        {"SHA-256", sha.authorization(nonce, "00000001"), Outcome::accepted},
        {"the same count again", sha.authorization(nonce, "00000001"), Outcome::refused},
        {"the same count, another cnonce", sha.authorization(nonce, "00000001", "ffff"), Outcome::refused},
        {"MD5, the next count", md5.authorization(nonce, "00000002"), Outcome::accepted},
        {"the wrong password", wrongPassword.authorization(nonce, "00000003"), Outcome::refused},
        {"the wrong user", wrongUser.authorization(nonce, "00000004"), Outcome::refused},
        {"the uri of another request", otherUri.authorization(nonce, "00000005"), Outcome::refused},
        {"another realm", otherRealm.authorization(nonce, "00000006"), Outcome::refused},
        {"a nonce never given", sha.authorization("bm90IG91cnM=", "00000001"), Outcome::stale},
        {"a count of no 8 hex digits", sha.authorization(nonce, "7"), Outcome::refused},
        {"a count of 0", sha.authorization(nonce, "00000000"), Outcome::refused},
        {"Basic", "Basic b3BlcmF0b3I6Y29ycmVjdCBob3JzZQ==", Outcome::refused},
        {"no qop", "Digest username=\"operator\", realm=\"pddll ONVIF\", nonce=\"" + nonce + "\", uri=\"/onvif/device_service\", response=\"00\"",
         Outcome::refused},
        {"an unclosed quote", "Digest username=\"operator", Outcome::refused},
        {"a later count after those refused", sha.authorization(nonce, "00000009"), Outcome::accepted},
        {"an earlier count not yet taken", sha.authorization(nonce, "00000007"), Outcome::accepted},
    };
    for (const Case &each : cases) {
        const auto verdict = digest.verify("POST", "/onvif/device_service", each.authorization, now);
        EXPECT_EQ(verdict.outcome, each.outcome) << each.what << ": " << verdict.reason;
        EXPECT_EQ(verdict.reason.find("correct horse"), std::string::npos) << each.what;
    }
}

TEST(HttpDigest, CountsMoreThanSixtyFourBelowTheHighestAreRefused) {
    DigestAuthenticator digest({"operator", "correct horse"});
    const Steady::time_point now = Steady::now();
    const std::string nonce = nonceOf(digest.challenges(false, now)[0]);
    const Client client;
    const auto outcome = [&](const char *nc) { return digest.verify("POST", client.uri, client.authorization(nonce, nc), now).outcome; };
    EXPECT_EQ(outcome("00000100"), DigestAuthenticator::Outcome::accepted);
    EXPECT_EQ(outcome("000000c1"), DigestAuthenticator::Outcome::accepted);  // 63 below: still remembered
    EXPECT_EQ(outcome("000000c1"), DigestAuthenticator::Outcome::refused);
    EXPECT_EQ(outcome("000000c0"), DigestAuthenticator::Outcome::refused);   // 64 below: beyond what is remembered
}

TEST(HttpDigest, ANonceIsStaleOnceOldOrPushedOutByNewerOnes) {
    DigestOptions options;
    options.maxNonces = 3;
    options.nonceLifetime = std::chrono::seconds(60);
    DigestAuthenticator digest({"operator", "correct horse"}, options);
    const Client client;
    const Steady::time_point start = Steady::now();
    const std::string first = nonceOf(digest.challenges(false, start)[0]);
    const std::string second = nonceOf(digest.challenges(false, start)[0]);  // four issued: the first went
    EXPECT_EQ(digest.noncesAlive(), 3u);
    EXPECT_EQ(digest.verify("POST", client.uri, client.authorization(first, "00000001"), start).outcome,
              DigestAuthenticator::Outcome::stale);
    EXPECT_EQ(digest.verify("POST", client.uri, client.authorization(second, "00000001"), start).outcome,
              DigestAuthenticator::Outcome::accepted);
    const Steady::time_point later = start + std::chrono::seconds(61);
    EXPECT_EQ(digest.verify("POST", client.uri, client.authorization(second, "00000002"), later).outcome,
              DigestAuthenticator::Outcome::stale);
    const std::vector<std::string> renewed = digest.challenges(true, later);
    EXPECT_NE(renewed[0].find("stale=true"), std::string::npos) << renewed[0];
    EXPECT_EQ(digest.noncesAlive(), 2u);  // the old ones gone as the new were made
}

}  // namespace
}  // namespace pddll::host::onvif
