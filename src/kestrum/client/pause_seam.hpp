#pragma once
// PauseSeam: a test seam that a background task of the client passes at one chosen step. A test
// installs a pause (a coroutine it controls) to hold the task there, or to see which thread
// passes; with none installed, passing costs a lock and a check. One static seam per step.

#include <functional>
#include <mutex>
#include <utility>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

class PauseSeam {
public:
    using Pause = std::function<runtime::Task<void>()>;

    // Installs `pause` (empty: none).
    void set(Pause pause) {
        std::lock_guard lock(mu_);
        pause_ = std::move(pause);
    }
    // The pause installed now, copied out so that the caller awaits it without the lock; empty
    // when none is.
    Pause current() const {
        std::lock_guard lock(mu_);
        return pause_;
    }

private:
    mutable std::mutex mu_;
    Pause pause_;
};

}  // namespace kestrum::client
