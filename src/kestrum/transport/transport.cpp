/*
 * Supplies the default behaviour of a transport, built mostly on its own single read and write
 * operations. A default read into caller memory fetches the whole object with read() into a host
 * buffer, checks sizes, then copies the bytes out; a gathered write does the reverse and hands one
 * buffer to write_at(). Those copies run through run_caller_copy, since the caller's addresses may
 * be device memory. The batch defaults await the single operations one at a time through virtual
 * calls, so a transport that overrides a single operation changes its batch form too. The
 * remaining defaults do nothing, return an empty optional or fail as unsupported.
 */
#include "kestrum/transport/transport.hpp"

#include <limits>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::transport {

namespace {
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The result is a plain integer and keeps nothing alive: the buffer must outlive every copy entry
// built from it.
std::uint64_t addr_of(const Bytes& b) { return reinterpret_cast<std::uint64_t>(b.data()); }
}  // namespace

// The message is built in its own statement because the endpoint is moved into the typed cause
// afterwards.
Error object_not_held(std::string endpoint, std::uint64_t object_id) {
    auto message = fmt::format("endpoint {} does not hold object {}", endpoint, object_id);
    return Error::with_cause(std::move(message), ObjectNotHeld{std::move(endpoint), object_id});
}

// The sum saturates instead of wrapping: lengths of kU64Max and 1 give kU64Max, where a wrapped
// total of 0 would make ample capacity look too small.
std::uint64_t total_region_len(std::span<const MemRegion> regions) {
    std::uint64_t total = 0;
    for (const auto& r : regions) total = r.len > kU64Max - total ? kU64Max : total + r.len;
    return total;
}

// Fills the regions in order, each to its end before the next. A payload of 10 bytes over regions
// of 4, 0 and 8 gives pieces of 4 and 6 bytes, and the last 2 bytes of the third region stay
// untouched. Capacity is checked before any copy, so a payload that does not fit writes nothing.
std::uint64_t scatter_copy_bytes(std::span<const std::uint8_t> payload, std::span<const MemRegion> regions) {
    const std::uint64_t len = payload.size();
    const std::uint64_t capacity = total_region_len(regions);
    if (capacity < len) throw make_error("object is {} bytes, total dst capacity is {}", len, capacity);
    std::vector<cuda::CopyEntry> entries;
    entries.reserve(regions.size());
    const auto base = reinterpret_cast<std::uint64_t>(payload.data());
    std::uint64_t done = 0;
    for (const auto& r : regions) {
        if (done >= len) break;
        const std::uint64_t piece = std::min(r.len, len - done);
        if (piece == 0) continue;
        entries.push_back(cuda::CopyEntry{r.ptr, base + done, piece});
        done += piece;
    }
    // The entries hold raw addresses into the payload, so the caller keeps it alive until this
    // returns.
    cuda::copy_caller_aware_batch_src_order_any(entries);
    return len;
}

bool Transport::prefers_pinned_host_arena() const { return false; }

runtime::Task<void> Transport::stop_serving() { co_return; }

// The unreachable co_return makes this a coroutine, so the error arrives through the task and not
// as a throw from the call itself.
runtime::Task<void> Transport::write_at(std::string, std::uint64_t, Bytes) {
    throw Error("write_at not supported by this transport");
    co_return;
}

