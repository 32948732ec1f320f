#include "node_reads.hpp"

#include <cstring>

#include <fmt/format.h>

#include "kestrum/client/read/batch_get.hpp"

namespace kestrum::reliability {

std::vector<ReadOutcome> read_keys(runtime::Runtime& rt, const client::ClientPtr& client,
                                   const std::vector<std::string>& keys, std::uint64_t size) {
    // Fresh buffers filled with a byte no payload header starts with, so bytes left over from
    // an earlier read can never pass for a delivered payload.
    std::vector<std::vector<std::uint8_t>> buffers(keys.size(), std::vector<std::uint8_t>(size, 0xee));
    std::vector<client::ScatterGetItem> items;
    items.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        client::ScatterGetItem item;
        item.key = keys[i];
        item.regions.push_back({reinterpret_cast<std::uint64_t>(buffers[i].data()), buffers[i].size()});
        items.push_back(std::move(item));
    }
    std::vector<ReadOutcome> out(keys.size());
    std::vector<Result<std::uint64_t>> results;
    try {
        results = rt.block_on(client::get_raw_scatter_batch(client, std::move(items), model::GetOptions::defaults()));
    } catch (const Error& e) {
        for (auto& o : out) o.error = e;  // a batch must never fail as a whole: reported as an error of every item
        return out;
    }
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
