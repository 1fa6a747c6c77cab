#include "observe/observed_driver.h"

#include "observe/bounded_read.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#endif

namespace pddll::host {

// The record of the batch call the running thread makes, if it makes one.
struct ObservedDriver::BatchCall {
    CallResult result;
    std::chrono::steady_clock::time_point started;
    const char *hostName = nullptr;  // the name text of its pddll_handleEvent
};

namespace {

// The observer whose export call (or batch call) the running thread is in.
thread_local ObservedDriver *callingDriver = nullptr;
thread_local ObservedDriver::BatchCall *batchCall = nullptr;

// Marks the running thread as in a call of `driver` for the guard's life
// (restoring what it was in before, should a callback call a driver again).
class InCallOf {
public:
    explicit InCallOf(ObservedDriver *driver) : outer_(std::exchange(callingDriver, driver)) {}
    ~InCallOf() { callingDriver = outer_; }
    InCallOf(const InCallOf &) = delete;
    InCallOf &operator=(const InCallOf &) = delete;

private:
    ObservedDriver *outer_;
};

// Where a callback that comes from no call goes. A callback on a thread that
// is in an observed call is that call's, whatever context it carries: the
// interface has callbacks run on the calling thread, so the thread tells the
// calls of several observers apart even when two instances share a context
// value, and a driver that mixes its instances' contexts up is seen doing so
// by the very call it did it in. Any other callback (from a thread of the
// driver's own, during a call or after it) is no call's, and goes as such to
// each observer that handed its context to pddll_init, or, when none did,
// to the only observer there is; with several and none of them the
// context's, it is dropped. Each observer answers such a callback as late
// or from another thread, never as its call's own, so none of it reaches a
// device.
class StrayRoutes {
public:
    void add(ObservedDriver &driver) {
        std::lock_guard<std::mutex> lock(mutex_);
        observers_[&driver];
    }

    // Waits until no stray is being handed to `driver`.
    void remove(ObservedDriver &driver) {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return observers_.at(&driver).receiving == 0; });
        for (const uint64_t context : observers_.at(&driver).contexts) {
            auto &holders = byContext_.at(context);
            holders.erase(std::find(holders.begin(), holders.end(), &driver));
            if (holders.empty()) byContext_.erase(context);
        }
        observers_.erase(&driver);
    }

    // Before pddll_init is called with `context`, so that a callback of the
    // init itself from another thread finds its observer. Kept while the
    // observer lives: a late callback after pddll_release is still its own.
    void handedOut(ObservedDriver &driver, uint64_t context) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint64_t> &contexts = observers_.at(&driver).contexts;
        if (std::find(contexts.begin(), contexts.end(), context) != contexts.end()) return;
        contexts.push_back(context);
        byContext_[context].push_back(&driver);
    }

    // A stray's answer is no host's: always 0.
    int32_t deliver(CallbackEvent event, const void *nameAddress) {
        std::vector<ObservedDriver *> receivers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (const auto found = byContext_.find(event.context); found != byContext_.end()) {
                receivers = found->second;
            } else if (observers_.size() == 1) {
                receivers.push_back(observers_.begin()->first);
            }
            for (ObservedDriver *driver : receivers) ++observers_.at(driver).receiving;
        }
        for (ObservedDriver *driver : receivers) driver->callback(event, nameAddress);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (ObservedDriver *driver : receivers) --observers_.at(driver).receiving;
        }
        if (!receivers.empty()) idle_.notify_all();
        return 0;
    }

private:
    struct Observer {
        std::vector<uint64_t> contexts;  // handed to pddll_init
        size_t receiving = 0;            // strays being handed to it
    };
    std::mutex mutex_;
    std::condition_variable idle_;
    std::unordered_map<ObservedDriver *, Observer> observers_;
    std::unordered_map<uint64_t, std::vector<ObservedDriver *>> byContext_;
};

// Never destroyed: a thread of a driver's own may call back while the
// process ends.
StrayRoutes &strayRoutes() {
    static StrayRoutes *routes = new StrayRoutes;
    return *routes;
}

int32_t route(CallbackEvent event, const void *nameAddress) {
    if (ObservedDriver *own = callingDriver) return own->callback(std::move(event), nameAddress);
    return strayRoutes().deliver(std::move(event), nameAddress);
}

