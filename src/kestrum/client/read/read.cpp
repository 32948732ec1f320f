/*
 * Delivers a located object, or a byte range of it, into the caller's regions from this client's
 * arena, shared storage or a peer. The plan picks the path; single reads throw on failure, while a
 * batch against one holder gathers an outcome per item. Remote reads prefer a one-sided transfer
 * from an address the holder published and otherwise fetch by object id. Delivered bytes are
 * checked before a remote read counts as a hit. A failed transport read is noted against the
 * holder or the record, and a checked success clears the holder's mark.
 */
#include "kestrum/client/read/read.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/read/access.hpp"
#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/endpoint_gates.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/hot_cache.hpp"
#include "kestrum/client/read/peer_failures.hpp"
#include "kestrum/client/read/read_fingerprint.hpp"
#include "kestrum/client/read/scatter.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task_group.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/stripes.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::get";

using transport::MemRegion;
using Regions = std::vector<MemRegion>;

// The part of an object a read delivers; none: the whole object.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t len = 0;
};
using MaybeRange = std::optional<ByteRange>;

// A whole-object read must deliver exactly the record's size: a short or long read is never
// a hit.
void expect_whole(const std::string& key, const model::ObjectMetadata& metadata, std::uint64_t bytes) {
    if (bytes != metadata.size) {
        throw make_error("read of {} returned {} bytes, expected {}", key, bytes, metadata.size);
    }
}

// Copies the whole leased object, or the range of it, into the regions.
runtime::Task<std::uint64_t> copy_leased(std::shared_ptr<transport::LeasedObjectRef> lease, MaybeRange range,
                                         Regions regions) {
    // This length is what run_caller_copy is told about the work: a 4096-byte range of a 1 MiB
    // object counts as 4096.
    const std::uint64_t len = range ? range->len : lease->len();
    // The closure shares ownership of the lease, so the source bytes stay in place for as long as
    // the copy exists, wherever it runs.
    auto copy = transport::run_caller_copy(len, [lease, range, regions = std::move(regions)] {
        if (range) return scatter_copy_ptr_range(lease->ptr(), lease->len(), range->offset, range->len, regions);
        return scatter_copy(lease->ptr(), lease->len(), regions);
    });
    co_return co_await std::move(copy);
}

// The object bound under `object_id` in our arena, copied while a lease keeps its bytes in
// place; none when it is not bound.
runtime::Task<std::optional<std::uint64_t>> copy_from_arena(ClientPtr client, std::string key,
                                                            model::ObjectMetadata metadata, std::uint64_t object_id,
                                                            MaybeRange range, Regions regions) {
    auto find = client->local_dram()->store().leased_object_ref(object_id);
    auto leased = co_await std::move(find);
    if (!leased) co_return std::nullopt;
    // Compared before copying, so an object of the wrong size never reaches the caller's regions.
    // A range skips this test, and the copy gets the leased length along with the range.
    if (!range) expect_whole(key, metadata, leased->len());
    auto lease = std::make_shared<transport::LeasedObjectRef>(std::move(*leased));
    auto copy = copy_leased(std::move(lease), range, std::move(regions));
    co_return co_await std::move(copy);
}

runtime::Task<ReadOutcome> read_local(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                      std::uint64_t object_id, MaybeRange range, Regions regions) {
    auto touch = touch_local_object(client, object_id);
    co_await std::move(touch);
    auto copy = copy_from_arena(client, key, metadata, object_id, range, std::move(regions));
    auto bytes = co_await std::move(copy);
    // The missing entry is dealt with before the throw, and the hit counter comes after it, so a
    // vanished object counts no local hit.
    if (!bytes) {
        auto repair = invalidate_missing_local_object(client, key, object_id);
        co_await std::move(repair);
        throw make_error("local object missing for {}", key);
    }
    client->metrics()->get_hit_local_total.inc();
    co_return ReadOutcome{*bytes, GetOutcome::Local};
}

