// onvif_client: a session of Debian's libonvif (an ONVIF client this project
// did not write) against an endpoint, one step an argument, for tests that
// drive a running endpoint as a separate process.
//   onvif_client DEVICE_URL CREDENTIALS_FILE [--profile INDEX] STEP...
//   steps: "capabilities" "information" "profile" "move X Y Z" "absolute X Y Z" "stop" "set N" "goto N" "aux NAME"
// The credentials file holds one line user:password. Prints "ok STEP" or
// "failed STEP: why" for each step; stops with status 1 at the first failure.
// "information" (GetDeviceInformation) also prints "serial SERIAL".
#include "libonvif_aux.h"

#include <onvif.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

bool readCredentials(const char *path, OnvifData &data) {
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line)) return false;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon >= sizeof data.username || line.size() - colon > sizeof data.password) return false;
    std::snprintf(data.username, sizeof data.username, "%s", line.substr(0, colon).c_str());
    std::snprintf(data.password, sizeof data.password, "%s", line.substr(colon + 1).c_str());
    return true;
}

// libonvif seeds its nonce from the clock's second, so two of its tokens
// differ only in Created's milliseconds: two calls in one millisecond send
// the same token, which the endpoint refuses as a replay. Each call here
// starts in a millisecond of its own.
template <typename Call>
int spaced(Call call) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return call();
}

int runStep(const std::string &step, OnvifData &data, int profileIndex) {
    float x = 0, y = 0, z = 0;
    char word[128] = {0};
    if (step == "capabilities") return spaced([&] { return getCapabilities(&data); });
    if (step == "information") {
        const int read = spaced([&] { return getDeviceInformation(&data); });
        if (read == 0) std::printf("serial %s\n", data.serial_number);
        return read;
    }
    if (step == "profile") {
        const int found = spaced([&] { return getProfileToken(&data, profileIndex); });
        return found != 0 ? found : spaced([&] { return getProfile(&data); });
    }
    if (std::sscanf(step.c_str(), "move %f %f %f", &x, &y, &z) == 3) return spaced([&] { return continuousMove(x, y, z, &data); });
    if (std::sscanf(step.c_str(), "absolute %f %f %f", &x, &y, &z) == 3) {
        return spaced([&] { return pddll::host::onvif::testing::absoluteMove(data, x, y, z); });
    }
    if (step == "stop") {
        const int panTilt = spaced([&] { return moveStop(PAN_TILT_STOP, &data); });
        return panTilt != 0 ? panTilt : spaced([&] { return moveStop(ZOOM_STOP, &data); });
    }
    if (std::sscanf(step.c_str(), "set %127s", word) == 1) return spaced([&] { return setPreset(word, &data); });
    if (std::sscanf(step.c_str(), "goto %127s", word) == 1) return spaced([&] { return gotoPreset(word, &data); });
    if (step.rfind("aux ", 0) == 0) {
        return spaced([&] { return pddll::host::onvif::testing::sendAuxiliaryCommand(data, step.c_str() + 4); });
    }
    std::snprintf(data.last_error, sizeof data.last_error, "unknown step");
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: onvif_client DEVICE_URL CREDENTIALS_FILE [--profile INDEX] STEP...\n");
        return 2;
    }
    auto data = std::make_unique<OnvifData>();
    std::memset(data.get(), 0, sizeof(OnvifData));
    std::snprintf(data->xaddrs, sizeof data->xaddrs, "%s", argv[1]);
    std::snprintf(data->device_service, sizeof data->device_service, "%s", argv[1]);
    extractOnvifService(data->device_service, true);
    if (!readCredentials(argv[2], *data)) {
        std::fprintf(stderr, "onvif_client: %s does not hold one line user:password\n", argv[2]);
        return 2;
    }
    int argument = 3, profileIndex = 0;
    if (argc > 4 && std::strcmp(argv[3], "--profile") == 0) {
        profileIndex = std::atoi(argv[4]);
        argument = 5;
    }
    if (getTimeOffset(data.get()) != 0) {
        std::printf("failed clock: %s\n", data->last_error);
        return 1;
    }
    for (; argument < argc; ++argument) {
        const std::string step = argv[argument];
        if (runStep(step, *data, profileIndex) != 0) {
            std::printf("failed %s: %s\n", step.c_str(), data->last_error);
            return 1;
        }
        std::printf("ok %s\n", step.c_str());
        std::fflush(stdout);
    }
    return 0;
}
