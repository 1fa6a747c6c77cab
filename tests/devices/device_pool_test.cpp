// The device core's pool against our driver (loaded by path, in its driver
// process) and a device that keeps dropping its link: every attempt frees
// what it held, so a flapping or absent device costs no memory over time.
#include "devices/device_pool.h"
#include "host_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace devices = pddll::host::devices;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A device that accepts each connection and closes it at once; the pool
// then sees its link come up and drop, again and again.
class FlappingDevice {
public:
    FlappingDevice() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            while (!ending_) {
                boost::system::error_code error;
                tcp::socket socket(io_);
                acceptor_.accept(socket, error);
                socket.close(error);
            }
        });
    }
    ~FlappingDevice() {
        ending_ = true;
        boost::system::error_code ignored;
        tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ignored);  // ends the blocking accept
        thread_.join();
    }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

size_t heapInUse() { return mallinfo2().uordblks; }

TEST(DevicePool, AFlappingLinkCostsNoMemoryOverAThousandAttempts) {
    FlappingDevice device;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    // However the test ends, the loop ends with it.
    struct LoopEnd {
        asio::io_context &io;
        std::thread &loop;
        ~LoopEnd() {
            io.stop();
            if (loop.joinable()) loop.join();
        }
    } loopEnd{io, loop};

    devices::PoolOptions options;
    options.driver = pddll::test::driverPath();
    options.devices = {{"tcp:127.0.0.1:" + std::to_string(device.port()), pddll::host::kDefaultMoveMode, "", ""}};
    options.firstReconnectWait = 1ms;
    options.lastReconnectWait = 2ms;
    devices::DevicePool pool(io, options);

    std::mutex mutex;
    std::condition_variable changed;
    size_t connected = 0;
    pool.subscribe([&](const devices::DeviceEvent &event) {
        if (event.kind != devices::DeviceEvent::Kind::link || event.state != "connected") return;
        std::lock_guard lock(mutex);
        ++connected;
        changed.notify_all();
    });
    pool.openDevices();
    const auto waitFor = [&](size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return connected >= count; });
    };
    ASSERT_TRUE(waitFor(100));
    const size_t before = heapInUse();
    ASSERT_TRUE(waitFor(1100)) << "the link came back " << connected << " times in a minute";
    const size_t after = heapInUse();
    pool.stop();
    work.reset();
    // A thousand attempts that each kept their link would hold megabytes.
    EXPECT_LT(after, before + before / 20 + 64 * 1024)
        << "heap in use " << before << " bytes after 100 attempts, " << after << " after 1,100";
    std::cout << "heap in use: " << before << " bytes after 100 attempts, " << after << " after 1,100\n";
}

}  // namespace
