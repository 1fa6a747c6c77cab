// WS-Discovery by unicast on 127.0.0.1 (no multicast outside a namespace of
// the test's own): Hello at start and Bye at stop to the test's socket, a
// Probe or Resolve that names the device answered, one that names another
// not, and the matching rules on their own.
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

TEST(Discovery, AnnouncesItselfAndAnswersTheProbesThatNameIt) {
    asio::io_context io;
    Peer peer(io);
    DiscoveryOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.multicastGroup.clear();
    options.announceAddress = "127.0.0.1";
    options.announcePort = peer.socket.local_endpoint().port();
    options.xaddrs = {"http://127.0.0.1:8000/onvif/device_service"};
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

}  // namespace
}  // namespace pddll::host::onvif
