// The device core of `ptzhost serve`: each device's link, queue, worker,
// driver instance and kept state, and every command's outcome.
#include "devices/device_pool.h"

#include "devices/bounds.h"
#include "devices/command_queue.h"
#include "devices/shared_driver_process.h"
#include "devices/state_keeper.h"
#include "text/sound_text.h"
#include "transport/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

namespace pddll::host::devices {

namespace {

namespace transport = pddll::host::transport;
using pddll::host::CallbackEvent;
using pddll::host::CallbackKind;
using pddll::host::CallResult;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectTimeout = std::chrono::seconds(5);
// How long an ending waits for the drivers' calls in progress before it ends them.
constexpr auto kEndingGrace = std::chrono::milliseconds(100);

// Runs `work` on the links' loop and waits for it (2 s at most); a loop
// that has stopped runs nothing, and nothing is waited for.
void onLoopAndWait(boost::asio::io_context &io, std::function<void()> work) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    boost::asio::post(io, [work = std::move(work), ran] {
        work();
        ran->set_value();
    });
    if (!io.stopped()) done.wait_for(std::chrono::seconds(2));
}

Outcome refusedOutcome(CommandId id, Refusal refusal, const std::string &detail = "") {
    Outcome outcome;
    outcome.id = id;
    outcome.kind = Outcome::Kind::refused;
    outcome.refusal = refusal;
    outcome.reason = refusalText(refusal);
    if (!detail.empty()) outcome.reason += ": " + detail;
    return outcome;
}

// Why the operation cannot be carried to the driver at all, before any queue.
std::optional<std::string> uncarried(const Operation &operation, const Capabilities &capabilities) {
    if (operation.kind == Operation::event) {
        if (operation.name.size() > kMaxEventTextBytes || operation.value.size() > kMaxEventTextBytes) {
            return "an event's name and value may each hold at most " + std::to_string(kMaxEventTextBytes) + " bytes";
        }
    }
    if (operation.kind == Operation::storePreset) {
        if (operation.name.size() > kMaxPresetNameBytes) {
            return "a preset's name may hold at most " + std::to_string(kMaxPresetNameBytes) + " bytes";
        }
        if (!pddll::host::isSoundText(operation.name)) return "a preset's name must be UTF-8 text without control characters";
        (void)capabilities;
    }
    return std::nullopt;
}

}  // namespace

class DevicePool::Device {
public:
    struct Setup {
        std::string id, uri;
        MoveMode moves = kDefaultMoveMode;
        std::string model;
        size_t modelIndex = 0;
        std::string notOpened;  // not empty: the device stays failed with this reason
        std::optional<KeptDevice> kept;
        DriverProcessShare *share = nullptr;  // null: a driver process of its own
    };

    // A device with a reason `notOpened` stays failed with it: it has no
    // link, no worker and no driver process, and takes no command.
    Device(boost::asio::io_context &io, Setup setup, const PoolOptions &options, const DriverDescription &driver,
           std::atomic<CommandId> &lastId, std::function<void(const DeviceEvent &)> emit, std::function<void()> keep)
        : id_(std::move(setup.id)), uri_(setup.uri.empty() ? "log" : setup.uri), moves_(setup.moves),
          model_(std::move(setup.model)), modelIndex_(setup.modelIndex), share_(setup.share), io_(io), options_(options),
          driver_(driver),
          lastId_(lastId), emit_(std::move(emit)), keep_(std::move(keep)), reconnect_(io),
          queue_(options.queueCapacity) {
        if (setup.kept) {
            parameters_ = setup.kept->parameters;
            presets_ = setup.kept->presets;
        }
        if (!setup.notOpened.empty()) {
            driverState_ = DriverState::failed;
            fault_ = setup.notOpened;
            if (!setup.uri.empty()) link_ = LinkState::down;
            queue_.stop();
            return;
        }
        if (!setup.uri.empty()) {
            endpoint_ = transport::parseEndpoint(setup.uri);
            if (const auto *serial = std::get_if<transport::SerialEndpoint>(&*endpoint_)) {
                baud_ = serial->baud;
            } else {
                baud_ = options.deviceBaud;
            }
            link_ = LinkState::down;
            firstAttemptDone_ = firstAttempt_.get_future();
            boost::asio::post(io_, [this] { connect(); });
        }
        worker_ = std::thread([this] { work(); });
    }

    ~Device() { stop(); }

    // Whether the worker ended by `until` (at once when it has none).
    bool finishedBy(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(session_mutex_);
        return !worker_.joinable() || finishedChanged_.wait_until(lock, until, [this] { return finished_; });
    }

