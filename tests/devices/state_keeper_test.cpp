// The state keeper of one serve run: entries matched to this run's devices by
// URI, the others written back as they were; changes written by its own
// thread, coalesced, never waited for by the device that changed; a failed
// write said once and tried again until one succeeds; nothing pending lost
// at the end. And the pool's store answered while the disk holds its write.
#include "devices/device_pool.h"
#include "devices/state_keeper.h"
#include "host_fixture.h"
#include "temp_folder.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace devices = pddll::host::devices;
using devices::KeptDevice;
using devices::KeptState;
using devices::KeptStateStatus;
using devices::StateKeeper;
using pddll::host::Capabilities;
using state_test::TempFolder;
using namespace std::chrono_literals;

Capabilities driver() {
    Capabilities capabilities;
    capabilities.presets = pddll::host::PresetRange{1, 22};
    capabilities.parameters = {{"address", "1"}, {"Acceleration", "0"}};
    return capabilities;
}

KeptDevice entry(const std::string &id, const std::string &uri, int32_t preset, const std::string &name) {
    return {id, uri, {{"address", id}}, {{preset, name, {}}}};
}

// A write that the test holds until it lets it go, and what each write was given.
class HeldDisk {
public:
    StateKeeper::Write write() {
        return [this](const std::string &path, const KeptState &state) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++started_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
            if (failing_) throw std::runtime_error(path + ": the disk is full");
            written_.push_back(state);
        };
    }
    void hold(bool held) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = held;
        changed_.notify_all();
    }
    void fail(bool failing) {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_ = failing;
    }
    bool waitStarted(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return started_ >= count; });
    }
    std::vector<KeptState> written() {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    size_t started() {
        std::lock_guard<std::mutex> lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false, failing_ = false;
    size_t started_ = 0;
    std::vector<KeptState> written_;
};

TEST(StateKeeper, MatchesDevicesByUriAndWritesTheOthersBackAsTheyWere) {
    const TempFolder folder;
    const std::string path = folder.file("serve.state");
    KeptState before;
    before.devices = {entry("1", "tcp:127.0.0.1:4001", 1, "first A"), entry("2", "tcp:127.0.0.1:4002", 2, "B"),
                      entry("3", "tcp:127.0.0.1:4001", 3, "second A"), entry("4", "log", 4, "log")};
    devices::writeStateFile(path, before);

    StateKeeper keeper(path);
    // B first, then A twice, then a device the file never saw.
    const auto kept = keeper.match({"tcp:127.0.0.1:4002", "tcp:127.0.0.1:4001", "tcp:127.0.0.1:4001", "tcp:127.0.0.1:4009"},
                                   driver());
    ASSERT_EQ(kept.size(), 4u);
    ASSERT_TRUE(kept[0] && kept[1] && kept[2]);
    EXPECT_EQ(kept[0]->presets[0].name, "B");
    EXPECT_EQ(kept[1]->presets[0].name, "first A") << "the first device of a URI takes its first entry";
    EXPECT_EQ(kept[2]->presets[0].name, "second A") << "the second device of a URI takes its second entry";
    EXPECT_FALSE(kept[3]) << "a device the file does not know starts afresh";
    EXPECT_EQ(keeper.notes(), (std::vector<std::string>{
                                  "tcp:127.0.0.1:4002 was device 2 in the state file, is device 1 now",
                                  "tcp:127.0.0.1:4001 was device 1 in the state file, is device 2 now",
                                  "kept, not in this run: \"log\" (1 preset, 1 parameter)",
                              }));

    std::vector<KeptDevice> now = {*kept[0], *kept[1], *kept[2], {"4", "tcp:127.0.0.1:4009", {}, {}}};
    std::mutex nowMutex;
    keeper.start(
        [&](size_t i) {
            std::lock_guard<std::mutex> lock(nowMutex);
            return now[i];
        },
        {});
    {
        std::lock_guard<std::mutex> lock(nowMutex);
        now[3].presets = {{7, "new", devices::PtzAxes{1, 2, 3}}};
    }
    keeper.changed(3);
    keeper.stop();
    const auto after = devices::readStateFile(path, driver());
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->devices.size(), 5u);
    EXPECT_EQ(after->devices[0].id, "1");
    EXPECT_EQ(after->devices[0].uri, "tcp:127.0.0.1:4002");
    EXPECT_EQ(after->devices[1].presets[0].name, "first A");
    EXPECT_EQ(after->devices[2].id, "3");
    ASSERT_EQ(after->devices[3].presets.size(), 1u);
    EXPECT_EQ(after->devices[3].presets[0].name, "new");
    EXPECT_TRUE(after->devices[3].presets[0].position == (devices::PtzAxes{1, 2, 3}));
    EXPECT_TRUE(after->devices[4].uri == "log" && after->devices[4].id == "4" &&
                after->devices[4].presets[0].name == "log" && after->devices[4].parameters[0].value == "4")
        << "the entry of a device not in this run is written as it was";
}

