// The backend of `ptzhost serve`: each device's link, queue, worker and driver instance.
#include "console/backend/console_backend.h"

#include "text/bytes_text.h"
#include "descriptors/capabilities.h"
#include "console/backend/command_queue.h"
#include "transport/connection.h"
#include "console/backend/driver_json.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

namespace pddll::host::console {

namespace {

namespace transport = pddll::host::transport;
using nlohmann::json;
using pddll::host::CallbackEvent;
using pddll::host::CallbackKind;
using pddll::host::CallResult;
using Clock = std::chrono::steady_clock;

constexpr const char *kQueueFull = "the device's queue is full: its driver or link is not keeping up";
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kFirstBackoff = std::chrono::milliseconds(250);
constexpr auto kLastBackoff = std::chrono::seconds(8);

enum class Link { connected, down, log };

const char *linkName(Link link) {
    return link == Link::connected ? "connected" : link == Link::down ? "down" : "log";
}

}  // namespace

class ConsoleBackend::Device {
public:
    // A device with a reason `notOpened` stays failed with it: it has no
    // link, no worker and no driver process, and takes no command.
    Device(boost::asio::io_context &io, std::string id, const std::string &uri, Moves moves,
           const ConsoleOptions &options, std::function<void(const std::string &)> emit,
           const std::string &notOpened = "")
        : id_(std::move(id)), uri_(uri.empty() ? "log" : uri), moves_(moves), io_(io), options_(options),
          emit_(std::move(emit)),
          reconnect_(io),
          queue_(options.queueCapacity) {
        if (!notOpened.empty()) {
            driverState_ = "failed";
            fault_ = notOpened;
            if (!uri.empty()) link_ = Link::down;
            queue_.stop();
            return;
        }
        if (!uri.empty()) {
            endpoint_ = transport::parseEndpoint(uri);
            if (const auto *serial = std::get_if<transport::SerialEndpoint>(&*endpoint_)) {
                baud_ = serial->baud;
            } else {
                baud_ = options.deviceBaud;
            }
            link_ = Link::down;
            firstAttemptDone_ = firstAttempt_.get_future();
            boost::asio::post(io_, [this] { connect(); });
        }
        worker_ = std::thread([this] { work(); });
    }

    ~Device() { stop(); }

    // Asks the worker to end; stop() then waits for it. Devices are asked
    // all at once, so that they end together rather than one after another.
    void requestStop() {
        stopRequested_ = true;
        queue_.stop();
    }

    void stop() {
        requestStop();
        if (worker_.joinable()) worker_.join();
        // The link lives on the loop: closed there, and waited for.
        auto closed = std::make_shared<std::promise<void>>();
        auto done = closed->get_future();
        boost::asio::post(io_, [this, closed] {
            stopping_ = true;
            reconnect_.cancel();
            if (connection_) connection_->close();
            connection_.reset();
            closed->set_value();
        });
        if (!io_.stopped()) done.wait_for(std::chrono::seconds(2));
    }

    const std::string &id() const { return id_; }
    DeviceSummary summary() const { return {id_, uri_, moves_}; }

    std::optional<Operation> lastMove() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastMove_;
    }
    bool releasedAtEnd() const { return releasedAtEnd_; }

    json state() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {{"id", id_}, {"uri", pddll::host::escaped(uri_)}, {"link", linkName(link_)},
                {"moves", moves_ == Moves::position ? "position" : "speed"},
                {"driver", driverState_}, {"fault", fault_.empty() ? json() : json(pddll::host::escaped(fault_))}};
    }

    Submitted submit(const Operation &operation) {
        Operation replaced;
        Submitted submitted;
        submitted.outcome = queue_.push(operation, &replaced);
        const bool taken = submitted.outcome == PushOutcome::queued || submitted.outcome == PushOutcome::replacedMove;
        if (taken && operation.kind == Operation::move) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastMove_ = operation;
        }
        const std::string call = pddll::host::escaped(pddll::host::callText(operation));
        if (submitted.outcome == PushOutcome::replacedMove) {
            submitted.replacedCall = pddll::host::escaped(pddll::host::callText(replaced));
            event("replaced", {{"call", submitted.replacedCall}, {"by", call}});
        } else if (submitted.outcome == PushOutcome::full) {
            event("refused", {{"call", call}, {"message", kQueueFull}});
        }
        return submitted;
    }

    Submitted reopen() {
        Submitted submitted;
        submitted.outcome = queue_.push(console::Reopen{});
        if (submitted.outcome == PushOutcome::full) event("refused", {{"call", "reopen"}, {"message", kQueueFull}});
        return submitted;
    }

