#pragma once
// Running a caller-aware copy (cuda/copy.hpp) from a coroutine. Such a copy may reach device
// memory through the CUDA runtime, which blocks, so it must not run on a runtime thread; and it
// writes into (or reads from) memory the caller owns, so its awaiter must never return while the
// copy still runs. A process without any CUDA device cannot see device memory: its copies are
// plain host copies and run inline.

#include <type_traits>
#include <utility>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::transport {

// Whether a caller-aware copy in this process may involve device memory: a CUDA runtime is
// loaded and reports at least one device (both answers are computed once).
bool device_copies_possible();

// Runs `copy` (a callable doing caller-aware copies) inline when no device exists, else on the
// blocking pool in the joined form: a cancelled awaiter waits for the copy's end, then fails
// with the cancellation. `copy` must own (or share) everything it reads, since it may outlive
// its caller's frame only when that frame is destroyed without being resumed.
template <class F>
runtime::Task<std::invoke_result_t<F&>> run_caller_copy(F copy) {
    using R = std::invoke_result_t<F&>;
    if (!device_copies_possible()) {
        if constexpr (std::is_void_v<R>) {
            copy();
            co_return;
        } else {
            co_return copy();
        }
    }
    auto job = runtime::spawn_blocking_joined(std::move(copy));
    co_return co_await std::move(job);
}

}  // namespace kestrum::transport
