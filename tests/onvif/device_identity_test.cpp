// The endpoint's identity: the same from the same machine, address and port,
// another from any other; the serial number and hardware address the device
// service gives are its; the Streaming profile is in the scopes only when a
// device has a stream.
#include "onvif/device_identity.h"
#include "onvif/services.h"
#include "onvif/soap_request.h"

#include "fake_core.h"
#include "soap_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <regex>
#include <set>
#include <string>

namespace pddll::host::onvif::testing {
namespace {

const char *const kMachine = "3d1219c7c4c5404aaa1f6d2a48adfda4";

TEST(DeviceIdentity, IsTheSameForTheSameEndpointAndAnotherForAnyOther) {
    const DeviceIdentity first = deriveIdentity(kMachine, "0.0.0.0", 8000);
    const DeviceIdentity again = deriveIdentity(kMachine, "0.0.0.0", 8000);
    EXPECT_EQ(first.endpointReference, again.endpointReference);
    EXPECT_EQ(first.serialNumber, again.serialNumber);
    EXPECT_EQ(first.hwAddress, again.hwAddress);
    const DeviceIdentity others[] = {deriveIdentity(kMachine, "0.0.0.0", 8001), deriveIdentity(kMachine, "127.0.0.1", 8000),
                                     deriveIdentity("0a1219c7c4c5404aaa1f6d2a48adfda4", "0.0.0.0", 8000),
                                     // no two parts run together into one name
                                     deriveIdentity(kMachine + std::string("0.0.0.0"), "", 8000)};
    std::set<std::string> references{first.endpointReference}, serials{first.serialNumber}, addresses{first.hwAddress};
    for (const DeviceIdentity &other : others) {
        references.insert(other.endpointReference);
        serials.insert(other.serialNumber);
        addresses.insert(other.hwAddress);
    }
    EXPECT_EQ(references.size(), 5u);
    EXPECT_EQ(serials.size(), 5u);
    EXPECT_EQ(addresses.size(), 5u);
}

TEST(DeviceIdentity, IsANameBasedUuidASerialAndALocallyAdministeredUnicastAddress) {
    for (const uint16_t port : std::initializer_list<uint16_t>{0, 80, 8000, 65535}) {
        const DeviceIdentity identity = deriveIdentity(kMachine, "::", port);
        EXPECT_TRUE(std::regex_match(identity.endpointReference,
                                     std::regex("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << identity.endpointReference;
        EXPECT_TRUE(std::regex_match(identity.serialNumber, std::regex("[0-9a-f]{12}"))) << identity.serialNumber;
        ASSERT_TRUE(std::regex_match(identity.hwAddress, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << identity.hwAddress;
        const unsigned long firstOctet = std::stoul(identity.hwAddress.substr(0, 2), nullptr, 16);
        EXPECT_EQ(firstOctet & 0x03, 0x02ul) << identity.hwAddress;  // locally administered, not multicast
    }
    EXPECT_FALSE(machineId().empty());
}

// The text of the first element of this local name in an answer.
std::string textOf(const std::string &answer, const std::string &local) {
    const size_t open = answer.find(":" + local + ">");
    if (open == std::string::npos) return "(none)";
    const size_t start = open + local.size() + 2;
    return answer.substr(start, answer.find('<', start) - start);
}

std::string ask(OnvifServices &services, const std::string &operation) {
    const RequestRead read = readSoapRequest(envelope(operation, std::nullopt));
    EXPECT_TRUE(read.request) << read.fault.reason;
    std::string answered = "no answer";
    if (read.request) services.answer(*read.request, "http://127.0.0.1:8000", [&](ServiceAnswer answer) { answered = answer.envelope; });
    return answered;
}

TEST(DeviceIdentity, IsWhatTheDeviceServiceTellsOfTheDevice) {
    FakeCore core;
    ServiceOptions options;
    options.identity = deriveIdentity(kMachine, "127.0.0.1", 8000);
    OnvifServices services(core, options);
    EXPECT_EQ(textOf(ask(services, "<tds:GetDeviceInformation/>"), "SerialNumber"), options.identity.serialNumber);
    EXPECT_EQ(textOf(ask(services, "<tds:GetNetworkInterfaces/>"), "HwAddress"), options.identity.hwAddress);
}

TEST(DeviceScopes, NameTheStreamingProfileOnlyWithAStream) {
    FakeCore core;
    const auto streaming = [&](const ServiceOptions &options) {
        const std::vector<std::string> items = scopeItems(core.driver(), options);
        return std::count(items.begin(), items.end(), "onvif://www.onvif.org/Profile/Streaming");
    };
    ServiceOptions options;
    options.devices["1"] = {};
    options.devices["2"] = {};
    EXPECT_EQ(streaming(options), 0);
    options.devices["2"].video.streamUri = "rtsp://192.0.2.10:554/main";
    EXPECT_EQ(streaming(options), 1);
}

}  // namespace
}  // namespace pddll::host::onvif::testing