// Tries a copy already cached in the arena first and goes to the backend only when there is none.
// Whole reads and ranges then differ in when they ask about cache admission and in whether they
// can read straight into the caller's memory.
runtime::Task<ReadOutcome> read_shared_fs(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                          MaybeRange range, Regions regions) {
    const auto object_id = metadata.object_id;
    auto cached = lookup_cache_only_object(client, key, object_id);
    if (co_await std::move(cached)) {
        // The regions are copied, not moved, because the backend read below still needs them if
        // the cached object turns out to be gone.
        auto copy = copy_from_arena(client, key, metadata, object_id, range, regions);
        if (auto bytes = co_await std::move(copy)) {
            client->metrics()->get_hit_local_total.inc();
            // Reported as local although the record points at shared storage, since the bytes came
            // from this client's memory.
            co_return ReadOutcome{*bytes, GetOutcome::Local};
        }
        // The cache listed the object but the arena no longer binds it. The entry is discarded and
        // the read goes on to the backend instead of failing.
        auto discard = discard_missing_cache_only_object(client, key, object_id);
        co_await std::move(discard);
    }

    auto backend = client->tiers().shared_fs();
    // Tested only after the cache, so a cached copy can be served even with no backend configured.
    if (!backend) throw Error("shared-fs is not configured on this client");
    auto slot = tier::Slot::from_location(metadata.location);

    std::uint64_t bytes = 0;
    // Stays null when the backend reads straight into the caller's region, in which case there is
    // nothing to add to the cache.
    std::shared_ptr<const transport::Bytes> payload;
    bool admitted = false;
    if (range) {
        // A range still loads the whole object and cuts the range out of it. That costs more
        // reading, but leaves a complete payload that can be cached.
        auto read = backend->read_cloned(object_id, std::move(slot));
        payload = std::make_shared<const transport::Bytes>(co_await std::move(read));
        // The payload is shared, not moved, into the copy because the caching step below may need
        // it afterwards.
        auto copy = transport::run_caller_copy(range->len, [payload, r = *range, regions = std::move(regions)] {
            return scatter_copy_range(*payload, r.offset, r.len, regions);
        });
        bytes = co_await std::move(copy);
        client->metrics()->get_hit_shared_fs_total.inc();
        report_shared_fs_access(*client, key, bytes);
        auto admit = should_admit_shared_fs_cache(client, key, metadata);
        admitted = co_await std::move(admit);
    } else {
        // A whole read must ask before reading, since the answer decides whether a complete
        // payload has to be kept. A range has its payload either way and asks after delivery.
        auto admit = should_admit_shared_fs_cache(client, key, metadata);
        admitted = co_await std::move(admit);
        // With one region and no wish to cache, the bytes go directly to their destination.
        // Several regions, or a payload to be cached, need the object in a buffer first.
        if (regions.size() == 1 && !admitted) {
            auto read = backend->read_into_scatter(object_id, std::move(slot), std::move(regions));
            bytes = co_await std::move(read);
        } else {
            auto read = backend->read_cloned(object_id, std::move(slot));
            payload = std::make_shared<const transport::Bytes>(co_await std::move(read));
            // A short or long payload is refused here, before anything is written to the caller's
            // regions.
            expect_whole(key, metadata, payload->size());
            auto copy = transport::run_caller_copy(payload->size(), [payload, regions = std::move(regions)] {
                return scatter_copy(reinterpret_cast<std::uint64_t>(payload->data()), payload->size(), regions);
            });
            bytes = co_await std::move(copy);
        }
        // The first size check for the direct read, which can only be judged once it has written.
        // For the buffered read it confirms that the scatter delivered everything.
        expect_whole(key, metadata, bytes);
        client->metrics()->get_hit_shared_fs_total.inc();
        report_shared_fs_access(*client, key, bytes);
    }
    if (admitted && payload) {
        auto cache = cache_shared_fs_payload(client, key, std::move(metadata), std::move(payload));
        co_await std::move(cache);
    }
    co_return ReadOutcome{bytes, GetOutcome::SharedFs};
}

// After a failed transport read: its latency, then the holder's mark (see note_failed_read).
runtime::Task<void> note_failed_transport_read(ClientPtr client, std::string key, model::ObjectMetadata record,
                                               std::string holder, std::chrono::steady_clock::time_point start,
                                               bool forget_holder, Error error) {
    // Failed reads enter the latency metric too. This comes first because the client is moved away
    // in the next statement.
    client->metrics()->record_transport_read(elapsed_us_since(start));
    auto note = note_failed_read(std::move(client), std::move(key), std::move(record), std::move(holder),
                                 forget_holder, std::move(error));
    co_await std::move(note);
}

