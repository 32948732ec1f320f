#include "node_reads.hpp"

#include <fmt/format.h>

#include "kestrum/client/locate.hpp"
#include "kestrum/client/lookup.hpp"
#include "kestrum/client/read.hpp"
#include "kestrum/error/kestrum_error.hpp"

namespace kestrum::reliability {

namespace {

// One delivered byte count or error per key: lookup for the batch, then locate and read each.
runtime::Task<std::vector<Result<std::uint64_t>>> read_batch(client::ClientPtr client, std::vector<std::string> keys,
                                                             std::vector<transport::MemRegion> regions) {
    std::vector<Result<std::uint64_t>> out;
    auto lookup = client::lookup_objects(client, keys);
    auto found = co_await std::move(lookup);
    const auto options = model::GetOptions::defaults();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!found[i].ok()) {
            out.emplace_back(found[i].error());
            continue;
        }
        if (!*found[i]) {
            out.emplace_back(Error(KestrumError::cache_miss(keys[i])));
            continue;
        }
        try {
            auto locate = client::locate(client, keys[i], **found[i], options);
            auto located = co_await std::move(locate);
            auto read = client::read_located_into_scatter(client, keys[i], **found[i], std::move(located), {regions[i]},
                                                          options);
            auto done = co_await std::move(read);
            out.emplace_back(done.bytes);
        } catch (const Error& e) {
            out.emplace_back(e);
        }
    }
    co_return out;
}

}  // namespace

std::vector<ReadOutcome> read_keys(runtime::Runtime& rt, const client::ClientPtr& client,
                                   const std::vector<std::string>& keys, std::uint64_t size) {
    // Fresh buffers filled with a byte no payload header starts with, so bytes left over from
    // an earlier read can never pass for a delivered payload.
    std::vector<std::vector<std::uint8_t>> buffers(keys.size(), std::vector<std::uint8_t>(size, 0xee));
    std::vector<transport::MemRegion> regions;
    for (auto& b : buffers) regions.push_back({reinterpret_cast<std::uint64_t>(b.data()), b.size()});
    std::vector<ReadOutcome> out(keys.size());
    auto results = rt.block_on(read_batch(client, keys, std::move(regions)));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!results[i].ok()) {
            out[i].error = results[i].error();
            continue;
        }
        const auto n = *results[i];
        if (n > size) {
            out[i].error = Error(fmt::format("read reported {} bytes into a buffer of {}", n, size));
            continue;
        }
        out[i].bytes.assign(buffers[i].begin(), buffers[i].begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
}

}  // namespace kestrum::reliability
