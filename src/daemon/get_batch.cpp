#include "daemon/get_batch.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "daemon/arena_loan.hpp"
#include "daemon/unsent_answers.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/batch_get_steps.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/runtime/request_deadline.hpp"

namespace kestrum::daemon {

namespace {

using client::ClientPtr;

// A buffer of `size` bytes for the read to fill (not zeroed first: the answer carries only
// the bytes the read wrote), or the key's error when it does not fit what is left of the
// call's limit or cannot be allocated.
Result<std::shared_ptr<std::uint8_t[]>> within_budget(const std::string& key, std::uint64_t size,
                                                      std::uint64_t& budget, std::uint64_t limit) {
    if (size > budget) {
        return make_error("object for key {} is {} bytes, beyond the batch get response limit of {} bytes", key, size,
                          limit);
    }
    budget -= size;
    return std::shared_ptr<std::uint8_t[]>();
}

Result<std::shared_ptr<std::uint8_t[]>> buffer_for(const std::string& key, std::uint64_t size, std::uint64_t& budget,
                                                   std::uint64_t limit) {
    if (size > budget) return within_budget(key, size, budget, limit);
    try {
        auto buffer = get_batch_buffers().take(static_cast<std::size_t>(size));
        budget -= size;
        return buffer;
    } catch (const std::exception&) {
        return make_error("cannot allocate {} bytes for key {}", size, key);
    }
}

std::function<runtime::Task<void>()>& lookup_pause() {
    static std::function<runtime::Task<void>()> pause;
    return pause;
}

}  // namespace

BufferPool& get_batch_buffers() {
    // Never destroyed: answers still being sent at exit hand their buffers back to it.
    static auto* pool = new std::shared_ptr<BufferPool>(BufferPool::create(kGetBatchResponseLimit));
    return **pool;
}

void set_get_batch_lookup_pause(std::function<runtime::Task<void>()> pause) { lookup_pause() = std::move(pause); }

namespace {

// The read's items for the keys just looked up, with the buffers they fill: every key goes to
// the read, in order, with its record (a key without one reads as the read's cache miss); one
// refused here reads with no buffer (counted by the read) and keeps its own error.
struct BatchBuffers {
    std::vector<std::shared_ptr<std::uint8_t[]>> buffers;
    std::vector<std::uint64_t> sizes;
    std::vector<std::optional<Error>> refused;
    std::vector<client::ScatterGetItem> items;
    // The buffers' count among the answers not yet sent (unsent_answers.hpp), which every
    // payload read into them holds.
    std::shared_ptr<const void> counted;
};

// The bytes the found objects would take (at most the response limit: the rest are refused).
std::uint64_t found_bytes(const std::vector<client::LookupResult>& found, std::uint64_t response_limit) {
    std::uint64_t bytes = 0;
    for (const auto& outcome : found) {
        if (outcome && outcome->has_value()) bytes += std::min((**outcome).size, response_limit);
    }
    return std::min(bytes, response_limit);
}

// Without `take_buffers` the items get regions of the right sizes but no memory: for a read
// that lends every object it finds (get_batch_here's), which writes into no region.
BatchBuffers buffers_for(const std::vector<std::string>& keys, const std::vector<client::LookupResult>& found,
                         std::uint64_t response_limit, bool take_buffers = true) {
    const auto n = keys.size();
    BatchBuffers out{std::vector<std::shared_ptr<std::uint8_t[]>>(n), std::vector<std::uint64_t>(n, 0),
                     std::vector<std::optional<Error>>(n), {}, nullptr};
    out.items.reserve(n);
    std::uint64_t budget = response_limit;
    // Buffers are counted among the answers not yet sent before they are taken: when the answers
    // that clients have not taken hold too much already, the objects are not read at all.
    std::optional<Error> backlog;
    const auto wanted = take_buffers ? found_bytes(found, response_limit) : 0;
    if (wanted > 0) {
        out.counted = UnsentAnswers::hold(wanted);
        if (!out.counted) {
            backlog = make_error(
                "answers not yet taken by their clients hold {} bytes; this batch's {} bytes would pass the "
                "daemon's bound of {} bytes",
                UnsentAnswers::now(), wanted, UnsentAnswers::bound());
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto& outcome = found[i];
        if (backlog && outcome && outcome->has_value()) {
            out.refused[i] = *backlog;
        } else if (outcome && outcome->has_value()) {
            const auto size = (**outcome).size;
            auto buffer = take_buffers ? buffer_for(keys[i], size, budget, response_limit)
                                       : within_budget(keys[i], size, budget, response_limit);
            if (buffer) {
                out.buffers[i] = std::move(*buffer);
                out.sizes[i] = size;
            } else {
                out.refused[i] = buffer.error();
            }
        }
        client::ScatterGetItem item{keys[i], {}};
        item.regions.push_back(
            transport::MemRegion{reinterpret_cast<std::uint64_t>(out.buffers[i].get()), out.sizes[i]});
        out.items.push_back(std::move(item));
    }
    return out;
}

// The loan under which a batch's objects may be sent from the arena (all that its records name,
// `held.sizes`, counted), or null when they are copied: the arena's share for loans is taken,
// or the deadline has run out. The loan ends at the call's deadline, but never later than the
// daemon's own bound on sending an answer, whatever time limit the request asked for.
std::shared_ptr<ArenaLoan> loan_for(const client::KestrumClient& client, const BatchBuffers& held,
                                    const runtime::RequestDeadline& deadline) {
    std::uint64_t bytes = 0;
    for (auto size : held.sizes) bytes += size;  // at most the response limit
    if (bytes == 0) return nullptr;
    std::chrono::nanoseconds left{};
    try {
        left = deadline.remaining();
    } catch (const Error&) {
        return nullptr;
    }
    static const std::chrono::nanoseconds longest = answer_send_timeout_from_settings();
    const auto until = std::chrono::steady_clock::now() + std::min(left, longest);
    return ArenaLoan::take(bytes, client.local_dram()->capacity_total(), until);
}

// A payload's buffer with the batch's count among the answers not yet sent.
struct CountedBuffer {
    std::shared_ptr<std::uint8_t[]> buffer;
    std::shared_ptr<const void> counted;
};

// Each key's result: its lent object or its buffer, cut to the bytes the read gave, or its
// error. A lent object's lease goes to the loan, which every payload of it shares.
std::vector<Result<Payload>> payloads_of(BatchBuffers held, std::vector<Result<std::uint64_t>> written,
                                         client::LentLeases* lent, const std::shared_ptr<ArenaLoan>& loan) {
    const auto n = held.sizes.size();
    std::vector<Result<Payload>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (held.refused[i]) {
            out.emplace_back(std::move(*held.refused[i]));
        } else if (!written[i]) {
            out.emplace_back(written[i].error());
        } else if (lent != nullptr && (*lent)[i]) {
            auto& lease = *(*lent)[i];
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(*written[i], held.sizes[i]));
            Piece bytes(lease.data(), len);
            loan->hold(std::move(lease));
            Payload payload({bytes}, loan);
            payload.set_loan(loan);
            out.emplace_back(std::move(payload));
        } else {
            // Never more than the buffer: the read writes no byte past its region.
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(*written[i], held.sizes[i]));
            Piece bytes(held.buffers[i].get(), len);
            if (held.counted) {
                Payload payload({bytes}, std::make_shared<const CountedBuffer>(
                                             CountedBuffer{std::move(held.buffers[i]), held.counted}));
                payload.set_counted();
                out.emplace_back(std::move(payload));
            } else {
                out.emplace_back(Payload({bytes}, std::move(held.buffers[i])));
            }
        }
    }
    return out;
}

}  // namespace

