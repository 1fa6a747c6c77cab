// A real ONVIF client this project did not write (Debian's libonvif, the
// library of onvif-tools) drives the endpoint on 127.0.0.1: it learns the
// clock, the capabilities and the profile, moves, stops, stores and recalls
// a preset with its own WS-Security digests, and every call reaches the
// recording fake as the device operation it stands for.
#include "endpoint_fixture.h"

#include "libonvif_aux.h"

#include <gtest/gtest.h>
#include <onvif.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <memory>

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
    ASSERT_EQ(inNewMillisecond([&] { return sendAuxiliaryCommand(*data, "Jump"); }), 0) << data->last_error;
    EXPECT_EQ(describe(running.core().submitted(), "1"),
              (Strings{"move 50 -25 0", "move 0 0 0", "store 3", "move -100 0 0", "move 0 0 0", "goto 3", "aux 4"}));
    EXPECT_TRUE(describe(running.core().submitted(), "2").empty());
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
    EXPECT_NE(inNewMillisecond([&] { return sendAuxiliaryCommand(*data, "Jump"); }), 0);
    EXPECT_TRUE(running.core().submitted().empty());
}

}  // namespace
}  // namespace pddll::host::onvif::testing