TEST(StateKeeper, AChangeNeverWaitsForTheDiskAndTheLastStateIsWrittenAtTheEnd) {
    const TempFolder folder;
    HeldDisk disk;
    StateKeeper keeper(folder.file("serve.state"), disk.write());
    keeper.match({"log"}, driver());
    std::atomic<int> value{0};
    keeper.start([&](size_t) { return KeptDevice{"1", "log", {{"address", std::to_string(value.load())}}, {}}; }, {});
    disk.hold(true);
    value = 1;
    keeper.changed(0);
    ASSERT_TRUE(disk.waitStarted(1));
    // The disk holds the first write: changes go on at once meanwhile.
    auto changes = std::async(std::launch::async, [&] {
        for (int v = 2; v <= 1000; ++v) {
            value = v;
            keeper.changed(0);
        }
    });
    EXPECT_EQ(changes.wait_for(10s), std::future_status::ready) << "a change waited for the disk";
    disk.hold(false);
    keeper.stop();
    const auto written = disk.written();
    ASSERT_FALSE(written.empty());
    EXPECT_LE(written.size(), 3u) << "1,000 changes while one write was held: coalesced into few writes";
    EXPECT_EQ(written.back().devices[0].parameters[0].value, "1000") << "the last change was not written at the end";
}

TEST(StateKeeper, AFailedWriteIsSaidOnceAndTriedAgainUntilOneSucceeds) {
    const TempFolder folder;
    HeldDisk disk;
    StateKeeper keeper(folder.file("serve.state"), disk.write());
    keeper.match({"log"}, driver());
    std::mutex mutex;
    std::condition_variable told;
    std::vector<KeptStateStatus> changes;
    keeper.start([&](size_t) { return KeptDevice{"1", "log", {}, {}}; },
                 [&](const KeptStateStatus &status) {
                     std::lock_guard<std::mutex> lock(mutex);
                     changes.push_back(status);
                     told.notify_all();
                 });
    const auto waitChanges = [&](size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return told.wait_for(lock, 10s, [&] { return changes.size() >= count; });
    };
    disk.fail(true);
    keeper.changed(0);
    ASSERT_TRUE(waitChanges(1));
    EXPECT_FALSE(keeper.status().kept);
    EXPECT_NE(keeper.status().fault.find("the disk is full"), std::string::npos) << keeper.status().fault;
    // Further changes and retries while it fails: no more news.
    keeper.changed(0);
    ASSERT_TRUE(disk.waitStarted(3)) << "a failed write was not tried again without a change";
    disk.fail(false);
    ASSERT_TRUE(waitChanges(2)) << "the state was never kept again after the disk recovered";
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[0].kept);
    EXPECT_TRUE(changes[1].kept);
    EXPECT_EQ(changes[1].file, folder.file("serve.state"));
    EXPECT_TRUE(keeper.status().kept && keeper.status().fault.empty());
}

TEST(StateKeeper, ASecondKeeperOfTheFileIsRefusedNamingTheFirstProcess) {
    const TempFolder folder;
    const std::string path = folder.file("serve.state");
    const StateKeeper first(path);
    try {
        StateKeeper second(path);
        ADD_FAILURE() << "two keepers of one file";
    } catch (const devices::StateFileRefused &refused) {
        EXPECT_NE(std::string(refused.what()).find("process " + std::to_string(::getpid())), std::string::npos)
            << refused.what();
    }
}

// The pool answers a store once the driver's call ended, whatever the disk
// is doing; the store reaches the file when the disk lets it, by the end.
TEST(DevicePoolState, AStoreIsAnsweredWhileTheDiskHoldsItsWrite) {
    const TempFolder folder;
    HeldDisk disk;
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    devices::PoolOptions options;
    options.driver = pddll::test::driverPath();
    options.stateFile = folder.file("serve.state");
    options.writeState = disk.write();
    {
        devices::DevicePool pool(io, options);
        pool.openDevices();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pool.device("1")->driver != devices::DriverState::open && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(pool.device("1")->driver, devices::DriverState::open);
        disk.hold(true);
        const auto store = [&](int32_t preset) {
            auto outcome = std::make_shared<std::promise<devices::Outcome>>();
            auto answered = outcome->get_future();
            pddll::host::Operation operation = pddll::host::Operation::storePresetNumber(preset);
            operation.name = "Door " + std::to_string(preset);
            pool.submit("1", operation, [outcome](const devices::Outcome &o) { outcome->set_value(o); });
            return answered;
        };
        auto first = store(5);
        ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(first.get().kind, devices::Outcome::Kind::called);
        ASSERT_TRUE(disk.waitStarted(1));
        auto second = store(6);
        ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "a store waited for the disk";
        EXPECT_EQ(second.get().kind, devices::Outcome::Kind::called);
        EXPECT_TRUE(disk.written().empty()) << "the disk was still holding the first write";
        disk.hold(false);
        pool.stop();
    }
    io.stop();
    loop.join();
    const auto written = disk.written();
    ASSERT_FALSE(written.empty());
    const auto &presets = written.back().devices.at(0).presets;
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets[1].name, "Door 6");
}

}  // namespace