    // Ends the driver process at once, a call in progress with it: for an
    // ending that cannot wait for a driver that hangs. From any thread.
    void endNow() {
        std::lock_guard<std::mutex> lock(session_mutex_);
        if (session_) session_->endNow();
    }

    // Asks the worker to end; stop() then waits for it. Devices are asked
    // all at once, so that they end together rather than one after another.
    void requestStop() {
        stopRequested_ = true;
        for (QueuedCommand &left : queue_.stop()) finish(left, refusedOutcome(left.id, Refusal::stopping));
    }

    void stop() {
        joinWorker();
        if (linkClosed_) return;
        onLoopAndWait(io_, [this] { closeLink(); });  // the link lives on the loop: closed there
    }

    void joinWorker() {
        requestStop();
        if (worker_.joinable()) worker_.join();
    }

    // On the loop's thread; the pool's ending closes every link in one turn of it.
    void closeLink() {
        stopping_ = true;
        reconnect_.cancel();
        if (connection_) connection_->close();
        connection_.reset();
        setWritable(nullptr);
        linkClosed_ = true;
    }

    const std::string &id() const { return id_; }
    bool releasedAtEnd() const { return releasedAtEnd_; }

    DeviceState state() const {
        std::lock_guard<std::mutex> lock(mutex_);
        DeviceState state;
        state.id = id_;
        state.uri = uri_;
        state.link = link_;
        state.driver = driverState_;
        state.fault = fault_;
        state.model = model_;
        state.modelIndex = modelIndex_;
        state.moves = moves_;
        state.parameters = parameters_;
        state.presets = presets_;
        state.lastMove = lastMove_;
        state.lastMoveId = lastMoveId_;
        return state;
    }

    KeptDevice kept() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {id_, uri_, parameters_, presets_};
    }

    Submitted submit(const Operation &operation, OutcomeHandler done) {
        Submitted submitted;
        submitted.id = ++lastId_;
        const auto refuse = [&](Refusal refusal, const std::string &detail = "") {
            submitted.settled = refusedOutcome(submitted.id, refusal, detail);
            outcomeEvent(*submitted.settled);
            return submitted;
        };
        if (auto why = uncarried(operation, driver_.capabilities)) return refuse(Refusal::invalid, *why);
        // Decided under the lock, told after it: a listener may read the state.
        std::optional<std::pair<Refusal, std::string>> refused;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (driverState_ == DriverState::failed) {
                refused.emplace(Refusal::notOpen, fault_);
            } else if (link_ == LinkState::down) {
                refused.emplace(Refusal::linkDown, fault_);
            } else if (operation.kind == Operation::storePreset && presets_.size() >= kMaxStoredPresets &&
                       !storedAt(operation.numbers[0])) {
                refused.emplace(Refusal::invalid,
                                "the device keeps at most " + std::to_string(kMaxStoredPresets) + " presets: remove one first");
            }
        }
        if (refused) return refuse(refused->first, refused->second);
        QueuedCommand command(operation);
        command.id = submitted.id;
        command.done = std::move(done);
        std::optional<QueuedCommand> replaced;
        switch (queue_.push(std::move(command), &replaced)) {
            case PushOutcome::queued: break;
            case PushOutcome::replacedMove: {
                submitted.replaced = replaced->id;
                Outcome outcome;
                outcome.id = replaced->id;
                outcome.kind = Outcome::Kind::replaced;
                outcome.replacedBy = submitted.id;
                finish(*replaced, outcome);
                break;
            }
            case PushOutcome::full: return refuse(Refusal::queueFull);
            case PushOutcome::stopped: return refuse(Refusal::stopping);
        }
        if (operation.kind == Operation::move) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastMove_ = operation;
            lastMoveId_ = submitted.id;
        }
        return submitted;
    }

    Submitted reopen(OutcomeHandler done) {
        Submitted submitted;
        submitted.id = ++lastId_;
        QueuedCommand command{Reopen{}};
        command.id = submitted.id;
        command.done = std::move(done);
        const PushOutcome pushed = queue_.push(std::move(command));
        if (pushed == PushOutcome::full || pushed == PushOutcome::stopped) {
            submitted.settled = refusedOutcome(submitted.id, pushed == PushOutcome::full ? Refusal::queueFull : Refusal::stopping);
            outcomeEvent(*submitted.settled);
        }
        return submitted;
    }

    bool forgetPreset(int32_t number) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto at = std::find_if(presets_.begin(), presets_.end(),
                                         [number](const StoredPreset &preset) { return preset.number == number; });
            if (at == presets_.end()) return false;
            presets_.erase(at);
        }
        keep_();
        return true;
    }