private:
    void event(const char *type, json fields) {
        fields["type"] = type;
        fields["device"] = id_;
        emit_(fields.dump());
    }

    // ------------------------------------------------------------ the link
    // (on the loop's thread)

    void connect() {
        if (stopping_) return;
        auto connection = std::make_shared<transport::Connection>(io_, *endpoint_);
        connection_ = connection;
        transport::LinkHandlers handlers;
        handlers.received = [this](transport::ReceivedChunk chunk) {
            event("received", {{"hex", pddll::host::hexPairs(chunk.bytes)}, {"text", pddll::host::printable(chunk.bytes)}});
        };
        handlers.dropped = [this, connection](const transport::Fault &fault) {
            if (connection_ != connection) return;
            setLink(Link::down, fault.message);
            scheduleReconnect();
        };
        connection->asyncOpen(kConnectTimeout, handlers, [this, connection](std::optional<transport::Fault> fault) {
            if (connection_ != connection) return;
            if (fault) {
                setLink(Link::down, fault->message);
                scheduleReconnect();
            } else {
                backoff_ = kFirstBackoff;
                setLink(Link::connected, everConnected_ ? "the link is back: reopening the instance" : "");
                // A device that comes back may have restarted and forgotten
                // what the opening told it: the instance opens again.
                if (everConnected_) queue_.push(console::Reopen{false});
                everConnected_ = true;
            }
            if (!firstAttemptOver_) {  // the worker waits for this one only
                firstAttemptOver_ = true;
                firstAttempt_.set_value();
            }
        });
    }

    void scheduleReconnect() {
        if (stopping_) return;
        reconnect_.expires_after(backoff_);
        backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kLastBackoff);
        reconnect_.async_wait([this](const boost::system::error_code &error) {
            if (!error) connect();
        });
    }

    void setLink(Link link, const std::string &message) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (link_ == link) return;
            link_ = link;
        }
        event("link", {{"state", linkName(link)}, {"message", pddll::host::escaped(message)}});
    }

    // ------------------------------------------------------------ the worker

    // Writes the bytes whole, or says why not; from the worker thread.
    std::optional<std::string> deliver(const std::string &bytes) {
        if (!endpoint_) return std::nullopt;
        const auto timeout = std::chrono::milliseconds(static_cast<long long>(options_.writeTimeoutSeconds * 1000));
        auto written = std::make_shared<std::promise<std::optional<std::string>>>();
        auto result = written->get_future();
        boost::asio::post(io_, [this, bytes, timeout, written] {
            if (!connection_ || link_ != Link::connected) {
                written->set_value("the link is down");
                return;
            }
            connection_->asyncWrite(bytes, timeout, [written](std::optional<transport::Fault> fault) {
                written->set_value(fault ? std::optional<std::string>(fault->message) : std::nullopt);
            });
        });
        if (result.wait_for(timeout + std::chrono::seconds(2)) != std::future_status::ready) {
            return std::string("the link did not answer");
        }
        return result.get();
    }

    int32_t answer(const CallbackEvent &callback) {
        if (callback.kind == CallbackKind::sendData && !endpoint_ && !callback.late) {
            // No device: the bytes are shown, never said to be delivered.
            event("callback", {{"kind", "sendData"},
                               {"count", callback.count},
                               {"hex", pddll::host::hexPairs(callback.bytes)},
                               {"text", pddll::host::printable(callback.bytes)},
                               {"logOnly", true}});
            return 0;
        }
        if (callback.late) return 0;
        if (callback.kind == CallbackKind::setParameter) {
            const std::string name = pddll::host::escaped(callback.name.text);
            const std::string value = pddll::host::escaped(callback.value.text);
            event("callback", {{"kind", "setParameter"}, {"name", name}, {"value", value}});
            event("parameter", {{"name", name}, {"value", value}});
            return 0;
        }
        const auto fault = deliver(callback.bytes);
        json fields = {{"kind", "sendData"},
                       {"count", callback.count},
                       {"hex", pddll::host::hexPairs(callback.bytes)},
                       {"text", pddll::host::printable(callback.bytes)},
                       {"delivered", !fault}};
        if (fault) fields["message"] = pddll::host::escaped(*fault);
        event("callback", fields);
        if (baud_ > 0 && !fault) {
            // The line is busy for ten bit times a byte (8N1): meanwhile a
            // newer move may take the place of a waiting one.
            const auto busy = std::chrono::duration<double>(10.0 * static_cast<double>(callback.bytes.size()) / baud_);
            lineFree_ = std::max(lineFree_, Clock::now()) + std::chrono::duration_cast<Clock::duration>(busy);
        }
        return fault ? -1 : 0;
    }

    void fail(const std::string &message) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            driverState_ = "failed";
            fault_ = message;
        }
        session_.reset();
        event("fault", {{"message", pddll::host::escaped(message)}});
    }

    void openDriver() {
        session_.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            driverState_ = "opening";
            fault_.clear();
        }
        try {
            pddll::host::SessionOptions session = options_.session;
            session.answer = [this](const CallbackEvent &callback) { return answer(callback); };
            session_ = pddll::host::openDriverSession(options_.driver, session);
            requireCode(*session_, {"pddll_init", "pddll_release", "pddll_execute", "pddll_movePtz",
                                    "pddll_handleEvent"});
            const uint64_t context = 0xC0FFEE00 + std::stoul(id_);
            const CallResult opened = session_->init(context, 0, 0, 0);
            event("call", {{"call", pddll::host::calls::init(context, 0, 0)}, {"result", opened.value}});
            if (opened.value == 0) return fail("pddll_init returned a null handle");
            instance_ = static_cast<uint64_t>(opened.value);
            std::lock_guard<std::mutex> lock(mutex_);
            driverState_ = "open";
        } catch (const std::exception &error) {
            fail(error.what());
        }
    }

    // Releases the instance and opens it again in the same driver process;
    // a driver that failed is started afresh.
    void reopenInstance() {
        if (!session_ || instance_ == 0) return openDriver();
        try {
            const CallResult released = session_->release(instance_);
            instance_ = 0;
            event("call", {{"call", pddll::host::calls::kRelease}, {"result", released.value}});
            const uint64_t context = 0xC0FFEE00 + std::stoul(id_);
            const CallResult opened = session_->init(context, 0, 0, 0);
            event("call", {{"call", pddll::host::calls::init(context, 0, 0)}, {"result", opened.value}});
            if (opened.value == 0) return fail("pddll_init returned a null handle");
            instance_ = static_cast<uint64_t>(opened.value);
            event("reopened", {{"message", "the instance was released and opened again"}});
        } catch (const std::exception &error) {
            fail(error.what());
        }
    }

    // Releases the instance and ends its driver process (a driver that
    // fails meanwhile is ended all the same), then starts both afresh.
    void restartDriver() {
        if (session_ && instance_ != 0) {
            try {
                const CallResult released = session_->release(instance_);
                event("call", {{"call", pddll::host::calls::kRelease}, {"result", released.value}});
            } catch (const std::exception &) {
                // the driver is ended below whatever it did
            }
        }
        instance_ = 0;
        openDriver();
    }

    void perform(const Operation &operation) {
        if (!session_) {
            event("fault", {{"message", "not sent: the driver failed; reopen it"}});
            return;
        }
        try {
            const CallResult result = pddll::host::apply(*session_, instance_, operation);
            event("call", {{"call", pddll::host::escaped(pddll::host::callText(operation))}, {"result", result.value}});
        } catch (const std::exception &error) {
            fail(error.what());
        }
    }

    void work() {
        // The instance opens once the link's first attempt is over, so that
        // the driver's opening text reaches a device that is there.
        if (endpoint_) {
            const auto until = Clock::now() + kConnectTimeout + std::chrono::seconds(1);
            while (!stopRequested_ && Clock::now() < until &&
                   firstAttemptDone_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            }
        }
        if (stopRequested_) return;
        openDriver();
        for (;;) {
            // While the line still carries the last bytes, newer moves
            // replace waiting ones rather than queue behind them.
            const auto wait = lineFree_ - Clock::now();
            if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
            const auto command = queue_.take();
            if (!command) break;
            if (const auto *operation = std::get_if<Operation>(&*command)) {
                perform(*operation);
            } else if (std::get<console::Reopen>(*command).freshDriverProcess) {
                restartDriver();
            } else {
                reopenInstance();
            }
        }
        if (session_ && instance_ != 0) {
            try {
                const CallResult released = session_->release(instance_);
                releasedAtEnd_ = true;
                event("call", {{"call", pddll::host::calls::kRelease}, {"result", released.value}});
            } catch (const std::exception &error) {
                event("fault", {{"message", pddll::host::escaped(error.what())}});  // ending anyway
            }
        }
        session_.reset();
    }

    const std::string id_, uri_;
    const Moves moves_;
    boost::asio::io_context &io_;
    const ConsoleOptions &options_;
    std::function<void(const std::string &)> emit_;
    std::optional<transport::Endpoint> endpoint_;
    unsigned baud_ = 0;

    // the loop's
    std::shared_ptr<transport::Connection> connection_;
    boost::asio::steady_timer reconnect_;
    std::chrono::milliseconds backoff_ = kFirstBackoff;
    bool stopping_ = false;
    bool everConnected_ = false;
    std::promise<void> firstAttempt_;
    bool firstAttemptOver_ = false;
    std::future<void> firstAttemptDone_;  // the worker's

    mutable std::mutex mutex_;  // what state() and lastMove() read
    std::optional<Operation> lastMove_;
    std::atomic<Link> link_{Link::log};
    std::string driverState_ = "opening", fault_;

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> releasedAtEnd_{false};

    // the worker's
    console::CommandQueue queue_;
    std::thread worker_;
    std::unique_ptr<pddll::host::DriverSession> session_;
    uint64_t instance_ = 0;
    Clock::time_point lineFree_ = Clock::now();
};

