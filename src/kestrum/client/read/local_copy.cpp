/*
 * Turns leased arena objects into copy entries for the callers' regions and runs them as one
 * batch, or lends the leases without copying. The blocking copy jobs share copy_planned: a plan
 * function checks each item, append_region_copies splits the accepted ones over their regions,
 * copy_batch runs them and finish_batch writes their records. Refused items are recorded while
 * planning and copied ones after the batch, so a record belongs to its item by index, not by
 * position. submit_local_objects plans the same way but gives up at the first refusal.
 */
#include "kestrum/client/read/local_copy.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "kestrum/client/elapsed.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::get";

// A function-local static is built on first use, so it does not depend on the order in which
// static objects are initialised.
std::mutex& pause_mu() {
    static std::mutex mu;
    return mu;
}

// Touched only with pause_mu() held.
std::function<void()>& pause_hook() {
    static std::function<void()> hook;
    return hook;
}

// Whether a pause is set: the copies of every get check it, and take the lock only when it is.
std::atomic<bool> pause_set{false};

void pause_if_asked() {
    if (!pause_set.load(std::memory_order_acquire)) return;
    // The hook is copied out and run without the lock, so a hook that blocks does not hold up
    // set_local_copy_pause, and may even call it.
    std::function<void()> hook;
    {
        std::lock_guard lock(pause_mu());
        hook = pause_hook();
    }
    if (hook) hook();
}

// Saturates, since a wrapped sum would make huge regions look too small: two regions of 2^63 bytes
// would add up to 0.
std::uint64_t capacity_of(const std::vector<transport::MemRegion>& regions) {
    std::uint64_t total = 0;
    for (const auto& r : regions) {
        total = r.len > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + r.len;
    }
    return total;
}

GetItemRecord failed(const PendingLocal& item, Error error) {
    return missed_item(item.index, std::move(error), item.started);
}

// The records of the items whose copies went into the batch: their byte counts, or the batch's
// error under `failure_context` when the copy failed.
// Every item's copy ended at `end` (the batch's one clock reading after its copies).
void finish_batch(LocalJobOutput& out, const std::vector<PendingLocal>& items, const std::vector<std::uint64_t>& bytes,
                  const std::vector<bool>& in_batch, const std::optional<Error>& copy_error,
                  std::string_view failure_context, std::chrono::steady_clock::time_point end) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Items left out of the batch already got their record while planning; a second one would
        // report them twice.
        if (!in_batch[i]) continue;
        if (copy_error) {
            // The batch fails as a whole and does not tell which entries were copied, so every
            // item in it gets the same error.
            out.records.push_back(
                failed(items[i], copy_error->context(fmt::format("{}: {}", failure_context, copy_error->message()))));
        } else {
            out.records.push_back(GetItemRecord{items[i].index, Result<std::uint64_t>(bytes[i]), GetOutcome::Local,
                                                elapsed_us_between(items[i].started, end)});
        }
    }
}

// Turns an exception into a value, because letting it escape would lose the records of the items
// already refused.
std::optional<Error> copy_batch(const std::vector<transport::cuda::CopyEntry>& entries) {
    try {
        transport::cuda::copy_caller_aware_batch_src_order_any(entries);
    } catch (...) {
        return to_error(std::current_exception());
    }
    return std::nullopt;
}

}  // namespace

std::uint64_t local_copy_bytes(const std::vector<PendingLocal>& items) {
    std::uint64_t total = 0;
    for (const auto& item : items) {
        // An upper bound, not the planned size: a 10-byte range of a 1000-byte object with 4096
        // bytes of regions counts as 1000, and an item that will be refused for lack of room still
        // counts its regions.
        const auto bytes = std::min(item.source.len(), capacity_of(item.regions));
        total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + bytes;
    }
    return total;
}

void set_local_copy_pause(std::function<void()> pause) {
    std::lock_guard lock(pause_mu());
    // The flag changes under the same lock as the hook. A job that sees it set before the hook is
    // stored waits for the lock and then finds the new hook.
    pause_set.store(static_cast<bool>(pause), std::memory_order_release);
    pause_hook() = std::move(pause);
}

void append_region_copies(std::vector<transport::cuda::CopyEntry>& entries, const std::string& key,
                          std::uint64_t src, std::uint64_t len, const std::vector<transport::MemRegion>& regions) {
    // Marks where this item's entries begin, so that a failure removes them and keeps those of
    // earlier items.
    const auto first = entries.size();
    std::uint64_t copied = 0;
    for (const auto& region : regions) {
        // Stops once all bytes are placed, so a null address in a later, unneeded region is no
        // error.
        if (copied >= len) break;
        if (region.len == 0) continue;
        if (region.ptr == 0) {
            entries.resize(first);
            throw make_error("object {}: destination buffer pointer is null", key);
        }
        // With 10 bytes and regions of 4, 0 and 8, this gives 4 bytes from `src` and 6 from `src`
        // + 4. If the regions run out first, the rest is left uncopied without an error, so
        // callers check the capacity beforehand.
        const auto chunk = std::min(region.len, len - copied);
        entries.push_back({region.ptr, src + copied, chunk});
        copied += chunk;
    }
}