private:
    // ------------------------------------------------------------ events

    DeviceEvent event(DeviceEvent::Kind kind) const {
        DeviceEvent event;
        event.kind = kind;
        event.device = id_;
        event.command = currentCommand_;
        return event;
    }

    void outcomeEvent(const Outcome &outcome) {
        DeviceEvent happened = event(DeviceEvent::Kind::outcome);
        happened.command = outcome.id;
        happened.outcome = outcome;
        emit_(happened);
    }

    void callEvent(const std::string &call, int64_t result) {
        DeviceEvent happened = event(DeviceEvent::Kind::call);
        happened.call = call;
        happened.result = result;
        emit_(happened);
    }

    void messageEvent(DeviceEvent::Kind kind, const std::string &message) {
        DeviceEvent happened = event(kind);
        happened.message = message;
        emit_(happened);
    }

    // The command's outcome, told to whoever waits and to the event stream.
    void finish(QueuedCommand &command, const Outcome &outcome) {
        outcomeEvent(outcome);
        if (command.done) command.done(outcome);
    }

    // ------------------------------------------------------------ the link
    // (on the loop's thread)

    void connect() {
        if (stopping_) return;
        auto connection = std::make_shared<transport::Connection>(io_, *endpoint_);
        connection_ = connection;
        // The connection keeps its handlers: they hold it only weakly, so
        // that a connection given up is freed with them.
        std::weak_ptr<transport::Connection> weak = connection;
        transport::LinkHandlers handlers;
        handlers.received = [this](transport::ReceivedChunk chunk) {
            DeviceEvent happened = event(DeviceEvent::Kind::received);
            happened.command = 0;
            happened.bytes = std::move(chunk.bytes);
            emit_(happened);
        };
        handlers.dropped = [this, weak](const transport::Fault &fault) {
            if (weak.lock() != connection_) return;
            setWritable(nullptr);
            setLink(LinkState::down, fault.message);
            scheduleReconnect();
        };
        connection->asyncOpen(kConnectTimeout, handlers, [this, weak](std::optional<transport::Fault> fault) {
            const auto opened = weak.lock();
            if (!opened || opened != connection_) return;
            if (fault) {
                setLink(LinkState::down, fault->message);
                scheduleReconnect();
            } else {
                backoff_ = options_.firstReconnectWait;
                setWritable(opened);
                setLink(LinkState::connected, everConnected_ ? "the link is back: reopening the instance" : "");
                // A device that comes back may have restarted and forgotten
                // what the opening and the parameters told it: the instance
                // opens again and the parameters are sent again.
                if (everConnected_) {
                    QueuedCommand reopen{Reopen{false}};
                    reopen.id = ++lastId_;
                    queue_.push(std::move(reopen));
                }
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
        backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, options_.lastReconnectWait);
        reconnect_.async_wait([this](const boost::system::error_code &error) {
            if (!error) connect();
        });
    }

    void setLink(LinkState link, const std::string &message) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A failed driver's reason stays: the page shows why it failed.
            if (link == LinkState::down && driverState_ != DriverState::failed) fault_ = message;
            if (link == LinkState::connected && driverState_ != DriverState::failed) fault_.clear();
            if (link_ == link) return;
            link_ = link;
        }
        DeviceEvent happened = event(DeviceEvent::Kind::link);
        happened.command = 0;
        happened.state = linkStateName(link);
        happened.message = message;
        emit_(happened);
    }

    void setWritable(std::shared_ptr<transport::Connection> connection) {
        std::lock_guard<std::mutex> lock(writable_mutex_);
        writable_ = std::move(connection);
    }

    // ------------------------------------------------------------ the worker

    // Writes the bytes whole, or says why not; from the worker thread. What
    // the socket takes at once is written from here; only the rest goes
    // through the loop, after it, in order.
    std::optional<std::string> deliver(const std::string &bytes) {
        std::shared_ptr<transport::Connection> connection;
        {
            std::lock_guard<std::mutex> lock(writable_mutex_);
            connection = writable_;
        }
        if (!connection) return std::string("the link is down");
        const size_t written = connection->writeNow(bytes);
        if (written == bytes.size()) return std::nullopt;
        const auto timeout = std::chrono::milliseconds(static_cast<long long>(options_.writeTimeoutSeconds * 1000));
        auto result = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = result->get_future();
        boost::asio::post(io_, [connection, rest = bytes.substr(written), written, timeout, result] {
            connection->asyncWrite(rest, timeout, [result](std::optional<transport::Fault> fault) {
                result->set_value(fault ? std::optional<std::string>(fault->message) : std::nullopt);
            }, written);
        });
        if (future.wait_for(timeout + std::chrono::seconds(2)) != std::future_status::ready) {
            return std::string("the link did not answer");
        }
        return future.get();
    }

    bool isParameter(const std::string &name) const {
        const auto &parameters = driver_.capabilities.parameters;
        return std::any_of(parameters.begin(), parameters.end(),
                           [&](const pddll::host::Parameter &parameter) { return parameter.name == name; });
    }

    // Sets the parameter's value, moving it to the end of the order set.
    // Under mutex_.
    void recordParameter(const std::string &name, const std::string &value) {
        parameters_.erase(std::remove_if(parameters_.begin(), parameters_.end(),
                                         [&](const ParameterValue &kept) { return kept.name == name; }),
                          parameters_.end());
        parameters_.push_back({name, value});
    }

    // A correction keeps the parameter's place in the order set.
    void correctParameter(const std::string &name, const std::string &value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto at = std::find_if(parameters_.begin(), parameters_.end(),
                                   [&](const ParameterValue &kept) { return kept.name == name; });
            if (at != parameters_.end()) {
                at->value = value;
            } else {
                parameters_.push_back({name, value});
            }
        }
        keep_();
    }

    bool storedAt(int32_t number) const {  // under mutex_
        return std::any_of(presets_.begin(), presets_.end(),
                           [number](const StoredPreset &preset) { return preset.number == number; });
    }

    void recordPreset(int32_t number, const std::string &name) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto at = std::lower_bound(presets_.begin(), presets_.end(), number,
                                       [](const StoredPreset &preset, int32_t n) { return preset.number < n; });
            if (at != presets_.end() && at->number == number) {
                at->name = name;
            } else {
                presets_.insert(at, {number, name, {}});
            }
        }
        keep_();
    }

    // A driver that calls back after its call returned, or from a thread of
    // its own, breaks the contract: the session sends nothing of it (the
    // bytes belong to no command) and counts it; the log is told when the
    // count passes 1, 10, 100..., so a driver that keeps at it cannot flood it.
    void reportStrayCallbacks() {
        if (!session_) return;
        const auto stray = session_->strayCallbacks();
        const uint64_t count = stray.late + stray.otherThread;
        if (count <= strayReported_) return;
        uint64_t threshold = 1;
        while (threshold * 10 <= count) threshold *= 10;
        if (strayReported_ >= threshold) return;
        strayReported_ = count;
        messageEvent(DeviceEvent::Kind::notice,
                     "the driver called back " + std::to_string(count) + (count == 1 ? " time" : " times") +
                         " outside its calls (" + std::to_string(stray.late) + " after the call had returned, " +
                         std::to_string(stray.otherThread) + " from another thread; " + std::to_string(stray.bytes) +
                         " bytes): a fault of the driver, and nothing of it was sent");
    }

    // What the driver printed since the last look, at most once a second
    // (each look is a read of its pipe), and at its end.
    void reportOutput(bool now = false) {
        if (!session_) return;
        const auto time = Clock::now();
        if (!now && time < nextOutputLook_) return;
        nextOutputLook_ = time + std::chrono::seconds(1);
        size_t dropped = 0;
        const std::string printed = session_->takeOutput(dropped);
        if (printed.empty() && dropped == 0) return;
        std::string message = "the driver printed " + std::to_string(printed.size() + dropped) + " bytes";
        if (dropped > 0) message += " (the first " + std::to_string(dropped) + " not kept)";
        messageEvent(DeviceEvent::Kind::notice, message + ": " + printed);
    }

    int32_t answer(const CallbackEvent &callback) {
        if (callback.late) return 0;  // the session keeps these from us; nothing of them is sent
        if (callback.kind == CallbackKind::setParameter) {
            DeviceEvent happened = event(DeviceEvent::Kind::callback);
            happened.callbackKind = "setParameter";
            happened.name = callback.name.text;
            happened.value = callback.value.text;
            emit_(happened);
            happened.kind = DeviceEvent::Kind::parameter;
            emit_(happened);
            if (isParameter(callback.name.text)) {
                if (current_) corrected_[callback.name.text] = callback.value.text;
                correctParameter(callback.name.text, callback.value.text);
            }
            return 0;
        }
        DeviceEvent happened = event(DeviceEvent::Kind::callback);
        happened.callbackKind = "sendData";
        happened.bytes = callback.bytes;
        if (!endpoint_) {
            // No device: the bytes are shown, never said to be delivered.
            happened.logOnly = true;
            emit_(happened);
            if (current_) current_->push_back({callback.bytes, false, "no device: the bytes only go to the log"});
            return 0;
        }
        const auto fault = deliver(callback.bytes);
        happened.delivered = !fault;
        if (fault) happened.message = *fault;
        emit_(happened);
        if (current_) current_->push_back({callback.bytes, !fault, fault.value_or("")});
        if (baud_ > 0 && !fault) {
            // The line is busy for ten bit times a byte (8N1): meanwhile a
            // newer move may take the place of a waiting one.
            const auto busy = std::chrono::duration<double>(10.0 * static_cast<double>(callback.bytes.size()) / baud_);
            lineFree_ = std::max(lineFree_, Clock::now()) + std::chrono::duration_cast<Clock::duration>(busy);
        }
        return fault ? -1 : 0;
    }

    // Another device's call ended the driver process this one shares: it
    // is failed now, as it would be at its next call, and opens in a fresh
    // process when it is reopened. From that call's thread.
    void processLost(const std::string &why) {
        processLost_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            driverState_ = DriverState::failed;
            fault_ = why;
        }
        messageEvent(DeviceEvent::Kind::fault, why);
    }

    void failDriver(const std::string &message) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            driverState_ = DriverState::failed;
            fault_ = message;
        }
        setSession(nullptr);
        instance_ = 0;
        messageEvent(DeviceEvent::Kind::fault, message);
    }

    uint64_t context() const { return 0xC0FFEE00 + std::stoul(id_); }

    // pddll_init with the model's index as initValue; false when it failed.
    bool init() {
        const CallResult opened = session_->init(context(), static_cast<int64_t>(modelIndex_), 0, 0);
        callEvent(pddll::host::calls::init(context(), static_cast<int64_t>(modelIndex_), 0), opened.value);
        if (opened.value == 0) {
            failDriver("pddll_init returned a null handle");
            return false;
        }
        instance_ = static_cast<uint64_t>(opened.value);
        std::lock_guard<std::mutex> lock(mutex_);
        driverState_ = DriverState::open;
        if (link_ != LinkState::down) fault_.clear();
        return true;
    }

    // The parameters the user set, in the order set, to the new instance:
    // before any queued command, so it runs as the user left it.
    void restoreParameters() {
        if (!session_ || instance_ == 0) return;
        std::vector<ParameterValue> parameters;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            parameters = parameters_;
        }
        for (const ParameterValue &parameter : parameters) {
            DeviceEvent restored = event(DeviceEvent::Kind::restored);
            restored.name = parameter.name;
            restored.value = parameter.value;
            restored.message = "the parameter as the user set it, sent again to the new instance";
            emit_(restored);
            const Operation operation = Operation::eventNamed(parameter.name, parameter.value);
            const CallResult result = pddll::host::apply(*session_, instance_, operation);
            callEvent(pddll::host::callText(operation), result.value);
        }
    }

    void openDriver() {
        setSession(nullptr);
        instance_ = 0;
        strayReported_ = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            driverState_ = DriverState::opening;
        }
        try {
            auto answering = [this](const CallbackEvent &callback) { return answer(callback); };
            if (share_) {
                processLost_ = false;  // of the process just left
                setSession(share_->join(options_.driver, options_.session, answering,
                                        [this](const std::string &why) { processLost(why); }));
            } else {
                pddll::host::SessionOptions session = options_.session;
                session.answer = answering;
                setSession(pddll::host::openDriverSession(options_.driver, session));
            }
            requireCode(*session_, {"pddll_init", "pddll_release", "pddll_execute", "pddll_movePtz",
                                    "pddll_handleEvent"});
            if (init()) restoreParameters();
        } catch (const std::exception &error) {
            failDriver(error.what());
        }
    }

    // Releases the instance and opens it again in the same driver process;
    // a driver that failed is started afresh.
    void reopenInstance() {
        if (!session_ || instance_ == 0 || processLost_) return openDriver();
        try {
            const CallResult released = session_->release(instance_);
            instance_ = 0;
            callEvent(pddll::host::calls::kRelease, released.value);
            if (!init()) return;
            messageEvent(DeviceEvent::Kind::reopened, "the instance was released and opened again");
            restoreParameters();
        } catch (const std::exception &error) {
            failDriver(error.what());
        }
    }

    // Releases the instance and ends its driver process (a driver that
    // fails meanwhile is ended all the same), then starts both afresh. A
    // device that shares its process leaves it and opens in it again,
    // unless the process ended.
    void restartDriver() {
        if (session_ && instance_ != 0 && !processLost_) {
            try {
                const CallResult released = session_->release(instance_);
                callEvent(pddll::host::calls::kRelease, released.value);
            } catch (const std::exception &) {
                // the driver is ended below whatever it did
            }
        }
        openDriver();
    }

    Outcome perform(const QueuedCommand &command) {
        const Operation &operation = *command.operation();
        if (!session_ || instance_ == 0 || processLost_) {
            std::string fault;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                fault = fault_;
            }
            return refusedOutcome(command.id, Refusal::notOpen, fault);
        }
        if (endpoint_) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (link_ != LinkState::connected) return refusedOutcome(command.id, Refusal::linkDown, fault_);
        }
        std::vector<SentBytes> sent;
        current_ = &sent;
        corrected_.clear();
        Outcome outcome;
        outcome.id = command.id;
        try {
            const CallResult result = pddll::host::apply(*session_, instance_, operation);
            current_ = nullptr;
            callEvent(pddll::host::callText(operation), result.value);
            outcome.result = static_cast<int32_t>(result.value);
            if (result.value < 0 && sent.empty()) {
                outcome = refusedOutcome(command.id, Refusal::driverRefused, pddll::host::resultCodeText(result.value));
                outcome.result = static_cast<int32_t>(result.value);
                return outcome;
            }
        } catch (const DriverFault &fault) {
            current_ = nullptr;
            const std::string message = fault.what();
            failDriver(message);
            if (message.find("timed out") != std::string::npos) {
                outcome.kind = Outcome::Kind::timedOut;
                outcome.reason = message;
                return outcome;
            }
            return refusedOutcome(command.id, Refusal::notOpen, message);
        } catch (const std::exception &error) {
            current_ = nullptr;
            failDriver(error.what());
            return refusedOutcome(command.id, Refusal::notOpen, error.what());
        }
        outcome.kind = Outcome::Kind::called;
        outcome.delivered = std::all_of(sent.begin(), sent.end(), [this](const SentBytes &bytes) {
            return bytes.delivered || !endpoint_;
        });
        outcome.sent = std::move(sent);
        // What the device now holds, as far as the host can know: a preset
        // stored and a parameter set reached it.
        if (outcome.delivered && outcome.result >= 0) {
            if (operation.kind == Operation::storePreset) recordPreset(operation.numbers[0], operation.name);
            if (operation.kind == Operation::event && isParameter(operation.name)) {
                // The value the driver corrected it to during the call, if it did.
                const auto correction = corrected_.find(operation.name);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    recordParameter(operation.name, correction != corrected_.end() ? correction->second : operation.value);
                }
                keep_();
            }
        }
        return outcome;
    }

    Outcome performReopen(const QueuedCommand &command) {
        if (std::get<Reopen>(command.what).freshDriverProcess) {
            restartDriver();
        } else {
            reopenInstance();
        }
        Outcome outcome;
        outcome.id = command.id;
        if (session_ && instance_ != 0) {
            outcome.kind = Outcome::Kind::called;
            return outcome;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return refusedOutcome(command.id, Refusal::notOpen, fault_);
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
            auto command = queue_.take();
            if (!command) break;
            currentCommand_ = command->id;
            const Outcome outcome = command->operation() ? perform(*command) : performReopen(*command);
            finish(*command, outcome);
            currentCommand_ = 0;
            reportOutput();
            reportStrayCallbacks();
        }
        if (session_ && instance_ != 0) {
            try {
                const CallResult released = session_->release(instance_);
                releasedAtEnd_ = true;
                callEvent(pddll::host::calls::kRelease, released.value);
                reportOutput(true);
            } catch (const std::exception &error) {
                messageEvent(DeviceEvent::Kind::fault, error.what());  // ending anyway
            }
        }
        setSession(nullptr);
        {
            std::lock_guard<std::mutex> lock(session_mutex_);
            finished_ = true;
        }
        finishedChanged_.notify_all();
    }

    // The worker's session changes under session_mutex_, so that endNow()
    // from the ending thread never meets a session being replaced.
    void setSession(std::unique_ptr<pddll::host::DriverSession> session) {
        std::unique_ptr<pddll::host::DriverSession> old;
        {
            std::lock_guard<std::mutex> lock(session_mutex_);
            old = std::exchange(session_, std::move(session));
        }
        // `old` ends its driver process here, outside the lock.
    }

    const std::string id_, uri_;
    const MoveMode moves_;
    const std::string model_;
    const size_t modelIndex_;
    DriverProcessShare *const share_;
    std::atomic<bool> processLost_{false};  // the shared process ended by another device's call
    boost::asio::io_context &io_;
    const PoolOptions &options_;
    const DriverDescription &driver_;
    std::atomic<CommandId> &lastId_;
    std::function<void(const DeviceEvent &)> emit_;
    std::function<void()> keep_;
    std::optional<transport::Endpoint> endpoint_;
    unsigned baud_ = 0;

    // the loop's
    std::shared_ptr<transport::Connection> connection_;
    boost::asio::steady_timer reconnect_;
    std::chrono::milliseconds backoff_{options_.firstReconnectWait};
    bool stopping_ = false;
    bool everConnected_ = false;
    std::promise<void> firstAttempt_;
    bool firstAttemptOver_ = false;
    std::future<void> firstAttemptDone_;  // the worker's

    // the open link the worker writes to from its own thread
    std::mutex writable_mutex_;
    std::shared_ptr<transport::Connection> writable_;

    mutable std::mutex mutex_;  // what state() reads
    std::optional<Operation> lastMove_;
    CommandId lastMoveId_ = 0;
    LinkState link_ = LinkState::logOnly;
    DriverState driverState_ = DriverState::opening;
    std::string fault_;
    std::vector<ParameterValue> parameters_;
    std::vector<StoredPreset> presets_;

    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> linkClosed_{false};
    std::atomic<bool> releasedAtEnd_{false};

    // the worker's
    CommandQueue queue_;
    std::thread worker_;
    std::mutex session_mutex_;  // session_ as it changes, and finished_
    std::condition_variable finishedChanged_;
    bool finished_ = false;
    std::unique_ptr<pddll::host::DriverSession> session_;
    uint64_t instance_ = 0;
    std::vector<SentBytes> *current_ = nullptr;  // the bytes of the call in progress
    std::map<std::string, std::string> corrected_;  // what the driver corrected during it
    std::atomic<CommandId> currentCommand_{0};
    Clock::time_point lineFree_ = Clock::now();
    uint64_t strayReported_ = 0;  // of the driver's callbacks outside its calls
    Clock::time_point nextOutputLook_ = Clock::now();
};

