#include "callback_log.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace pddll::host::callbackLog {

namespace {
std::mutex mutex;
std::vector<CallbackRecord> records;
std::atomic<int32_t> sendDataResult{0};
std::atomic<int32_t> setParameterResult{0};

CallbackRecord make(CallbackKind kind, int sink, void *context) {
    CallbackRecord record;
    record.kind = kind;
    record.sink = sink;
    record.context = context;
    record.thread = std::this_thread::get_id();
    return record;
}

void append(CallbackRecord record) {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(std::move(record));
}
}  // namespace

std::vector<CallbackRecord> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(records, {});
}

void setSendDataResult(int32_t result) { sendDataResult = result; }
void setSetParameterResult(int32_t result) { setParameterResult = result; }

namespace detail {

int32_t recordSendData(int sink, void *context, const char *bytes, int32_t count) {
    CallbackRecord record = make(CallbackKind::sendData, sink, context);
    record.count = count;
    record.bytesNull = bytes == nullptr;
    if (bytes != nullptr && count > 0) {
        record.bytes.assign(bytes, static_cast<size_t>(count < kMaxCopiedBytes ? count : kMaxCopiedBytes));
    }
    append(std::move(record));
    return sendDataResult;
}

int32_t recordSetParameter(int sink, void *context, const char *name, const char *value) {
    CallbackRecord record = make(CallbackKind::setParameter, sink, context);
    record.name = name;
    if (name != nullptr) record.nameText = name;
    if (value != nullptr) record.value = value;
    append(std::move(record));
    return setParameterResult;
}

}  // namespace detail
}  // namespace pddll::host::callbackLog