// The holder's arena address of [offset, offset + len) of the object, when the holder
// published its arena and transport metadata (and the address does not overflow).
struct OneSidedSource {
    transport::Bytes md;
    std::uint64_t address = 0;
};
std::optional<OneSidedSource> one_sided_source(const Result<cache::PeerInfo>& peer, const model::ObjectLocation& location,
                                               std::uint64_t offset) {
    if (!peer || !peer->metadata.arena_ptr || !peer->transport_md) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto base = *peer->metadata.arena_ptr;
    // The order matters: the first test proves that kMax - base - location.offset cannot wrap
    // before the second one uses it. With base 1000, location offset 200 and read offset 30, the
    // address is 1230.
    if (location.offset > kMax - base || offset > kMax - base - location.offset) return std::nullopt;
    return OneSidedSource{*peer->transport_md, base + location.offset + offset};
}

// Regions too small for the read are the caller's fault, not the holder's: fail before any
// transfer (same text as the transport's), so the holder is neither marked nor forgotten.
void check_remote_destination(const LocatedRemote& plan, const model::ObjectMetadata& metadata, MaybeRange range,
                              const Regions& regions) {
    const auto len = range ? range->len : metadata.location.size;
    // Regions of 40 and 50 bytes hold 90, so a 100-byte range is refused. Larger regions are
    // accepted.
    if (const auto capacity = transport::total_region_len(regions); capacity < len) {
        if (range) throw make_error("range is {} bytes, total dst capacity is {}", len, capacity);
        throw make_error("object {} is {} bytes, total dst capacity is {}", plan.object_id, len, capacity);
    }
}

// Where a one-sided read of the object (or range) reads from, when it may be read so. A range
// no fingerprint window covers could not be checked after a one-sided read: the descriptor
// fetch, answered by object id, cannot return a reused slot's bytes.
std::optional<OneSidedSource> planned_one_sided_source(const Result<cache::PeerInfo>& peer,
                                                       const model::ObjectMetadata& metadata, MaybeRange range) {
    auto source = one_sided_source(peer, metadata.location, range ? range->offset : 0);
    // Whole reads keep their source, because their fingerprint check runs whichever way the bytes
    // came. Dropping the source sends the range to the fetch by object id.
    if (range && source && !range_fingerprint_checkable(metadata, range->offset, range->len)) source.reset();
    return source;
}

// The range is checked against the record's size before any I/O.
void check_range(const std::string& key, const model::ObjectMetadata& metadata, std::uint64_t range_offset,
                 std::uint64_t range_len) {
    // Subtracting avoids the wrap that adding first could cause, so the end computed below can be
    // trusted to be the true one.
    if (range_len > std::numeric_limits<std::uint64_t>::max() - range_offset) throw Error("range offset overflow");
    const auto end = range_offset + range_len;
    // The end is exclusive. For an object of 100 bytes, offset 90 with length 10 passes and length
    // 11 fails; an empty range at offset 100 passes.
    if (end > metadata.size) {
        throw make_error("range {}..{} exceeds object {} size {}", range_offset, end, key, metadata.size);
    }
}

// The checks and bookkeeping of a remote read that delivered `bytes` (the holder touch aside):
// the byte count, the fingerprint, the holder's failure mark cleared, the hit counted and logged.
runtime::Task<ReadOutcome> finish_remote_read(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                              LocatedRemote plan, MaybeRange range, Regions regions,
                                              std::uint64_t bytes, std::uint64_t elapsed_us, std::string path,
                                              bool one_sided) {
    if (range) {
        if (bytes != range->len) throw make_error("range read of {} returned {} bytes, expected {}", key, bytes, range->len);
        // Only a one-sided range needs this: it was read by address, and the slot there may since
        // hold another object. A fetch by object id names the object itself.
        if (one_sided) {
            auto check = validate_range_fingerprint(client, key, metadata, range->offset, range->len, regions);
            co_await std::move(check);
        }
    } else {
        expect_whole(key, metadata, bytes);
        // Reads the delivered bytes back from the caller's regions, so it has to follow the
        // transfer. If it throws, neither the mark is cleared nor the hit counted.
        auto check = validate_read_fingerprint(client, key, metadata, regions);
        co_await std::move(check);
    }

    // Marks are kept by holder name, not by endpoint, so the name must match the one the failure
    // path uses.
    auto clear = clear_peer_failure(client, plan.holder);
    co_await std::move(clear);
    client->metrics()->get_hit_remote_total.inc();
    if (range) {
        KESTRUM_LOG_DEBUG(kTarget, "remote range scatter hit", log::field("client_id", client->client_id()),
                          log::field("key", key), log::field("holder", plan.endpoint),
                          log::field("bytes", bytes), log::field("range_offset", range->offset),
                          log::field("range_len", range->len), log::field("transport_elapsed_us", elapsed_us),
                          log::field("transport_throughput_mib_s", throughput_mib_s(bytes, elapsed_us)),
                          log::field("path", path));
    } else {
        KESTRUM_LOG_DEBUG(kTarget, "remote scatter hit", log::field("client_id", client->client_id()),
                          log::field("key", key), log::field("holder", plan.endpoint),
                          log::field("bytes", bytes), log::field("transport_elapsed_us", elapsed_us),
                          log::field("transport_throughput_mib_s", throughput_mib_s(bytes, elapsed_us)),
                          log::field("path", path));
    }
    co_return ReadOutcome{bytes, GetOutcome::Remote};
}