namespace {

// The bytes one item copies: `len` bytes from `src`.
struct ItemCopy {
    std::uint64_t src = 0;
    std::uint64_t len = 0;
};
using ItemPlan = Result<ItemCopy> (*)(const PendingLocal&);

// The common body of the local jobs: each item planned by `plan` (a refused item fails alone),
// every planned copy in one batch, and a failed batch failing every item in it under
// `failure_context`.
LocalJobOutput copy_planned(const std::vector<PendingLocal>& items, ItemPlan plan, std::string_view failure_context) {
    // The job's own duration is only written to its DEBUG line: the clock is read for its start
    // only when that line is written.
    const bool timed = log::enabled(log::Level::debug, kTarget);
    const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    pause_if_asked();
    LocalJobOutput out;
    out.records.reserve(items.size());
    std::vector<transport::cuda::CopyEntry> entries;
    // Both vectors follow the position in `items`, not PendingLocal::index, which is the position
    // in the caller's request.
    std::vector<std::uint64_t> bytes(items.size(), 0);
    std::vector<bool> in_batch(items.size(), false);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        auto planned = plan(item);
        if (!planned.ok()) {
            out.records.push_back(failed(item, planned.error()));
            continue;
        }
        // A null region fails only its own item. The entries appended for it are already gone when
        // the exception arrives, so the batch stays usable.
        try {
            append_region_copies(entries, item.key, planned->src, planned->len, item.regions);
        } catch (const Error& e) {
            out.records.push_back(failed(item, e));
            continue;
        }
        bytes[i] = planned->len;
        in_batch[i] = true;
    }
    out.segments = entries.size();
    // The leases in `items` keep the arena ranges in place during this call, so the caller must
    // hold on to the vector until the job returns. The list is empty when every item was refused.
    const auto copy_error = copy_batch(entries);
    const auto end = std::chrono::steady_clock::now();
    if (timed) out.job_us = elapsed_us_between(start, end);
    finish_batch(out, items, bytes, in_batch, copy_error, failure_context, end);
    return out;
}

// Regions larger than the object are fine and keep their tail untouched. An empty object passes
// and yields no copy entries.
Result<ItemCopy> whole_object(const PendingLocal& item) {
    const auto len = item.source.len();
    const auto capacity = capacity_of(item.regions);
    if (capacity < len) return make_error("object {} is {} bytes, total dst capacity is {}", item.key, len, capacity);
    return ItemCopy{item.source.ptr(), len};
}

Result<ItemCopy> object_range(const PendingLocal& item) {
    const auto o = item.range_offset;
    const auto r = item.range_length;
    const auto object_len = item.source.len();
    const auto capacity = capacity_of(item.regions);
    // Must come before the next check, since a wrapped `o + r` could come out small enough to pass
    // as inside the object.
    if (o > std::numeric_limits<std::uint64_t>::max() - r) return make_error("range offset overflow for {}", item.key);
    // For an object of 100 bytes, offset 90 with length 20 ends at 110 and is refused, while
    // length 10 ends exactly at 100 and passes.
    if (object_len < o + r || capacity < r) {
        return make_error("range {}..{} invalid for {}: object_size={}, total_dst_capacity={}", o, o + r, item.key,
                          object_len, capacity);
    }
    return ItemCopy{item.source.ptr() + o, r};
}

}  // namespace

void warn_if_regions_too_small(const std::string& key, std::uint64_t object_size,
                               std::optional<std::uint64_t> range_length,
                               const std::vector<transport::MemRegion>& regions) {
    const auto total = capacity_of(regions);
    // For a range read only the range has to fit; the object's size counts when no range is given.
    if (total >= range_length.value_or(object_size)) return;
    if (range_length) {
        KESTRUM_LOG_WARN(kTarget, "get regions too small for the range", log::field("key", key),
                         log::field("object_size", object_size), log::field("range_length", *range_length),
                         log::field("regions_total", total));
    } else {
        KESTRUM_LOG_WARN(kTarget, "get regions too small for the object", log::field("key", key),
                         log::field("object_size", object_size), log::field("regions_total", total));
    }
}

LocalJobOutput copy_local_objects(const std::vector<PendingLocal>& items) {
    return copy_planned(items, whole_object, "local scatter batch failed");
}

LocalJobOutput copy_local_ranges(const std::vector<PendingLocal>& items) {
    return copy_planned(items, object_range, "local range scatter batch failed");
}

std::vector<GetItemRecord> lend_local_objects(std::vector<PendingLocal> items,
                                              std::vector<std::optional<transport::LeasedObjectRef>>& lent) {
    std::vector<GetItemRecord> records;
    records.reserve(items.size());
    for (auto& item : items) {
        // Only the capacity is checked. A null region address is not an error here, because
        // nothing is written to the regions.
        auto planned = whole_object(item);
        if (!planned.ok()) {
            records.push_back(failed(item, planned.error()));
            continue;
        }
        records.push_back(GetItemRecord{item.index, Result<std::uint64_t>(planned->len), GetOutcome::Local,
                                        elapsed_us_since(item.started)});
        // `lent` must already have a slot for each item's index, as at() throws beyond its end.
        // The move comes last because the plan reads its length from the lease.
        lent.at(item.index).emplace(std::move(item.source));
    }
    return records;
}

LocalSubmitOutput submit_local_objects(const std::vector<PendingLocal>& items) {
    const auto start = std::chrono::steady_clock::now();
    pause_if_asked();
    LocalSubmitOutput out;
    out.lengths.reserve(items.size());
    std::vector<transport::cuda::CopyEntry> entries;
    for (const auto& item : items) {
        // value() on a refused plan throws, and since the copies are queued only after the loop,
        // nothing has started by then.
        const auto planned = whole_object(item).value();
        append_region_copies(entries, item.key, planned.src, planned.len, item.regions);
        out.lengths.push_back(planned.len);
    }
    out.segments = entries.size();
    // Queued copies may still read the arena after this returns, so the leases in `items` have to
    // outlive the returned event's completion.
    out.event = transport::cuda::copy_caller_aware_batch_src_order_any_async(entries);
    // Covers planning and queuing, not the time until queued device copies finish.
    out.job_us = elapsed_us_since(start);
    return out;
}

}  // namespace kestrum::client
