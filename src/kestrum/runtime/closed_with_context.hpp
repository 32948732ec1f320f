#pragma once
// ClosedWithContext: for what parks coroutines' handlers outside the runtime's queues.

#include <memory>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::runtime {

// Something that keeps coroutines' handlers parked outside the contexts' queues (a connection's
// requests waiting for their replies) while those coroutines' frames hold it in turn: once its
// context stops, nothing would ever end either. Registered with its context, it is closed when
// the context drops its queued work (the runtime's end): it then completes what it holds
// through the handlers' executors, and the drop rounds destroy the frames.
class ClosedWithContext {
public:
    // Called once per registration, when the context first drops its queued work: for a
    // Runtime's context, on the thread destroying the runtime, after its workers have stopped.
    virtual void close_with_context() = 0;

protected:
    ~ClosedWithContext() = default;
};

// Registers `what` (held weakly) with the context behind `ex`.
void close_with_context(const Executor& ex, std::weak_ptr<ClosedWithContext> what);

}  // namespace kestrum::runtime
