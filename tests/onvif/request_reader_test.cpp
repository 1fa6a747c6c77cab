// The SOAP request reader and the UsernameToken checks, against tables of
// requests: what each is read as, and the fault each refusal gives.
#include "onvif/soap_request.h"
#include "onvif/username_token.h"
#include "onvif/xml_names.h"

#include "soap_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <unistd.h>

namespace pddll::host::onvif {
namespace {

using testing::envelope;
using testing::faultCodes;
using testing::Signature;

TEST(SoapRequestReader, ReadsTheOperationItsNamespaceAndTheToken) {
    const RequestRead read = readSoapRequest(envelope("<tptz:GotoPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken>"
                                                      "<tptz:PresetToken>3</tptz:PresetToken></tptz:GotoPreset>"));
    ASSERT_TRUE(read.request) << read.fault.reason;
    EXPECT_EQ(read.request->name, "GotoPreset");
    EXPECT_EQ(read.request->serviceNamespace, "http://www.onvif.org/ver20/ptz/wsdl");
    ASSERT_TRUE(read.request->usernameToken);
    EXPECT_EQ(read.request->usernameToken->username, testing::kUser);
    EXPECT_EQ(read.request->usernameToken->password.size(), 28u);  // a SHA-1 in Base64
    EXPECT_FALSE(read.request->usernameToken->created.empty());
    EXPECT_EQ(trimmedText(childElement(read.request->operation, ns::kPtz, "PresetToken")), "3");
}

TEST(SoapRequestReader, ResolvesPrefixesAsDeclaredNotAsSpelled) {
    // Any prefix, or a default namespace, names the same service.
    const RequestRead read = readSoapRequest(
        "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope'><e:Body>"
        "<GetNodes xmlns='http://www.onvif.org/ver20/ptz/wsdl'/></e:Body></e:Envelope>");
    ASSERT_TRUE(read.request) << read.fault.reason;
    EXPECT_EQ(read.request->name, "GetNodes");
    EXPECT_EQ(read.request->serviceNamespace, "http://www.onvif.org/ver20/ptz/wsdl");
    EXPECT_FALSE(read.request->usernameToken);
}

struct RefusedBody {
    const char *what;
    std::string body;
    const char *codes;  // of the fault, as faultCodes gives them
};

TEST(SoapRequestReader, RefusesWhatIsNotOneSoap12Operation) {
    Signature longUser;
    longUser.user = std::string(300, 'u');
    const std::string envelopeOpen = "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope'>";
    const RefusedBody cases[] = {
        {"not XML", "this is not XML", "env:Sender ter:WellFormed"},
        {"unclosed element", envelopeOpen + "<s:Body><x:A xmlns:x='urn:a'>", "env:Sender ter:WellFormed"},
        {"empty", "", "env:Sender ter:WellFormed"},
        {"a document type", "<!DOCTYPE s [<!ENTITY a 'b'>]>" + envelopeOpen + "<s:Body><x:A xmlns:x='urn:a'/></s:Body></s:Envelope>",
         "env:Sender ter:WellFormed"},
        {"not an envelope", "<Body/>", "env:Sender ter:WellFormed"},
        {"SOAP 1.1", "<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Body><x:A xmlns:x='urn:a'/></s:Body></s:Envelope>",
         "env:VersionMismatch"},
        {"an unbound prefix", "<s:Envelope><s:Body/></s:Envelope>", "env:VersionMismatch"},
        {"no body", envelopeOpen + "</s:Envelope>", "env:Sender ter:WellFormed"},
        {"an empty body", envelopeOpen + "<s:Body/></s:Envelope>", "env:Sender ter:WellFormed"},
        {"two operations", envelopeOpen + "<s:Body><x:A xmlns:x='urn:a'/><x:B xmlns:x='urn:a'/></s:Body></s:Envelope>",
         "env:Sender ter:InvalidArgs"},
        {"something after the body", envelopeOpen + "<s:Body><x:A xmlns:x='urn:a'/></s:Body><s:Body/></s:Envelope>",
         "env:Sender ter:WellFormed"},
        {"an operation of no namespace", envelopeOpen + "<s:Body><A/></s:Body></s:Envelope>", "env:Sender ter:WellFormed"},
        {"an operation of no local name", envelopeOpen + "<s:Body><x: xmlns:x='urn:a'/></s:Body></s:Envelope>", "env:Sender ter:WellFormed"},
        {"a header that must be understood", envelopeOpen + "<s:Header><x:H xmlns:x='urn:a' s:mustUnderstand='true'/></s:Header>"
         "<s:Body><x:A xmlns:x='urn:a'/></s:Body></s:Envelope>", "env:MustUnderstand"},
        {"an oversized user name", envelope("<tds:GetScopes/>", longUser), "env:Sender ter:NotAuthorized"},
        {"over the bound", envelope("<tds:GetScopes/>" + std::string(kDefaultMaxBodyBytes, ' ')), "env:Sender ter:InvalidArgs"},
    };
    for (const RefusedBody &refused : cases) {
        const RequestRead read = readSoapRequest(refused.body);
        EXPECT_FALSE(read.request) << refused.what;
        EXPECT_EQ(faultCodes(faultEnvelope(read.fault)), refused.codes) << refused.what << ": " << read.fault.reason;
    }
}

TEST(SoapRequestReader, AHeaderThatMayBeIgnoredIsIgnored) {
    const RequestRead read = readSoapRequest(
        "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope'><s:Header><x:H xmlns:x='urn:a' s:mustUnderstand='false'/>"
        "</s:Header><s:Body><x:A xmlns:x='urn:a'/></s:Body></s:Envelope>");
    ASSERT_TRUE(read.request) << read.fault.reason;
    EXPECT_EQ(read.request->name, "A");
}

TEST(PasswordDigest, MatchesAKnownAnswer) {
    // Base64(SHA-1("0123456789abcdef" "2026-12-24T08:00:00Z" "secret")), computed apart from this code.
    EXPECT_EQ(passwordDigest("0123456789abcdef", "2026-12-24T08:00:00Z", "secret"), "Uu9pE4JQaqar5LCiDmQzpZJnjDw=");
    EXPECT_EQ(base64Encode("0123456789abcdef"), "MDEyMzQ1Njc4OWFiY2RlZg==");
    EXPECT_EQ(base64Decode("MDEyMzQ1Njc4OWFiY2RlZg=="), std::optional<std::string>("0123456789abcdef"));
    EXPECT_EQ(base64Decode("YQ=="), std::optional<std::string>("a"));
    EXPECT_EQ(base64Decode("YWI="), std::optional<std::string>("ab"));
    for (const char *bad : {"", "abc", "ab=c", "=abc", "ab!c", "a===", "YQ=a"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(DateTime, ReadsXsDateTimeInUtcAndWithOffsets) {
    const auto noon = parseDateTime("2026-12-24T12:00:00Z");
    ASSERT_TRUE(noon);
    EXPECT_EQ(Clock::to_time_t(*noon), 1798113600);
    EXPECT_EQ(*parseDateTime("2026-12-24T12:00:00.250Z") - *noon, std::chrono::milliseconds(250));  // the fraction is kept
    EXPECT_EQ(parseDateTime("2026-12-24T13:30:00+01:30"), noon);
    EXPECT_EQ(parseDateTime("2026-12-24T10:00:00-02:00"), noon);
    for (const char *bad : {"", "2026-12-24", "2026-12-24T12:00:00", "2026-13-24T12:00:00Z", "2026-12-24T25:00:00Z",
                            "2026-12-24T12:00:00+1:00", "2026-12-24T12:00:00.Z", "2026-12-24 12:00:00Z", "x026-12-24T12:00:00Z"}) {
        EXPECT_FALSE(parseDateTime(bad)) << bad;
    }
}

// A token as a client makes it, at `created` (text) with the nonce given.
std::optional<UsernameToken> token(const std::string &user, const std::string &password, const std::string &nonce,
                                   const std::string &created, const char *type = ns::kPasswordDigest) {
    return UsernameToken{user, passwordDigest(nonce, created, password), type, base64Encode(nonce), created};
}

TEST(TokenVerifier, AcceptsTheRightDigestOnceAndRefusesEveryOtherToken) {
    const Clock::time_point now = *parseDateTime("2026-12-24T12:00:00Z");
    const std::string at = "2026-12-24T12:00:00Z";
    struct Case {
        const char *what;
        std::optional<UsernameToken> offered;
        bool accepted;
    };
    UsernameToken noNonce = *token("admin", "pw", "nonce-one-2345678", at);
    noNonce.nonce.clear();
    UsernameToken badDigest = *token("admin", "pw", "nonce-two-2345678", at);
    badDigest.password[3] ^= 1;
    UsernameToken createdChanged = *token("admin", "pw", "nonce-three-45678", at);
    createdChanged.created = "2026-12-24T12:00:01Z";  // the digest was made over the other time
    const Case cases[] = {
        {"the right token", token("admin", "pw", "nonce-aaaa-345678", at), true},
        {"the same nonce again", token("admin", "pw", "nonce-aaaa-345678", at), false},
        {"no token", std::nullopt, false},
        {"the wrong password", token("admin", "wrong", "nonce-bbbb-345678", at), false},
        {"the wrong user", token("root", "pw", "nonce-cccc-345678", at), false},
        {"a changed digest", badDigest, false},
        {"a changed Created", createdChanged, false},
        {"no nonce", noNonce, false},
        {"a short nonce", token("admin", "pw", "short", at), false},
        {"six minutes old", token("admin", "pw", "nonce-dddd-345678", "2026-12-24T11:54:00Z"), false},
        {"six minutes ahead", token("admin", "pw", "nonce-eeee-345678", "2026-12-24T12:06:00Z"), false},
        {"four minutes old", token("admin", "pw", "nonce-ffff-345678", "2026-12-24T11:56:00Z"), true},
        {"four minutes ahead", token("admin", "pw", "nonce-gggg-345678", "2026-12-24T12:04:00Z"), true},
        {"no Created", token("admin", "pw", "nonce-hhhh-345678", ""), false},
        {"a plain-text password", UsernameToken{"admin", "pw",
             "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText",
             base64Encode("nonce-iiii-345678"), at}, false},
    };
    TokenVerifier verifier({"admin", "pw"});
    for (const Case &each : cases) {
        const std::optional<SoapFault> fault = verifier.verify(each.offered, now);
        EXPECT_EQ(!fault, each.accepted) << each.what << (fault ? ": " + fault->reason : "");
        if (fault) {
            EXPECT_EQ(faultCodes(faultEnvelope(*fault)), "env:Sender ter:NotAuthorized") << each.what;
        }
    }
}

TEST(TokenVerifier, OneNonceWithAnotherCreatedIsANewTokenUnlessNoncesAloneCount) {
    const Clock::time_point now = *parseDateTime("2026-12-24T12:00:00Z");
    TokenVerifier pairs({"admin", "pw"});
    EXPECT_FALSE(pairs.verify(token("admin", "pw", "nonce-same-345678", "2026-12-24T12:00:00.001Z"), now));
    EXPECT_FALSE(pairs.verify(token("admin", "pw", "nonce-same-345678", "2026-12-24T12:00:00.002Z"), now));
    EXPECT_TRUE(pairs.verify(token("admin", "pw", "nonce-same-345678", "2026-12-24T12:00:00.002Z"), now));  // the very token again

    VerifierOptions strict;
    strict.onceEach = VerifierOptions::nonceAlone;
    TokenVerifier alone({"admin", "pw"}, strict);
    EXPECT_FALSE(alone.verify(token("admin", "pw", "nonce-same-345678", "2026-12-24T12:00:00.001Z"), now));
    EXPECT_TRUE(alone.verify(token("admin", "pw", "nonce-same-345678", "2026-12-24T12:00:00.002Z"), now));
}

TEST(NonceCache, IsBoundedAndForgetsOnlyNoncesThatCanNoLongerBeReplayed) {
    const Clock::time_point now = *parseDateTime("2026-12-24T12:00:00Z");
    NonceCache cache(2);
    EXPECT_EQ(cache.acceptOnce("a", now + std::chrono::minutes(1), now), NonceCache::accepted);
    EXPECT_EQ(cache.acceptOnce("b", now + std::chrono::minutes(5), now), NonceCache::accepted);
    EXPECT_EQ(cache.acceptOnce("a", now + std::chrono::minutes(1), now), NonceCache::replayed);
    // Full of nonces still live: a third is refused, not let in by forgetting one.
    EXPECT_EQ(cache.acceptOnce("c", now + std::chrono::minutes(5), now), NonceCache::full);
    EXPECT_EQ(cache.size(), 2u);
    // Two minutes on, "a" could not be accepted anyway: its place is free.
    const Clock::time_point later = now + std::chrono::minutes(2);
    EXPECT_EQ(cache.acceptOnce("c", later + std::chrono::minutes(5), later), NonceCache::accepted);
    EXPECT_EQ(cache.acceptOnce("b", later + std::chrono::minutes(5), later), NonceCache::replayed);
    EXPECT_EQ(cache.size(), 2u);
}

TEST(NonceCache, BoundsEachClientAloneAndRefusesAReplayFromAnyClient) {
    const Clock::time_point now = *parseDateTime("2026-12-24T12:00:00Z");
    NonceCache cache(NonceCache::Limits{2, 5, std::chrono::seconds(30)});
    const auto in5 = now + std::chrono::minutes(5);
    EXPECT_EQ(cache.acceptOnce("a1", "10.0.0.1", in5, now), NonceCache::accepted);
    EXPECT_EQ(cache.acceptOnce("a2", "10.0.0.1", in5, now), NonceCache::accepted);
    EXPECT_EQ(cache.acceptOnce("a3", "10.0.0.1", in5, now), NonceCache::full);  // its own bound
    EXPECT_EQ(cache.acceptOnce("b1", "10.0.0.2", in5, now), NonceCache::accepted);  // not another's
    // A token captured from one client and sent by another is still a replay.
    EXPECT_EQ(cache.acceptOnce("a1", "10.0.0.2", in5, now), NonceCache::replayed);
    EXPECT_EQ(cache.heldBy("10.0.0.1"), 2u);
    EXPECT_EQ(cache.heldBy("10.0.0.2"), 1u);
    EXPECT_EQ(cache.acceptOnce("c1", "10.0.0.3", in5, now), NonceCache::accepted);
    EXPECT_EQ(cache.acceptOnce("c2", "10.0.0.3", in5, now), NonceCache::accepted);
    EXPECT_EQ(cache.acceptOnce("d1", "10.0.0.4", in5, now), NonceCache::full);  // the bound of all
    // Once they expire, the clients and their counts are forgotten with them.
    const auto past = in5 + std::chrono::minutes(1);
    EXPECT_EQ(cache.acceptOnce("d1", "10.0.0.4", past + std::chrono::minutes(5), past), NonceCache::accepted);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.clients(), 1u);
}

TEST(NonceCache, ForgetsAFloodsBucketAtOnceAndFreesItAFewTokensACall) {
    const Clock::time_point now = *parseDateTime("2026-12-24T12:00:00Z");
    NonceCache::Limits limits{1000, 1000, std::chrono::seconds(30)};
    limits.segment = 100;
    limits.freedPerCall = 150;
    NonceCache cache(limits);
    const auto soon = now + std::chrono::seconds(5);  // every one in the same bucket
    for (int i = 0; i < 400; ++i) {
        ASSERT_EQ(cache.acceptOnce("flood-" + std::to_string(i), "10.0.0.9", soon, now), NonceCache::accepted);
    }
    // Each set of the bucket is looked at: the first token and the last are replays.
    EXPECT_EQ(cache.acceptOnce("flood-0", "10.0.0.1", soon, now), NonceCache::replayed);
    EXPECT_EQ(cache.acceptOnce("flood-250", "10.0.0.1", soon, now), NonceCache::replayed);
    EXPECT_EQ(cache.acceptOnce("flood-399", "10.0.0.9", soon, now), NonceCache::replayed);
    EXPECT_EQ(cache.awaitingRelease(), 0u);

    // Past their expiry the flood's tokens stop counting at once, for the
    // flood and for all, but each call frees 150 of them at most (across sets).
    const auto later = now + std::chrono::minutes(1);
    const auto inWindow = later + std::chrono::minutes(5);
    EXPECT_EQ(cache.acceptOnce("fresh-0", "10.0.0.1", inWindow, later), NonceCache::accepted);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.heldBy("10.0.0.9"), 0u);
    EXPECT_EQ(cache.awaitingRelease(), 250u);
    int fresh = 1;
    for (const size_t left : {100u, 0u, 0u}) {
        EXPECT_EQ(cache.acceptOnce("fresh-" + std::to_string(fresh++), "10.0.0.1", inWindow, later), NonceCache::accepted);
        EXPECT_EQ(cache.awaitingRelease(), left);
    }
    // What is forgotten is never a replay again (its Created is refused first in a verifier).
    EXPECT_EQ(cache.acceptOnce("flood-0", "10.0.0.9", inWindow, later), NonceCache::accepted);
    EXPECT_EQ(cache.acceptOnce("fresh-0", "10.0.0.9", inWindow, later), NonceCache::replayed);
}

// Created as clients write it, with milliseconds.
std::string createdAt(Clock::time_point at) {
    const time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::floor<std::chrono::seconds>(at)).count();
    std::tm broken{};
    gmtime_r(&seconds, &broken);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", broken.tm_year + 1900,
                  broken.tm_mon + 1, broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec, millis);
    return text;
}

TEST(TokenVerifier, ReadsFractionsOfASecondInCreated) {
    const Clock::time_point whole = *parseDateTime("2026-12-24T12:00:00Z");
    EXPECT_EQ(*parseDateTime("2026-12-24T12:00:00.250Z") - whole, std::chrono::milliseconds(250));
    EXPECT_EQ(*parseDateTime("2026-12-24T12:00:00.000000001Z") - whole, std::chrono::nanoseconds(1));
    EXPECT_EQ(*parseDateTime("2026-12-24T12:00:00.9999999999Z") - whole, std::chrono::nanoseconds(999999999));
    // A token 300.5 s old is out of a 300 s window, though its whole seconds are not.
    TokenVerifier verifier({"admin", "pw"});
    const Clock::time_point now = *parseDateTime("2026-12-24T12:05:00.600Z");
    EXPECT_TRUE(verifier.verify(token("admin", "pw", "nonce-frac-345678", "2026-12-24T12:00:00.100Z"), now));
    EXPECT_FALSE(verifier.verify(token("admin", "pw", "nonce-frac-445678", "2026-12-24T12:00:00.700Z"), now));
}

// Ten minutes of 1,000 signed requests a second from one client, on a
// simulated clock: every one accepted, the cache bounded by what its window
// can hold, a replay among them refused, and a second client flooding fresh
// tokens all along refused for itself alone.
TEST(TokenVerifier, SustainsAThousandSignedRequestsASecondBesideAFloodingClient) {
    TokenVerifier verifier({"admin", "pw"});
    const size_t perClient = VerifierOptions().nonces.perClient;
    Clock::time_point now = *parseDateTime("2026-12-24T12:00:00Z");
    const auto step = std::chrono::milliseconds(1);
    std::optional<UsernameToken> kept;
    size_t refused = 0, floodAccepted = 0, floodRefused = 0, mostHeld = 0;
    for (int i = 0; i < 600000; ++i, now += step) {
        const auto offered = token("admin", "pw", "rightful-nonce-" + std::to_string(i), createdAt(now));
        if (i == 250000) kept = offered;
        if (verifier.verify(offered, "192.0.2.1", now)) ++refused;
        for (int twice = 0; twice < 2; ++twice) {  // 2,000 fresh tokens a second from another client
            const auto flood = token("admin", "pw", "flood-nonce-" + std::to_string(2 * i + twice), createdAt(now));
            (verifier.verify(flood, "192.0.2.66", now) ? floodRefused : floodAccepted) += 1;
        }
        if (i == 400000) {
            const auto again = verifier.verify(kept, "192.0.2.1", now);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->reason, "the UsernameToken's nonce was used before, by another connection: sign each request anew");
            ASSERT_TRUE(verifier.verify(kept, "192.0.2.99", now)) << "a replay from another address";
        }
        mostHeld = std::max(mostHeld, verifier.nonces().heldBy("192.0.2.1"));
    }
    EXPECT_EQ(refused, 0u);
    // The window (300 s) and one bucket (30 s) of 1,000 a second.
    EXPECT_LE(mostHeld, 330u * 1000u + 1);
    EXPECT_GE(mostHeld, 300u * 1000u);
    // The flood filled its own share, and only its own, and was refused beyond it.
    EXPECT_GE(floodAccepted, perClient);
    EXPECT_GT(floodRefused, 100000u);
    EXPECT_LE(verifier.nonces().heldBy("192.0.2.66"), perClient);
}

TEST(Credentials, AreReadFromOneLineUserColonPassword) {
    const std::string path = ::testing::TempDir() + "onvif_credentials_" + std::to_string(getpid());
    const auto write = [&](const std::string &content) { std::ofstream(path, std::ios::binary) << content; };
    write("operator:pass:with:colons\n");
    const Credentials read = readCredentialsFile(path);
    EXPECT_EQ(read.user, "operator");
    EXPECT_EQ(read.password, "pass:with:colons");
    for (const char *bad : {"", "nocolon\n", ":password\n", "user:\n", "user:pw\nsecond line\n"}) {
        write(bad);
        EXPECT_THROW(readCredentialsFile(path), std::runtime_error) << bad;
    }
    write(std::string(5000, 'a') + ":b");
    EXPECT_THROW(readCredentialsFile(path), std::runtime_error);
    std::remove(path.c_str());
    EXPECT_THROW(readCredentialsFile(path), std::runtime_error);

    const Credentials random1 = randomCredentials(), random2 = randomCredentials();
    EXPECT_EQ(random1.user, "admin");
    EXPECT_EQ(random1.password.size(), 24u);
    EXPECT_NE(random1.password, random2.password);
}

}  // namespace
}  // namespace pddll::host::onvif
