/*
 * Compares a sample of the bytes a read delivered with the fingerprint in the object's record, and
 * turns a difference into a failed read. A whole object is sampled afresh and compared in one go;
 * a range is first mapped onto the windows it overlaps, and those pieces alone are compared. Both
 * checks return without error when they have nothing to compare, so a caller that needs a range
 * really checked asks range_fingerprint_checkable first. On a difference both go through one
 * routine that drops the stale record and supplies the error they throw.
 */
#include "kestrum/client/read/read_fingerprint.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/scatter.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::get";

// One sampled window cut to the range: where its bytes lie in the fingerprint and in the
// range.
struct RangeProbe {
    // The fingerprint is the windows' bytes laid end to end. With windows [0, 16) and [100, 116),
    // a range of 50 bytes from 108 misses the first and gets one probe from the second:
    // fingerprint_pos 16 + 8 = 24, range_pos 0, len 8.
    std::uint64_t fingerprint_pos;
    std::uint64_t range_pos;
    std::uint64_t len;
};

// The probes of a range, or none when the windows do not add up to the fingerprint's length
// (then the fingerprint cannot be mapped onto the payload).
std::optional<std::vector<RangeProbe>> range_probes(const model::ObjectMetadata& metadata, std::uint64_t offset,
                                                    std::uint64_t len) {
    const auto windows = model::fingerprint_windows(metadata.size, metadata.fingerprint.size());
    std::vector<RangeProbe> probes;
    std::uint64_t pos = 0;
    const auto end = offset + len;
    for (const auto& w : windows) {
        const auto lo = std::max(w.offset, offset);
        const auto hi = std::min(w.offset + w.length, end);
        // The test comes before the unsigned subtractions, which would wrap for a window outside
        // the range. A window that only touches the range's edge gives lo == hi and no probe.
        if (lo < hi) probes.push_back({pos + (lo - w.offset), lo - offset, hi - lo});
        // Advances for windows outside the range too, since their bytes also take up room in the
        // fingerprint.
        pos += w.length;
    }
    if (pos != metadata.fingerprint.size()) return std::nullopt;
    return probes;
}

// Counts the mismatch, drops the stale record (cache and Redis, only while they name this
// object) and gives the error the read fails with.
runtime::Task<Error> mismatch(ClientPtr client, std::string key, model::ObjectMetadata metadata) {
    client->metrics()->get_fingerprint_mismatch_total.inc();
    // The cached record goes first, so it is dropped even when the Redis removal below fails.
    auto uncache = remove_cached_object_if_current(client, key, metadata.object_id);
    co_await std::move(uncache);
    // A failure is held as a value here, so it is only logged and the read still fails with the
    // mismatch error.
    auto remove = result_of(client->metadata()->remove_object(key, metadata.object_id));
    const auto outcome = co_await std::move(remove);
    const auto& holder = metadata.location.holder;
    if (!outcome) {
        KESTRUM_LOG_WARN(
            kTarget,
            "read fingerprint mismatch: failed to remove stale metadata; serving as miss for recompute",
            log::field("client_id", client->client_id()), log::field("key", key),
            log::field("object_id", metadata.object_id), log::field("holder", holder),
            log::field("err", outcome.error()));
    } else if (outcome->is_applied()) {
        KESTRUM_LOG_WARN(
            kTarget, "read fingerprint mismatch: removed stale metadata and serving as miss for recompute",
            log::field("client_id", client->client_id()), log::field("key", key),
            log::field("object_id", metadata.object_id), log::field("holder", holder));
    } else {
        // Also reached when the key has no record left; current_object_id is then 0.
        KESTRUM_LOG_WARN(kTarget,
                         "read fingerprint mismatch: metadata already moved to a newer object; serving as "
                         "miss for recompute",
                         log::field("client_id", client->client_id()), log::field("key", key),
                         log::field("object_id", metadata.object_id),
                         log::field("current_object_id", outcome->current_object_id),
                         log::field("holder", holder));
    }
    co_return make_error("fingerprint mismatch for {}: holder slot reuse detected", key);
}

}  // namespace

runtime::Task<void> validate_read_fingerprint(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                              std::vector<transport::MemRegion> regions) {
    if (metadata.fingerprint.empty()) co_return;
    std::uint64_t capacity = 0;
    for (const auto& r : regions) {
        // Tested by subtraction because the sum itself could wrap to a small capacity, and the
        // test below would then skip the check.
        if (r.len > std::numeric_limits<std::uint64_t>::max() - capacity) {
            throw Error("destination regions exceed usize");
        }
        capacity += r.len;
    }
    if (capacity < metadata.size) co_return;
    std::vector<transport::cuda::CallerRegion> sampled;
    sampled.reserve(regions.size());
    for (const auto& r : regions) sampled.emplace_back(r.ptr, r.len);
    // The closure owns the region list and both sizes, but the list holds only pointers: the
    // caller's memory must stay valid until the await ends.
    auto sample = transport::run_caller_copy(
        metadata.fingerprint.size(), [sampled = std::move(sampled), size = metadata.size, n = metadata.fingerprint.size()] {
            return transport::cuda::sample_caller_regions(sampled, size, n);
        });
    const auto taken = co_await std::move(sample);
    if (taken == metadata.fingerprint) co_return;
    auto fail = mismatch(client, std::move(key), std::move(metadata));
    auto error = co_await std::move(fail);
    throw error;
}

bool range_fingerprint_checkable(const model::ObjectMetadata& metadata, std::uint64_t offset, std::uint64_t len) {
    if (metadata.fingerprint.empty()) return true;
    auto probes = range_probes(metadata, offset, len);
    // False for an empty range, for one that falls between windows, and for windows that do not
    // add up to the fingerprint.
    return probes && !probes->empty();
}

runtime::Task<void> validate_range_fingerprint(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                               std::uint64_t offset, std::uint64_t len,
                                               std::vector<transport::MemRegion> regions) {
    if (metadata.fingerprint.empty()) co_return;
    auto probes = range_probes(metadata, offset, len);
    // The cases range_fingerprint_checkable answers with false pass here unchecked.
    if (!probes || probes->empty()) co_return;
    auto compare = transport::run_caller_copy(metadata.fingerprint.size(), [probes = *probes,
                                                                            regions = std::move(regions),
                                                                            expected = metadata.fingerprint] {
        std::vector<std::uint8_t> got;
        for (const auto& p : probes) {
            got.resize(p.len);
            read_back_from_regions(regions, p.range_pos, p.len, got.data());
            // Stays inside `expected`: range_probes returns probes only when the window lengths
            // sum to the fingerprint's size.
            if (!std::equal(got.begin(), got.end(), expected.begin() + static_cast<std::ptrdiff_t>(p.fingerprint_pos)))
                return false;
        }
        return true;
    });
    if (co_await std::move(compare)) co_return;
    auto fail = mismatch(client, std::move(key), std::move(metadata));
    auto error = co_await std::move(fail);
    throw error;
}

}  // namespace kestrum::client
