#include "daemon/get_batch.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/runtime/request_deadline.hpp"

namespace kestrum::daemon {

namespace {

using client::ClientPtr;

// A buffer of `size` bytes for the read to fill (not zeroed first: the answer carries only
// the bytes the read wrote), or the key's error when it does not fit what is left of the
// call's limit or cannot be allocated.
Result<std::shared_ptr<std::uint8_t[]>> buffer_for(const std::string& key, std::uint64_t size, std::uint64_t& budget,
                                                   std::uint64_t limit) {
    if (size > budget) {
        return make_error("object for key {} is {} bytes, beyond the batch get response limit of {} bytes", key, size,
                          limit);
    }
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

runtime::Task<std::vector<Result<Payload>>> get_batch(ClientPtr client, std::vector<std::string> keys,
                                                    model::GetOptions options, std::uint64_t response_limit) {
    // One deadline for the whole call: the lookup and the batch read share its budget.
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(options.timeout_ms, client->clock());
    const auto n = keys.size();
    std::vector<Result<Payload>> out;
    out.reserve(n);

    auto lookup = client::result_of(deadline.run_any("redis lookup_objects", client::lookup_objects(client, keys)));
    auto found = co_await std::move(lookup);
    if (!found) {
        client->metrics()->get_miss_total.inc_by(n);
        const auto text = "batch metadata lookup failed: " + found.error().message();
        for (std::size_t i = 0; i < n; ++i) out.emplace_back(Error(text));
        co_return out;
    }

    if (auto& pause = lookup_pause()) {
        auto pausing = pause();
        co_await std::move(pausing);
    }

    // Every key goes to the read, in order, with the record just looked up (a key without one
    // reads as the read's cache miss); one refused here reads with no buffer (counted by the
    // read) and keeps its own error.
    std::vector<std::shared_ptr<std::uint8_t[]>> buffers(n);
    std::vector<std::uint64_t> sizes(n, 0);
    std::vector<std::optional<Error>> refused(n);
    std::vector<client::ScatterGetItem> items;
    items.reserve(n);
    std::uint64_t budget = response_limit;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& outcome = (*found)[i];
        if (outcome && outcome->has_value()) {
            auto buffer = buffer_for(keys[i], (**outcome).size, budget, response_limit);
            if (buffer) {
                buffers[i] = std::move(*buffer);
                sizes[i] = (**outcome).size;
            } else {
                refused[i] = buffer.error();
            }
        }
        client::ScatterGetItem item{std::move(keys[i]), {}};
        item.regions.push_back(transport::MemRegion{reinterpret_cast<std::uint64_t>(buffers[i].get()), sizes[i]});
        items.push_back(std::move(item));
    }

    auto read = client::get_raw_scatter_batch_found(client, std::move(items), std::move(*found), options, deadline);
    auto written = co_await std::move(read);
    for (std::size_t i = 0; i < n; ++i) {
        if (refused[i]) {
            out.emplace_back(std::move(*refused[i]));
        } else if (!written[i]) {
            out.emplace_back(written[i].error());
        } else {
            // Never more than the buffer: the read writes no byte past its region.
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(*written[i], sizes[i]));
            Piece bytes(buffers[i].get(), len);
            out.emplace_back(Payload({bytes}, std::move(buffers[i])));
        }
    }
    co_return out;
}

}  // namespace kestrum::daemon
