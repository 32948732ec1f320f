#pragma once
// Copies of one batch spread over several threads: the calling thread and a few jobs of the
// process's blocking pool share the batch's runs, each run taken by whichever thread comes
// first. For a thread outside the runtime that may wait (a gRPC thread putting a large batch),
// so that the copy of several MiB is not one thread's serial phase.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kestrum::daemon {

// A batch's bytes below this are copied by the calling thread alone: waking a pool thread costs
// tens of microseconds on these machines, about what copying that much takes.
inline constexpr std::uint64_t kCopyRunBytes = std::uint64_t{1} << 20;
// At most this many threads copy one batch (the caller included).
inline constexpr std::size_t kCopyThreads = 4;

// Cuts items of the given sizes, in order, into runs of consecutive items of about equal bytes
// (each item in the run where its middle byte falls): at most one run per kCopyRunBytes of the
// total, kCopyThreads and the item count, and one run for a total below kCopyRunBytes. Returns
// each run's first item, then the item count (runs + 1 bounds, the first 0).
std::vector<std::size_t> copy_runs_of(const std::vector<std::uint64_t>& sizes);

// Calls run(r) once for each r in [0, runs). The calling thread takes runs one after another,
// and runs - 1 jobs posted to the blocking pool take runs as well; returns once every run has
// ended. A job that starts only after the caller has taken every run finds nothing left and
// touches nothing, so the wait never depends on a free pool thread: it lasts at most as long as
// the runs already under way. `run` must not throw. Not for a runtime thread.
void run_on_several_threads(std::size_t runs, const std::function<void(std::size_t)>& run);

}  // namespace kestrum::daemon
