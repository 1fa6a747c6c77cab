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

// Why a preset cannot have this name, whether stored with it or renamed.
std::optional<std::string> presetNameFault(const std::string &name) {
    if (name.size() > kMaxPresetNameBytes) {
        return "a preset's name may hold at most " + std::to_string(kMaxPresetNameBytes) + " bytes";
    }
    if (!pddll::host::isSoundText(name)) return "a preset's name must be UTF-8 text without control characters";
    return std::nullopt;
}

// Why the operation cannot be carried to the driver at all, before any queue.
std::optional<std::string> uncarried(const Operation &operation, const Capabilities &capabilities) {
    if (operation.kind == Operation::event) {
        if (operation.name.size() > kMaxEventTextBytes || operation.value.size() > kMaxEventTextBytes) {
            return "an event's name and value may each hold at most " + std::to_string(kMaxEventTextBytes) + " bytes";
        }
    }
    if (operation.kind == Operation::storePreset) {
        if (auto fault = presetNameFault(operation.name)) return fault;
        // The host lists and keeps what it stored, so only what the driver
        // says the device has: the range its hosts offer.
        const int32_t number = operation.numbers[0];
        if (!capabilities.presets) return "the driver advertises no presets";
        if (number < capabilities.presets->first || number > capabilities.presets->last) {
            return "preset " + std::to_string(number) + " is outside the driver's range " +
                   std::to_string(capabilities.presets->first) + " to " + std::to_string(capabilities.presets->last);
        }
    }
    return std::nullopt;
}

}  // namespace

class DevicePool::Device {
public:
    struct Setup {
        std::string id, uri, name;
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
        : id_(std::move(setup.id)), uri_(setup.uri.empty() ? "log" : setup.uri), name_(std::move(setup.name)),
          moves_(setup.moves),
          model_(std::move(setup.model)), modelIndex_(setup.modelIndex), share_(setup.share), io_(io), options_(options),
          driver_(driver),
          lastId_(lastId), emit_(std::move(emit)), keep_(std::move(keep)), reconnect_(io), leaseTimer_(io),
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
        leaseTimer_.cancel();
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
        state.name = name_;
        state.link = link_;
        state.driver = driverState_;
        state.fault = fault_;
        state.model = model_;
        state.modelIndex = modelIndex_;
        state.moves = moves_;
        state.parameters = parameters_;
        state.presets = presets_;
        state.position = position_;
        state.goingTo = goingTo_;
        state.speed = speed_;
        state.leaseEnds = leaseEnds_;
        return state;
    }