runtime::Task<void> Transport::write_gathered_at(std::string endpoint, std::uint64_t offset,
                                                 std::vector<MemRegion> sources, std::uint64_t stored_size) {
    // The buffer starts zeroed and is sent at its full stored_size: sources of 4 and 8 bytes with
    // a stored_size of 16 leave 4 trailing zero bytes.
    auto buffer = std::make_shared<Bytes>(stored_size, 0);
    std::vector<cuda::CopyEntry> entries;
    entries.reserve(sources.size());
    std::uint64_t pos = 0;
    for (const auto& src : sources) {
        // Skipped before the null check, so an empty source may have a null pointer.
        if (src.len == 0) continue;
        if (src.ptr == 0) throw Error("source buffer pointer is null");
        // pos never exceeds stored_size, so the subtraction cannot wrap, while pos + src.len
        // could. With stored_size 10 and pos 6, a source of 5 bytes is refused.
        if (src.len > stored_size - pos) throw make_error("gather payload overflows stored_size ({})", stored_size);
        entries.push_back(cuda::CopyEntry{addr_of(*buffer) + pos, src.ptr, src.len});
        pos += src.len;
    }
    // The sources may be device memory; the job shares the buffer it fills.
    auto gather = [buffer, entries = std::move(entries)] {
        for (const auto& e : entries) cuda::copy_caller_aware(e.dst, e.src, e.len);
    };
    co_await run_caller_copy(pos, std::move(gather));
    // The buffer can be moved out only now that the copy job, which writes through its address,
    // has been awaited.
    co_await write_at(std::move(endpoint), offset, std::move(*buffer));
}

runtime::Task<std::uint64_t> Transport::read_into(std::string endpoint, std::uint64_t object_id, std::uint64_t dst,
                                                  std::uint64_t dst_len) {
    Bytes bytes = co_await read(std::move(endpoint), object_id);
    const std::uint64_t len = bytes.size();
    // Checked before the copy, so a destination that is too small is left unwritten; a larger one
    // keeps its bytes past len.
    if (dst_len < len) throw make_error("object {} is {} bytes, dst buffer is {}", object_id, len, dst_len);
    // The destination may be GPU memory: the caller-aware copy handles it (or refuses cleanly).
    auto copy = [dst, bytes = std::move(bytes)] { cuda::copy_caller_aware(dst, addr_of(bytes), bytes.size()); };
    co_await run_caller_copy(len, std::move(copy));
    co_return len;
}

runtime::Task<std::uint64_t> Transport::read_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                          std::vector<MemRegion> regions) {
    Bytes bytes = co_await read(std::move(endpoint), object_id);
    const std::uint64_t capacity = total_region_len(regions);
    if (capacity < bytes.size())
        throw make_error("object {} is {} bytes, total dst capacity is {}", object_id, bytes.size(), capacity);
    // Taken before the lambda captures bytes by move, which leaves this variable without its
    // contents.
    const std::uint64_t len = bytes.size();
    auto scatter = [bytes = std::move(bytes), regions = std::move(regions)] {
        return scatter_copy_bytes(bytes, regions);
    };
    co_return co_await run_caller_copy(len, std::move(scatter));
}

// The whole object is fetched even for a small range, and the range is cut out of the host copy.
runtime::Task<std::uint64_t> Transport::read_range_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                                std::uint64_t range_offset, std::uint64_t range_len,
                                                                std::vector<MemRegion> regions) {
    Bytes bytes = co_await read(std::move(endpoint), object_id);
    // Keeps the end computed below from wrapping to a small number that would pass the size check.
    // With offset 8 and length 4 the end is 12, so an object of 10 bytes is refused.
    if (range_len > kU64Max - range_offset) throw Error("range offset overflow");
    const std::uint64_t end = range_offset + range_len;
    if (bytes.size() < end)
        throw make_error("range {}..{} exceeds object {} size {}", range_offset, end, object_id, bytes.size());
    const std::uint64_t capacity = total_region_len(regions);
    if (capacity < range_len) throw make_error("range is {} bytes, total dst capacity is {}", range_len, capacity);
    auto scatter = [bytes = std::move(bytes), regions = std::move(regions), range_offset, range_len] {
        std::span<const std::uint8_t> range(bytes.data() + range_offset, static_cast<std::size_t>(range_len));
        scatter_copy_bytes(range, regions);
    };
    co_await run_caller_copy(range_len, std::move(scatter));
    co_return range_len;
}

