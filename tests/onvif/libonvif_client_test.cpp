// A real ONVIF client this project did not write (Debian's libonvif, the
// library of onvif-tools) drives the endpoint on 127.0.0.1: it learns the
// clock, the capabilities and the profile, moves, stops, stores and recalls
// a preset with its own WS-Security digests, and every call reaches the
// recording fake as the device operation it stands for.
#include "endpoint_fixture.h"

#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <onvif.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <memory>

// Exported by libonvif, though its header leaves them out: its own request
// plumbing, for the one PTZ call it has no function for.
extern "C" {
xmlDocPtr sendCommandToCamera(char *cmd, char *xaddrs);
void addUsernameDigestHeader(xmlNodePtr root, xmlNsPtr ns_env, char *user, char *password, time_t offset);
void addHttpHeader(xmlDocPtr doc, xmlNodePtr root, char *xaddrs, char *post_type, char cmd[], int cmd_length);
int checkForXmlErrorMsg(xmlDocPtr doc, char error_msg[1024]);
}

namespace pddll::host::onvif::testing {
namespace {

using Strings = std::vector<std::string>;

class LibonvifClient : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(data.get(), 0, sizeof(OnvifData));
        const std::string url = "http://127.0.0.1:" + std::to_string(running.port()) + "/onvif/device_service";
        std::snprintf(data->xaddrs, sizeof data->xaddrs, "%s", url.c_str());
        std::snprintf(data->device_service, sizeof data->device_service, "%s", url.c_str());
        extractOnvifService(data->device_service, true);
        std::snprintf(data->username, sizeof data->username, "%s", kUser);
        std::snprintf(data->password, sizeof data->password, "%s", kPassword);
    }

    // SendAuxiliaryCommand through libonvif's own digest header and HTTP.
    int sendAuxiliaryCommand(const char *auxiliaryData) {
        xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
        xmlNodePtr root = xmlNewDocNode(doc, nullptr, BAD_CAST "Envelope", nullptr);
        xmlDocSetRootElement(doc, root);
        xmlNsPtr envelopeNs = xmlNewNs(root, BAD_CAST "http://www.w3.org/2003/05/soap-envelope", BAD_CAST "SOAP-ENV");
        xmlNsPtr ptzNs = xmlNewNs(root, BAD_CAST "http://www.onvif.org/ver20/ptz/wsdl", BAD_CAST "tptz");
        xmlSetNs(root, envelopeNs);
        addUsernameDigestHeader(root, envelopeNs, data->username, data->password, data->time_offset);
        xmlNodePtr body = xmlNewTextChild(root, envelopeNs, BAD_CAST "Body", nullptr);
        xmlNodePtr command = xmlNewTextChild(body, ptzNs, BAD_CAST "SendAuxiliaryCommand", nullptr);
        xmlNewTextChild(command, ptzNs, BAD_CAST "ProfileToken", BAD_CAST data->profileToken);
        xmlNewTextChild(command, ptzNs, BAD_CAST "AuxiliaryData", BAD_CAST auxiliaryData);
        char request[4096] = {0};
        addHttpHeader(doc, root, data->xaddrs, data->ptz_service, request, sizeof request);  // frees doc
        xmlDocPtr reply = sendCommandToCamera(request, data->xaddrs);
        if (reply == nullptr) return -1;
        const int result = checkForXmlErrorMsg(reply, data->last_error);
        xmlFreeDoc(reply);
        return result;
    }

    // libonvif's tokens differ only in Created's milliseconds within a second
    // (its nonce is seeded from the clock's second): each call in a new one.
    template <typename Call>
    int inNewMillisecond(Call call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return call();
    }

    RunningEndpoint running;
    std::unique_ptr<OnvifData> data = std::make_unique<OnvifData>();
};

TEST_F(LibonvifClient, DrivesAProfileThroughItsOwnCalls) {
    ASSERT_EQ(inNewMillisecond([&] { return getTimeOffset(data.get()); }), 0) << data->last_error;
    EXPECT_LE(std::llabs(static_cast<long long>(data->time_offset)), 2);
    ASSERT_EQ(inNewMillisecond([&] { return getCapabilities(data.get()); }), 0) << data->last_error;
    const std::string ptzAddress = "http://127.0.0.1:" + std::to_string(running.port()) + "/onvif/ptz_service";
    EXPECT_NE(std::string(data->ptz_service).find("/onvif/ptz_service"), std::string::npos) << data->ptz_service;
    ASSERT_EQ(inNewMillisecond([&] { return getProfileToken(data.get(), 0); }), 0) << data->last_error;
    EXPECT_STREQ(data->profileToken, "profile_1");
    ASSERT_EQ(inNewMillisecond([&] { return getProfile(data.get()); }), 0) << data->last_error;
    ASSERT_EQ(inNewMillisecond([&] { return getDeviceInformation(data.get()); }), 0) << data->last_error;
    EXPECT_STREQ(data->serial_number, "1");

    ASSERT_EQ(inNewMillisecond([&] { return continuousMove(0.5f, -0.25f, 0.0f, data.get()); }), 0) << data->last_error;
    ASSERT_EQ(inNewMillisecond([&] { return moveStop(PAN_TILT_STOP, data.get()); }), 0) << data->last_error;
    char three[] = "3";
    ASSERT_EQ(inNewMillisecond([&] { return setPreset(three, data.get()); }), 0) << data->last_error;
    ASSERT_EQ(inNewMillisecond([&] { return continuousMove(-1.0f, 0.0f, 0.0f, data.get()); }), 0) << data->last_error;
    ASSERT_EQ(inNewMillisecond([&] { return moveStop(PAN_TILT_STOP, data.get()); }), 0) << data->last_error;
    ASSERT_EQ(inNewMillisecond([&] { return gotoPreset(three, data.get()); }), 0) << data->last_error;
    ASSERT_EQ(inNewMillisecond([&] { return sendAuxiliaryCommand("Jump"); }), 0) << data->last_error;
    EXPECT_EQ(describe(running.devices().submitted(), "profile_1"),
              (Strings{"move 50 -25 0", "move 0 0 0", "store 3", "move -100 0 0", "move 0 0 0", "goto 3", "aux 4"}));
    EXPECT_TRUE(describe(running.devices().submitted(), "profile_2").empty());
}

TEST_F(LibonvifClient, WithTheWrongPasswordReachesNoDevice) {
    ASSERT_EQ(inNewMillisecond([&] { return getTimeOffset(data.get()); }), 0) << data->last_error;  // needs no credentials
    std::snprintf(data->password, sizeof data->password, "%s", "not the password");
    ASSERT_EQ(inNewMillisecond([&] { return getCapabilities(data.get()); }), 0) << data->last_error;  // where the services are: no credentials either
    std::snprintf(data->profileToken, sizeof data->profileToken, "%s", "profile_1");
    EXPECT_NE(inNewMillisecond([&] { return continuousMove(0.5f, 0.0f, 0.0f, data.get()); }), 0);
    EXPECT_NE(std::string(data->last_error).find("NotAuthorized"), std::string::npos) << data->last_error;
    char three[] = "3";
    EXPECT_NE(inNewMillisecond([&] { return gotoPreset(three, data.get()); }), 0);
    EXPECT_NE(inNewMillisecond([&] { return sendAuxiliaryCommand("Jump"); }), 0);
    EXPECT_TRUE(running.devices().submitted().empty());
}

}  // namespace
}  // namespace pddll::host::onvif::testing
