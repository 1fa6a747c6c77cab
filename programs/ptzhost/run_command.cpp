// ptzhost run: opens an instance and drives it, showing every call, its
// result and every callback the driver made.
#include "transport/blocking_connection.h"
#include "text/bytes_text.h"
#include "ptzhost/commands.h"
#include "ptzhost/steps.h"

#include <cmath>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

namespace ptzhost {

namespace {

using pddll::host::CallbackEvent;
using pddll::host::CallbackKind;
using pddll::host::CallResult;
using pddll::host::DriverSession;

// The host context this tool hands the driver: any value will do, a
// recognisable one shows at a glance that the driver passed it back.
constexpr uint64_t kContext = 0xC0FFEE;

using pddll::host::resultCodeText;

using pddll::host::hexWord;

// Bytes from the device shown after each step; beyond them only a count.
constexpr std::size_t kShownReplyBytes = 4096;

namespace transport = pddll::host::transport;

// The device the bytes go to, when there is one: each sendData's bytes are
// written whole before the callback returns, and its result says whether
// they were delivered.
class Delivery {
public:
    Delivery(const RunOptions &options) {
        if (options.device.empty()) return;
        for (double seconds : {options.writeTimeoutSeconds, options.replyWaitSeconds}) {
            if (!std::isfinite(seconds) || seconds < 0 || seconds > 3600) {
                throw UsageError("--write-timeout and --reply-wait take seconds from 0 to 3600");
            }
        }
        replyWait_ = std::chrono::duration<double>(options.replyWaitSeconds);
        transport::Endpoint endpoint;
        try {
            endpoint = transport::parseEndpoint(options.device);
        } catch (const transport::TransportError &error) {
            throw UsageError(error.what());
        }
        transport::BlockingOptions blocking;
        blocking.writeTimeout = std::chrono::milliseconds(static_cast<long long>(options.writeTimeoutSeconds * 1000));
        link_ = std::make_unique<transport::BlockingConnection>(endpoint, blocking);  // throws when absent
    }

    bool active() const { return link_ != nullptr; }

    // The sendData result the driver gets.
    int32_t deliver(const CallbackEvent &event) {
        if (!link_ || event.late || event.kind != CallbackKind::sendData) return 0;
        sent_ = std::chrono::steady_clock::now();
        commandSent_ = true;
        try {
            link_->write(event.bytes);
            notes_.push_back("delivered to " + link_->name());
            return 0;
        } catch (const transport::TransportError &error) {
            notes_.push_back(std::string("NOT delivered: ") + error.what());
            if (!fault_) fault_ = error.fault();
            return -1;
        }
    }

    // What was said of the next sendData's bytes, in the order they came.
    std::string nextNote() {
        if (notes_.empty()) return "";
        std::string note = std::move(notes_.front());
        notes_.pop_front();
        return note;
    }

    // Bytes the device sent back since the last look, after a short wait:
    // the first kShownReplyBytes shown, the rest read and counted only, so
    // that a device that sends without end leaves the output and the memory
    // bounded.
    void printReplies(std::ostream &out) {
        if (!link_) return;
        std::this_thread::sleep_for(replyWait_);
        const transport::Received received = link_->takeReceived();
        std::size_t shown = 0, notShown = received.droppedBytes;
        for (const auto &chunk : received.chunks) {
            const std::string_view part = std::string_view(chunk.bytes).substr(0, kShownReplyBytes - shown);
            notShown += chunk.bytes.size() - part.size();
            if (part.empty()) continue;
            shown += part.size();
            out << "  device sent " << chunk.bytes.size() << " bytes, " << whenText(chunk.time)
                << (part.size() < chunk.bytes.size() ? " (the first " + std::to_string(part.size()) + " shown)" : "")
                << "\n    " << pddll::host::hexPairs(part) << "\n    \"" << pddll::host::printable(part) << "\"\n";
        }
        if (notShown > 0) out << "  \u2026 " << notShown << " more bytes (read, not shown)\n";
        if (!fault_) fault_ = link_->fault();
    }

    const std::optional<transport::Fault> &fault() const { return fault_; }

private:
    // How long after the last command bytes came; bytes that came before
    // any command was sent (a device's greeting, an answer left from the
    // step before) are said to, never given a negative time.
    std::string whenText(std::chrono::steady_clock::time_point time) const {
        if (!commandSent_ || time < sent_) return "before the command";
        const auto after = std::chrono::duration_cast<std::chrono::microseconds>(time - sent_).count();
        std::ostringstream text;
        text << static_cast<double>(after) / 1000.0 << " ms after the command";
        return text.str();
    }