DevicePool::DevicePool(boost::asio::io_context &io, PoolOptions options) : io_(io), options_(std::move(options)) {}

void DevicePool::openDevices() {
    if (!devices_.empty()) return;
    // The state file's own checks and its lock first: a file that cannot be
    // kept, or that another serve keeps, ends the start before anything runs.
    const auto refused = [](const std::exception &error, bool ofTheText) {
        return PoolError(std::string(error.what()) +
                         (ofTheText ? " (the file is left as it is: move it away to start afresh)" : ""));
    };
    if (!options_.stateFile.empty()) {
        try {
            keeper_ = std::make_unique<StateKeeper>(
                options_.stateFile, options_.writeState ? options_.writeState : StateKeeper::Write(writeStateFile));
        } catch (const StateFileRefused &error) {
            throw refused(error, false);
        } catch (const StateFileError &error) {
            throw refused(error, true);
        }
    }
    // The descriptors, read once in a driver process of their own.
    {
        const auto driver = pddll::host::openDriverSession(options_.driver, options_.session);
        requireCode(*driver, {"pddll_getModelList", "pddll_getCapabilities", "pddll_getIcon"});
        for (const auto &name : driver->modelList().names) driver_.models.push_back(name.text);
        const auto document = driver->capabilities();
        driver_.icon = driver->icon().bytes;
        driver_.capabilities = readCapabilities(document.text);
        driver->close();
    }
    std::vector<DeviceOptions> devices = options_.devices;
    if (devices.empty()) devices.push_back({});
    std::vector<Device::Setup> setups;
    for (size_t i = 0; i < devices.size(); ++i) {
        Device::Setup setup;
        setup.id = std::to_string(i + 1);
        setup.uri = devices[i].uri;
        setup.moves = devices[i].moves;
        if (!devices[i].model.empty()) {
            const auto &models = driver_.models;
            const auto at = std::find(models.begin(), models.end(), devices[i].model);
            if (at == models.end()) {
                std::string known;
                for (const auto &model : models) known += (known.empty() ? "" : ", ") + ("'" + model + "'");
                throw PoolError("the driver has no model '" + devices[i].model + "' (its models: " +
                                (known.empty() ? "none" : known) + ")");
            }
            setup.modelIndex = static_cast<size_t>(at - models.begin());
        }
        setup.model = setup.modelIndex < driver_.models.size() ? driver_.models[setup.modelIndex] : "";
        if (i >= options_.openableDevices) {
            setup.notOpened = options_.notOpenedWhy;
        } else if (options_.devicesPerDriverProcess > 1) {
            const size_t share = i / options_.devicesPerDriverProcess;
            if (share >= shares_.size()) shares_.push_back(std::make_unique<DriverProcessShare>());
            setup.share = shares_[share].get();
        }
        setups.push_back(std::move(setup));
    }
    // The kept state, held to the driver's bounds now that they are known;
    // each device takes the entry of its URI.
    if (keeper_) {
        std::vector<std::string> uris;
        for (const Device::Setup &setup : setups) uris.push_back(setup.uri.empty() ? "log" : setup.uri);
        try {
            std::vector<std::optional<KeptDevice>> kept = keeper_->match(uris, driver_.capabilities);
            for (size_t i = 0; i < setups.size(); ++i) setups[i].kept = std::move(kept[i]);
        } catch (const StateFileRefused &error) {
            throw refused(error, false);
        } catch (const StateFileError &error) {
            throw refused(error, true);
        }
    }
    for (size_t i = 0; i < setups.size(); ++i) {
        devices_.push_back(std::make_unique<Device>(
            io_, std::move(setups[i]), options_, driver_, lastId_, [this](const DeviceEvent &event) { emit(event); },
            [this, i] { keep(i); }));
    }
    if (keeper_) {
        keeper_->start([this](size_t index) { return devices_[index]->kept(); },
                       [this](const KeptStateStatus &status) {
                           DeviceEvent changed;
                           changed.kind = DeviceEvent::Kind::keptState;
                           changed.state = status.kept ? "kept" : "failing";
                           changed.message = status.kept ? "the state is kept in " + status.file + " again"
                                                         : "the state is not kept: " + status.fault +
                                                               " (tried again at the next change, and after a wait)";
                           emit(changed);
                       });
    }
}