runtime::Task<std::vector<Result<Payload>>> get_batch(ClientPtr client, std::vector<std::string> keys,
                                                    model::GetOptions options, std::uint64_t response_limit) {
    // One deadline for the whole call: the lookup and the batch read share its budget.
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(options.timeout_ms, client->clock());
    auto batch = get_batch_within(std::move(client), std::move(keys), std::move(options), deadline, response_limit);
    co_return co_await std::move(batch);
}

runtime::Task<std::vector<Result<Payload>>> get_batch_within(ClientPtr client, std::vector<std::string> keys,
                                                           model::GetOptions options, runtime::RequestDeadline deadline,
                                                           std::uint64_t response_limit) {
    const auto n = keys.size();
    if (auto refused = client::refused_batch<Payload>(*client, n)) co_return std::move(*refused);
    auto lookup = client::result_of(deadline.run_any("redis lookup_objects", client::lookup_objects(client, keys)));
    auto found = co_await std::move(lookup);
    if (!found) {
        client->metrics()->get_miss_total.inc_by(n);
        const auto text = "batch metadata lookup failed: " + found.error().message();
        std::vector<Result<Payload>> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.emplace_back(Error(text));
        co_return out;
    }

    if (auto& pause = lookup_pause()) {
        auto pausing = pause();
        co_await std::move(pausing);
    }

    auto held = buffers_for(keys, *found, response_limit);
    auto loan = loan_for(*client, held, deadline);
    auto lent = loan ? std::make_shared<client::LentLeases>(n) : nullptr;
    auto items = std::move(held.items);
    auto read =
        client::get_raw_scatter_batch_found(client, std::move(items), std::move(*found), options, deadline, lent);
    auto written = co_await std::move(read);
    co_return payloads_of(std::move(held), std::move(written), lent.get(), loan);
}

std::optional<std::vector<Result<Payload>>> get_batch_here(const ClientPtr& client, const std::vector<std::string>& keys,
                                                           const model::GetOptions& options,
                                                           const runtime::RequestDeadline& deadline,
                                                           std::uint64_t response_limit) {
    if (auto refused = client::refused_batch<Payload>(*client, keys.size())) return refused;
    if (!client::may_serve_here(deadline) || lookup_pause()) return std::nullopt;
    auto found = client::settled_answers(client::lookup_in_memory_now(client, keys));
    if (!found) return std::nullopt;
    // Every object read here lies in the arena: lent, it needs no buffer.
    auto held = buffers_for(keys, *found, response_limit, false);
    auto loan = loan_for(*client, held, deadline);
    if (!loan) held = buffers_for(keys, *found, response_limit);
    std::optional<client::LentLeases> lent;
    if (loan) lent.emplace(keys.size());
    auto* lending = lent ? &*lent : nullptr;
    auto written = client::get_raw_scatter_batch_found_here(client, held.items, *found, options, deadline, lending);
    if (!written) return std::nullopt;
    return payloads_of(std::move(held), std::move(*written), lending, loan);
}

}  // namespace kestrum::daemon