uint64_t word(const void *pointer) { return reinterpret_cast<uintptr_t>(pointer); }
template <typename T>
T *pointer(uint64_t value) {
    return reinterpret_cast<T *>(static_cast<uintptr_t>(value));
}

template <int Sink>
int32_t PDDLL_CALLBACK sendData(void *context, const char *bytes, int32_t count) {
    CallbackEvent event;
    event.kind = CallbackKind::sendData;
    event.sink = Sink;
    event.context = word(context);
    event.count = count;
    event.bytesAddress = word(bytes);
    if (bytes != nullptr && count > 0) {
        event.bytes = readBytes(bytes, static_cast<size_t>(count < kMaxCallbackBytes ? count : kMaxCallbackBytes),
                                event.bytesReadable);
    }
    return route(std::move(event), nullptr);
}

template <int Sink>
int32_t PDDLL_CALLBACK setParameter(void *context, const char *name, const char *value) {
    CallbackEvent event;
    event.kind = CallbackKind::setParameter;
    event.sink = Sink;
    event.context = word(context);
    event.name = readText(name, kMaxNameBytes);
    event.value = readText(value, kMaxNameBytes);
    return route(std::move(event), name);
}

// Whether an exported address is a function's, not a data object's.
bool isCode(const void *address) {
#if defined(_WIN32)
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(address, &info, sizeof info) != sizeof info) return false;
    return (info.Protect & (PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
#else
    Dl_info info{};
    void *entry = nullptr;
    if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
        return false;
    }
    const int type = ELF64_ST_TYPE(static_cast<const ElfW(Sym) *>(entry)->st_info);
    return type == STT_FUNC || type == STT_GNU_IFUNC;
#endif
}

}  // namespace

ObservedDriver::ObservedDriver(const std::string &path, Answer answer)
    : library_(path), answer_(std::move(answer)) {
    for (size_t i = 0; i < kExportNames.size(); ++i) addresses_[i] = library_.symbol(kExportNames[i]);
    strayRoutes().add(*this);
}

ObservedDriver::~ObservedDriver() { strayRoutes().remove(*this); }

std::vector<ExportReport> ObservedDriver::exports() const {
    std::vector<ExportReport> reports;
    for (size_t i = 0; i < kExportNames.size(); ++i) {
        const void *address = addresses_[i];
        reports.push_back({kExportNames[i], address != nullptr, address != nullptr && isCode(address)});
    }
    return reports;
}

template <typename Fn>
Fn ObservedDriver::exported(const char *name) const {
    void *address = nullptr;
    for (size_t i = 0; i < kExportNames.size(); ++i) {
        if (std::strcmp(kExportNames[i], name) == 0) address = addresses_[i];
    }
    if (address == nullptr) throw DriverError("driver '" + library_.path() + "' lacks the export '" + name + "'");
    return reinterpret_cast<Fn>(address);
}

template <typename Call>
CallResult ObservedDriver::observe(Call call) {
    {
        std::lock_guard<std::mutex> lock(state_);
        inCall_ = true;
        caller_ = std::this_thread::get_id();
        started_ = std::chrono::steady_clock::now();
        callbacks_.clear();
    }
    CallResult result;
    {
        InCallOf calling(this);
        result.value = call();
    }
    std::lock_guard<std::mutex> lock(state_);
    inCall_ = false;
    hostName_ = nullptr;
    result.nanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_).count());
    result.callbacks = std::move(callbacks_);
    callbacks_.clear();
    return result;
}

int32_t ObservedDriver::callback(CallbackEvent event, const void *nameAddress) {
    if (BatchCall *own = batchCall) {
        event.onCallingThread = true;
        event.nameIsHosts = nameAddress != nullptr && nameAddress == own->hostName;
        event.nanos = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - own->started).count());
        if (own->result.callbacks.size() < kMaxBatchCallbacks) own->result.callbacks.push_back(std::move(event));
        return 0;
    }
    std::lock_guard<std::mutex> lock(state_);
    if (inBatch_) {
        event.onCallingThread = false;
        if (strays_.size() < kMaxBatchCallbacks) strays_.push_back(std::move(event));
        return 0;
    }
    event.late = !inCall_;
    event.onCallingThread = inCall_ && std::this_thread::get_id() == caller_;
    event.nameIsHosts = nameAddress != nullptr && nameAddress == hostName_;
    if (inCall_) {
        event.nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now() - started_)
                                                .count());
    }
    const int32_t result = answer_(event);
    if (!inCall_) return 0;  // a late callback's answer is the host's guess, not given
    callbacks_.push_back(std::move(event));
    return result;
}

