#pragma once
// The local half of the batch reads: objects held in this node's arena, copied into their
// callers' regions by one job with one batched copy. Each item carries a lease on its source
// bytes, taken when the item was classified and dropped only after the copy has ended, so the
// arena range cannot be reused under the copy.
//
// A small copy that cannot involve device memory runs inline on the calling thread
// (transport::copy_runs_inline); any other is a job on the blocking pool, started before the
// other reads of the batch and waited for after them (BlockingCopyJob): it always runs to its
// end and is always waited for, also when the request deadline or the caller gives up, because
// it writes into memory the caller owns.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/read/get_item_record.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::client {

// One item served from the arena. For a range item, [range_offset, range_offset +
// range_length) of the object is copied; otherwise the whole object.
struct PendingLocal {
    std::string key;
    std::vector<transport::MemRegion> regions;
    std::chrono::steady_clock::time_point started;
    std::size_t index = 0;
    transport::LeasedObjectRef source;
    std::uint64_t range_offset = 0;
    std::uint64_t range_length = 0;
};

// What a local job hands back: one record per item it served, the number of copy segments and
// the job's own time.
struct LocalJobOutput {
    std::vector<GetItemRecord> records;
    std::size_t segments = 0;
    std::uint64_t job_us = 0;
};

// Whole objects: an item whose regions are too small fails alone; the rest are copied in one
// batch, and a failed batch fails every item that was in it ("local scatter batch failed: {}").
// Blocking.
LocalJobOutput copy_local_objects(const std::vector<PendingLocal>& items);

// An item whose regions hold fewer bytes than it reads (the object's size, or `range_length`)
// fails on its path with that path's text; it is the caller's mistake and would otherwise read
// as a permanent miss, so each batch read also logs it once per item, before any bytes move, at
// WARN with the key, the object's size (and the range's length) and the regions' total.
void warn_if_regions_too_small(const std::string& key, std::uint64_t object_size,
                               std::optional<std::uint64_t> range_length,
                               const std::vector<transport::MemRegion>& regions);

// Byte ranges: an item whose range overflows, leaves its object or does not fit its regions
// fails alone; the rest are copied in one batch ("local range scatter batch failed: {}").
// Blocking.
LocalJobOutput copy_local_ranges(const std::vector<PendingLocal>& items);

// Whole objects lent instead of copied: an item whose regions could hold its object hands its
// lease over (to lent[item.index]) and records the object's length; one whose regions are too
// small fails alone, with copy_local_objects' error. Nothing is copied.
std::vector<GetItemRecord> lend_local_objects(std::vector<PendingLocal> items,
                                              std::vector<std::optional<transport::LeasedObjectRef>>& lent);

// The queued copies of a submit-only read.
struct LocalSubmitOutput {
    std::optional<transport::cuda::CudaCopyEvent> event;
    std::size_t segments = 0;
    std::uint64_t job_us = 0;
    std::vector<std::uint64_t> lengths;
};

// All items or none: the first item whose regions are too small fails the job before anything
// is queued; otherwise every copy is queued as one asynchronous batch. Blocking (host copies
// complete inside).
LocalSubmitOutput submit_local_objects(const std::vector<PendingLocal>& items);

// Appends the copy entries that place `len` bytes from `src` into the regions in order (empty
// regions are passed over). Throws "object {}: destination buffer pointer is null" (with `key`)
// when a region that must receive bytes has a null address; nothing is appended then.
void append_region_copies(std::vector<transport::cuda::CopyEntry>& entries, const std::string& key,
                          std::uint64_t src, std::uint64_t len, const std::vector<transport::MemRegion>& regions);

// The bytes a local job over `items` copies at most (for each item, the smaller of its object
// and its regions), the measure transport::copy_runs_inline decides on.
std::uint64_t local_copy_bytes(const std::vector<PendingLocal>& items);

// Test seam: run on the thread that copies, before a local job copies anything (empty:
// nothing).
void set_local_copy_pause(std::function<void()> pause);

// A copy job started now and waited for later. Owns the job's outcome until then. A job of
// `bytes` bytes for which transport::copy_runs_inline holds runs to its end inside start() or
// run_now(); any other runs on the blocking pool.
template <class R>
class BlockingCopyJob {
public:
    // Runs `job` inline, or starts it on the blocking pool; the task that awaits it then runs on
    // a strand of `ex`.
    template <class F>
    static BlockingCopyJob start(runtime::Executor ex, std::uint64_t bytes, F job) {
        BlockingCopyJob out;
        out.state_ = std::make_shared<State>();
        if (transport::copy_runs_inline(bytes)) {
            run_inline(*out.state_, job);
        } else {
            runtime::TaskHandle::spawn(std::move(ex), drive(out.state_, std::move(job)));
        }
        return out;
    }

