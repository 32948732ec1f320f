#pragma once
// A pause seam: a point in a real code path where a test can hold the path (to run another step
// in between, in a chosen order) by setting a hook the path awaits there. Unset, the path does
// not wait. Used as a function-local static, one per point.

#include <functional>
#include <mutex>
#include <utility>

#include "kestrum/runtime/task.hpp"

namespace kestrum::runtime {

template <class... Args>
class PauseSeam {
public:
    using Hook = std::function<Task<void>(Args...)>;

    void set(Hook hook) {
        std::lock_guard lock(mu_);
        hook_ = std::move(hook);
    }

    // What the path awaits: the hook set now, with `args`, or nothing. The hook is copied out, so
    // a test that sets another one meanwhile does not pull it from under the wait.
    Task<void> pass(Args... args) const {
        Hook hook;
        {
            std::lock_guard lock(mu_);
            hook = hook_;
        }
        return run(std::move(hook), std::move(args)...);
    }

    // Whether a hook is set now: a path off the runtime passes the seam only then.
    bool armed() const {
        std::lock_guard lock(mu_);
        return static_cast<bool>(hook_);
    }

private:
    static Task<void> run(Hook hook, Args... args) {
        if (hook) co_await hook(std::move(args)...);
    }

    mutable std::mutex mu_;
    Hook hook_;
};

}  // namespace kestrum::runtime
