/*
 * Cuts a batch's item sizes into consecutive runs of roughly equal bytes and picks the runtime
 * context each run goes to. stripe_limit gives the cap to pass to stripe_runs, and stripe_executor
 * then maps a run's number to its place. Nothing is kept between calls.
 */
#include "kestrum/transport/stripes.hpp"

#include <algorithm>
#include <limits>

#include "kestrum/env/settings.hpp"

namespace kestrum::transport {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// `total` * k / n without overflow (k <= n).
std::uint64_t share(std::uint64_t total, std::size_t k, std::size_t n) {
    // Dividing first keeps the products small, and the remainder term restores what the division
    // dropped: 10 * 2 / 3 becomes 3 * 2 + 1 * 2 / 3 = 6.
    return total / n * k + total % n * k / n;
}

}  // namespace

std::vector<StripeRun> stripe_runs(std::span<const std::uint64_t> item_bytes, std::size_t max_stripes) {
    const std::size_t n = item_bytes.size();
    std::vector<StripeRun> runs;
    if (n == 0) return runs;
    std::uint64_t total = 0;
    for (const auto b : item_bytes) total = b > kU64Max - total ? kU64Max : total + b;
    const std::uint64_t by_bytes = std::max<std::uint64_t>(total / kMinStripeBytes, 1);
    const std::size_t stripes =
        static_cast<std::size_t>(std::min<std::uint64_t>({std::max<std::size_t>(max_stripes, 1), n, by_bytes}));
    std::size_t i = 0;
    std::uint64_t so_far = 0;
    for (std::size_t k = 1; k < stripes; ++k) {
        // Each later run keeps at least one item.
        const std::size_t last_end = n - (stripes - k);
        const std::uint64_t boundary = share(total, k, stripes);
        const std::size_t begin = i;
        // The body runs once even when an earlier large item already passed this boundary, so no
        // run is empty. Sizes of 1536, 256 and 256 KiB with three stripes give one item each.
        do {
            so_far = item_bytes[i] > kU64Max - so_far ? kU64Max : so_far + item_bytes[i];
            ++i;
        } while (i < last_end && so_far < boundary);
        runs.push_back({begin, i});
    }
    runs.push_back({i, n});
    return runs;
}

std::size_t stripe_limit(const runtime::Executor& ex) {
    const auto* context = runtime::runtime_context_of(ex);
    if (!context) return 1;
    const std::uint64_t setting = env::KESTRUM_TRANSPORT_BATCH_CONNECTIONS.get();
    return static_cast<std::size_t>(std::min<std::uint64_t>(setting, context->owner().context_count()));
}

runtime::Executor stripe_executor(const runtime::Executor& ex, std::size_t k) {
    auto* context = runtime::runtime_context_of(ex);
    if (!context) return ex;
    auto& owner = context->owner();
    // The index wraps: from context 3 of 4, k = 2 lands on context 1.
    return owner.context((context->index() + k) % owner.context_count()).get_executor();
}

}  // namespace kestrum::transport
