/*
 * Fixes a client's block-size classes at most once and warms the shared-filesystem resources for
 * the largest of them. A single size takes the same path as a one-element list, so both setters
 * share the conflict check. The preparation runs last, after the classes and the current size are
 * set, so when it fails the classes stay in place.
 */
#include "kestrum/client/lifecycle/fixed_block.hpp"

#include <algorithm>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"

namespace kestrum::client {

namespace {
constexpr std::string_view kTarget = "kestrum::client::fixed_block";
}

runtime::Task<void> set_fixed_block_classes_once(ClientPtr client, std::vector<std::uint64_t> classes) {
    auto normalized = normalize_classes(std::move(classes));
    // Taking the last element as the largest relies on normalize_classes returning a non-empty
    // list in ascending order: {4096, 1024} has to come back ending in 4096.
    const auto largest = normalized.back();
    auto& cell = client->size_classes();
    // `stored` is the list in force whether or not this call stored it, so a later call compares
    // its own list with the first one's.
    auto [stored_here, stored] = cell.set_once(normalized);
    if (stored_here) {
        cell.set_current_size(largest);
        client->policy()->on_block_size_classes_known(stored);
    } else {
        if (!std::equal(stored.begin(), stored.end(), normalized.begin(), normalized.end())) {
            throw make_error("fixed block classes already set to {}, cannot change to {}", render_classes(stored),
                             render_classes(normalized));
        }
        // The storing call may not have set the size yet when it runs on another thread; setting
        // the same value here makes it hold before the preparation starts.
        cell.set_current_size(largest);
    }
    auto prepare = prepare_shared_fs_fixed_block(std::move(client), largest);
    co_await std::move(prepare);
}

runtime::Task<void> set_fixed_block_size_once(ClientPtr client, std::uint64_t block_size) {
    if (block_size == 0) throw Error("fixed block size must be > 0");
    auto set = set_fixed_block_classes_once(std::move(client), std::vector<std::uint64_t>{block_size});
    co_await std::move(set);
}

runtime::Task<void> prepare_shared_fs_fixed_block(ClientPtr client, std::uint64_t block_size) {
    const auto& shared_fs = client->tiers().shared_fs();
    if (!shared_fs) co_return;
    shared_fs->prewarm_spare_pool(block_size, co_await boost::asio::this_coro::executor);

    auto prewarm_job = [block_size] { return transport::pinned_pool::prewarm_pinned_pool(block_size); };
    auto prewarm = runtime::spawn_blocking(std::move(prewarm_job));
    const std::uint64_t slots = co_await std::move(prewarm);

    const auto read_slots = env::shared_fs_pinned_read_slots();
    const auto write_slots = env::shared_fs_pinned_write_slots();
    const auto target_slots = env::shared_fs_pinned_pool_slots().first;
    // A shortfall is logged and accepted: with 3 slots ready out of a target of 8 the call still
    // succeeds.
    if (slots < target_slots) {
        KESTRUM_LOG_WARN(kTarget,
                         "shared-fs pinned pool prewarm stopped early; lazy allocation remains enabled",
                         log::field("client_id", client->client_id()), log::field("block_size", block_size),
                         log::field("slots", slots), log::field("target_slots", target_slots));
    } else {
        KESTRUM_LOG_INFO(kTarget, "prewarmed shared-fs pinned pool",
                         log::field("client_id", client->client_id()), log::field("block_size", block_size),
                         log::field("slots", slots), log::field("read_slots", read_slots),
                         log::field("write_slots", write_slots));
    }
}

}  // namespace kestrum::client
