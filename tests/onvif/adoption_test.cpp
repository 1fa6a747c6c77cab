// What ONVIF software reads before it adopts a device: the PTZ limits,
// speed and home position, the device service a setup flow calls first (the
// host's network as the system says, never changed), and a stream per device.
#include "onvif/device_options.h"
#include "onvif/services.h"
#include "onvif/soap_request.h"

#include "fake_core.h"
#include "soap_client.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace pddll::host::onvif::testing {
namespace {

using Strings = std::vector<std::string>;

ServiceOptions adoptedOptions() {
    ServiceOptions options;
    DeviceOptions first;
    first.video.streamUri = "rtsp://192.0.2.10:554/main?user=a&x=1";
    first.video.snapshotUri = "http://192.0.2.10/snap.jpg";
    first.video.width = 1280;
    first.video.height = 720;
    first.video.framesPerSecond = 30;
    first.homePreset = 7;
    options.devices["1"] = first;  // device 2: PTZ only, no home
    return options;
}

class Adoption : public ::testing::Test {
protected:
    // The answer's envelope (fault or not); "no answer" when none came at once.
    std::string ask(const std::string &operation) {
        const RequestRead read = readSoapRequest(envelope(operation, std::nullopt));
        EXPECT_TRUE(read.request) << read.fault.reason;
        if (!read.request) return "unread";
        std::vector<ServiceAnswer> answers;
        services.answer(*read.request, "http://127.0.0.1:8000", [&](ServiceAnswer answer) { answers.push_back(std::move(answer)); });
        return answers.size() == 1 ? answers.front().envelope : "no answer";
    }
    // The text of every element of this qualified name, in order.
    static Strings texts(const std::string &answer, const char *name) {
        pugi::xml_document document;
        EXPECT_TRUE(document.load_string(answer.c_str())) << answer;
        Strings found;
        for (const pugi::xpath_node &node : document.select_nodes(("//*[name()='" + std::string(name) + "']").c_str())) {
            found.push_back(node.node().child_value());
        }
        return found;
    }
    FakeCore core;
    OnvifServices services{core, adoptedOptions()};
};

std::string onProfile(const std::string &operation, const std::string &arguments = "", const char *profile = "profile_1") {
    return "<" + operation + "><tptz:ProfileToken>" + profile + "</tptz:ProfileToken>" + arguments + "</" + operation + ">";
}

std::string mediaOnProfile(const std::string &operation, const std::string &arguments = "", const char *profile = "profile_1") {
    return "<trt:" + operation + "><trt:ProfileToken>" + profile + "</trt:ProfileToken>" + arguments + "</trt:" + operation + ">";
}

TEST_F(Adoption, TheConfigurationNamesItsLimitsAndDefaultSpeed) {
    const std::string configuration =
        ask("<tptz:GetConfiguration><tptz:PTZConfigurationToken>ptz_profile_1</tptz:PTZConfigurationToken></tptz:GetConfiguration>");
    EXPECT_EQ(texts(configuration, "tt:URI"),
              (Strings{"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace",
                       "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace"}));
    EXPECT_EQ(texts(configuration, "tt:Min"), (Strings{"-1", "-1", "0"}));
    EXPECT_EQ(texts(configuration, "tt:Max"), (Strings{"1", "1", "1"}));
    EXPECT_NE(configuration.find("<tt:DefaultPTZSpeed><tt:PanTilt x=\"1\" y=\"1\" space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace\""),
              std::string::npos) << configuration;
    // In the order the schema has: the default spaces, the speed, then the limits.
    EXPECT_LT(configuration.find("DefaultContinuousZoomVelocitySpace"), configuration.find("DefaultPTZSpeed"));
    EXPECT_LT(configuration.find("DefaultPTZSpeed"), configuration.find("PanTiltLimits"));
    EXPECT_LT(configuration.find("PanTiltLimits"), configuration.find("ZoomLimits"));
}

TEST_F(Adoption, TheHomePositionIsTheDevicesHomePreset) {
    EXPECT_EQ(texts(ask("<tptz:GetNode><tptz:NodeToken>node_profile_1</tptz:NodeToken></tptz:GetNode>"), "tt:HomeSupported"), (Strings{"true"}));
    EXPECT_EQ(texts(ask("<tptz:GetNode><tptz:NodeToken>node_profile_2</tptz:NodeToken></tptz:GetNode>"), "tt:HomeSupported"), (Strings{"false"}));
    // Never stored: nothing to recall; no home at all on device 2.
    EXPECT_EQ(faultCodes(ask(onProfile("tptz:GotoHomePosition"))), "env:Receiver ter:Action ter:NoHomePosition");
    EXPECT_EQ(faultCodes(ask(onProfile("tptz:SetHomePosition", "", "profile_2"))), "env:Receiver ter:Action ter:NoHomePosition");
    EXPECT_EQ(faultCodes(ask(onProfile("tptz:GotoHomePosition", "", "profile_2"))), "env:Receiver ter:Action ter:NoHomePosition");
    EXPECT_TRUE(core.submitted().empty());
    EXPECT_EQ(faultCodes(ask(onProfile("tptz:SetHomePosition"))), "");
    EXPECT_EQ(faultCodes(ask(onProfile("tptz:GotoHomePosition", "<tptz:Speed><tt:PanTilt x='1' y='1'/></tptz:Speed>"))), "");
    EXPECT_EQ(describe(core.submitted(), "1"), (Strings{"store 7 Home", "goto 7"}));
    // Its outcome is the driver's, as any preset's.
    core.driverRefusesNext(-2, "pddll_errNoDevice");
    EXPECT_EQ(faultCodes(ask(onProfile("tptz:GotoHomePosition"))), "env:Receiver ter:Action ter:DriverRefused");
}

TEST_F(Adoption, TheDeviceServiceTellsTheHostsNetworkAsTheSystemHasIt) {
    const std::string interfaces = ask("<tds:GetNetworkInterfaces/>");
    EXPECT_EQ(faultCodes(interfaces), "") << interfaces;
    EXPECT_EQ(texts(interfaces, "tt:Address"), (Strings{"127.0.0.1"}));  // the address the request came to
    EXPECT_EQ(texts(interfaces, "tt:PrefixLength"), (Strings{"8"}));
    EXPECT_EQ(texts(interfaces, "tt:Name"), (Strings{"lo"}));
    EXPECT_EQ(texts(interfaces, "tt:HwAddress"), (Strings{"00:00:00:00:00:00"}));
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_EQ(texts(ask("<tds:GetHostname/>"), "tt:Name"), (Strings{name}));
    EXPECT_EQ(texts(ask("<tds:GetNTP/>"), "tt:FromDHCP"), (Strings{"false"}));
    EXPECT_EQ(faultCodes(ask("<tds:GetDNS/>")), "");
    EXPECT_EQ(texts(ask("<tds:GetNetworkProtocols/>"), "tt:Port"), (Strings{"8000"}));
    const std::string withCapabilities = ask("<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>");
    EXPECT_NE(withCapabilities.find("<tds:Capabilities><tptz:Capabilities"), std::string::npos) << withCapabilities;
    EXPECT_NE(withCapabilities.find("SnapshotUri=\"true\""), std::string::npos);
    for (const char *service : {"tds", "trt", "tptz"}) {
        const std::string answer = ask("<" + std::string(service) + ":GetServiceCapabilities/>");
        EXPECT_EQ(faultCodes(answer), "") << service;
        EXPECT_NE(answer.find("<" + std::string(service) + ":Capabilities"), std::string::npos) << answer;
    }
}

TEST_F(Adoption, SettingTheHostsNetworkClockOrUsersIsRefused) {
    for (const char *operation :
         {"<tds:SetHostname><tds:Name>evil</tds:Name></tds:SetHostname>", "<tds:SetNetworkInterfaces/>", "<tds:SetDNS/>", "<tds:SetNTP/>",
          "<tds:SetNetworkDefaultGateway/>", "<tds:SetNetworkProtocols/>", "<tds:SetSystemDateAndTime/>", "<tds:SystemReboot/>",
          "<tds:SetSystemFactoryDefault/>", "<tds:CreateUsers/>", "<tds:SetUser/>", "<tds:DeleteUsers/>"}) {
        EXPECT_EQ(faultCodes(ask(operation)), "env:Sender ter:OperationProhibited") << operation;
    }
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_NE(std::string(name), "evil");
    EXPECT_TRUE(core.submitted().empty());
}

TEST_F(Adoption, ADeviceWithAStreamHasVideoOnItsProfile) {
    const std::string profiles = ask("<trt:GetProfiles/>");
    EXPECT_EQ(texts(profiles, "tt:Encoding"), (Strings{"H264"}));  // device 1 only
    EXPECT_EQ(texts(profiles, "tt:Width"), (Strings{"1280"}));
    EXPECT_EQ(texts(profiles, "tt:FrameRateLimit"), (Strings{"30"}));
    EXPECT_EQ(texts(profiles, "tt:SourceToken"), (Strings{"video_source_1"}));
    EXPECT_LT(profiles.find("tt:VideoEncoderConfiguration"), profiles.find("tt:PTZConfiguration"));
    const std::string sources = ask("<trt:GetVideoSources/>");
    EXPECT_EQ(texts(sources, "tt:Framerate"), (Strings{"30"}));
    EXPECT_EQ(texts(ask("<trt:GetVideoSourceConfigurations/>"), "tt:SourceToken"), (Strings{"video_source_1"}));
    EXPECT_EQ(texts(ask("<trt:GetVideoEncoderConfigurations/>"), "tt:Encoding"), (Strings{"H264"}));
    EXPECT_EQ(texts(ask("<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>h264_1</trt:ConfigurationToken>"
                        "</trt:GetVideoEncoderConfiguration>"), "tt:Height"), (Strings{"720"}));
    EXPECT_EQ(faultCodes(ask("<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>h264_2</trt:ConfigurationToken>"
                             "</trt:GetVideoEncoderConfiguration>")), "env:Sender ter:InvalidArgVal ter:NoConfig");
    EXPECT_EQ(texts(ask("<trt:GetVideoEncoderConfigurationOptions><trt:ProfileToken>profile_1</trt:ProfileToken>"
                        "</trt:GetVideoEncoderConfigurationOptions>"), "tt:H264ProfilesSupported"), (Strings{"Main"}));
    EXPECT_EQ(texts(ask("<trt:GetVideoSourceConfigurationOptions/>"), "tt:VideoSourceTokensAvailable"), (Strings{"video_source_1"}));

    const std::string stream = "<trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>%s</tt:Protocol>"
                               "</tt:Transport></trt:StreamSetup>";
    const auto setup = [&](const char *protocol) { return stream.substr(0, stream.find("%s")) + protocol + stream.substr(stream.find("%s") + 2); };
    for (const char *protocol : {"RTSP", "UDP", "TCP"}) {
        EXPECT_EQ(texts(ask(mediaOnProfile("GetStreamUri", setup(protocol))), "tt:Uri"), (Strings{"rtsp://192.0.2.10:554/main?user=a&x=1"}))
            << protocol;
    }
    EXPECT_EQ(faultCodes(ask(mediaOnProfile("GetStreamUri", setup("HTTP")))), "env:Sender ter:InvalidArgVal ter:InvalidStreamSetup");
    EXPECT_EQ(faultCodes(ask(mediaOnProfile("GetStreamUri", "<trt:StreamSetup><tt:Stream>RTP-Multicast</tt:Stream></trt:StreamSetup>"))),
              "env:Sender ter:InvalidArgVal ter:InvalidStreamSetup");
    EXPECT_EQ(texts(ask(mediaOnProfile("GetSnapshotUri")), "tt:Uri"), (Strings{"http://192.0.2.10/snap.jpg"}));
    // Device 2 was given no stream: PTZ only.
    EXPECT_EQ(faultCodes(ask(mediaOnProfile("GetStreamUri", setup("RTSP"), "profile_2"))), "env:Receiver ter:Action ter:IncompleteConfiguration");
    EXPECT_EQ(faultCodes(ask(mediaOnProfile("GetSnapshotUri", "", "profile_2"))), "env:Receiver ter:Action ter:IncompleteConfiguration");
    EXPECT_TRUE(core.submitted().empty());
}

TEST(DeviceOptions, VideoModesAndUrisAreCheckedAsGiven) {
    const struct {
        const char *text;
        bool read;
    } modes[] = {{"1920x1080@25", true}, {"640x480@1", true}, {"8192x8192@240", true}, {"1920x1080", false}, {"1920x1080@0", false},
                 {"1920x1080@241", false}, {"8x8@25", false}, {"1920x@25", false}, {"x1080@25", false}, {"1920x1080@25fps", false},
                 {"-1920x1080@25", false}, {"99999999999x1080@25", false}, {"", false}};
    for (const auto &mode : modes) {
        DeviceVideo video;
        EXPECT_EQ(!readVideoMode(mode.text, video), mode.read) << mode.text;
    }
    DeviceVideo video;
    ASSERT_FALSE(readVideoMode("640x360@12", video));
    EXPECT_EQ(video.width * 10000 + video.height * 10 + video.framesPerSecond, 640u * 10000 + 3600 + 12);

    EXPECT_FALSE(checkStreamUri("rtsp://camera.local:554/stream1"));
    EXPECT_FALSE(checkStreamUri("https://camera.local/live.m3u8"));
    EXPECT_TRUE(checkStreamUri("rtsp:///no-host"));
    EXPECT_TRUE(checkStreamUri("file:///etc/passwd"));
    EXPECT_TRUE(checkStreamUri("rtsp://camera/a b"));
    EXPECT_TRUE(checkStreamUri("rtsp://camera/\x01"));
    EXPECT_TRUE(checkStreamUri("rtsp://camera/" + std::string(2000, 'a')));
    EXPECT_FALSE(checkSnapshotUri("http://camera/snap.jpg"));
    EXPECT_TRUE(checkSnapshotUri("rtsp://camera/snap"));
}

}  // namespace
}  // namespace pddll::host::onvif::testing