DevicePool::~DevicePool() { stop(); }

size_t DevicePool::stop() {
    for (auto &device : devices_) device->requestStop();
    // Sound drivers release their instances within this; a driver still in
    // a call after it hangs, and is ended with its process, so that serve
    // ends at once whatever a driver is doing.
    const auto grace = Clock::now() + kEndingGrace;
    for (auto &device : devices_) {
        if (!device->finishedBy(grace)) device->endNow();
    }
    size_t released = 0;
    for (auto &device : devices_) {
        device->joinWorker();
        released += device->releasedAtEnd() ? 1 : 0;
    }
    // No worker changes anything now: what the file is still to keep is written.
    if (keeper_) keeper_->stop();
    // Every link closed in one turn of the loop, rather than a turn a device.
    if (devices_.empty()) return released;
    onLoopAndWait(io_, [this] {
        for (auto &device : devices_) device->closeLink();
    });
    return released;
}

DevicePool::Device *DevicePool::deviceWithId(const std::string &id) const {
    // Device N is the Nth: found at once, however many there are.
    if (id.empty() || id.size() > 9 || id[0] == '0' ||
        !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return nullptr;
    }
    const size_t index = std::stoul(id) - 1;
    if (index >= devices_.size() || devices_[index]->id() != id) return nullptr;
    return devices_[index].get();
}

