// The tests' side of the wire: SOAP envelopes, signed or not, and HTTP
// exchanges with the endpoint on 127.0.0.1 (every read bounded in time).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pddll::host::onvif::testing {

inline constexpr const char *kUser = "operator";
inline constexpr const char *kPassword = "correct horse";

struct Signature {
    std::string user = kUser;
    std::string password = kPassword;
    std::string nonce;                 // raw bytes; empty: 16 fresh random ones
    std::chrono::seconds createdOffset{0};  // from now
    std::string passwordType = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
};

// A SOAP 1.2 envelope around `operation` (which may use the prefixes tds,
// trt, tptz and tt), with a UsernameToken when signed.
std::string envelope(const std::string &operation, const std::optional<Signature> &signature = Signature{});

struct HttpAnswer {
    unsigned status = 0;  // 0: the connection closed without an answer
    std::string body;
};

// Sends the bytes as they are and reads one response.
HttpAnswer exchange(uint16_t port, const std::string &requestBytes);
HttpAnswer post(uint16_t port, const std::string &body, const std::string &path = "/onvif/device_service",
                const std::string &contentType = "application/soap+xml; charset=utf-8");

// One connection kept open for several requests (keep-alive), from a local
// address of the test's choice (any of 127.0.0.0/8: another client).
class KeptConnection {
public:
    explicit KeptConnection(uint16_t port, const std::string &localAddress = "127.0.0.1");
    ~KeptConnection();
    HttpAnswer post(const std::string &body, const std::string &path = "/onvif/device_service");

private:
    struct Socket;
    std::unique_ptr<Socket> socket_;
    uint16_t port_;
};

// The fault's codes in order, "env:Sender ter:InvalidArgVal ter:NoProfile"; empty when not a fault.
std::string faultCodes(const std::string &envelopeText);

}  // namespace pddll::host::onvif::testing