ConsoleBackend::ConsoleBackend(boost::asio::io_context &io, ConsoleOptions options)
    : io_(io), options_(std::move(options)) {}

void ConsoleBackend::open() {
    if (!devices_.empty()) return;
    // The descriptors, read once in a driver process of their own.
    {
        const auto driver = pddll::host::openDriverSession(options_.driver, options_.session);
        requireCode(*driver, {"pddll_getModelList", "pddll_getCapabilities", "pddll_getIcon"});
        for (const auto &name : driver->modelList().names) models_.push_back(name.text);
        const auto document = driver->capabilities();
        const auto icon = driver->icon();
        capabilities_ = readCapabilities(document.text);
        driverJson_ = console::driverJson(models_, icon.bytes, capabilities_);
        driver->close();
    }
    std::vector<DeviceOptions> devices = options_.devices;
    if (devices.empty()) devices.push_back({"", options_.logOnlyMoves});
    for (size_t i = 0; i < devices.size(); ++i) {
        devices_.push_back(std::make_unique<Device>(io_, std::to_string(i + 1), devices[i].uri, devices[i].moves,
                                                    options_, [this](const std::string &event) { emit(event); },
                                                    i < options_.openableDevices ? "" : options_.notOpenedWhy));
    }
}

ConsoleBackend::~ConsoleBackend() { stop(); }

