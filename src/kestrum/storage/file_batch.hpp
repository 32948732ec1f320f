#pragma once
// A batch of object files handed to the blocking pool as a few joined jobs instead of one job
// per file: each job does its share of the files one after another, holding one permit of the
// I/O semaphore it was given, so a batch never has more files in flight than it holds permits.
// A job hand-off (a pool thread woken, the awaiter woken back) costs about as much as reading
// a few hundred KiB of a local file, so a batch of small files in one job per file spends most
// of its time on wake-ups; a few jobs keep the files' I/O in parallel for filesystems that
// serve several requests at once (a network filesystem) and still cost few hand-offs.
//
// How many jobs: at least one, at most one per file, per permit the batch can hold (one waited
// for, the rest only when free at once, so two batches never wait on each other's permits),
// per blocking-pool thread, and per `kFileBatchJobBytes` of the batch's bytes.
//
// The jobs are joined: the call returns only once every job has ended, also when it was
// cancelled. A cancelled call stops its jobs between files (files not started fail with the
// Cancelled error), so the wait lasts at most one file per job.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/task.hpp"

namespace kestrum::storage {

// The bytes of a batch that justify one more job.
inline constexpr std::uint64_t kFileBatchJobBytes = std::uint64_t{1} << 20;

// How many jobs a batch of `files` files and `bytes` bytes wants (before permits are counted).
std::size_t file_batch_wanted_jobs(std::size_t files, std::uint64_t bytes);

// [begin, end) of job `job` of `jobs` over `files` files: contiguous, sizes differing by at most 1.
std::pair<std::size_t, std::size_t> file_batch_share(std::size_t files, std::size_t jobs, std::size_t job);

namespace detail {

// What a batch's jobs share with its awaiter.
template <class T>
struct FileBatchState {
    FileBatchState(std::size_t n, std::function<T(std::size_t)> f) : results(n), item(std::move(f)) {}
    std::vector<std::optional<Result<T>>> results;  // each written by the one job that owns it
    std::function<T(std::size_t)> item;
    std::atomic<bool> stop{false};
};

template <class T>
void run_file_batch_share(FileBatchState<T>& state, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
        if (state.stop.load(std::memory_order_relaxed)) return;
        try {
            state.results[i].emplace(state.item(i));
        } catch (...) {
            state.results[i].emplace(to_error(std::current_exception()));
        }
    }
}

// One job of the batch: the blocking part joined, its permit given back when it ends.
template <class T>
runtime::Task<void> file_batch_job(std::shared_ptr<FileBatchState<T>> state, runtime::Permit permit,
                                   std::size_t begin, std::size_t end) {
    auto held = std::make_shared<runtime::Permit>(std::move(permit));
    auto job = [state, held, begin, end] {
        run_file_batch_share(*state, begin, end);
        *held = runtime::Permit();
    };
    co_await runtime::spawn_blocking_joined(std::move(job));
}

}  // namespace detail

// Runs `item(i)` for every i in [0, n) on the blocking pool, in jobs as described above, and
// returns one result per item in order: its value, what it threw, or the Cancelled error when
// the call was cancelled before it started. `bytes` is the batch's total size.
template <class T>
runtime::Task<std::vector<Result<T>>> run_file_batch(runtime::AsyncSemaphore* semaphore, std::size_t n,
                                                     std::uint64_t bytes, std::function<T(std::size_t)> item) {
    std::vector<Result<T>> out;
    if (n == 0) co_return out;
    auto state = std::make_shared<detail::FileBatchState<T>>(n, std::move(item));
    std::vector<runtime::Permit> permits;
    auto first = semaphore->acquire(1);
    permits.push_back(co_await std::move(first));
    const auto wanted = file_batch_wanted_jobs(n, bytes);
    while (permits.size() < wanted) {
        auto more = semaphore->try_acquire(1);
        if (!more) break;
        permits.push_back(std::move(*more));
    }
    const auto jobs = permits.size();
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<runtime::TaskHandle> started;
    started.reserve(jobs);
    for (std::size_t j = 0; j < jobs; ++j) {
        auto [begin, end] = file_batch_share(n, jobs, j);
        started.push_back(
            runtime::TaskHandle::spawn_on(ex, detail::file_batch_job(state, std::move(permits[j]), begin, end)));
    }
    std::exception_ptr cut_short;
    for (auto& handle : started) {
        if (!cut_short) {
            try {
                auto join = handle.join();
                co_await std::move(join);
                continue;
            } catch (...) {
                // The caller gave up: the files not started are left alone, the jobs still
                // running are waited for.
                cut_short = std::current_exception();
                state->stop.store(true, std::memory_order_relaxed);
            }
            co_await boost::asio::this_coro::reset_cancellation_state();
        }
        try {
            auto join = runtime::join_even_if_cancelled(handle);
            co_await std::move(join);
        } catch (...) {
        }
    }
    if (cut_short) std::rethrow_exception(cut_short);
    out.reserve(n);
    for (auto& r : state->results) {
        if (r) {
            out.push_back(std::move(*r));
        } else {
            out.push_back(Result<T>(cancelled_error("shared-fs file batch")));
        }
    }
    co_return out;
}

// A batch's results in item order: an item refused before the batch keeps its error (`refused`,
// one per item); the others take the batch's results (`done`, one per item not refused) in turn,
// each passed through `take`.
template <class T, class R, class Take>
std::vector<Result<T>> in_item_order(std::vector<std::optional<Error>>& refused, std::vector<R> done, Take take) {
    std::vector<Result<T>> out;
    out.reserve(refused.size());
    std::size_t next = 0;
    for (auto& error : refused) {
        if (error) {
            out.emplace_back(std::move(*error));
        } else {
            out.push_back(take(std::move(done[next++])));
        }
    }
    return out;
}

}  // namespace kestrum::storage