ModelListReport ObservedDriver::modelList() {
    const auto get = exported<pddll_getModelListFn>("pddll_getModelList");
    const char *const *models = nullptr;
    observe([&] {
        models = get();
        return int64_t{0};
    });
    ModelListReport report;
    report.address = word(models);
    if (models == nullptr) return report;
    for (size_t i = 0; i < kMaxModels; ++i) {
        const char *name = nullptr;
        if (readMemory(models + i, sizeof name, &name) != sizeof name) {
            report.readable = false;
            return report;
        }
        if (name == nullptr) {
            report.ended = true;
            return report;
        }
        report.names.push_back(readText(name, kMaxNameBytes));
    }
    return report;
}

TextRead ObservedDriver::capabilities() {
    const auto get = exported<pddll_getCapabilitiesFn>("pddll_getCapabilities");
    const char *document = nullptr;
    observe([&] {
        document = get();
        return int64_t{0};
    });
    return readText(document, kMaxDocumentBytes);
}

IconReport ObservedDriver::icon(int64_t notRead1, int64_t notRead2) {
    const auto get = exported<pddll_getIconFn>("pddll_getIcon");
    // The size slot sits between guards, so a driver that stores more than
    // four bytes is caught rather than left to scribble on this frame.
    constexpr int32_t kUnwritten = 0x7E7E7E7E;
    int32_t slots[9];
    for (int32_t &slot : slots) slot = kUnwritten;
    const unsigned char *bytes = nullptr;
    observe([&] {
        bytes = get(static_cast<intptr_t>(notRead1), static_cast<intptr_t>(notRead2), &slots[4]);
        return int64_t{0};
    });
    IconReport report;
    report.address = word(bytes);
    report.size = slots[4];
    report.sizeStored = slots[4] != kUnwritten;
    for (int i = 0; i < 9; ++i) report.wroteBesideSize |= i != 4 && slots[i] != kUnwritten;
    if (bytes != nullptr && report.size > 0 && report.size <= kMaxIconBytes) {
        report.bytes = readBytes(bytes, static_cast<size_t>(report.size), report.readable);
    }
    return report;
}

CallResult ObservedDriver::init(uint64_t hostContext, int64_t initValue, int64_t notRead, int sink) {
    const auto init = exported<pddll_initFn>("pddll_init");
    strayRoutes().handedOut(*this, hostContext);
    return observe([&] {
        pddll_instance *handle =
            sink == 0 ? init(pointer<void>(hostContext), static_cast<intptr_t>(initValue),
                             static_cast<intptr_t>(notRead), &sendData<0>, &setParameter<0>)
                      : init(pointer<void>(hostContext), static_cast<intptr_t>(initValue),
                             static_cast<intptr_t>(notRead), &sendData<1>, &setParameter<1>);
        return static_cast<int64_t>(word(handle));
    });
}

CallResult ObservedDriver::release(uint64_t handle) {
    const auto release = exported<pddll_releaseFn>("pddll_release");
    return observe([&] {
        release(pointer<pddll_instance>(handle));
        return int64_t{0};
    });
}

CallResult ObservedDriver::execute(uint64_t handle, int32_t command, int32_t argument) {
    const auto execute = exported<pddll_executeFn>("pddll_execute");
    return observe([&] { return int64_t{execute(pointer<pddll_instance>(handle), command, argument)}; });
}

CallResult ObservedDriver::movePtz(uint64_t handle, int32_t pan, int32_t tilt, int32_t zoom) {
    const auto move = exported<pddll_movePtzFn>("pddll_movePtz");
    return observe([&] { return int64_t{move(pointer<pddll_instance>(handle), pan, tilt, zoom)}; });
}

