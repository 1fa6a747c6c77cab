// The endpoint over real HTTP on 127.0.0.1 against FakeCore: what each
// service answers, what reaches the devices, and that every refusal is a
// SOAP fault that reaches none.
#include "endpoint_fixture.h"

#include "http/connection_pools.h"
#include "support/socket_crowd.h"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace pddll::host::onvif::testing {
namespace {

using Strings = std::vector<std::string>;

const std::string kMoveBody =
    "<tptz:ContinuousMove><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:Velocity>"
    "<tt:PanTilt x='0.5' y='-0.25'/><tt:Zoom x='0'/></tptz:Velocity></tptz:ContinuousMove>";

// The text of the first element with this local name, anywhere in the answer.
std::string firstText(const std::string &envelopeText, const std::string &local) {
    pugi::xml_document document;
    document.load_string(envelopeText.c_str());
    const pugi::xml_node found = document.find_node([&](pugi::xml_node node) {
        const std::string name = node.name();
        return name.size() >= local.size() && name.compare(name.size() - local.size(), local.size(), local) == 0 &&
               (name.size() == local.size() || name[name.size() - local.size() - 1] == ':');
    });
    return found.child_value();
}

size_t countOf(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

EndpointOptions withFirmware(std::string version) {
    EndpointOptions options;
    options.services.firmwareVersion = std::move(version);
    return options;
}

class OnvifEndpointTest : public ::testing::Test {
protected:
    HttpAnswer call(const std::string &operation, const std::string &path = "/onvif/ptz_service") {
        return post(running.port(), envelope(operation), path);
    }
    // Answers 200 and not a fault, or the test fails.
    std::string ok(const std::string &operation, const std::string &path = "/onvif/ptz_service") {
        const HttpAnswer answer = call(operation, path);
        EXPECT_EQ(answer.status, 200u) << operation << "\n" << answer.body;
        EXPECT_EQ(faultCodes(answer.body), "") << operation;
        return answer.body;
    }
    RunningEndpoint running{withFirmware("0.1.0")};
};

TEST_F(OnvifEndpointTest, TellsItsClockWithoutCredentials) {
    const HttpAnswer answer = post(running.port(), envelope("<tds:GetSystemDateAndTime/>", std::nullopt));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    EXPECT_EQ(firstText(answer.body, "Year"), std::to_string(utc.tm_year + 1900));
    EXPECT_EQ(firstText(answer.body, "DateTimeType"), "Manual");
    EXPECT_TRUE(running.core().submitted().empty());
}

TEST_F(OnvifEndpointTest, DeviceServiceNamesTheServicesAtTheAddressTheClientUsed) {
    const std::string base = "http://127.0.0.1:" + std::to_string(running.port());
    const std::string capabilities = ok("<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>", "/onvif/device_service");
    EXPECT_NE(capabilities.find("<tt:XAddr>" + base + "/onvif/ptz_service</tt:XAddr>"), std::string::npos) << capabilities;
    EXPECT_NE(capabilities.find("<tt:XAddr>" + base + "/onvif/media_service</tt:XAddr>"), std::string::npos);
    EXPECT_NE(capabilities.find("<tt:XAddr>" + base + "/onvif/events_service</tt:XAddr>"), std::string::npos);
    const std::string services = ok("<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>", "/onvif/device_service");
    EXPECT_EQ(countOf(services, "<tds:Service>"), 4u);
    EXPECT_NE(services.find("<tds:XAddr>" + base + "/onvif/events_service</tds:XAddr>"), std::string::npos);
    const std::string information = ok("<tds:GetDeviceInformation/>", "/onvif/device_service");
    EXPECT_EQ(firstText(information, "Model"), "Dll_Model1, Dll-Model2");
    EXPECT_EQ(firstText(information, "FirmwareVersion"), "0.1.0");
    const std::string scopes = ok("<tds:GetScopes/>", "/onvif/device_service");
    EXPECT_NE(scopes.find("onvif://www.onvif.org/hardware/Dll-Model2"), std::string::npos) << scopes;
    EXPECT_EQ(faultCodes(call("<tds:GetCapabilities><tds:Category>Imaging</tds:Category></tds:GetCapabilities>", "/onvif/device_service").body),
              "env:Receiver ter:ActionNotSupported ter:NoSuchService");
}

TEST_F(OnvifEndpointTest, EachDeviceIsAProfileWithItsOwnNodeAndConfiguration) {
    const std::string profiles = ok("<trt:GetProfiles/>", "/onvif/media_service");
    EXPECT_EQ(countOf(profiles, "<trt:Profiles "), 2u) << profiles;
    EXPECT_NE(profiles.find("token=\"profile_2\""), std::string::npos);
    const std::string profile = ok("<trt:GetProfile><trt:ProfileToken>profile_2</trt:ProfileToken></trt:GetProfile>", "/onvif/media_service");
    EXPECT_EQ(firstText(profile, "NodeToken"), "node_profile_2");

    const std::string node = ok("<tptz:GetNode><tptz:NodeToken>node_profile_1</tptz:NodeToken></tptz:GetNode>");
    EXPECT_EQ(firstText(node, "MaximumNumberOfPresets"), "22");
    EXPECT_NE(node.find("<tt:AuxiliaryCommands>Loop</tt:AuxiliaryCommands><tt:AuxiliaryCommands>Jump</tt:AuxiliaryCommands>"
                        "<tt:AuxiliaryCommands>Sleep</tt:AuxiliaryCommands>"), std::string::npos) << node;
    EXPECT_NE(node.find("ContinuousPanTiltVelocitySpace"), std::string::npos);  // speed: continuous moves only
    EXPECT_EQ(node.find("AbsolutePanTiltPositionSpace"), std::string::npos);
    const std::string positionNode = ok("<tptz:GetNode><tptz:NodeToken>node_profile_2</tptz:NodeToken></tptz:GetNode>");
    EXPECT_NE(positionNode.find("AbsolutePanTiltPositionSpace"), std::string::npos);
    EXPECT_EQ(positionNode.find("ContinuousPanTiltVelocitySpace"), std::string::npos);

    EXPECT_EQ(countOf(ok("<tptz:GetNodes/>"), "<tptz:PTZNode "), 2u);
    EXPECT_EQ(countOf(ok("<tptz:GetConfigurations/>"), "<tptz:PTZConfiguration "), 2u);
    EXPECT_EQ(firstText(ok("<tptz:GetConfiguration><tptz:PTZConfigurationToken>ptz_profile_1</tptz:PTZConfigurationToken></tptz:GetConfiguration>"),
                        "NodeToken"), "node_profile_1");
    const std::string options = ok("<tptz:GetConfigurationOptions><tptz:ConfigurationToken>ptz_profile_2</tptz:ConfigurationToken></tptz:GetConfigurationOptions>");
    EXPECT_NE(options.find("RelativePanTiltTranslationSpace"), std::string::npos) << options;
    EXPECT_TRUE(running.core().submitted().empty());
}

TEST_F(OnvifEndpointTest, MovesReachTheirProfilesDeviceScaled) {
    ok(kMoveBody);
    EXPECT_EQ(firstText(ok("<tptz:GetStatus><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetStatus>"), "PanTilt"), "MOVING");
    ok("<tptz:Stop><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:Stop>");
    ok("<tptz:Stop><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:Stop>");  // nothing moves: nothing sent
    ok("<tptz:ContinuousMove><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:Velocity><tt:Zoom x='-1'/></tptz:Velocity></tptz:ContinuousMove>");
    // Stopping pan and tilt only keeps the zoom going: pan and tilt are still, nothing is sent.
    ok("<tptz:Stop><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>false</tptz:Zoom></tptz:Stop>");
    ok("<tptz:ContinuousMove><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:Velocity><tt:PanTilt x='0.1' y='0'/><tt:Zoom x='-1'/>"
       "</tptz:Velocity></tptz:ContinuousMove>");
    ok("<tptz:Stop><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>false</tptz:Zoom></tptz:Stop>");
    EXPECT_EQ(describe(running.core().submitted(), "1"),
              (Strings{"move 50 -25 0", "move 0 0 0", "move 0 0 -100", "move 10 0 -100", "move 0 0 -100"}));

    ok("<tptz:AbsoluteMove><tptz:ProfileToken>profile_2</tptz:ProfileToken><tptz:Position><tt:PanTilt x='0.5' y='0.1'/>"
       "<tt:Zoom x='0.3'/></tptz:Position></tptz:AbsoluteMove>");
    ok("<tptz:RelativeMove><tptz:ProfileToken>profile_2</tptz:ProfileToken><tptz:Translation><tt:PanTilt x='0.75' y='-0.2'/>"
       "</tptz:Translation></tptz:RelativeMove>");  // pan stops at the edge; zoom stays
    const std::string status = ok("<tptz:GetStatus><tptz:ProfileToken>profile_2</tptz:ProfileToken></tptz:GetStatus>");
    EXPECT_NE(status.find("<tt:PanTilt x=\"1\" y=\"-0.1\""), std::string::npos) << status;
    EXPECT_EQ(describe(running.core().submitted(), "2"), (Strings{"move 50 10 30", "move 100 -10 30"}));
    EXPECT_EQ(describe(running.core().submitted(), "1").size(), 5u);  // the other device saw none of these
}

TEST_F(OnvifEndpointTest, PresetsAreTheStoredOnesUnderTheirNames) {
    EXPECT_EQ(firstText(ok("<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetToken>3</tptz:PresetToken>"
                           "</tptz:SetPreset>"), "PresetToken"), "3");
    EXPECT_EQ(firstText(ok("<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetName>Door</tptz:PresetName>"
                           "</tptz:SetPreset>"), "PresetToken"), "1");  // the first number not stored
    EXPECT_EQ(firstText(ok("<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetName>Gate</tptz:PresetName>"
                           "</tptz:SetPreset>"), "PresetToken"), "2");
    ok("<tptz:GotoPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetToken>3</tptz:PresetToken></tptz:GotoPreset>");
    std::string presets = ok("<tptz:GetPresets><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetPresets>");
    EXPECT_EQ(countOf(presets, "<tptz:Preset "), 3u) << presets;  // the stored ones, not all 22 numbers
    EXPECT_NE(presets.find("token=\"1\"><tt:Name>Door</tt:Name>"), std::string::npos) << presets;
    EXPECT_NE(presets.find("token=\"3\"><tt:Name>Preset 3</tt:Name>"), std::string::npos) << presets;
    EXPECT_EQ(countOf(ok("<tptz:GetPresets><tptz:ProfileToken>profile_2</tptz:ProfileToken></tptz:GetPresets>"), "<tptz:Preset "), 0u);
    EXPECT_EQ(faultCodes(call("<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetName>Door</tptz:PresetName>"
                              "<tptz:PresetToken>5</tptz:PresetToken></tptz:SetPreset>").body),
              "env:Sender ter:InvalidArgVal ter:PresetExist");
    ok("<tptz:RemovePreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetToken>1</tptz:PresetToken></tptz:RemovePreset>");
    presets = ok("<tptz:GetPresets><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetPresets>");
    EXPECT_EQ(presets.find("Door"), std::string::npos);
    EXPECT_EQ(faultCodes(call("<tptz:GotoPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetToken>1</tptz:PresetToken>"
                              "</tptz:GotoPreset>").body),
              "env:Sender ter:InvalidArgVal ter:NoToken");  // removed: nothing to recall
    ok("<tptz:SendAuxiliaryCommand><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:AuxiliaryData>Jump</tptz:AuxiliaryData>"
       "</tptz:SendAuxiliaryCommand>");
    EXPECT_EQ(describe(running.core().submitted(), "1"), (Strings{"store 3", "store 1 Door", "store 2 Gate", "goto 3", "aux 4"}));
}

TEST_F(OnvifEndpointTest, APresetIsAnsweredOnceTheDriversCallEnded) {
    running.core().holdOutcomes(true);
    HttpAnswer answer;
    std::atomic<bool> answered{false};
    std::thread client([&] {
        answer = call("<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetName>Door</tptz:PresetName>"
                      "</tptz:SetPreset>");
        answered = true;
    });
    // Bounded: 50 looks, 20 ms apart, for the command to reach the core.
    for (int look = 0; look < 50 && running.core().heldCommands().empty(); ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(running.core().heldCommands().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(answered);  // not answered while the driver's call runs
    Outcome refused;
    refused.kind = Outcome::Kind::refused;
    refused.refusal = devices::Refusal::driverRefused;
    refused.result = -3;
    refused.reason = "the driver refused the command: pddll_errRange";
    running.core().complete(running.core().heldCommands().front(), refused);  // from the test's thread, as a worker's
    client.join();
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(faultCodes(answer.body), "env:Receiver ter:Action ter:DriverRefused");
    EXPECT_NE(answer.body.find("pddll_errRange (result -3)"), std::string::npos) << answer.body;
    EXPECT_EQ(countOf(ok("<tptz:GetPresets><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GetPresets>"), "<tptz:Preset "), 0u);
}

// The core stops the move when its lease ends (the device core's and
// serve's tests show it); the endpoint hands it the Timeout as that lease.
TEST_F(OnvifEndpointTest, AMoveWithATimeoutHasThatLease) {
    ok("<tptz:ContinuousMove><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:Velocity><tt:PanTilt x='1' y='0'/>"
       "</tptz:Velocity><tptz:Timeout>PT0.2S</tptz:Timeout></tptz:ContinuousMove>");
    const std::vector<Submitted> submitted = running.core().submitted();
    ASSERT_EQ(describe(submitted, "1"), (Strings{"move 100 0 0"}));
    ASSERT_TRUE(submitted.front().lease);
    EXPECT_EQ(submitted.front().lease->count(), 200);
}

TEST_F(OnvifEndpointTest, AMoveToADeviceWhoseLinkIsDownIsAReceiverFault) {
    running.core().refuseAtOnce("1", devices::Refusal::linkDown);
    const HttpAnswer answer = call(kMoveBody);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(faultCodes(answer.body), "env:Receiver ter:Action ter:LinkDown");
    EXPECT_NE(answer.body.find("the device's link is down"), std::string::npos) << answer.body;
}

// A home-automation platform's ONVIF setup, step by step as README.md has
// it, signed over HTTP: each step answered, with what the integration keeps.
TEST(OnvifSetupFlow, AHomeAutomationIntegrationsSetupIsAnsweredStepByStep) {
    EndpointOptions options;
    DeviceOptions first;
    first.video = {"rtsp://192.0.2.10:554/main", "http://192.0.2.10/snapshot.jpg", 1920, 1080, 25};
    options.services.devices["1"] = first;
    RunningEndpoint running(options);
    const auto step = [&](const char *path, const std::string &operation) {
        const HttpAnswer answer = post(running.port(), envelope(operation), path);
        EXPECT_EQ(answer.status, 200u) << operation << "\n" << answer.body;
        EXPECT_EQ(faultCodes(answer.body), "") << operation;
        return answer.body;
    };
    step("/onvif/device_service", "<tds:GetSystemDateAndTime/>");
    EXPECT_EQ(firstText(step("/onvif/device_service", "<tds:GetDeviceInformation/>"), "SerialNumber"), "1");
    step("/onvif/device_service", "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>");
    EXPECT_EQ(countOf(step("/onvif/device_service", "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>"),
                      "<tds:Service>"), 4u);
    EXPECT_EQ(firstText(step("/onvif/device_service", "<tds:GetNetworkInterfaces/>"), "HwAddress"), "00:00:00:00:00:00");
    const std::string profiles = step("/onvif/media_service", "<trt:GetProfiles/>");
    EXPECT_EQ(countOf(profiles, "<tt:Encoding>H264</tt:Encoding>"), 1u);  // device 1's; device 2 is PTZ only
    EXPECT_EQ(firstText(step("/onvif/media_service",
                             "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP"
                             "</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>profile_1</trt:ProfileToken></trt:GetStreamUri>"),
                        "Uri"),
              "rtsp://192.0.2.10:554/main");
    EXPECT_EQ(firstText(step("/onvif/media_service", "<trt:GetSnapshotUri><trt:ProfileToken>profile_1</trt:ProfileToken></trt:GetSnapshotUri>"),
                        "Uri"),
              "http://192.0.2.10/snapshot.jpg");
    const std::string ptzOptions = step("/onvif/ptz_service", "<tptz:GetConfigurationOptions><tptz:ConfigurationToken>ptz_profile_1"
                                                              "</tptz:ConfigurationToken></tptz:GetConfigurationOptions>");
    EXPECT_NE(ptzOptions.find("ContinuousPanTiltVelocitySpace"), std::string::npos) << ptzOptions;
    EXPECT_TRUE(running.core().submitted().empty());
}

struct Refused {
    const char *what;
    std::string request;  // the whole HTTP request
    unsigned status;
    const char *codes;
};

// `fields` are more header lines, each ending in CRLF.
std::string httpPost(uint16_t port, const std::string &body, const std::string &path = "/onvif/ptz_service",
                     const std::string &fields = "", const std::string &contentType = "application/soap+xml") {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + fields + "Content-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(OnvifEndpointTest, EveryRefusalIsASoapFaultThatReachesNoDevice) {
    const uint16_t port = running.port();
    const auto signedWith = [](Signature signature) { return envelope(kMoveBody, signature); };
    Signature wrongPassword, wrongUser, stale, ahead, plainText;
    wrongPassword.password = "wrong";
    wrongUser.user = "admin";
    stale.createdOffset = std::chrono::seconds(-10 * 60);
    ahead.createdOffset = std::chrono::seconds(10 * 60);
    plainText.passwordType = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordText";
    const auto withProfile = [](const std::string &operation, const std::string &arguments) {
        return envelope("<tptz:" + operation + "><tptz:ProfileToken>profile_1</tptz:ProfileToken>" + arguments + "</tptz:" + operation + ">");
    };
    const Refused cases[] = {
        {"no credentials", httpPost(port, envelope(kMoveBody, std::nullopt)), 401, "env:Sender ter:NotAuthorized"},
        {"a Digest of the wrong password",
         httpPost(port, envelope(kMoveBody, std::nullopt), "/onvif/ptz_service", "Authorization: Digest username=\"operator\", realm=\"pddll ONVIF\", "
                  "nonce=\"AAAA\", uri=\"/onvif/ptz_service\", qop=auth, nc=00000001, cnonce=\"c\", response=\"00\"\r\n"),
         401, "env:Sender ter:NotAuthorized"},
        {"the wrong password", httpPost(port, signedWith(wrongPassword)), 400, "env:Sender ter:NotAuthorized"},
        {"the wrong user", httpPost(port, signedWith(wrongUser)), 400, "env:Sender ter:NotAuthorized"},
        {"a stale Created", httpPost(port, signedWith(stale)), 400, "env:Sender ter:NotAuthorized"},
        {"a Created ahead", httpPost(port, signedWith(ahead)), 400, "env:Sender ter:NotAuthorized"},
        {"a plain-text password", httpPost(port, signedWith(plainText)), 400, "env:Sender ter:NotAuthorized"},
        {"a pull point without credentials",
         httpPost(port, envelope("<tev:CreatePullPointSubscription xmlns:tev='http://www.onvif.org/ver10/events/wsdl'/>", std::nullopt),
                  kEventsServicePath),
         401, "env:Sender ter:NotAuthorized"},
        {"a body over the bound", httpPost(port, envelope(kMoveBody + std::string(kDefaultMaxBodyBytes, ' '))), 413,
         "env:Sender ter:InvalidArgs"},
        {"malformed XML", httpPost(port, envelope(kMoveBody).substr(0, 500)), 400, "env:Sender ter:WellFormed"},
        {"an unknown operation", httpPost(port, withProfile("Frobnicate", "")), 500, "env:Receiver ter:ActionNotSupported"},
        {"an unknown service", httpPost(port, envelope("<x:ContinuousMove xmlns:x='urn:other'/>")), 500, "env:Receiver ter:ActionNotSupported"},
        {"an unknown profile", httpPost(port, envelope("<tptz:GotoPreset><tptz:ProfileToken>profile_9</tptz:ProfileToken>"
                                                       "<tptz:PresetToken>3</tptz:PresetToken></tptz:GotoPreset>")),
         400, "env:Sender ter:InvalidArgVal ter:NoProfile"},
        {"a preset out of range", httpPost(port, withProfile("GotoPreset", "<tptz:PresetToken>23</tptz:PresetToken>")), 400,
         "env:Sender ter:InvalidArgVal ter:NoToken"},
        {"a preset that is no number", httpPost(port, withProfile("GotoPreset", "<tptz:PresetToken>3a</tptz:PresetToken>")), 400,
         "env:Sender ter:InvalidArgVal ter:NoToken"},
        {"a preset to store out of range", httpPost(port, withProfile("SetPreset", "<tptz:PresetToken>0</tptz:PresetToken>")), 400,
         "env:Sender ter:InvalidArgVal ter:NoToken"},
        {"an unknown aux name", httpPost(port, withProfile("SendAuxiliaryCommand", "<tptz:AuxiliaryData>jump</tptz:AuxiliaryData>")), 400,
         "env:Sender ter:InvalidArgVal ter:InvalidArgVal"},
        {"a velocity over 1", httpPost(port, withProfile("ContinuousMove", "<tptz:Velocity><tt:PanTilt x='1.5' y='0'/></tptz:Velocity>")),
         400, "env:Sender ter:InvalidArgVal ter:InvalidVelocity"},
        {"a velocity that is no number", httpPost(port, withProfile("ContinuousMove", "<tptz:Velocity><tt:Zoom x='fast'/></tptz:Velocity>")),
         400, "env:Sender ter:InvalidArgVal ter:InvalidArgVal"},
        {"another space", httpPost(port, withProfile("ContinuousMove", "<tptz:Velocity><tt:PanTilt x='1' y='0' space='urn:mine'/></tptz:Velocity>")),
         400, "env:Sender ter:InvalidArgVal ter:SpaceNotSupported"},
        {"a bad timeout", httpPost(port, withProfile("ContinuousMove", "<tptz:Velocity><tt:PanTilt x='1' y='0'/></tptz:Velocity>"
                                                                         "<tptz:Timeout>PT99999S</tptz:Timeout>")),
         400, "env:Sender ter:InvalidArgVal ter:InvalidArgVal"},
        {"an absolute move of a speed device", httpPost(port, withProfile("AbsoluteMove", "<tptz:Position><tt:PanTilt x='0' y='0'/></tptz:Position>")),
         400, "env:Sender ter:InvalidArgVal ter:SpaceNotSupported"},
        {"a continuous move of a position device",
         httpPost(port, envelope("<tptz:ContinuousMove><tptz:ProfileToken>profile_2</tptz:ProfileToken><tptz:Velocity>"
                                 "<tt:PanTilt x='1' y='0'/></tptz:Velocity></tptz:ContinuousMove>")),
         400, "env:Sender ter:InvalidArgVal ter:SpaceNotSupported"},
        {"video of a device given no stream",
         httpPost(port, envelope("<trt:GetStreamUri><trt:ProfileToken>profile_1</trt:ProfileToken></trt:GetStreamUri>"), "/onvif/media_service"),
         500, "env:Receiver ter:Action ter:IncompleteConfiguration"},
        {"setting the host's name", httpPost(port, envelope("<tds:SetHostname><tds:Name>x</tds:Name></tds:SetHostname>"), "/onvif/device_service"),
         400, "env:Sender ter:OperationProhibited"},
        {"another envelope", httpPost(port, "<s:Envelope xmlns:s='urn:not-soap'><s:Body/></s:Envelope>"), 500, "env:VersionMismatch"},
        {"a document type", httpPost(port, "<!DOCTYPE x>" + envelope(kMoveBody)), 400, "env:Sender ter:WellFormed"},
        {"text/plain", httpPost(port, envelope(kMoveBody), "/onvif/ptz_service", "", "text/plain"), 415, "env:Sender"},
        {"a GET", "GET /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405, "env:Sender"},
        {"another path", httpPost(port, envelope(kMoveBody), "/onvif/ptz_service/../x"), 404, "env:Receiver ter:ActionNotSupported"},
        {"a header over the bound", "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(9000, 'a') +
                                        "\r\nContent-Length: 0\r\n\r\n", 431, "env:Sender ter:InvalidArgs"},
        {"malformed HTTP", "POST /onvif/ptz_service HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, "env:Sender ter:WellFormed"},
    };
    for (const Refused &refused : cases) {
        const HttpAnswer answer = exchange(port, refused.request);
        EXPECT_EQ(answer.status, refused.status) << refused.what << "\n" << answer.body;
        EXPECT_EQ(faultCodes(answer.body), refused.codes) << refused.what << "\n" << answer.body;
    }
    EXPECT_TRUE(running.core().submitted().empty()) << describe(running.core().submitted(), "1").front();
}

TEST_F(OnvifEndpointTest, EveryOperationButThePreAuthenticationOnesNeedsAToken) {
    const struct {
        const char *path, *operation;
    } operations[] = {
        {"/onvif/device_service", "<tds:GetDeviceInformation/>"},
        {"/onvif/device_service", "<tds:GetScopes/>"},
        {"/onvif/device_service", "<tds:GetNetworkInterfaces/>"},
        {"/onvif/device_service", "<tds:GetHostname/>"},
        {"/onvif/device_service", "<tds:GetNTP/>"},
        {"/onvif/device_service", "<tds:GetDNS/>"},
        {"/onvif/device_service", "<tds:GetNetworkProtocols/>"},
        {"/onvif/device_service", "<tds:GetDiscoveryMode/>"},
        {"/onvif/device_service", "<tds:GetServiceCapabilities/>"},
        {"/onvif/device_service", "<tds:SetHostname><tds:Name>x</tds:Name></tds:SetHostname>"},
        {"/onvif/media_service", "<trt:GetProfiles/>"},
        {"/onvif/media_service", "<trt:GetVideoSources/>"},
        {"/onvif/media_service", "<trt:GetVideoSourceConfigurations/>"},
        {"/onvif/media_service", "<trt:GetVideoSourceConfigurationOptions/>"},
        {"/onvif/media_service", "<trt:GetVideoEncoderConfigurations/>"},
        {"/onvif/media_service", "<trt:GetVideoEncoderConfigurationOptions/>"},
        {"/onvif/media_service", "<trt:GetStreamUri><trt:ProfileToken>profile_1</trt:ProfileToken></trt:GetStreamUri>"},
        {"/onvif/media_service", "<trt:GetSnapshotUri><trt:ProfileToken>profile_1</trt:ProfileToken></trt:GetSnapshotUri>"},
        {"/onvif/media_service", "<trt:GetServiceCapabilities/>"},
        {"/onvif/ptz_service", "<tptz:GetServiceCapabilities/>"},
        {"/onvif/ptz_service", "<tptz:GetNodes/>"},
        {"/onvif/ptz_service", "<tptz:GotoHomePosition><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:GotoHomePosition>"},
        {"/onvif/ptz_service", "<tptz:SetHomePosition><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:SetHomePosition>"},
        {"/onvif/ptz_service", "<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:SetPreset>"},
        {"/onvif/ptz_service", "<tptz:RemovePreset><tptz:ProfileToken>profile_1</tptz:ProfileToken><tptz:PresetToken>1</tptz:PresetToken></tptz:RemovePreset>"},
    };
    running.core().storePreset("1", 1, "");
    for (const auto &each : operations) {
        const HttpAnswer answer = post(running.port(), envelope(each.operation, std::nullopt), each.path);
        EXPECT_EQ(answer.status, 401u) << each.operation;
        EXPECT_EQ(faultCodes(answer.body), "env:Sender ter:NotAuthorized") << each.operation;
    }
    EXPECT_TRUE(running.core().submitted().empty());
    EXPECT_EQ(running.core().device("1")->presets.size(), 1u);  // not removed
}

TEST_F(OnvifEndpointTest, AFaultShowsWhatWasSentShortAndPrintable) {
    const std::string sent = std::string(300, 'p') + "\xC3\xA9\x01";
    const HttpAnswer answer = call("<tptz:GetStatus><tptz:ProfileToken>" + sent + "</tptz:ProfileToken></tptz:GetStatus>");
    EXPECT_EQ(faultCodes(answer.body), "env:Sender ter:InvalidArgVal ter:NoProfile");
    EXPECT_NE(answer.body.find("'" + std::string(64, 'p') + "...'"), std::string::npos) << answer.body;
    EXPECT_EQ(answer.body.find(std::string(65, 'p')), std::string::npos);
    EXPECT_TRUE(std::all_of(answer.body.begin(), answer.body.end(), [](char c) { return c >= ' ' && c <= '~'; }));
}

// A token is its sender's to re-use: on the connection that first sent it,
// and from its address within the short span after that first use (a client
// of a connection a request); from anywhere else, or later, it is a replay.
TEST(OnvifEndpointTokens, ATokenIsReusedOnlyByItsOwnConnectionOrSoonByItsOwnAddress) {
    EndpointOptions options;
    options.verifier.sameClientReuse = std::chrono::milliseconds(1000);
    RunningEndpoint running(options);
    Signature once;
    once.nonce = "the one nonce 16";
    const std::string request = envelope(kMoveBody, once);
    KeptConnection first(running.port());
    EXPECT_EQ(first.post(request, "/onvif/ptz_service").status, 200u);
    EXPECT_EQ(first.post(request, "/onvif/ptz_service").status, 200u);        // the same connection
    EXPECT_EQ(post(running.port(), request, "/onvif/ptz_service").status, 200u);  // its address, at once
    const HttpAnswer elsewhere = KeptConnection(running.port(), "127.0.0.2").post(request, "/onvif/ptz_service");
    EXPECT_EQ(elsewhere.status, 400u);
    EXPECT_EQ(faultCodes(elsewhere.body), "env:Sender ter:NotAuthorized");
    EXPECT_NE(elsewhere.body.find("used before"), std::string::npos) << elsewhere.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the span: the address is no longer enough
    const HttpAnswer later = post(running.port(), request, "/onvif/ptz_service");
    EXPECT_EQ(later.status, 400u);
    EXPECT_EQ(faultCodes(later.body), "env:Sender ter:NotAuthorized");
    EXPECT_EQ(first.post(request, "/onvif/ptz_service").status, 200u);  // its own connection still, while fresh
    EXPECT_EQ(describe(running.core().submitted(), "1"), (Strings(4, "move 50 -25 0")));
}

// Either proof of the password is enough: a Digest that fails, or another
// scheme, leaves the envelope's token to decide.
TEST(OnvifEndpointTokens, ATokenBesideAFailedOrForeignAuthorizationIsAccepted) {
    RunningEndpoint running;
    const std::string wrongDigest = "Authorization: Digest username=\"operator\", realm=\"pddll ONVIF\", nonce=\"AAAA\", "
                                    "uri=\"/onvif/ptz_service\", qop=auth, nc=00000001, cnonce=\"c\", response=\"00\"\r\n";
    for (const std::string &fields : {wrongDigest, std::string("Authorization: Basic b3BlcmF0b3I6eA==\r\n")}) {
        const HttpAnswer signedToo = exchange(running.port(), httpPost(running.port(), envelope(kMoveBody), "/onvif/ptz_service", fields));
        EXPECT_EQ(signedToo.status, 200u) << fields << signedToo.body;
        const HttpAnswer unsignedToo = exchange(running.port(), httpPost(running.port(), envelope(kMoveBody, std::nullopt),
                                                                         "/onvif/ptz_service", fields));
        EXPECT_EQ(unsignedToo.status, 401u) << fields << unsignedToo.body;
    }
    EXPECT_EQ(describe(running.core().submitted(), "1"), (Strings(2, "move 50 -25 0")));
}

TEST(OnvifEndpointTokens, ACreatedBeyondTheWindowIsRefusedNamingTheSkew) {
    EndpointOptions options;
    options.verifier.window = std::chrono::seconds(600);
    RunningEndpoint running(options);
    Signature behind, further;
    behind.createdOffset = std::chrono::seconds(-400);   // beyond the default 300 s, within 600
    further.createdOffset = std::chrono::seconds(-700);
    EXPECT_EQ(post(running.port(), envelope(kMoveBody, behind), "/onvif/ptz_service").status, 200u);
    const HttpAnswer refused = post(running.port(), envelope(kMoveBody, further), "/onvif/ptz_service");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_NE(refused.body.find("is 700 s behind the device's clock, more than the 600 s allowed"), std::string::npos)
        << refused.body;
}

// A SOAP 1.1 sender is answered in SOAP 1.1, with the envelope understood
// here named in SOAP 1.2's Upgrade header; a SOAP 1.2 envelope sent as
// text/xml is read as any other.
TEST_F(OnvifEndpointTest, ASoap11EnvelopeIsAnsweredWithSoap11sVersionMismatch) {
    for (const char *type : {"text/xml; charset=utf-8", "application/soap+xml"}) {
        const HttpAnswer answer = exchange(running.port(), httpPost(running.port(),
            "<s:Envelope xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Body><tds:GetDeviceInformation "
            "xmlns:tds='http://www.onvif.org/ver10/device/wsdl'/></s:Body></s:Envelope>", "/onvif/device_service", "", type));
        EXPECT_EQ(answer.status, 500u) << type;
        pugi::xml_document document;
        ASSERT_TRUE(document.load_string(answer.body.c_str())) << answer.body;
        const pugi::xml_node envelope = document.document_element();
        EXPECT_STREQ(envelope.attribute("xmlns:s11").value(), "http://schemas.xmlsoap.org/soap/envelope/");
        EXPECT_STREQ(envelope.child("s11:Body").child("s11:Fault").child_value("faultcode"), "s11:VersionMismatch") << answer.body;
        const pugi::xml_node upgrade = envelope.child("s11:Header").child("env:Upgrade");
        EXPECT_STREQ(upgrade.attribute("xmlns:env").value(), "http://www.w3.org/2003/05/soap-envelope") << answer.body;
        EXPECT_STREQ(upgrade.child("env:SupportedEnvelope").attribute("qname").value(), "env:Envelope") << answer.body;
    }
    const HttpAnswer asTextXml = exchange(running.port(), httpPost(running.port(), envelope("<tds:GetDeviceInformation/>"),
                                                                   "/onvif/device_service", "", "text/xml; charset=utf-8"));
    EXPECT_EQ(asTextXml.status, 200u) << asTextXml.body;
    EXPECT_NE(asTextXml.body.find("<tds:GetDeviceInformationResponse>"), std::string::npos) << asTextXml.body;
}

// A client that asks leave to send its body is given it at once, before
// any of the body came, and its request is then answered as any other.
TEST_F(OnvifEndpointTest, AnExpectationOfContinueIsAnsweredBeforeTheBody) {
    const std::string body = envelope(kMoveBody);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), running.port()});
    const timeval limit{5, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string header = "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
                               "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(header));
    boost::asio::streambuf received;
    boost::system::error_code error;
    const size_t interim = boost::asio::read_until(socket, received, "\r\n\r\n", error);
    ASSERT_FALSE(error) << error.message();
    const std::string continued(boost::asio::buffers_begin(received.data()), boost::asio::buffers_begin(received.data()) + interim);
    EXPECT_EQ(continued, "HTTP/1.1 100 Continue\r\n\r\n");
    received.consume(interim);
    boost::asio::write(socket, boost::asio::buffer(body));
    boost::asio::read_until(socket, received, "</env:Envelope>", error);
    const std::string answer(boost::asio::buffers_begin(received.data()), boost::asio::buffers_end(received.data()));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(describe(running.core().submitted(), "1"), (Strings{"move 50 -25 0"}));
}

// A connection that sends nothing, kept open until the test ends.
struct IdleConnection {
    explicit IdleConnection(boost::asio::io_context &io, uint16_t port) : socket(io) {
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        const timeval limit{5, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Whether the endpoint closed it: a read ends (rather than times out).
    bool closedByEndpoint() {
        char byte;
        boost::system::error_code error;
        socket.read_some(boost::asio::buffer(&byte, 1), error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }
    boost::asio::ip::tcp::socket socket;
};

TEST(OnvifEndpointGuards, ConnectionsThatSendNothingCannotLockTheEndpoint) {
    EndpointOptions options;
    options.maxPendingConnections = 2;
    RunningEndpoint running(options);
    boost::asio::io_context io;
    IdleConnection first(io, running.port()), second(io, running.port());
    std::this_thread::sleep_for(http::kFirstBytesGrace + std::chrono::milliseconds(50));
    // Two hold every pending place: a client takes the place of the oldest.
    EXPECT_EQ(post(running.port(), envelope("<tds:GetSystemDateAndTime/>", std::nullopt)).status, 200u);
    EXPECT_TRUE(first.closedByEndpoint());
}

TEST(OnvifEndpointGuards, AnAuthenticatedConnectionKeepsItsPlaceBesideAFloodOfUnauthenticatedOnes) {
    EndpointOptions options;
    options.maxPendingConnections = 4;
    RunningEndpoint running(options);
    boost::asio::io_context io;
    IdleConnection client(io, running.port());
    const auto signedRequest = [] {
        const std::string body = envelope("<tds:GetDeviceInformation/>");
        return "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto answered = [&] {
        boost::asio::write(client.socket, boost::asio::buffer(signedRequest()));
        boost::asio::streambuf response;
        boost::system::error_code error;
        boost::asio::read_until(client.socket, response, "</env:Envelope>", error);
        return !error && std::string(boost::asio::buffers_begin(response.data()), boost::asio::buffers_end(response.data()))
                                 .rfind("HTTP/1.1 200 ", 0) == 0;
    };
    ASSERT_TRUE(answered());
    std::vector<std::unique_ptr<IdleConnection>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<IdleConnection>(io, running.port()));
    EXPECT_TRUE(answered()) << "the authenticated connection lost its place";
}

TEST(OnvifEndpointGuards, GivesAnIPv4ClientOfADualStackSocketItsIPv4Addresses) {
    EndpointOptions options;
    options.address = "::ffff:127.0.0.1";
    RunningEndpoint running(options);
    const std::string base = "http://127.0.0.1:" + std::to_string(running.port());
    EXPECT_EQ(running.endpoint().deviceServiceUrl(), base + "/onvif/device_service");
    const HttpAnswer capabilities =
        post(running.port(), envelope("<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"));
    EXPECT_NE(capabilities.body.find("<tt:XAddr>" + base + "/onvif/ptz_service</tt:XAddr>"), std::string::npos)
        << capabilities.body;
}

TEST(OnvifEndpointGuards, RefusesATransferCodingOtherThanChunkedReadingNoSecondRequest) {
    RunningEndpoint running;
    const std::string smuggled = "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
                                 "Content-Length: 0\r\n\r\n";
    const HttpAnswer answer = exchange(running.port(), "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                                       "Transfer-Encoding: xchunked\r\n\r\n" + smuggled);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(faultCodes(answer.body), "env:Sender ter:WellFormed");
    EXPECT_TRUE(running.core().submitted().empty());
}

// A thousand idle and a thousand trickling sockets, each reopened as the
// endpoint closes it: a client with credentials is answered.
TEST(OnvifEndpointGuards, ARightfulClientIsAnsweredBesideAThousandIdleAndAThousandTricklingSockets) {
    constexpr size_t kEach = 1000, kRightful = 20;
    if (pddll::testing::raiseDescriptorLimit(2 * kEach + 512) < 2 * kEach + 256) GTEST_SKIP() << "too few descriptors";
    RunningEndpoint running;
    pddll::testing::SocketCrowd crowd(running.port(), kEach, kEach, "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the crowd at work
    std::vector<std::string> late;
    long slowest = 0;
    for (size_t i = 0; i < kRightful; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto started = std::chrono::steady_clock::now();
        const HttpAnswer answer = post(running.port(), envelope("<tds:GetDeviceInformation/>"));
        const long took = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        slowest = std::max(slowest, took);
        if (answer.status != 200 || took > 1000) {
            late.push_back("request " + std::to_string(i) + ": " + std::to_string(answer.status) + " after " + std::to_string(took) + " ms");
        }
    }
    EXPECT_TRUE(late.empty()) << late.front() << " (and " << late.size() - 1 << " more)";
    EXPECT_GT(crowd.reopened(), kEach) << "the endpoint closed few of the crowd's sockets";
    ::testing::Test::RecordProperty("slowest_rightful_ms", int(slowest));
    ::testing::Test::RecordProperty("crowd_reopened", int(crowd.reopened()));
}

TEST(OnvifEndpointGuards, ARequestTrickledSlowerThanTheDeadlineIsCutOff) {
    EndpointOptions options;
    options.headerTimeout = std::chrono::seconds(1);
    RunningEndpoint running(options);
    boost::asio::io_context io;
    IdleConnection slow(io, running.port());
    const std::string start = "POST /onvif/ptz_service HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    boost::asio::write(slow.socket, boost::asio::buffer(start));
    // Another header line every 0.3 s: each arrives in time, the whole never does.
    bool closed = false;
    for (int line = 0; line < 20 && !closed; ++line) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        boost::system::error_code error;
        boost::asio::write(slow.socket, boost::asio::buffer(std::string("X-Slow: 1\r\n")), error);
        closed = bool(error);
    }
    EXPECT_TRUE(closed || slow.closedByEndpoint());
    EXPECT_TRUE(running.core().submitted().empty());
}

// An answer a device's worker gives after the endpoint and its io_context
// went: dropped, touching nothing of them (the sanitizers tell: the answer
// was posted to the gone loop's strand, its connection and state freed after
// it). The client saw its connection closed, unanswered, at the end.
TEST(OnvifEndpointEnd, AnAnswerAfterTheEndpointAndItsLoopWentIsDropped) {
    FakeCore core;
    core.holdOutcomes(true);
    HttpAnswer answer;
    std::thread client;
    {
        boost::asio::io_context io;
        OnvifEndpoint endpoint(io, core, Credentials{kUser, kPassword});
        endpoint.start();
        std::thread runner([&] { io.run(); });
        client = std::thread([&answer, port = endpoint.port()] {
            answer = post(port, envelope("<tptz:SetPreset><tptz:ProfileToken>profile_1</tptz:ProfileToken>"
                                         "<tptz:PresetName>Door</tptz:PresetName></tptz:SetPreset>"),
                          "/onvif/ptz_service");
        });
        // Bounded: 250 looks, 20 ms apart, for the command to reach the core.
        for (int look = 0; look < 250 && core.heldCommands().empty(); ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        endpoint.stop();
        runner.join();
    }
    ASSERT_EQ(core.heldCommands().size(), 1u);
    std::thread([&core] { core.complete(core.heldCommands().front()); }).join();  // as a worker, after the end
    client.join();
    EXPECT_EQ(answer.status, 0u) << answer.body;
}

}  // namespace
}  // namespace pddll::host::onvif::testing