// Tries the one-sided transfer when a source is known, with the fetch by object id as fallback, or
// goes straight to that fetch. The holder's failure is noted only when the last way left has
// failed; then the error is thrown to the caller.
runtime::Task<ReadOutcome> read_remote(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                       LocatedRemote plan, MaybeRange range, Regions regions) {
    auto resolve = result_of(resolve_peer(client, plan.holder));
    const auto peer = co_await std::move(resolve);  // a failure only means no transport metadata
    const auto& transport = client->transport();
    const auto len = range ? range->len : metadata.location.size;
    // Kept ahead of the transfer and outside the failure handling, so that a destination that is
    // too small throws without touching the holder's mark.
    check_remote_destination(plan, metadata, range, regions);
    auto source = planned_one_sided_source(peer, metadata, range);

    const auto start = std::chrono::steady_clock::now();
    // Optional so that the fallback can replace the failed first result in place.
    std::optional<Result<std::uint64_t>> read;
    std::string path;
    bool one_sided = false;
    // Captures by reference, which holds because the tasks it makes are awaited within this frame.
    // The regions are passed on without a move, as the checks after the read still need them.
    auto descriptor_read = [&]() -> runtime::Task<std::uint64_t> {
        if (range) return transport->read_range_into_scatter(plan.endpoint, plan.object_id, range->offset, range->len, regions);
        return transport->read_into_scatter(plan.endpoint, plan.object_id, regions);
    };
    if (source) {
        auto attempt = result_of(transport->read_into_scatter_with_md(source->md, source->address, len, regions));
        read.emplace(co_await std::move(attempt));
        if (read->ok()) {
            path = range ? "redis-md-range" : "redis-md";
            one_sided = true;
        } else {
            KESTRUM_LOG_WARN(kTarget,
                             range ? "redis-md range scatter failed; falling back to TCP fetch_descriptor"
                                   : "redis-md scatter failed; falling back to TCP fetch_descriptor",
                             log::field("client_id", client->client_id()), log::field("key", key),
                             log::field("holder", plan.endpoint), log::field("err", read->error()));
            // The address and the transport metadata came from this registration, so it is dropped
            // before the fallback and the next read resolves the holder anew.
            auto forget = forget_peer(client, plan.holder);
            co_await std::move(forget);
            // A failed one-sided attempt alone does not mark the holder: if this fetch succeeds,
            // the read goes on as a normal hit.
            auto fallback = result_of(descriptor_read());
            read.emplace(co_await std::move(fallback));
            path = range ? "tcp-range-fallback" : "tcp-fallback";
            if (!read->ok()) {
                // The false says not to forget the holder again, as that was done above. The start
                // time is the first attempt's, so the recorded latency spans both.
                auto failed = note_failed_transport_read(client, key, std::move(metadata), plan.holder, start, false,
                                                         read->error());
                co_await std::move(failed);
                throw read->error();
            }
        }
    } else {
        auto attempt = result_of(descriptor_read());
        read.emplace(co_await std::move(attempt));
        path = range ? "tcp-range" : "tcp";
        if (!read->ok()) {
            // No attempt has dropped the registration on this branch, so the failure note is asked
            // to do it.
            auto failed = note_failed_transport_read(client, key, std::move(metadata), plan.holder, start, true,
                                                     read->error());
            co_await std::move(failed);
            throw read->error();
        }
    }
    // After a fallback this includes the time lost on the failed one-sided attempt, which lowers
    // the logged throughput.
    const auto elapsed_us = elapsed_us_since(start);
    client->metrics()->record_transport_read(elapsed_us);
    // The plan is copied, not moved, because the holder touch below still reads it.
    auto finish = finish_remote_read(client, std::move(key), std::move(metadata), plan, range, std::move(regions),
                                     read->value(), elapsed_us, std::move(path), one_sided);
    auto outcome = co_await std::move(finish);
    // Reached only when the checks passed, since a failed one throws above. Ranges do not touch
    // the holder's object.
    if (!range) touch_remote_object(*client, plan.holder, plan.endpoint, plan.object_id);
    co_return outcome;
}