// Makes one call of a batch on the running thread, as `record`'s.
void ObservedDriver::callOnce(const ConcurrentCall &call, BatchCall &record) {
    auto *handle = pointer<pddll_instance>(call.handle);
    switch (call.kind) {
        case ConcurrentKind::move:
            record.result.value = exported<pddll_movePtzFn>("pddll_movePtz")(handle, call.pan, call.tilt, call.zoom);
            break;
        case ConcurrentKind::execute:
            record.result.value = exported<pddll_executeFn>("pddll_execute")(handle, call.command, call.argument);
            break;
        case ConcurrentKind::event:
            record.hostName = call.name ? call.name->c_str() : nullptr;
            record.result.value = exported<pddll_handleEventFn>("pddll_handleEvent")(
                handle, record.hostName, call.value ? call.value->c_str() : nullptr);
            break;
        case ConcurrentKind::openClose: {
            const auto init = exported<pddll_initFn>("pddll_init");
            pddll_instance *opened = call.sink == 1 ? init(pointer<void>(call.context), 0, 0, &sendData<1>, &setParameter<1>)
                                                    : init(pointer<void>(call.context), 0, 0, &sendData<0>, &setParameter<0>);
            record.result.value = static_cast<int64_t>(word(opened));
            if (opened != nullptr) exported<pddll_releaseFn>("pddll_release")(opened);
            break;
        }
    }
}

ConcurrentReport ObservedDriver::callAtOnce(const std::vector<ConcurrentCall> &calls) {
    if (calls.size() > kMaxConcurrentCalls) {
        throw DriverError("at most " + std::to_string(kMaxConcurrentCalls) + " calls are made at once");
    }
    // Every export a call needs is there before any thread starts.
    for (const ConcurrentCall &call : calls) {
        switch (call.kind) {
            case ConcurrentKind::move: exported<pddll_movePtzFn>("pddll_movePtz"); break;
            case ConcurrentKind::execute: exported<pddll_executeFn>("pddll_execute"); break;
            case ConcurrentKind::event: exported<pddll_handleEventFn>("pddll_handleEvent"); break;
            case ConcurrentKind::openClose:
                exported<pddll_initFn>("pddll_init");
                exported<pddll_releaseFn>("pddll_release");
                strayRoutes().handedOut(*this, call.context);
                break;
        }
    }
    std::vector<BatchCall> records(calls.size());
    std::atomic<size_t> waiting{calls.size()};
    inBatch_ = true;
    {
        std::vector<std::thread> threads;
        threads.reserve(calls.size());
        for (size_t i = 0; i < calls.size(); ++i) {
          try {
            threads.emplace_back([&, i] {
                // Every thread is running before any calls: the calls overlap.
                waiting.fetch_sub(1);
                while (waiting.load() != 0) std::this_thread::yield();
                BatchCall &record = records[i];
                InCallOf calling(this);
                batchCall = &record;
                record.started = std::chrono::steady_clock::now();
                callOnce(calls[i], record);
                record.result.nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                std::chrono::steady_clock::now() - record.started)
                                                                .count());
                batchCall = nullptr;
            });
          } catch (const std::system_error &) {
            // No thread for the rest: those started make their calls; the
            // rest stand as not made.
            waiting.fetch_sub(calls.size() - i);
            for (std::thread &thread : threads) thread.join();
            std::lock_guard<std::mutex> lock(state_);
            inBatch_ = false;
            strays_.clear();
            throw DriverError("cannot start " + std::to_string(calls.size()) + " threads for calls at once");
          }
        }
        for (std::thread &thread : threads) thread.join();
    }
    ConcurrentReport report;
    for (BatchCall &record : records) report.calls.push_back(std::move(record.result));
    std::lock_guard<std::mutex> lock(state_);
    inBatch_ = false;
    report.strays = std::exchange(strays_, {});
    return report;
}

CallResult ObservedDriver::handleEvent(uint64_t handle, const std::optional<std::string> &name,
                                       const std::optional<std::string> &value) {
    const auto handleEvent = exported<pddll_handleEventFn>("pddll_handleEvent");
    const char *nameText = name ? name->c_str() : nullptr;
    return observe([&] {
        {
            std::lock_guard<std::mutex> lock(state_);
            hostName_ = nameText;
        }
        return int64_t{handleEvent(pointer<pddll_instance>(handle), nameText, value ? value->c_str() : nullptr)};
    });
}

}  // namespace pddll::host
