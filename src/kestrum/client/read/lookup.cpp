#include "kestrum/client/read/lookup.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/locate.hpp"

namespace kestrum::client {

namespace {

// The metadata-cache step of the memory lookup; the caller holds the cache's lock. The positive
// cache is asked first; a dead object's cached copy goes (Redis may already hold a newer
// object for the key). Returns the positions still open.
std::vector<std::size_t> scan_metadata_cache(cache::LocalMetadataCache& cache, const std::vector<std::string>& keys,
                                             std::uint64_t now, MemoryLookup& out) {
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (auto cached = cache.objects.get(keys[i])) {
            if (!is_expired(*cached, now)) {
                out.slots[i].emplace(std::move(cached));
                continue;
            }
            cache.objects.remove(keys[i]);
        } else if (cache.missing.get(keys[i])) {
            out.slots[i].emplace(std::optional<model::ObjectMetadata>());
            continue;
        }
        open.push_back(i);
    }
    return open;
}

// The same scan for a reader that shares the cache's lock: it changes nothing, so it gives up
// (false) when an entry is to be dropped (aged out, or naming a dead object), leaving that to
// scan_metadata_cache under the lock held alone. Otherwise each key the cache answers goes to
// `found(position, record)`, its record none for a known miss, and the others to `open`.
template <class Found>
bool scan_metadata_cache_shared(const cache::LocalMetadataCache& cache, const std::vector<std::string>& keys,
                                std::uint64_t now, Found found, std::vector<std::size_t>& open) {
    bool stale = false;
    // Each cache's clock is read once for the scan, not once per key.
    std::optional<std::chrono::steady_clock::time_point> objects_now;
    std::optional<std::chrono::steady_clock::time_point> missing_now;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (const auto* cached = cache.objects.find_fresh(keys[i], stale, objects_now)) {
            if (is_expired(*cached, now)) return false;
            found(i, &cached->get());
            continue;
        }
        if (stale) return false;
        if (cache.missing.find_fresh(keys[i], stale, missing_now)) {
            found(i, nullptr);
            continue;
        }
        if (stale) return false;
        open.push_back(i);
    }
    return true;
}

// scan_metadata_cache_shared filling the lookup's slots with copies of the records: the
// positions still open, or none when the scan gave up.
std::optional<std::vector<std::size_t>> copy_from_metadata_cache_shared(const cache::LocalMetadataCache& cache,
                                                                        const std::vector<std::string>& keys,
                                                                        std::uint64_t now, MemoryLookup& out) {
    std::vector<std::size_t> open;
    auto copy = [&out](std::size_t i, const model::ObjectMetadata* record) {
        out.slots[i].emplace(record ? std::optional<model::ObjectMetadata>(*record)
                                    : std::optional<model::ObjectMetadata>());
    };
    if (!scan_metadata_cache_shared(cache, keys, now, copy, open)) return std::nullopt;
    return open;
}

// What the local table answered for an open key: its record (then also cached), or the key
// stays open for Redis.
void settle_from_table(MemoryLookup& out, std::size_t position, std::string& key,
                       std::optional<model::ObjectMetadata> local, cache::LocalMetadataCache* cache) {
    if (!local) {
        out.open.push_back({position, std::move(key)});
        return;
    }
    if (cache) cache->objects.insert(key, local->clone());
    out.slots[position].emplace(std::move(local));
}

}  // namespace

runtime::Task<MemoryLookup> lookup_in_memory(ClientPtr client, std::vector<std::string> keys) {
    MemoryLookup out;
    out.slots.resize(keys.size());
    auto& cache = *client->metadata_cache();
    const auto now = client->clock()->wall_ms();
    std::optional<std::vector<std::size_t>> open;
    {
        auto guard = co_await cache.mu.read();
        open = copy_from_metadata_cache_shared(cache.value, keys, now, out);
    }
    if (!open) {
        out.slots.assign(keys.size(), std::nullopt);
        auto guard = co_await cache.mu.lock();
        open = scan_metadata_cache(cache.value, keys, now, out);
    }
    for (const auto position : *open) {
        auto lookup = lookup_local_object(client, keys[position]);
        auto local = co_await std::move(lookup);
        if (!local) {
            settle_from_table(out, position, keys[position], std::nullopt, nullptr);
            continue;
        }
        auto guard = co_await cache.mu.lock();
        settle_from_table(out, position, keys[position], std::move(local), &cache.value);
    }
    co_return out;
}

namespace {

// One answer per key, in key order, once no key is open.
std::vector<LookupResult> answers_of(MemoryLookup partial) {
    std::vector<LookupResult> out;
    out.reserve(partial.slots.size());
    for (auto& slot : partial.slots) out.push_back(std::move(*slot));
    return out;
}

}  // namespace