std::vector<DeviceState> DevicePool::devices() const {
    std::vector<DeviceState> states;
    states.reserve(devices_.size());
    for (const auto &device : devices_) states.push_back(device->state());
    return states;
}

std::optional<DeviceState> DevicePool::device(const std::string &id) const {
    const Device *device = deviceWithId(id);
    if (device == nullptr) return std::nullopt;
    return device->state();
}

Submitted DevicePool::noSuchDevice() {
    Submitted submitted;
    submitted.id = ++lastId_;
    submitted.settled = refusedOutcome(submitted.id, Refusal::noSuchDevice);
    return submitted;
}

Submitted DevicePool::submit(const std::string &id, const Operation &operation, OutcomeHandler done) {
    if (Device *device = deviceWithId(id)) return device->submit(operation, std::move(done));
    return noSuchDevice();
}

Submitted DevicePool::reopen(const std::string &id, OutcomeHandler done) {
    if (Device *device = deviceWithId(id)) return device->reopen(std::move(done));
    return noSuchDevice();
}

bool DevicePool::forgetPreset(const std::string &id, int32_t number) {
    Device *device = deviceWithId(id);
    return device != nullptr && device->forgetPreset(number);
}

void DevicePool::subscribe(std::function<void(const DeviceEvent &)> listener) {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    auto listeners = std::make_shared<Listeners>(*listeners_);
    listeners->push_back(std::move(listener));
    listeners_ = std::move(listeners);
}

void DevicePool::emit(const DeviceEvent &event) {
    // Several events a command, from every worker: each takes the list as
    // it is, without copying it.
    std::shared_ptr<const Listeners> listeners;
    {
        std::lock_guard<std::mutex> lock(listeners_mutex_);
        listeners = listeners_;
    }
    for (const auto &listener : *listeners) listener(event);
}

void DevicePool::keep(size_t index) {
    if (keeper_) keeper_->changed(index);
}

KeptStateStatus DevicePool::keptState() const { return keeper_ ? keeper_->status() : KeptStateStatus{}; }

std::vector<std::string> DevicePool::keptStateNotes() const {
    return keeper_ ? keeper_->notes() : std::vector<std::string>{};
}

}  // namespace pddll::host::devices