    std::unique_ptr<transport::BlockingConnection> link_;
    std::deque<std::string> notes_;
    std::optional<transport::Fault> fault_;
    std::chrono::steady_clock::time_point sent_{};
    bool commandSent_ = false;
    std::chrono::duration<double> replyWait_{0};
};

int exitStatusOf(const transport::Fault &fault) {
    switch (fault.kind) {
        case transport::FaultKind::badUri: return kExitUsage;
        case transport::FaultKind::closedByDevice:
        case transport::FaultKind::reset:
        case transport::FaultKind::ioError:
        case transport::FaultKind::closed: return kExitLinkLost;
        case transport::FaultKind::writeTimedOut: return kExitDeviceStalled;
        default: return kExitNoDevice;
    }
}

std::string quoted(const std::string &text) { return "\"" + pddll::host::escaped(text) + "\""; }

std::string quotedText(const pddll::host::TextRead &text) {
    if (text.address == 0) return "(null)";
    return quoted(text.text) + (text.terminated ? "" : " (unterminated)");
}

// Prints the callbacks of one call; false when one of them broke the
// interface contract (marked where it shows).
bool printCallbacks(std::ostream &out, const std::vector<CallbackEvent> &callbacks, Delivery &delivery) {
    if (callbacks.empty()) out << "  (no callback)\n";
    bool kept = true;
    for (const CallbackEvent &event : callbacks) {
        kept = kept && event.onCallingThread;
        out << "  " << (event.kind == CallbackKind::sendData ? "sendData" : "setParameter") << "  context "
            << hexWord(event.context) << (event.onCallingThread ? "" : "  (on another thread)");
        if (event.kind == CallbackKind::sendData) {
            out << "  count " << event.count << "\n    " << pddll::host::hexPairs(event.bytes) << "\n    \""
                << pddll::host::printable(event.bytes) << "\"";
            if (event.bytesAddress == 0) out << " (null address)";
            else if (!event.bytesReadable) out << " (not readable past this)";
            if (event.count < 0 || event.count > pddll::host::kMaxCallbackBytes) out << " (a count out of bounds)";
            out << '\n';
            kept = kept && event.bytesAddress != 0 && event.bytesReadable && event.count >= 0 &&
                   event.count <= pddll::host::kMaxCallbackBytes;
            if (delivery.active()) out << "    " << pddll::host::escaped(delivery.nextNote()) << '\n';
        } else {
            out << "  name " << quotedText(event.name) << (event.nameIsHosts ? "" : " (not the host's own name text)")
                << "  value " << quotedText(event.value) << '\n';
            kept = kept && event.nameIsHosts && event.value.address != 0 && event.value.terminated;
        }
    }
    return kept;
}

std::vector<Step> readSteps(const RunOptions &options) {
    try {
        return ptzhost::readSteps(options.steps, options.script);
    } catch (const StepError &error) {
        throw UsageError(error.what());
    }
}

// Writes the call as a host writes it, then makes it.
CallResult perform(DriverSession &driver, uint64_t instance, const Step &step, std::ostream &out) {
    out << pddll::host::escaped(pddll::host::callText(step.operation)) << std::flush;
    return pddll::host::apply(driver, instance, step.operation);
}

}  // namespace

int run(const RunOptions &options, std::ostream &out) {
    const std::vector<Step> steps = readSteps(options);  // all understood before anything runs
    pddll::host::SessionOptions session = sessionOptions(options.session);
    std::unique_ptr<Delivery> delivery;
    try {
        delivery = std::make_unique<Delivery>(options);  // the device first: absent, nothing runs
    } catch (const transport::TransportError &error) {
        std::cerr << "ptzhost: " << error.what() << '\n';
        return exitStatusOf(error.fault());
    }
    session.answer = [&](const CallbackEvent &event) { return delivery->deliver(event); };
    const auto driver = pddll::host::openDriverSession(options.driver, session);
    requireCode(*driver, {"pddll_init", "pddll_release", "pddll_execute", "pddll_movePtz", "pddll_handleEvent"});

    out << "open: pddll_init(context " << hexWord(kContext) << ", initValue 0, notRead 0)" << std::flush;
    const CallResult opened = driver->init(kContext, 0, 0, 0);
    const auto instance = static_cast<uint64_t>(opened.value);
    out << " -> handle " << hexWord(instance) << '\n';
    bool kept = printCallbacks(out, opened.callbacks, *delivery);
    delivery->printReplies(out);
    if (instance == 0) {
        out << "the driver returned no handle; nothing more runs\n";
        finishSession(*driver, out);
        return kExitFailed;
    }
    std::string failedAt = delivery->fault() ? "opening the instance" : "";
    for (size_t i = 0; i < steps.size() && failedAt.empty(); ++i) {
        const Step &step = steps[i];
        out << step.written << ": ";
        CallResult result;
        try {
            result = perform(*driver, instance, step, out);
        } catch (const pddll::host::DriverFault &) {
            out << " -> no result: the driver failed\n";
            throw;
        }
        out << " -> " << (step.operation.kind == pddll::host::Operation::event ? std::to_string(result.value) : resultCodeText(result.value)) << '\n';
        kept &= printCallbacks(out, result.callbacks, *delivery);
        delivery->printReplies(out);
        if (delivery->fault()) failedAt = "step " + std::to_string(i + 1) + " (" + step.written + ")";
    }
    out << "close: pddll_release(handle)" << std::flush;
    const CallResult released = driver->release(instance);
    out << '\n';
    kept &= printCallbacks(out, released.callbacks, *delivery);
    int status = finishSession(*driver, out);
    if (!kept) {
        out << "the driver broke the interface contract in its callbacks (marked above; ptzhost check tells more)\n";
        status = kExitFailed;
    }
    if (const auto &fault = delivery->fault()) {
        out.flush();
        std::cerr << "ptzhost: " << failedAt << ": " << fault->message << "; the steps after it did not run\n";
        return exitStatusOf(*fault);
    }
    return status;
}

}  // namespace ptzhost