size_t ConsoleBackend::stop() {
    for (auto &device : devices_) device->requestStop();
    size_t released = 0;
    for (auto &device : devices_) {
        device->stop();
        released += device->releasedAtEnd() ? 1 : 0;
    }
    return released;
}

std::string ConsoleBackend::devicesJson() {
    json devices = json::array();
    for (const auto &device : devices_) devices.push_back(device->state());
    return devices.dump();
}

std::vector<DeviceSummary> ConsoleBackend::devices() const {
    std::vector<DeviceSummary> summaries;
    for (const auto &device : devices_) summaries.push_back(device->summary());
    return summaries;
}

std::optional<Operation> ConsoleBackend::lastMove(const std::string &id) const {
    for (const auto &device : devices_) {
        if (device->id() == id) return device->lastMove();
    }
    return std::nullopt;
}

bool ConsoleBackend::hasDevice(const std::string &id) {
    return std::any_of(devices_.begin(), devices_.end(), [&](const auto &device) { return device->id() == id; });
}

Submitted ConsoleBackend::submit(const std::string &id, const Operation &operation) {
    for (auto &device : devices_) {
        if (device->id() == id) return device->submit(operation);
    }
    return {PushOutcome::stopped, ""};  // the web side asks hasDevice() first
}

Submitted ConsoleBackend::reopen(const std::string &id) {
    for (auto &device : devices_) {
        if (device->id() == id) return device->reopen();
    }
    return {PushOutcome::stopped, ""};  // the web side asks hasDevice() first
}

void ConsoleBackend::subscribe(std::function<void(const std::string &)> listener) {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
}

void ConsoleBackend::emit(const std::string &eventJson) {
    std::vector<std::function<void(const std::string &)>> listeners;
    {
        std::lock_guard<std::mutex> lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (const auto &listener : listeners) listener(eventJson);
}

}  // namespace pddll::host::console
