// serve's descriptor budget: how many devices a limit holds, with room for
// the driver processes that start at once, alone or sharing driver processes.
#include "ptzhost/descriptor_budget.h"

#include <gtest/gtest.h>

namespace {

using ptzhost::devicesWithin;

TEST(DescriptorBudget, HoldsTheDevicesWithRoomForTheStartsAtTheirPeak) {
    // 64 beside the devices, 8 starts at once of 5 more each, 4 a device.
    struct Case {
        std::size_t descriptors, devices;
    } const cases[] = {{0, 0}, {104, 0}, {107, 0}, {108, 1}, {1024, 230}, {20000, 4974}, {40104, 10000}};
    for (const Case &c : cases) EXPECT_EQ(devicesWithin(c.descriptors), c.devices) << c.descriptors;
}

TEST(DescriptorBudget, DevicesThatShareDriverProcessesShareTheirPipes) {
    // A link each, three pipes a driver process, a process for every `shared` devices.
    struct Case {
        std::size_t descriptors, shared, devices;
    } const cases[] = {
        {20000, 1, 4974},   // 4 a device
        {20000, 4, 11368},  // 1.75 a device: 10,000 fit in a hard limit of 20,000
        {20000, 8, 14469},  // 1.375 a device
        {108, 1, 1},
        {107, 4, 0},
        {109, 4, 2},        // two devices and their process: 104 + 2 + 3
    };
    for (const Case &c : cases) {
        const std::size_t devices = ptzhost::devicesWithin(c.descriptors, c.shared);
        EXPECT_EQ(devices, c.devices) << c.descriptors << " " << c.shared;
        EXPECT_LE(ptzhost::descriptorsFor(devices, c.shared), c.descriptors);
        EXPECT_GT(ptzhost::descriptorsFor(devices + 1, c.shared), c.descriptors);
    }
    // No limit: every device asked for.
    EXPECT_EQ(devicesWithin(SIZE_MAX, 4), SIZE_MAX);
}

}  // namespace
