#pragma once
// Striping: the items of one batch exchanged with one peer, spread over several data-plane
// connections, each on a runtime context of its own, so that the copies into and out of the
// sockets run on several threads at once rather than one after another on one. A stripe is a
// run of consecutive items that goes back to back on one connection, as a whole batch did; the
// stripes of a batch are about equal in bytes. A batch too small to gain from another thread
// (below two stripes of kMinStripeBytes) stays whole, on the caller's own context.
//
// Each stripe's exchange answers its own items: an item fails exactly when its own exchange
// fails, and a connection that breaks fails only the items of its stripe not yet answered on
// it. Stripe k runs on the context k places after the caller's (stripe 0 on the caller's own),
// and its connection is one of that context's (connection_pool.hpp), so no completion crosses
// threads; the batch joins its stripes once. Stripe 0 is started last, once the others are on
// their way (runtime/task_group.hpp): it starts at once on the caller's thread and may send its
// whole run before it first waits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/task_group.hpp"

namespace kestrum::transport {

// The fewest bytes a stripe carries: below it, waking another thread and joining it back costs
// more than the copy it takes over.
inline constexpr std::uint64_t kMinStripeBytes = 512 << 10;

// Items [begin, end) of a batch.
struct StripeRun {
    std::size_t begin = 0;
    std::size_t end = 0;

    friend bool operator==(const StripeRun&, const StripeRun&) = default;
};

// The runs a batch of items of `item_bytes` bytes is split into: at most `max_stripes` (0 counts
// as 1), at most one per item, no more than the batch holds kMinStripeBytes; each run ends at
// the first item where the bytes so far reach its equal share. Every item lies in exactly one
// run, in order; an empty batch gives no run.
std::vector<StripeRun> stripe_runs(std::span<const std::uint64_t> item_bytes, std::size_t max_stripes);

// How many connections a batch started on `ex` may use: KESTRUM_TRANSPORT_BATCH_CONNECTIONS, at
// most the contexts of the runtime behind `ex`; 1 when `ex` is not a runtime's.
std::size_t stripe_limit(const runtime::Executor& ex);

// Where stripe `k` of a batch started on `ex` runs: the runtime context k places after the one
// behind `ex` (wrapping around). `ex` itself when it is not a runtime's.
runtime::Executor stripe_executor(const runtime::Executor& ex, std::size_t k);

// Runs a batch striped. `exchange(items)` makes the task that exchanges one run's items, in
// order, on one connection, and answers one R (constructible from an Error) per item;
// `bytes_of(item)` says how many bytes an item moves. One run is exchanged right here; several
// run together, each on its own context, and are joined. A run whose task fails as a whole, or
// answers for a different number of items, fails each of its items with that error. When the
// batch is cancelled the runs are cancelled too, and the cancellation is rethrown only once
// every run has ended: no run touches the items' memory after this returns.
template <class R, class Item, class BytesOf, class Exchange>
runtime::Task<std::vector<R>> run_striped(std::vector<Item> items, BytesOf bytes_of, Exchange exchange) {
    const auto ex = co_await boost::asio::this_coro::executor;
    std::vector<std::uint64_t> sizes;
    sizes.reserve(items.size());
    for (const auto& item : items) sizes.push_back(bytes_of(item));
    const auto runs = stripe_runs(sizes, stripe_limit(ex));
    if (runs.size() <= 1) {
        auto whole = exchange(std::move(items));
        co_return co_await std::move(whole);
    }
    std::vector<runtime::Task<std::vector<R>>> stripes;
    std::vector<runtime::Executor> places;
    stripes.reserve(runs.size());
    places.reserve(runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
        std::vector<Item> mine;
        mine.reserve(runs[k].end - runs[k].begin);
        for (auto i = runs[k].begin; i < runs[k].end; ++i) mine.push_back(std::move(items[i]));
        stripes.push_back(exchange(std::move(mine)));
        places.push_back(stripe_executor(ex, k));
    }
    auto joined = runtime::run_task_group_on(std::move(stripes), std::move(places));
    auto done = co_await std::move(joined);
    std::vector<R> out;
    out.reserve(items.size());
    std::optional<Error> cancelled;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const auto want = runs[k].end - runs[k].begin;
        if (done[k].ok() && done[k].value().size() == want) {
            for (auto& r : done[k].value()) out.push_back(std::move(r));
            continue;
        }
        const Error why = done[k].ok() ? Error("internal: a stripe answered for fewer items than it carried")
                                       : done[k].error();
        if (why.is_cancelled()) cancelled = why;
        for (std::size_t i = 0; i < want; ++i) out.push_back(R(why));
    }
    if (cancelled) throw *cancelled;
    co_return out;
}

}  // namespace kestrum::transport
