// The ONVIF endpoint: its HTTP part's handler (the guards, UsernameToken,
// the services) and the timed stops.
#include "onvif/endpoint.h"

#include "http/addresses.h"
#include "http/gate.h"
#include "http/server.h"
#include "onvif/soap_request.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>

#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace pddll::host::onvif {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using http::Request;

namespace {

struct Reply {
    unsigned status = 200;
    std::string body;
    bool allowHeader = false;  // 405: say which method is
    std::vector<std::string> challenges;  // 401: WWW-Authenticate, one field each
    const char *contentType = "application/soap+xml; charset=utf-8";
};

Reply faultReply(const SoapFault &fault, unsigned status = 0) {
    return {status != 0 ? status : fault.httpStatus(), faultEnvelope(fault), false, {}};
}

http::Response responseFor(Reply reply) {
    http::Response response(bhttp::int_to_status(reply.status), 11);
    response.set(bhttp::field::content_type, reply.contentType);
    response.set(bhttp::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    if (reply.allowHeader) response.set(bhttp::field::allow, "POST");
    for (const std::string &challenge : reply.challenges) response.insert(bhttp::field::www_authenticate, challenge);
    response.body() = std::move(reply.body);
    return response;
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// "application/soap+xml; charset=utf-8; action=..." -> "application/soap+xml"
std::string mediaType(std::string_view contentType) {
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return lowercase(type);
}

http::ServerOptions httpOptions(const EndpointOptions &options) {
    http::ServerOptions server;
    static_cast<http::ConnectionLimits &>(server) = options;
    server.address = options.address;
    server.port = options.port;
    return server;
}

}  // namespace

struct OnvifEndpoint::State : http::Handler, std::enable_shared_from_this<State> {
    State(asio::io_context &context, devices::DeviceCore &core, Credentials credentials, EndpointOptions theOptions)
        : options(std::move(theOptions)),
          strand(asio::make_strand(context)),
          loopGate(http::Gate::of(context)),
          verifier(credentials, options.verifier),
          digest(std::move(credentials), options.digest),
          services(core, options.services) {}

    void handle(const Request &request, const http::RequestInfo &info, http::Respond respond) override;
    http::Response refusal(bhttp::status status, std::string_view why) override;
    void stop();
    // Nothing when the request is authenticated (HTTP Digest, else its
    // UsernameToken); otherwise the answer that refuses it.
    // 401: NotAuthorized, with HTTP Digest's challenges.
    Reply challenge(std::string reason, bool stale) {
        Reply reply = faultReply(faults::notAuthorized(std::move(reason)), 401);
        reply.challenges = digest.challenges(stale, std::chrono::steady_clock::now());
        return reply;
    }
    std::optional<Reply> refuseUnauthenticated(const Request &request, const SoapRequest &soap, const http::RequestInfo &info);

    const EndpointOptions options;
    http::Executor strand;
    const std::shared_ptr<http::Gate> loopGate;  // closed as the strand's io_context goes
    TokenVerifier verifier;
    DigestAuthenticator digest;
    OnvifServices services;
    uint16_t boundPort = 0;
    bool stopped = false;
};

void OnvifEndpoint::State::handle(const Request &request, const http::RequestInfo &info, http::Respond respond) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (!OnvifServices::isServicePath(path)) {
        return respond(responseFor(
            faultReply(faults::actionNotSupported("no service at this path: the device service is at /onvif/device_service"), 404)));
    }
    if (request.method() != bhttp::verb::post) {
        Reply reply = faultReply({SoapFault::sender, {}, "SOAP requests are POSTs"}, 405);
        reply.allowHeader = true;
        return respond(responseFor(std::move(reply)));
    }
    // SOAP 1.2's own media type, or SOAP 1.1's, which clients send SOAP 1.2 envelopes with too (ZoneMinder does).
    const std::string type = mediaType(request[bhttp::field::content_type]);
    if (type != "application/soap+xml" && type != "text/xml") {
        return respond(responseFor(
            faultReply({SoapFault::sender, {}, "the content type must be application/soap+xml or text/xml"}, 415)));
    }
    // curl --digest, and other clients that sign only when asked, first send
    // no body at all: that is answered with the challenge they wait for.
    if (request.body().empty() && request[bhttp::field::authorization].empty()) {
        return respond(responseFor(challenge("sign the request: HTTP Digest, or a WS-Security UsernameToken in its envelope", false)));
    }
    const RequestRead read = readSoapRequest(request.body(), options.maxBodyBytes);
    if (read.soap11Envelope) {
        Reply reply{500, soap11VersionMismatch(read.fault.reason), false, {}};
        reply.contentType = "text/xml; charset=utf-8";  // SOAP 1.1's own
        return respond(responseFor(std::move(reply)));
    }
    if (!read.request) return respond(responseFor(faultReply(read.fault)));
    const SoapRequest &soap = *read.request;
    if (!OnvifServices::needsNoCredentials(soap)) {
        if (auto refused = refuseUnauthenticated(request, soap, info)) return respond(responseFor(std::move(*refused)));
        if (!respond.trust()) return;  // authenticated, but every trusted connection is busy: answered 503
    }
    const std::string baseAddress = "http://" + http::urlHost(info.local.address()) + ":" + std::to_string(boundPort);
    // The answer may come from a device's worker, once the driver's call is
    // over, and after the endpoint and its loop went: back onto the strand
    // with it through the loop's gate, the worker keeping nothing of the loop.
    services.answer(soap, baseAddress, path, [weak = weak_from_this(), gate = loopGate, respond](ServiceAnswer served) mutable {
        gate->pass([&] {
            auto self = weak.lock();
            if (!self) return;
            const http::Executor onStrand = self->strand;
            asio::post(onStrand, [self = std::move(self), respond, served = std::move(served)]() mutable {
                respond(responseFor({served.httpStatus, std::move(served.envelope), false, {}}));
            });
        });
    });
}

std::optional<Reply> OnvifEndpoint::State::refuseUnauthenticated(const Request &request, const SoapRequest &soap,
                                                                 const http::RequestInfo &info) {
    // Either proves the password: a Digest that does not is not the last word while the envelope holds a token.
    const std::string_view authorization = request[bhttp::field::authorization];
    std::optional<DigestAuthenticator::Verdict> digestVerdict;
    if (beast::iequals(authorization.substr(0, authorization.find(' ')), "Digest")) {
        digestVerdict = digest.verify("POST", request.target(), authorization, std::chrono::steady_clock::now());
        if (digestVerdict->outcome == DigestAuthenticator::Outcome::accepted) return std::nullopt;
    }
    if (!soap.usernameToken) {
        if (digestVerdict) return challenge(digestVerdict->reason, digestVerdict->outcome == DigestAuthenticator::Outcome::stale);
        return challenge("this operation needs a WS-Security UsernameToken or HTTP Digest", false);
    }
    // Tokens are kept per client address, so that one client's traffic
    // never fills what another's needs; a token is its sender's to re-use
    // on its connection (NonceCache::Reuse).
    const std::string client = http::plainAddress(info.remote.address()).to_string();
    if (auto fault = verifier.verify(soap.usernameToken, client, Clock::now(), info.connection)) return faultReply(*fault);
    return std::nullopt;
}

http::Response OnvifEndpoint::State::refusal(bhttp::status status, std::string_view why) {
    const unsigned code = static_cast<unsigned>(status);
    const std::string reason(why);
    switch (status) {
    case bhttp::status::service_unavailable: return responseFor(faultReply({SoapFault::receiver, {}, reason}, code));
    case bhttp::status::payload_too_large:
        return responseFor(faultReply(faults::invalidArgs("the request is over " + std::to_string(options.maxBodyBytes) + " bytes"), code));
    case bhttp::status::request_header_fields_too_large: return responseFor(faultReply(faults::invalidArgs(reason), code));
    case bhttp::status::request_timeout: return responseFor(faultReply({SoapFault::sender, {}, reason}, code));
    default: return responseFor(faultReply(faults::notWellFormed(reason), code));
    }
}

void OnvifEndpoint::State::stop() { stopped = true; }

OnvifEndpoint::OnvifEndpoint(asio::io_context &io, devices::DeviceCore &core, Credentials credentials, EndpointOptions options)
    : state_(std::make_shared<State>(io, core, std::move(credentials), std::move(options))),
      http_(std::make_unique<http::Server>(state_->strand, state_, httpOptions(state_->options))) {}

OnvifEndpoint::~OnvifEndpoint() { stop(); }

void OnvifEndpoint::start() {
    http_->bind();
    state_->boundPort = http_->port();
    http_->start();
}

void OnvifEndpoint::stop() {
    http_->stop();
    if (state_->strand.get_inner_executor().context().stopped()) return state_->stop();  // no other thread is in it now
    asio::dispatch(state_->strand, [state = state_] { state->stop(); });
}

uint16_t OnvifEndpoint::port() const { return state_->boundPort; }

std::string OnvifEndpoint::deviceServiceUrl() const {
    return "http://" + http::urlHost(asio::ip::make_address(state_->options.address)) + ":" +
           std::to_string(state_->boundPort) + kDeviceServicePath;
}

}  // namespace pddll::host::onvif