    // How the wait ended: the job's value, or its failure, and whether the deadline ran out
    // first (the job has ended in every case).
    struct End {
        std::optional<R> value;
        std::exception_ptr failure;
        std::optional<Error> late;  // the deadline's error for the wait's label
    };

    // Waits for the job's end. When it has not ended by the deadline, still waits for it and
    // reports the deadline's error in `late`. A caller that stops waiting is held until the
    // job has ended, then gets the cancellation.
    runtime::Task<End> wait(runtime::RequestDeadline deadline, std::string label) const {
        return wait_for(state_, std::move(deadline), std::move(label));
    }

    // Runs `job` now (inline, or on the blocking pool) and waits for it, with the same outcome as
    // start() followed by wait(), for a caller that has nothing to do meanwhile: a deadline
    // already gone fails the wait before the job starts, and a job that ends only after the
    // budget left at its start has run out is reported late, either way.
    template <class F>
    static runtime::Task<End> run_now(runtime::RequestDeadline deadline, std::string label, std::uint64_t bytes,
                                      F job) {
        if (transport::copy_runs_inline(bytes)) co_return run_here(deadline, label, job);
        End end;
        try {
            auto running = deadline.run_any(std::move(label), runtime::spawn_blocking_joined(std::move(job)));
            end.value.emplace(co_await std::move(running));
        } catch (const Error& e) {
            if (e.is_timeout()) {
                end.late = e;
            } else {
                end.failure = std::current_exception();
            }
        } catch (...) {
            if (to_error(std::current_exception()).is_cancelled()) throw;
            end.failure = std::current_exception();
        }
        co_return end;
    }

    // Runs `job` to its end on the calling thread, with run_now's outcome for an inline job: a
    // deadline already gone fails before the job starts, and a job that ends only after the
    // budget left at its start has run out is reported late. The copy is bounded by its size.
    template <class F>
    static End run_here(const runtime::RequestDeadline& deadline, const std::string& label, F& job) {
        End end;
        std::chrono::nanoseconds left{};
        // One reading of the clock starts the job and measures what is left of the budget.
        const auto started = std::chrono::steady_clock::now();
        try {
            left = deadline.remaining_at(started);
        } catch (const Error& e) {
            if (!e.is_timeout()) throw;
            end.late = e;
            return end;
        }
        try {
            end.value.emplace(job());
        } catch (...) {
            end.failure = std::current_exception();
        }
        if (std::chrono::steady_clock::now() - started >= left) {
            end.value.reset();
            end.failure = nullptr;
            end.late = deadline.timeout_error(label);
        }
        return end;
    }

private:
    struct State {
        runtime::Event done;
        std::optional<R> result;
        std::exception_ptr failure;
    };

    template <class F>
    static void run_inline(State& state, F& job) {
        try {
            state.result.emplace(job());
        } catch (...) {
            state.failure = std::current_exception();
        }
        state.done.set();
    }

    template <class F>
    static runtime::Task<void> drive(std::shared_ptr<State> state, F job) {
        try {
            auto running = runtime::spawn_blocking_joined(std::move(job));
            state->result.emplace(co_await std::move(running));
        } catch (...) {
            state->failure = std::current_exception();
        }
        state->done.set();
    }

    static runtime::Task<void> wait_done(std::shared_ptr<State> state) {
        auto waiting = state->done.wait();
        co_await std::move(waiting);
    }

    static runtime::Task<End> wait_for(std::shared_ptr<State> state, runtime::RequestDeadline deadline,
                                       std::string label) {
        End end;
        if (state->done.is_set() && !deadline.is_expired()) {
            // Ended already (an inline job): nothing to wait for.
            end.failure = state->failure;
            if (state->result) end.value.emplace(std::move(*state->result));
            co_return end;
        }
        std::exception_ptr stopped;
        try {
            auto bounded = deadline.run_any(std::move(label), wait_done(state));
            co_await std::move(bounded);
        } catch (const Error& e) {
            if (e.is_timeout()) {
                end.late = e;
            } else {
                stopped = std::current_exception();
            }
        } catch (...) {
            stopped = std::current_exception();
        }
        if (end.late || stopped) {
            auto joining = join_even_if_cancelled(state);
            co_await std::move(joining);
            if (stopped) std::rethrow_exception(stopped);
        }
        end.failure = state->failure;
        if (state->result) end.value.emplace(std::move(*state->result));
        co_return end;
    }

    static runtime::Task<void> join_even_if_cancelled(std::shared_ptr<State> state) {
        bool cancelled = false;
        while (!state->done.is_set()) {
            bool interrupted = false;
            try {
                auto waiting = state->done.wait();
                co_await std::move(waiting);
            } catch (...) {
                interrupted = true;
            }
            if (interrupted) {
                cancelled = true;
                co_await boost::asio::this_coro::reset_cancellation_state();
            }
        }
        if (cancelled) throw cancelled_error("local copy wait");
    }

    std::shared_ptr<State> state_;
};

}  // namespace kestrum::client
