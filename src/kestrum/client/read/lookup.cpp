#include "kestrum/client/read/lookup.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <cstddef>
#include <utility>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"

namespace kestrum::client {

namespace {

// A key still to be answered and its position in the batch.
struct OpenKey {
    std::size_t position;
    std::string key;
};

}  // namespace

runtime::Task<std::vector<LookupResult>> lookup_objects(ClientPtr client, std::vector<std::string> keys) {
    std::vector<std::optional<LookupResult>> slots(keys.size());
    std::vector<OpenKey> open;
    auto& cache = *client->metadata_cache();
    const auto now = client->clock()->wall_ms();

    // One lock hold for the whole cache scan; the positive cache is asked first.
    {
        auto guard = co_await cache.mu.lock();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (auto cached = cache.value.objects.get(keys[i])) {
                if (!is_expired(*cached, now)) {
                    slots[i].emplace(std::move(cached));
                    continue;
                }
                // A dead object's copy: Redis may already hold a newer object for the key.
                cache.value.objects.remove(keys[i]);
            } else if (cache.value.missing.get(keys[i])) {
                slots[i].emplace(std::optional<model::ObjectMetadata>());
                continue;
            }
            open.push_back({i, keys[i]});
        }
    }

    std::vector<OpenKey> from_store;
    for (auto& item : open) {
        auto lookup = lookup_local_object(client, item.key);
        auto local = co_await std::move(lookup);
        if (!local) {
            from_store.push_back(std::move(item));
            continue;
        }
        {
            auto guard = co_await cache.mu.lock();
            cache.value.objects.insert(item.key, local->clone());
        }
        slots[item.position].emplace(std::move(local));
    }

    if (!from_store.empty()) {
        std::vector<std::string> store_keys;
        store_keys.reserve(from_store.size());
        for (const auto& item : from_store) store_keys.push_back(item.key);
        auto get = result_of(client->metadata()->get_objects(std::move(store_keys)));
        auto answer = co_await std::move(get);
        if (!answer) {
            const auto text = answer.error().message();
            for (const auto& item : from_store) {
                slots[item.position].emplace(make_error("metadata lookup failed: {}", text));
            }
        } else {
            const auto& records = *answer;
            const auto store_now = client->clock()->wall_ms();
            auto guard = co_await cache.mu.lock();
            for (std::size_t i = 0; i < from_store.size(); ++i) {
                const auto& item = from_store[i];
                if (i >= records.size()) {
                    slots[item.position].emplace(
                        make_error("metadata lookup failed: {}", "redis answered fewer records than keys"));
                    continue;
                }
                const auto& record = records[i];
                if (record && !is_expired(*record, store_now)) {
                    cache.value.objects.insert(item.key, record->clone());
                    slots[item.position].emplace(record->clone());
                } else {
                    cache.value.missing.insert(item.key);
                    slots[item.position].emplace(std::optional<model::ObjectMetadata>());
                }
            }
        }
    }

    std::vector<LookupResult> out;
    out.reserve(slots.size());
    for (auto& slot : slots) out.push_back(std::move(*slot));
    co_return out;
}

}  // namespace kestrum::client
