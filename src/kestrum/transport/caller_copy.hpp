#pragma once
// Running a caller-aware copy (cuda/copy.hpp) from a coroutine. Such a copy may reach device
// memory through the CUDA runtime, which blocks, so it must not run on a runtime thread; and it
// writes into (or reads from) memory the caller owns, so its awaiter must never return while the
// copy still runs. A process without any CUDA device cannot see device memory: its copies are
// plain host copies, and a small one runs inline on the calling thread, which is cheaper than the
// hand-off to the pool and back; a large one still goes to the pool so that one call does not
// hold a runtime thread for long.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::transport {

// Whether a caller-aware copy in this process may involve device memory: a CUDA runtime is
// loaded and reports at least one device (both answers are computed once).
bool device_copies_possible();

// The largest copy (in bytes, all pieces of one call together) that runs inline on a runtime
// thread. The pool's two thread hand-offs cost a fixed 15-25 us, which up to 8 MiB adds 12 % or
// more to the copy's own time (several times its time for small copies); from 16 MiB on it adds
// next to nothing, while an inline copy would hold the runtime thread for 0.7 ms and more.
inline constexpr std::uint64_t kInlineCopyMaxBytes = std::uint64_t{8} << 20;

// Whether a caller-aware copy of `bytes` bytes may run inline on the calling thread: no device
// memory can be involved and the copy is within the bound (kInlineCopyMaxBytes unless a test
// changed it). Otherwise it is a joined job on the blocking pool.
bool copy_runs_inline(std::uint64_t bytes);

// Test seam: sets the inline bound (0 sends every copy to the pool); returns the bound before.
std::uint64_t set_inline_copy_max_bytes(std::uint64_t bytes);

// Runs `copy` (a callable doing caller-aware copies of `bytes` bytes in all) inline when
// copy_runs_inline(bytes), else on the blocking pool in the joined form: a cancelled awaiter
// waits for the copy's end, then fails with the cancellation. `copy` must own (or share)
// everything it reads, since it may outlive its caller's frame only when that frame is destroyed
// without being resumed.
template <class F>
runtime::Task<std::invoke_result_t<F&>> run_caller_copy(std::uint64_t bytes, F copy) {
    using R = std::invoke_result_t<F&>;
    if (copy_runs_inline(bytes)) {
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