runtime::Task<ReadOutcome> read_located(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                        Located located, MaybeRange range, Regions regions) {
    if (auto* local = std::get_if<LocatedLocal>(&located.plan)) {
        auto read = read_local(client, std::move(key), std::move(metadata), local->object_id, range, std::move(regions));
        co_return co_await std::move(read);
    }
    if (std::holds_alternative<LocatedSharedFs>(located.plan)) {
        auto read = read_shared_fs(client, std::move(key), std::move(metadata), range, std::move(regions));
        co_return co_await std::move(read);
    }
    // Only the remote plan is left at this point. std::get throws for any other alternative, so a
    // new kind of plan needs its own branch above.
    auto read = read_remote(client, std::move(key), std::move(metadata), std::get<LocatedRemote>(std::move(located.plan)),
                            range, std::move(regions));
    co_return co_await std::move(read);
}

// The reads of a batch that go to the holder's data plane, striped over connections
// (transport/stripes.hpp). Each stripe takes one turn of the peer's gate on the context it runs
// on (endpoint_gates.hpp), so all batches together never run more exchanges with one peer at
// once than the transport keeps connections to it.
runtime::Task<std::vector<Result<std::uint64_t>>> read_striped(ClientPtr client, std::string endpoint,
                                                               std::vector<transport::ScatterRead> reads) {
    // The weight used to split reads into stripes. A range counts its own length, a whole read the
    // total capacity of its regions.
    const auto bytes_of = [](const transport::ScatterRead& r) {
        return r.range ? r.range_len : transport::total_region_len(r.regions);
    };
    // Client and endpoint are captured by value because the closure is moved into the striping
    // code and is called there for each run.
    auto exchange = [client, endpoint](std::vector<transport::ScatterRead> run) {
        return gated(client->data_plane_gates(), endpoint,
                     client->transport()->read_many_into_scatter(endpoint, std::move(run)));
    };
    auto striped = transport::run_striped<Result<std::uint64_t>>(std::move(reads), bytes_of, std::move(exchange));
    co_return co_await std::move(striped);
}

}  // namespace

runtime::Task<ReadOutcome> read_located_into_scatter(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                                     Located located, std::vector<MemRegion> regions,
                                                     model::GetOptions /*options*/) {
    // The empty range is what asks the shared path for the whole object.
    auto read = read_located(std::move(client), std::move(key), std::move(metadata), std::move(located), std::nullopt,
                             std::move(regions));
    co_return co_await std::move(read);
}

runtime::Task<ReadOutcome> read_located_range_into_scatter(ClientPtr client, std::string key,
                                                           model::ObjectMetadata metadata, Located located,
                                                           std::uint64_t range_offset, std::uint64_t range_len,
                                                           std::vector<MemRegion> regions) {
    // Checked before a path is chosen, so local, shared and remote reads all receive a range that
    // fits the record.
    check_range(key, metadata, range_offset, range_len);
    auto read = read_located(std::move(client), std::move(key), std::move(metadata), std::move(located),
                             ByteRange{range_offset, range_len}, std::move(regions));
    co_return co_await std::move(read);
}