    KeptDevice kept() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return {id_, uri_, parameters_, presets_};
    }

    // `hostReason` not empty: the host's own command (a lease that ended),
    // told as a notice naming it before it is queued.
    Submitted submit(const Operation &operation, OutcomeHandler done, const CommandOptions &options = {},
                     const std::string &hostReason = "") {
        Submitted submitted;
        submitted.id = ++lastId_;
        const bool hostStop = !hostReason.empty();
        const bool stop = operation.kind == Operation::move && moves_ == MoveMode::speed && operation.numbers[0] == 0 &&
                          operation.numbers[1] == 0 && operation.numbers[2] == 0;
        if (hostStop) {
            DeviceEvent notice = event(DeviceEvent::Kind::notice);
            notice.command = submitted.id;
            notice.message = hostReason;
            emit_(notice);
        }
        const auto refuse = [&](Refusal refusal, const std::string &detail = "") {
            // A stop that cannot reach the device (the host's, whatever the
            // cause; anyone's, for a link that is down or a driver that
            // failed) is owed: sent once the device is open again.
            if (hostStop || (stop && (refusal == Refusal::linkDown || refusal == Refusal::notOpen))) stopOwed_ = true;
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
        PushOutcome pushed;
        std::optional<Clock::time_point> armLease;
        {
            // What the command tells of the head is recorded before its
            // worker can have performed it, so that the call's outcome
            // always comes after it.
            std::lock_guard<std::mutex> lock(mutex_);
            pushed = queue_.push(std::move(command), &replaced);
            if (pushed == PushOutcome::queued || pushed == PushOutcome::replacedMove) {
                armLease = queued(operation, submitted.id, options);
            }
        }
        // The timer lives on the loop; a renewal only moves the end, which
        // the timer reads when it fires.
        if (armLease) boost::asio::post(io_, [this, at = *armLease] { armLeaseTimer(at); });
        switch (pushed) {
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
        return submitted;
    }

    Submitted stopMoving(OutcomeHandler done) {
        if (moves_ == MoveMode::position) {
            Submitted submitted;
            submitted.id = ++lastId_;
            submitted.settled = refusedOutcome(submitted.id, Refusal::invalid,
                                               "this device moves to positions: a move ends where it goes, and there "
                                               "is no speed move to stop");
            outcomeEvent(*submitted.settled);
            return submitted;
        }
        return submit(Operation::movement(0, 0, 0), std::move(done));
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
        messageEvent(DeviceEvent::Kind::notice, "preset " + std::to_string(number) + " forgotten by the host");
        return true;
    }

    std::optional<std::string> renamePreset(int32_t number, const std::string &name) {
        if (auto fault = presetNameFault(name)) return fault;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto at = std::find_if(presets_.begin(), presets_.end(),
                                         [number](const StoredPreset &preset) { return preset.number == number; });
            if (at == presets_.end()) return "preset " + std::to_string(number) + " is not stored";
            at->name = name;
        }
        keep_();
        messageEvent(DeviceEvent::Kind::notice, "preset " + std::to_string(number) + " renamed by the host");
        return std::nullopt;
    }

private:
    // ------------------------------------------------------------ moves and their leases

    // What a command just queued tells of where the head goes, and the lease
    // a speed move starts or renews; when the lease's timer is to be armed,
    // for when. From the submitting thread, under mutex_.
    std::optional<Clock::time_point> queued(const Operation &operation, CommandId id, const CommandOptions &options) {
        const PtzAxes values{operation.numbers[0], operation.numbers[1], operation.numbers[2]};
        if (operation.kind == Operation::move && moves_ == MoveMode::position) {
            goingTo_ = values;
            goingToCommand_ = id;
        } else if (operation.kind == Operation::gotoPreset) {
            const StoredPreset *preset = storedPreset(operation.numbers[0]);
            goingTo_ = preset ? preset->position : std::nullopt;
            goingToCommand_ = id;
        } else if (operation.kind == Operation::move || operation.kind == Operation::aux ||
                   (operation.kind == Operation::event && !isParameter(operation.name))) {
            goingTo_.reset();
            goingToCommand_ = id;
        }
        if (operation.kind != Operation::move || moves_ != MoveMode::speed) return std::nullopt;
        const bool still = values == PtzAxes{};
        speed_ = still ? std::nullopt : std::optional<PtzAxes>(values);
        speedCommand_ = id;
        const std::chrono::milliseconds lease = options.lease.value_or(options_.moveLease);
        if (still || lease.count() <= 0) {
            leaseEnds_.reset();
            return std::nullopt;
        }
        leaseEnds_ = Clock::now() + lease;
        leaseLength_ = lease;
        if (leaseTimerArmed_) return std::nullopt;
        leaseTimerArmed_ = true;
        return leaseEnds_;
    }

    // On the loop's thread.
    void armLeaseTimer(Clock::time_point at) {
        if (stopping_) return;
        leaseTimer_.expires_at(at);
        leaseTimer_.async_wait([this](const boost::system::error_code &error) {
            if (!error) leaseTimerFired();
        });
    }

    // On the loop's thread: the lease renewed since is waited for again; one
    // that ended stops the device, as the host's own command.
    void leaseTimerFired() {
        std::optional<Clock::time_point> later;
        std::chrono::milliseconds ended{0};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!leaseEnds_) {
                leaseTimerArmed_ = false;
                return;
            }
            if (*leaseEnds_ > Clock::now()) {
                later = leaseEnds_;
            } else {
                leaseEnds_.reset();
                leaseTimerArmed_ = false;
                ended = leaseLength_;
            }
        }
        if (later) return armLeaseTimer(*later);
        if (stopping_) return;
        submit(Operation::movement(0, 0, 0), {}, {},
               "the speed move's lease of " + secondsText(ended) + " ended with no newer move: the host stops the device");
    }

    static std::string secondsText(std::chrono::milliseconds length) {
        char text[32];
        std::snprintf(text, sizeof text, "%g s", static_cast<double>(length.count()) / 1000.0);
        return text;
    }

    // What the call of a command tells of the head, once it is done: on the
    // worker, in the commands' order, so each is told what came before it.
    void performed(const Operation &operation, CommandId id, const Outcome &outcome) {
        // A command refused before or by the driver sent nothing: the head is
        // where it was. One whose bytes went out, or whose call hung, may
        // have moved it anywhere unless its bytes arrived whole.
        const bool happened = (outcome.kind == Outcome::Kind::called && !outcome.sent.empty()) ||
                              outcome.kind == Outcome::Kind::timedOut ||
                              (outcome.kind == Outcome::Kind::driverFailed && !outcome.sent.empty());
        const bool arrived = happened && outcome.kind == Outcome::Kind::called && outcome.delivered;
        const PtzAxes values{operation.numbers[0], operation.numbers[1], operation.numbers[2]};
        std::lock_guard<std::mutex> lock(mutex_);
        if (operation.kind == Operation::move && moves_ == MoveMode::speed) {
            if (arrived) {
                deliveredSpeed_ = values == PtzAxes{} ? std::nullopt : std::optional<PtzAxes>(values);
                stopOwed_ = false;
            } else if (values == PtzAxes{}) {
                stopOwed_ = true;  // the head may still be moving: stopped once the link is back
            }
            // A move that did not arrive leaves the head as the last one that did.
            if (speedCommand_ == id && !arrived) speed_ = deliveredSpeed_;
        } else if (happened) {
            switch (operation.kind) {
                case Operation::move: position_ = arrived ? std::optional<PtzAxes>(values) : std::nullopt; break;
                case Operation::gotoPreset: {
                    const StoredPreset *preset = arrived ? storedPreset(operation.numbers[0]) : nullptr;
                    position_ = preset ? preset->position : std::nullopt;
                    break;
                }
                case Operation::event:
                    if (isParameter(operation.name)) break;
                    [[fallthrough]];
                case Operation::aux:
                case Operation::exec: position_.reset(); break;
                case Operation::storePreset: break;
            }
        }
        // A command that did not go where it was meant to leaves the head where it is.
        if (goingToCommand_ == id && !arrived) goingTo_ = position_;
    }

    // Under mutex_.
    const StoredPreset *storedPreset(int32_t number) const {
        const auto at = std::lower_bound(presets_.begin(), presets_.end(), number,
                                         [](const StoredPreset &preset, int32_t n) { return preset.number < n; });
        return at != presets_.end() && at->number == number ? &*at : nullptr;
    }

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

    // Stored where the head is now, when the host knows it.
    void recordPreset(int32_t number, const std::string &name) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto at = std::lower_bound(presets_.begin(), presets_.end(), number,
                                       [](const StoredPreset &preset, int32_t n) { return preset.number < n; });
            if (at != presets_.end() && at->number == number) {
                at->name = name;
                at->position = position_;
            } else {
                presets_.insert(at, {number, name, position_});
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

    // Which of the driver's calls the worker is in: a callback is answered
    // only where the interface allows it.
    enum class InCall { none, init, release, execute, movePtz, handleEvent };

    class CallScope {
    public:
        CallScope(Device &device, InCall call) : device_(device) { device_.inCall_ = call; }
        ~CallScope() { device_.inCall_ = InCall::none; }
        CallScope(const CallScope &) = delete;
        CallScope &operator=(const CallScope &) = delete;

    private:
        Device &device_;
    };

    static InCall callOf(const Operation &operation) {
        switch (operation.kind) {
            case Operation::move: return InCall::movePtz;
            case Operation::event: return InCall::handleEvent;
            default: return InCall::execute;
        }
    }

    static const char *callName(InCall call) {
        switch (call) {
            case InCall::init: return "pddll_init";
            case InCall::release: return "pddll_release";
            case InCall::execute: return "pddll_execute";
            case InCall::movePtz: return "pddll_movePtz";
            case InCall::handleEvent: return "pddll_handleEvent";
            case InCall::none: break;
        }
        return "no call";
    }

    // setParameter only in pddll_handleEvent; sendData in every call but
    // pddll_release. Anything else is the driver's fault: refused (-1),
    // neither sent nor kept, and told.
    bool allowedHere(const CallbackEvent &callback) {
        const InCall call = inCall_;
        const bool allowed = callback.kind == CallbackKind::setParameter
                                 ? call == InCall::handleEvent
                                 : call != InCall::release && call != InCall::none;
        if (allowed) return true;
        const bool parameter = callback.kind == CallbackKind::setParameter;
        messageEvent(DeviceEvent::Kind::notice,
                     std::string("the driver called ") + (parameter ? "setParameter" : "sendData") + " during " +
                         callName(call) + ", where the interface allows " +
                         (parameter ? "it only in pddll_handleEvent" : "no callback") +
                         ": a fault of the driver; it was refused, and nothing of it was " + (parameter ? "kept" : "sent"));
        return false;
    }

    int32_t answer(const CallbackEvent &callback) {
        if (callback.late) return 0;  // the session keeps these from us; nothing of them is sent
        if (!allowedHere(callback)) return -1;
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

    CallResult releaseInstance() {
        CallScope scope(*this, InCall::release);
        return session_->release(instance_);
    }

    // pddll_init with the model's index as initValue; false when it failed.
    bool init() {
        const CallResult opened = [&] {
            CallScope scope(*this, InCall::init);
            return session_->init(context(), static_cast<int64_t>(modelIndex_), 0, 0);
        }();
        // The state first, the call's event after it: a listener that reads
        // the state at that event sees the driver open.
        if (opened.value != 0) {
            instance_ = static_cast<uint64_t>(opened.value);
            std::lock_guard<std::mutex> lock(mutex_);
            driverState_ = DriverState::open;
            if (link_ != LinkState::down) fault_.clear();
        }
        callEvent(pddll::host::calls::init(context(), static_cast<int64_t>(modelIndex_), 0), opened.value);
        if (opened.value == 0) {
            failDriver("pddll_init returned a null handle");
            return false;
        }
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
            const CallResult result = [&] {
                CallScope scope(*this, InCall::handleEvent);
                return pddll::host::apply(*session_, instance_, operation);
            }();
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
            const CallResult released = releaseInstance();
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
                const CallResult released = releaseInstance();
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
            const CallResult result = [&] {
                CallScope scope(*this, callOf(operation));
                return pddll::host::apply(*session_, instance_, operation);
            }();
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
            // The call was made: the driver failed in it, and what it sent before is the command's.
            outcome.kind = Outcome::Kind::driverFailed;
            outcome.reason = message;
            outcome.sent = std::move(sent);
            return outcome;
        } catch (const std::exception &error) {
            current_ = nullptr;
            failDriver(error.what());
            outcome.kind = Outcome::Kind::driverFailed;
            outcome.reason = error.what();
            outcome.sent = std::move(sent);
            return outcome;
        }
        outcome.kind = Outcome::Kind::called;
        outcome.delivered = std::all_of(sent.begin(), sent.end(), [this](const SentBytes &bytes) {
            return bytes.delivered || !endpoint_;
        });
        // A preset, aux or move command the driver took sends the device's
        // command; one that sent nothing reached no device, whatever it returned.
        if (sent.empty() && operation.kind != Operation::event && operation.kind != Operation::exec) {
            outcome.delivered = false;
            messageEvent(DeviceEvent::Kind::notice,
                         pddll::host::callText(operation) + " returned " + std::to_string(outcome.result) +
                             " but sent nothing: a fault of the driver, and nothing reached the device");
        }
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

    // The opening's bytes and the parameters sent again are the reopen's:
    // its outcome says whether they reached the device.
    Outcome performReopen(const QueuedCommand &command) {
        std::vector<SentBytes> sent;
        current_ = &sent;
        if (std::get<Reopen>(command.what).freshDriverProcess) {
            restartDriver();
        } else {
            reopenInstance();
        }
        current_ = nullptr;
        {
            // A device that restarted, or whose driver did, may stand anywhere.
            std::lock_guard<std::mutex> lock(mutex_);
            position_.reset();
            goingTo_.reset();
        }
        Outcome outcome;
        outcome.id = command.id;
        if (session_ && instance_ != 0) {
            outcome.kind = Outcome::Kind::called;
            outcome.delivered = std::all_of(sent.begin(), sent.end(), [this](const SentBytes &bytes) {
                return bytes.delivered || !endpoint_;
            });
            outcome.sent = std::move(sent);
            if (stopOwed_ && moves_ == MoveMode::speed && outcome.delivered) {
                submit(Operation::movement(0, 0, 0), {}, {},
                       "the device is open again: the host sends the stop it could not send before");
            }
            return outcome;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return refusedOutcome(command.id, Refusal::notOpen, fault_);
    }

    // A head still moving at speed when serve ends is stopped before its
    // instance is released: nobody would be left to stop it.
    void stopBeforeEnding() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!deliveredSpeed_ && !stopOwed_) return;
        }
        if (!session_ || instance_ == 0 || processLost_) return;
        QueuedCommand stop(Operation::movement(0, 0, 0));
        stop.id = ++lastId_;
        currentCommand_ = stop.id;
        DeviceEvent notice = event(DeviceEvent::Kind::notice);
        notice.message = "the host is ending while the device moves at speed: the host stops it";
        emit_(notice);
        const Outcome outcome = perform(stop);
        performed(*stop.operation(), stop.id, outcome);
        finish(stop, outcome);
        currentCommand_ = 0;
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
            const Operation *operation = command->operation();
            const Outcome outcome = operation ? perform(*command) : performReopen(*command);
            if (operation) performed(*operation, command->id, outcome);
            finish(*command, outcome);
            currentCommand_ = 0;
            reportOutput();
            reportStrayCallbacks();
        }
        stopBeforeEnding();
        if (session_ && instance_ != 0) {
            try {
                const CallResult released = releaseInstance();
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

    const std::string id_, uri_, name_;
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
    boost::asio::steady_timer leaseTimer_;  // the speed move's lease, armed while one runs
    std::promise<void> firstAttempt_;
    bool firstAttemptOver_ = false;
    std::future<void> firstAttemptDone_;  // the worker's

    // the open link the worker writes to from its own thread
    std::mutex writable_mutex_;
    std::shared_ptr<transport::Connection> writable_;

    mutable std::mutex mutex_;  // what state() reads
    std::optional<PtzAxes> position_, goingTo_, speed_;  // see DeviceState
    CommandId goingToCommand_ = 0, speedCommand_ = 0;    // the commands that set goingTo_ and speed_
    std::optional<PtzAxes> deliveredSpeed_;              // of the last speed move whose bytes arrived
    std::optional<Clock::time_point> leaseEnds_;
    std::chrono::milliseconds leaseLength_{0};  // of the lease running
    bool leaseTimerArmed_ = false;
    // A stop (the user's or the host's) that could not reach the device: sent
    // once the device is open again, while it moves by speed.
    std::atomic<bool> stopOwed_{false};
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
    std::atomic<InCall> inCall_{InCall::none};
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
        setup.name = devices[i].name;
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

Submitted DevicePool::submit(const std::string &id, const Operation &operation, OutcomeHandler done,
                             const CommandOptions &options) {
    if (Device *device = deviceWithId(id)) return device->submit(operation, std::move(done), options);
    return noSuchDevice();
}

Submitted DevicePool::stopMoving(const std::string &id, OutcomeHandler done) {
    if (Device *device = deviceWithId(id)) return device->stopMoving(std::move(done));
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

std::optional<std::string> DevicePool::renamePreset(const std::string &id, int32_t number, const std::string &name) {
    if (Device *device = deviceWithId(id)) return device->renamePreset(number, name);
    return "no such device";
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
