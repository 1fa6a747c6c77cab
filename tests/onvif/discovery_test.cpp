// WS-Discovery by unicast on 127.0.0.1 (no multicast outside a namespace of
// the test's own): Hello at start and Bye at stop to the test's socket, a
// Probe or Resolve that names the device answered, one that names another
// not, and the matching rules on their own; the requests refused before or
// at their parse, the bound on an answer's size, the XAddr of a service on a
// wildcard address, one source's budget.
#include "onvif/discovery.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>

namespace pddll::host::onvif {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

const std::vector<std::string> kScopes = {"onvif://www.onvif.org/type/ptz", "onvif://www.onvif.org/name/pddll",
                                          "onvif://www.onvif.org/hardware/Dll_Model1", "onvif://www.onvif.org/location/hall"};

TEST(DiscoveryMatching, ScopesMatchByWholeSegmentsAndTypesByName) {
    EXPECT_TRUE(discovery::scopesMatch({}, kScopes));
    EXPECT_TRUE(discovery::scopesMatch({"onvif://www.onvif.org/hardware/Dll_Model1"}, kScopes));
    EXPECT_TRUE(discovery::scopesMatch({"onvif://www.onvif.org/hardware"}, kScopes));
    EXPECT_TRUE(discovery::scopesMatch({"onvif://www.onvif.org/location/hall/"}, kScopes));
    EXPECT_FALSE(discovery::scopesMatch({"onvif://www.onvif.org/hardware/Dll"}, kScopes));  // not a whole segment
    EXPECT_FALSE(discovery::scopesMatch({"onvif://www.onvif.org/location/hall", "onvif://www.onvif.org/location/yard"}, kScopes));
    EXPECT_TRUE(discovery::typesMatch({}));
    EXPECT_TRUE(discovery::typesMatch({"dn:NetworkVideoTransmitter", "tds:Device"}));
    EXPECT_FALSE(discovery::typesMatch({"dn:NetworkVideoTransmitter", "tns:Printer"}));
}

// The test's side: a socket on 127.0.0.1 whose reads wait at most `wait`.
struct Peer {
    explicit Peer(asio::io_context &io) : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    void send(const std::string &message, uint16_t port) {
        socket.send_to(asio::buffer(message), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    // (poll and recv of its own: Asio's blocking receive waits past a socket's time limit.)
    std::optional<std::string> receive(std::chrono::milliseconds wait) {
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (poll(&ready, 1, int(wait.count())) != 1) return std::nullopt;
        std::string buffer(65536, '\0');
        const ssize_t size = recv(socket.native_handle(), buffer.data(), buffer.size(), 0);
        if (size < 0) return std::nullopt;
        buffer.resize(size_t(size));
        return buffer;
    }
    udp::socket socket;
};

std::string probe(const std::string &messageId, const std::string &types, const std::string &scopes) {
    return "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope' xmlns:w='http://schemas.xmlsoap.org/ws/2004/08/addressing' "
           "xmlns:d='http://schemas.xmlsoap.org/ws/2005/04/discovery' xmlns:dn='http://www.onvif.org/ver10/network/wsdl'>"
           "<e:Header><w:MessageID>" + messageId + "</w:MessageID><w:To e:mustUnderstand='true'>urn:schemas-xmlsoap-org:ws:2005:04:discovery"
           "</w:To><w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action></e:Header>"
           "<e:Body><d:Probe><d:Types>" + types + "</d:Types><d:Scopes>" + scopes + "</d:Scopes></d:Probe></e:Body></e:Envelope>";
}

DiscoveryOptions described() {
    DiscoveryOptions options;
    options.endpointReference = "urn:uuid:6b1f3c52-9e07-5d21-a844-0c5e73d219b6";
    options.serviceAddress = "127.0.0.1";
    options.servicePort = 8000;
    options.scopes = kScopes;
    return options;
}
const std::string kXaddr = "http://127.0.0.1:8000/onvif/device_service";

// Bytes that pugixml would take as they come, but are no XML text.
const std::string kNotUtf8 = "urn:uuid:\xC0\xAF-\xFF";

TEST(DiscoveryRequests, WhatIsNoSoundRequestIsNotAnswered) {
    const std::string good = probe("urn:uuid:probe-1", "dn:NetworkVideoTransmitter", "");
    ASSERT_NE(discovery::answerTo(good, described(), kXaddr, 1, 1), "");
    const struct { const char *what; std::string datagram; } refused[] = {
        {"a DOCTYPE", "<!DOCTYPE e:Envelope [<!ENTITY x 'y'>]>" + good},
        {"a MessageID of no UTF-8", probe(kNotUtf8, "dn:NetworkVideoTransmitter", "")},
        {"a MessageID with a control character", probe("urn:uuid:a\x01" "b", "dn:NetworkVideoTransmitter", "")},
        {"a MessageID too long", probe("urn:uuid:" + std::string(300, 'a'), "dn:NetworkVideoTransmitter", "")},
        {"no MessageID", probe("", "dn:NetworkVideoTransmitter", "")},
        {"longer than the bound", good + std::string(8 * 1024, ' ')},
    };
    for (const auto &each : refused) EXPECT_EQ(discovery::answerTo(each.datagram, described(), kXaddr, 1, 1), "") << each.what;
}

TEST(DiscoveryRequests, OnlyWhatMayBeAProbeOrResolveIsParsed) {
    DiscoveryOptions options = described();
    const std::string good = probe("urn:uuid:probe-1", "", "");
    EXPECT_TRUE(discovery::mayBeRequest(good));
    EXPECT_TRUE(discovery::mayBeRequest("<d:Resolve xmlns:d='http://schemas.xmlsoap.org/ws/2005/04/discovery'>"));
    // Our own announcements and answers, another's, and what names neither element.
    for (const std::string &datagram : {discovery::hello(options, kXaddr, 1, 1), discovery::bye(options, 2, 1),
                                        discovery::answerTo(good, options, kXaddr, 3, 1), std::string("not XML at all"),
                                        std::string("<Probe xmlns='urn:another'/>"),
                                        std::string("<x>http://schemas.xmlsoap.org/ws/2005/04/discovery ProbeX</x>")}) {
        ASSERT_FALSE(datagram.empty());
        EXPECT_FALSE(discovery::mayBeRequest(datagram)) << datagram;
    }
}

TEST(DiscoveryRequests, AnAnswerIsNeverMoreThanItsBoundTimesTheRequest) {
    const DiscoveryOptions options = described();
    // A Probe cut to its bare bones, then padded (with a comment) to each size.
    const std::string bare = "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope'><e:Header><a:MessageID "
                             "xmlns:a='http://schemas.xmlsoap.org/ws/2004/08/addressing'>x</a:MessageID></e:Header><e:Body><d:Probe "
                             "xmlns:d='http://schemas.xmlsoap.org/ws/2005/04/discovery'/></e:Body></e:Envelope>";
    bool unanswered = false, withoutScopes = false, whole = false;
    for (size_t padding = 0; padding <= 800; padding += 20) {
        const std::string request = bare + "<!--" + std::string(padding, 'p') + "-->";
        const std::string answer = discovery::answerTo(request, options, kXaddr, 1, 1);
        EXPECT_LE(answer.size(), kMaxAnswerPerRequestByte * request.size()) << request.size();
        const bool scoped = answer.find("<d:Scopes>") != std::string::npos;
        unanswered = unanswered || answer.empty();
        withoutScopes = withoutScopes || (!answer.empty() && !scoped);
        whole = whole || scoped;
        if (!answer.empty()) {
            EXPECT_NE(answer.find("<d:XAddrs>" + kXaddr + "</d:XAddrs>"), std::string::npos);
        }
    }
    // Each of the three forms was met on the way up.
    EXPECT_TRUE(unanswered);
    EXPECT_TRUE(withoutScopes);
    EXPECT_TRUE(whole);
}

TEST(Discovery, AnnouncesItselfAndAnswersTheProbesThatNameIt) {
    asio::io_context io;
    Peer peer(io);
    DiscoveryOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.multicastGroup.clear();
    options.announceAddress = "127.0.0.1";
    options.announcePort = peer.socket.local_endpoint().port();
    options.serviceAddress = "127.0.0.1";
    options.servicePort = 8000;
    options.scopes = kScopes;
    OnvifDiscovery discovery(io, options);
    discovery.start();
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    const std::chrono::milliseconds wait(2000), shortly(300);

    const std::optional<std::string> hello = peer.receive(wait);
    ASSERT_TRUE(hello);
    EXPECT_NE(hello->find("/discovery/Hello</wsa:Action>"), std::string::npos) << *hello;
    EXPECT_NE(hello->find("<d:XAddrs>http://127.0.0.1:8000/onvif/device_service</d:XAddrs>"), std::string::npos);
    EXPECT_NE(hello->find("<wsa:Address>" + discovery.endpointReference() + "</wsa:Address>"), std::string::npos);

    peer.send(probe("urn:uuid:probe-1", "dn:NetworkVideoTransmitter", "onvif://www.onvif.org/hardware/Dll_Model1"), discovery.port());
    const std::optional<std::string> matches = peer.receive(wait);
    ASSERT_TRUE(matches);
    EXPECT_NE(matches->find("<wsa:RelatesTo>urn:uuid:probe-1</wsa:RelatesTo>"), std::string::npos) << *matches;
    EXPECT_NE(matches->find("<d:ProbeMatch><wsa:EndpointReference>"), std::string::npos);
    EXPECT_NE(matches->find("onvif://www.onvif.org/location/hall"), std::string::npos);

    // Another device's scope or type: no answer.
    peer.send(probe("urn:uuid:probe-2", "", "onvif://www.onvif.org/location/yard"), discovery.port());
    EXPECT_FALSE(peer.receive(shortly));
    peer.send(probe("urn:uuid:probe-3", "tns:Printer", ""), discovery.port());
    EXPECT_FALSE(peer.receive(shortly));
    peer.send("not XML at all", discovery.port());
    EXPECT_FALSE(peer.receive(shortly));

    const std::string resolve =
        "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope' xmlns:w='http://schemas.xmlsoap.org/ws/2004/08/addressing' "
        "xmlns:d='http://schemas.xmlsoap.org/ws/2005/04/discovery'><e:Header><w:MessageID>urn:uuid:resolve-1</w:MessageID></e:Header>"
        "<e:Body><d:Resolve><w:EndpointReference><w:Address>" + discovery.endpointReference() +
        "</w:Address></w:EndpointReference></d:Resolve></e:Body></e:Envelope>";
    peer.send(resolve, discovery.port());
    const std::optional<std::string> resolved = peer.receive(wait);
    ASSERT_TRUE(resolved);
    EXPECT_NE(resolved->find("<d:ResolveMatch>"), std::string::npos) << *resolved;

    discovery.stop();
    const std::optional<std::string> bye = peer.receive(wait);
    ASSERT_TRUE(bye);
    EXPECT_NE(bye->find("<d:Bye>"), std::string::npos) << *bye;
    work.reset();
    runner.join();
}

// A service on a wildcard address is named at the address each Probe came to,
// never at 0.0.0.0; one source that sends more than its budget is answered
// within it.
TEST(Discovery, NamesAWildcardServiceAtTheAddressAskedAndHoldsEachSourceToItsBudget) {
    asio::io_context io;
    Peer peer(io);
    DiscoveryOptions options = described();
    options.address = "0.0.0.0";
    options.port = 0;
    options.multicastGroup.clear();
    options.serviceAddress = "0.0.0.0";
    options.maxRequestsPerSourceSecond = 5;
    OnvifDiscovery discovery(io, options);
    discovery.start();
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });

    peer.send(probe("urn:uuid:probe-1", "", ""), discovery.port());
    const std::optional<std::string> matches = peer.receive(std::chrono::milliseconds(2000));
    ASSERT_TRUE(matches);
    EXPECT_NE(matches->find("<d:XAddrs>http://127.0.0.1:8000/onvif/device_service</d:XAddrs>"), std::string::npos) << *matches;

    // The burst is twice the rate: 10 at once, less the one above; of 40 sent
    // in a burst at most those and what a second refills while they are read.
    for (int each = 0; each < 40; ++each) peer.send(probe("urn:uuid:flood-" + std::to_string(each), "", ""), discovery.port());
    int answered = 0;
    while (peer.receive(std::chrono::milliseconds(300))) ++answered;
    EXPECT_GE(answered, 9);
    EXPECT_LE(answered, 9 + 5);
    discovery.stop();
    work.reset();
    runner.join();
}

}  // namespace
}  // namespace pddll::host::onvif