// Reads many objects from one holder and returns the outcomes in item order. Items with a
// one-sided source run as separate reads in a group, and the rest are sent together through the
// striped exchange. One item's failure becomes its own outcome and leaves the others alone.
runtime::Task<RemoteBatchRead> read_remote_batch(ClientPtr client, std::vector<RemoteRead> items) {
    const auto n = items.size();
    // Each index must be filled before the last loop, which dereferences all of them. An item is
    // refused, run alone or piped, and each of these ways stores an outcome.
    std::vector<std::optional<Result<ReadOutcome>>> done(n);
    RemoteBatchRead out;
    out.outcomes.reserve(n);
    if (n == 0) co_return out;
    // Holder and endpoint are taken from the first item, so the caller must pass items that all
    // share them.
    const auto holder = items.front().plan.holder;
    const auto endpoint = items.front().plan.endpoint;
    auto resolve = result_of(resolve_peer(client, holder));
    const auto peer = co_await std::move(resolve);  // a failure only means no transport metadata
    const auto range_of = [](const RemoteRead& item) -> MaybeRange {
        if (!item.range) return std::nullopt;
        return ByteRange{item.range_offset, item.range_len};
    };

    std::vector<std::size_t> alone;
    // Grows in step with reads, so reads[k] and later got[k] belong to item piped[k].
    std::vector<std::size_t> piped;
    std::vector<transport::ScatterRead> reads;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& item = items[i];
        const auto range = range_of(item);
        // Caught per item, so a bad range or a small destination fails that item before any I/O
        // and the rest of the batch goes on.
        try {
            if (item.range) check_range(item.key, item.metadata, item.range_offset, item.range_len);
            check_remote_destination(item.plan, item.metadata, range, item.regions);
        } catch (const Error& e) {
            done[i] = Result<ReadOutcome>(e);
            continue;
        }
        if (planned_one_sided_source(peer, item.metadata, range)) {
            alone.push_back(i);
            continue;
        }
        piped.push_back(i);
        // The regions are copied because the finishing step needs the item's own list again to
        // check the delivered bytes.
        reads.push_back(transport::ScatterRead{item.plan.object_id, item.regions, item.range, item.range_offset,
                                               item.range_len});
    }

    // One-sided reads run together, each as a single read runs.
    if (!alone.empty()) {
        std::vector<runtime::Task<ReadOutcome>> one_sided;
        one_sided.reserve(alone.size());
        for (const auto i : alone) {
            const auto& item = items[i];
            // These reads note their own failures, clear the mark and touch the holder's object
            // themselves, so nothing is added to to_touch for them.
            one_sided.push_back(
                read_remote(client, item.key, item.metadata.clone(), item.plan, range_of(item), item.regions));
        }
        // They take one turn of the peer's gate together, on this context.
        auto group = gated(client->data_plane_gates(), endpoint, runtime::run_task_group(std::move(one_sided)));
        auto finished = co_await std::move(group);
        // Results come back by position in the group: with alone [1, 4], finished[1] is the
        // outcome of item 4.
        for (std::size_t k = 0; k < alone.size(); ++k) done[alone[k]] = std::move(finished[k]);
    }

    if (!piped.empty()) {
        // Started after the one-sided group has finished, so its time is not counted in the
        // latency of the piped reads.
        const auto start = std::chrono::steady_clock::now();
        std::vector<Result<std::uint64_t>> got;
        std::optional<Error> failure;
        try {
            auto striped = read_striped(client, endpoint, std::move(reads));
            got = co_await std::move(striped);
        } catch (const Error& e) {
            // A cancelled request says nothing about the holder, so it leaves the batch at once
            // instead of being noted as a failed read for each item.
            if (e.is_cancelled()) throw;
            failure = e;
        }
        // With a result missing, the pairing by position could not be relied on, so the whole
        // exchange is treated as failed.
        if (!failure && got.size() != piped.size()) failure = Error("batch read returned fewer results than reads");
        // Gives each piped item the same error, so one loop below handles both a failed exchange
        // and single failed reads.
        if (failure) got.assign(piped.size(), Result<std::uint64_t>(*failure));
        // One time for the whole exchange, recorded for each of its items: ten reads sharing 500
        // microseconds add ten samples of 500.
        const auto elapsed_us = elapsed_us_since(start);
        for (std::size_t k = 0; k < piped.size(); ++k) {
            const auto i = piped[k];
            auto& item = items[i];
            const auto range = range_of(item);
            if (!got[k].ok()) {
                // Noted item by item, because an answer that the object is not held concerns only
                // that item's record, while other errors mark the holder.
                auto failed = note_failed_transport_read(client, item.key, std::move(item.metadata), holder, start,
                                                         true, got[k].error());
                co_await std::move(failed);
                done[i] = Result<ReadOutcome>(got[k].error());
                continue;
            }
            client->metrics()->record_transport_read(elapsed_us);
            // result_of keeps a failed size or fingerprint check as this item's outcome instead of
            // throwing out of the batch. The final false says the bytes were fetched by object id,
            // so ranges skip the fingerprint check.
            auto finish = result_of(finish_remote_read(client, item.key, std::move(item.metadata), item.plan, range,
                                                       std::move(item.regions), got[k].value(), elapsed_us,
                                                       range ? "tcp-range" : "tcp", false));
            auto outcome = co_await std::move(finish);
            // Touches are handed back to the caller as a list, and only for whole reads that
            // passed their checks.
            if (outcome.ok() && !range) out.to_touch.push_back(item.plan.object_id);
            done[i] = std::move(outcome);
        }
    }
    for (auto& d : done) out.outcomes.push_back(std::move(*d));
    co_return out;
}

}  // namespace kestrum::client
