// ptzhost-driver: loads one driver and performs the calls its host sends
// over the protocol, reporting each result and callback. A driver that
// crashes, hangs, exits or prints does so here, where the host can see it
// and end it, never in the host itself.
//   ptzhost-driver [--memory-mib N]    (the host starts it; not for users)
#include "ptzhost-driver/channel.h"
#include "observe/convention_probe.h"
#include "ptzhost-driver/crash_report.h"
#include "observe/observed_driver.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <cxxabi.h>
#include <sys/resource.h>
#endif

namespace {

using namespace pddll::host;
using protocol::Reader;
using protocol::Type;
using protocol::Writer;

void limitMemory(int argc, char **argv) {
#if !defined(_WIN32)
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--memory-mib") != 0) continue;
        const rlim_t bytes = static_cast<rlim_t>(std::strtoull(argv[i + 1], nullptr, 10)) << 20;
        if (bytes > 0) {
            const rlimit limit{bytes, bytes};
            setrlimit(RLIMIT_AS, &limit);
        }
    }
#else
    (void)argc;
    (void)argv;
#endif
}

class Server {
public:
    Server() : channel_(HostChannel::takeStandardStreams()) { reportCrashes(channel_); }

    int serve() {
        while (auto request = channel_.receive()) {
            try {
                handle(*request);
            } catch (const protocol::ProtocolError &) {
                return 3;  // the host sent what this protocol is not
            }
        }
        driver_.reset();  // unloads the driver, as a host does on exit
        return 0;
    }

private:
    // Runs a driver call such that a driver that ends its calling thread is
    // seen doing so, and reported: the process then ends.
    template <typename Call>
    void runCall(Call call) {
        bool returned = false;
        std::string failure;
        const auto body = [&] {
            try {
                call();
            } catch (const DriverError &error) {
                failure = error.what();
            }
            returned = true;
        };
#if defined(_WIN32)
        // ExitThread does not unwind the stack, so only a thread's end tells
        // that a driver ended it: each call gets a thread of its own.
        std::thread thread([&] {
            reserveStackForCrashReport();
            body();
        });
        thread.join();
#else
        // pthread_exit unwinds the thread it ends, so the call runs right
        // here: a hand-over to another thread would cost a wake-up per call.
        try {
            body();
        } catch (abi::__forced_unwind &) {
            threadEnded();  // does not return, so the unwinding goes no further
        }
#endif
        if (!returned) threadEnded();
        if (!failure.empty()) {
            Writer frame(Type::callFailed);
            frame.bytes(failure);
            channel_.send(frame);
        }
    }

    [[noreturn]] void threadEnded() {
        Writer frame(Type::threadEnded);
        channel_.send(frame);
        std::_Exit(4);
    }

    void reply(const CallResult &result) {
        Writer frame(Type::result);
        frame.i64(result.value).u64(result.nanos);
        channel_.send(frame);
    }

    int32_t answer(const CallbackEvent &event) {
        Writer frame(Type::callback);
        protocol::putCallback(frame, event);
        channel_.send(frame);
        if (event.late) return 0;
        auto reply = channel_.receive();
        if (!reply || reply->type() != Type::answer) std::_Exit(3);
        const int32_t result = reply->i32();
        reply->end();
        return result;
    }

    void load(Reader &request) {
        const std::string path = request.bytes(4096);
        request.end();
        runCall([&] {
            try {
                driver_ = std::make_unique<ObservedDriver>(
                    path, [this](const CallbackEvent &event) { return answer(event); });
            } catch (const DriverError &error) {
                Writer frame(Type::loadFailed);
                frame.bytes(error.what());
                channel_.send(frame);
                return;
            }
            Writer frame(Type::loaded);
            protocol::putExports(frame, driver_->exports());
            channel_.send(frame);
        });
    }

    void handle(Reader &request) {
        if (request.type() == Type::load) return load(request);
        if (request.type() == Type::settle) {
            const int32_t millis = request.i32();
            request.end();
            std::this_thread::sleep_for(std::chrono::milliseconds(millis < 0 ? 0 : millis > 10000 ? 10000 : millis));
            Writer frame(Type::settled);
            return channel_.send(frame);
        }
        if (!driver_) throw protocol::ProtocolError("a call before the driver was loaded");
        ObservedDriver &driver = *driver_;
        switch (request.type()) {
            case Type::modelList: {
                request.end();
                return runCall([&] {
                    Writer frame(Type::models);
                    protocol::putModels(frame, driver.modelList());
                    channel_.send(frame);
                });
            }
            case Type::capabilities: {
                request.end();
                return runCall([&] {
                    Writer frame(Type::document);
                    frame.text(driver.capabilities());
                    channel_.send(frame);
                });
            }
            case Type::icon: {
                const int64_t a = request.i64(), b = request.i64();
                request.end();
                return runCall([&] {
                    Writer frame(Type::iconData);
                    protocol::putIcon(frame, driver.icon(a, b));
                    channel_.send(frame);
                });
            }
            case Type::init: {
                const uint64_t context = request.u64();
                const int64_t initValue = request.i64(), notRead = request.i64();
                const uint8_t sink = request.u8();
                request.end();
                return runCall([&] { reply(driver.init(context, initValue, notRead, sink == 1 ? 1 : 0)); });
            }
            case Type::release: {
                const uint64_t handle = request.u64();
                request.end();
                return runCall([&] { reply(driver.release(handle)); });
            }
            case Type::execute: {
                const uint64_t handle = request.u64();
                const int32_t command = request.i32(), argument = request.i32();
                request.end();
                return runCall([&] { reply(driver.execute(handle, command, argument)); });
            }
            case Type::move: {
                const uint64_t handle = request.u64();
                const int32_t pan = request.i32(), tilt = request.i32(), zoom = request.i32();
                request.end();
                return runCall([&] { reply(driver.movePtz(handle, pan, tilt, zoom)); });
            }
            case Type::event: {
                const uint64_t handle = request.u64();
                const auto name = request.optionalText(kMaxNameBytes);
                const auto value = request.optionalText(kMaxNameBytes);
                request.end();
                return runCall([&] { reply(driver.handleEvent(handle, name, value)); });
            }
            case Type::moveAtOnce: {
                const std::vector<MoveCall> calls = protocol::getMoveCalls(request);
                request.end();
                return runCall([&] {
                    Writer frame(Type::movedAtOnce);
                    protocol::putConcurrentReport(frame, driver.movePtzAtOnce(calls));
                    channel_.send(frame);
                });
            }
            case Type::convention: {
                request.end();
                return runCall([&] {
                    Writer frame(Type::conventions);
                    protocol::putConventions(frame, probeConventions(driver.library()));
                    channel_.send(frame);
                });
            }
            default:
                throw protocol::ProtocolError("an unknown request");
        }
    }

    HostChannel channel_;
    std::unique_ptr<ObservedDriver> driver_;
};

}  // namespace

int main(int argc, char **argv) {
    limitMemory(argc, argv);
    Server server;
    return server.serve();
}
