// The gate to a loop, and the one each io_context closes as it goes.
#include "http/gate.h"

namespace pddll::host::http {

namespace asio = boost::asio;

namespace {

// An io_context shuts its services down, the newest first, before it
// destroys anything it holds: this one, made by the first Gate::of(), goes
// before those that came before it (the scheduler, the reactor, the strands
// and timers already used on the loop).
class ClosedWithTheLoop : public asio::execution_context::service {
public:
    using key_type = ClosedWithTheLoop;
    static inline asio::execution_context::id id;

    explicit ClosedWithTheLoop(asio::execution_context &context)
        : asio::execution_context::service(context), gate(std::make_shared<Gate>()) {}

    const std::shared_ptr<Gate> gate;

private:
    void shutdown() override { gate->close(); }
};

}  // namespace

void Gate::close() {
    const std::unique_lock lock(mutex_);
    open_ = false;
}

std::shared_ptr<Gate> Gate::of(asio::io_context &loop) {
    return asio::use_service<ClosedWithTheLoop>(static_cast<asio::execution_context &>(loop)).gate;
}

}  // namespace pddll::host::http