runtime::Task<std::vector<std::optional<Error>>> Transport::write_gathered_at_many(std::string endpoint,
                                                                                 std::vector<GatherWrite> writes) {
    // Slot i belongs to write i, and an empty slot means success. One failed write does not stop
    // those after it.
    std::vector<std::optional<Error>> out(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        try {
            auto& w = writes[i];
            co_await write_gathered_at(endpoint, w.offset, std::move(w.sources), w.stored_size);
        } catch (const Error& e) {
            // Cancellation ends the whole batch and discards the results so far; recorded as an
            // ordinary failure, it would let the loop carry on.
            if (e.is_cancelled()) throw;
            out[i] = e;
        }
    }
    co_return out;
}

// Reads run in order and each adds exactly one result, a byte count or an error, so results line
// up with the requests.
runtime::Task<std::vector<Result<std::uint64_t>>> Transport::read_many_into_scatter(std::string endpoint,
                                                                                   std::vector<ScatterRead> reads) {
    std::vector<Result<std::uint64_t>> out;
    out.reserve(reads.size());
    for (auto& r : reads) {
        std::optional<Error> failure;
        std::uint64_t bytes = 0;
        try {
            if (r.range) {
                bytes = co_await read_range_into_scatter(endpoint, r.object_id, r.range_offset, r.range_len,
                                                         std::move(r.regions));
            } else {
                bytes = co_await read_into_scatter(endpoint, r.object_id, std::move(r.regions));
            }
        } catch (const Error& e) {
            if (e.is_cancelled()) throw;
            failure = e;
        }
        // Each result is built in place: moving a finished Result into the vector trips g++ 12's
        // uninitialized-use analysis of the variant inside (it cannot tell which side is live).
        if (failure) {
            out.emplace_back(std::move(*failure));
        } else {
            out.emplace_back(bytes);
        }
    }
    co_return out;
}

// Follows the same rule as the batch writes: errors are kept per object, and cancellation is
// rethrown.
runtime::Task<std::vector<std::optional<Error>>> Transport::touch_many(std::string endpoint,
                                                                      std::vector<std::uint64_t> object_ids) {
    std::vector<std::optional<Error>> out(object_ids.size());
    for (std::size_t i = 0; i < object_ids.size(); ++i) {
        try {
            co_await touch(endpoint, object_ids[i]);
        } catch (const Error& e) {
            if (e.is_cancelled()) throw;
            out[i] = e;
        }
    }
    co_return out;
}

runtime::Task<void> Transport::register_buffer(std::uint64_t, std::uint64_t) { co_return; }

// An empty optional tells the caller there is no exported source, without raising an error.
runtime::Task<std::optional<TransportSource>> Transport::export_source_regions(std::vector<MemRegion>) {
    co_return std::nullopt;
}

runtime::Task<std::optional<Bytes>> Transport::local_md() { co_return std::nullopt; }

// Fails through the task, as write_at does; the value after the throw is never returned.
runtime::Task<std::uint64_t> Transport::read_into_scatter_with_md(Bytes, std::uint64_t, std::uint64_t,
                                                                  std::vector<MemRegion>) {
    throw Error("read_into_scatter_with_md not supported by this transport");
    co_return 0;
}

runtime::Task<std::uint64_t> Transport::pull_source_to_local(Bytes, std::vector<RawRegion>, std::uint64_t,
                                                             std::uint64_t) {
    throw Error("pull_source_to_local not supported by this transport");
    co_return 0;
}

runtime::Task<void> Transport::write_at_with_md(Bytes, std::uint64_t, Bytes) {
    throw Error("write_at_with_md not supported by this transport");
    co_return;
}

runtime::Task<void> Transport::write_gathered_at_with_md(Bytes, std::uint64_t, std::vector<MemRegion>,
                                                         std::uint64_t) {
    throw Error("write_gathered_at_with_md not supported by this transport");
    co_return;
}

}  // namespace kestrum::transport