MemoryLookup lookup_in_memory_now(const ClientPtr& client, std::vector<std::string> keys,
                                  std::optional<std::uint64_t> now_ms) {
    MemoryLookup out;
    out.slots.resize(keys.size());
    auto& cache = *client->metadata_cache();
    const auto now = now_ms ? *now_ms : client->clock()->wall_ms();
    std::optional<std::vector<std::size_t>> open;
    {
        auto guard = cache.mu.read_blocking();
        open = copy_from_metadata_cache_shared(cache.value, keys, now, out);
    }
    if (!open) {
        out.slots.assign(keys.size(), std::nullopt);
        auto guard = cache.mu.lock_blocking();
        open = scan_metadata_cache(cache.value, keys, now, out);
    }
    for (const auto position : *open) {
        auto local = local_objects::LocalObjectTable::lookup_local_now(client->local_table(), keys[position]);
        if (!local) {
            settle_from_table(out, position, keys[position], std::nullopt, nullptr);
            continue;
        }
        auto guard = cache.mu.lock_blocking();
        settle_from_table(out, position, keys[position], std::move(local), &cache.value);
    }
    return out;
}

std::optional<std::vector<Result<std::uint64_t>>> plan_cached_now(const ClientPtr& client,
                                                                  const std::vector<std::string>& keys,
                                                                  const model::GetOptions& options,
                                                                  std::uint64_t now_ms) {
    std::vector<Result<std::uint64_t>> out;
    out.reserve(keys.size());
    bool all_local = true;
    std::vector<std::size_t> open;
    auto plan = [&](std::size_t i, const model::ObjectMetadata* record) {
        if (!all_local) return;
        auto planned = plan_local_now(*client, keys[i], record, options, now_ms);
        if (!planned) {
            all_local = false;
            return;
        }
        out.push_back(std::move(*planned));
    };
    auto& cache = *client->metadata_cache();
    bool scanned = false;
    {
        auto guard = cache.mu.read_blocking();
        scanned = scan_metadata_cache_shared(cache.value, keys, now_ms, plan, open);
    }
    if (!scanned || !open.empty() || !all_local) return std::nullopt;
    return out;
}

std::optional<std::vector<LookupResult>> settled_answers(MemoryLookup partial) {
    if (!partial.open.empty()) return std::nullopt;
    return answers_of(std::move(partial));
}

std::optional<std::vector<bool>> presence_in_memory_now(const ClientPtr& client, const std::vector<std::string>& keys) {
    std::vector<bool> present(keys.size(), false);
    std::vector<std::size_t> open;
    auto& cache = *client->metadata_cache();
    const auto now = client->clock()->wall_ms();
    bool scanned = false;
    {
        auto note = [&present](std::size_t i, const model::ObjectMetadata* record) { present[i] = record != nullptr; };
        auto guard = cache.mu.read_blocking();
        scanned = scan_metadata_cache_shared(cache.value, keys, now, note, open);
    }
    if (scanned && open.empty()) return present;
    // A stale entry to drop, or a key the cache does not know: the whole memory step, which drops
    // the one and asks the local table for the other (filling the cache with what it finds).
    auto found = settled_answers(lookup_in_memory_now(client, keys));
    if (!found) return std::nullopt;
    for (std::size_t i = 0; i < keys.size(); ++i) present[i] = (*found)[i] && (*found)[i]->has_value();
    return present;
}

runtime::Task<std::vector<LookupResult>> lookup_in_store(ClientPtr client, MemoryLookup partial) {
    auto& slots = partial.slots;
    const auto& from_store = partial.open;
    if (!from_store.empty()) {
        auto& cache = *client->metadata_cache();
        std::vector<std::string> store_keys;
        store_keys.reserve(from_store.size());
        // Noted before Redis is asked: a record a remove deletes meanwhile is not cached.
        std::vector<std::uint64_t> removals;
        removals.reserve(from_store.size());
        for (const auto& item : from_store) {
            store_keys.push_back(item.key);
            removals.push_back(cache.value.removals.note(item.key));
        }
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
                    cache.value.insert_unless_removed(item.key, record->clone(), removals[i]);
                    slots[item.position].emplace(record->clone());
                } else {
                    cache.value.missing.insert(item.key);
                    slots[item.position].emplace(std::optional<model::ObjectMetadata>());
                }
            }
        }
    }

    co_return answers_of(std::move(partial));
}

runtime::Task<std::vector<LookupResult>> lookup_objects(ClientPtr client, std::vector<std::string> keys) {
    if (auto refused = refused_batch<std::optional<model::ObjectMetadata>>(*client, keys.size())) {
        co_return std::move(*refused);
    }
    auto memory = lookup_in_memory(client, std::move(keys));
    auto partial = co_await std::move(memory);
    auto store = lookup_in_store(std::move(client), std::move(partial));
    co_return co_await std::move(store);
}

std::vector<LookupResult> lookup_objects_blocking(runtime::Runtime& runtime, ClientPtr client,
                                                 std::vector<std::string> keys) {
    if (auto refused = refused_batch<std::optional<model::ObjectMetadata>>(*client, keys.size(), &runtime)) {
        return std::move(*refused);
    }
    auto partial = lookup_in_memory_now(client, std::move(keys));
    if (partial.open.empty()) return answers_of(std::move(partial));
    return runtime.block_on(lookup_in_store(std::move(client), std::move(partial)));
}

}  // namespace kestrum::client
