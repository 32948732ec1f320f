#pragma once
// TtlCache: a bounded map whose entries expire a fixed time after their insertion. When the map
// is full, the entry inserted longest ago makes room (insertion order, not recency of use).
// Expiry is tested when a key is read; nothing runs in the background. With V = void the
// cache only records presence (a negative cache). The insertion order is a list threaded
// through the map's own entries (which never move), so an insertion allocates one map entry
// and nothing else.
//
// No lock of its own: every operation but find_fresh, get included (it drops expired entries),
// changes it, so its owner holds it alone for those; find_fresh may run beside other
// find_fresh calls.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kestrum/runtime/clock.hpp"

namespace kestrum::cache {

// Hash of string keys with a per-process random seed, so that keys chosen from outside cannot
// be made to collide on purpose; other key types use std::hash.
std::uint64_t seeded_string_hash(std::string_view s) noexcept;

template <class K>
struct KeyHash {
    std::size_t operator()(const K& k) const noexcept {
        if constexpr (std::is_convertible_v<const K&, std::string_view>) {
            return static_cast<std::size_t>(seeded_string_hash(std::string_view(k)));
        } else {
            return std::hash<K>{}(k);
        }
    }
};

template <class K, class V>
class TtlCache {
public:
    // What an entry holds: the value, or nothing for a presence-only cache.
    using Value = std::conditional_t<std::is_void_v<V>, std::monostate, V>;
    using Clock = std::chrono::steady_clock;

    struct Entry;
    using Node = std::pair<const K, Entry>;  // one element of the map

    struct Entry {
        Value value;
        Clock::time_point inserted_at;
        // The neighbours in insertion order (older towards the front).
        Node* older = nullptr;
        Node* newer = nullptr;
    };
    using Map = std::unordered_map<K, Entry, KeyHash<K>>;

    TtlCache(std::uint64_t capacity, Clock::duration ttl,
             std::shared_ptr<runtime::TimeSource> clock = runtime::system_time())
        : capacity_(capacity), ttl_(ttl), clock_(std::move(clock)) {}
    // A copy's links would point into this map.
    TtlCache(const TtlCache&) = delete;
    TtlCache& operator=(const TtlCache&) = delete;

    // A copy of the key's value while its entry is younger than the ttl (presence-only: true);
    // an entry whose age has reached the ttl is removed and reported absent. A hit does not
    // refresh the entry.
    auto get(const K& key) {
        if constexpr (std::is_void_v<V>) {
            return find_live(key) != nullptr;
        } else {
            const Entry* e = find_live(key);
            return e ? std::optional<V>(e->value) : std::optional<V>();
        }
    }

    // What a reader that shares the cache with other readers sees, changing nothing: the key's
    // value while its entry is younger than the ttl (presence-only: the monostate), else none;
    // `stale` tells whether an entry is there that get() would drop.
    const Value* find_fresh(const K& key, bool& stale) const {
        std::optional<Clock::time_point> now;
        return find_fresh(key, stale, now);
    }
    // The same for a scan of many keys: the clock is read at the first entry found, into `now`,
    // and that reading serves the scan's later keys.
    const Value* find_fresh(const K& key, bool& stale, std::optional<Clock::time_point>& now) const {
        stale = false;
        if (entries_.empty()) return nullptr;
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        if (!now) now = clock_->monotonic();
        if (*now - it->second.inserted_at < ttl_) return &it->second.value;
        stale = true;
        return nullptr;
    }

    // Stores or replaces the key's value, stamped now, as the newest insertion. A new key in a
    // full cache evicts the oldest insertion. A cache of capacity 0 stores nothing.
    void insert(K key, Value value) {
        if (capacity_ == 0) return;
        // One lookup finds the key's entry or makes it. A new entry is not linked yet, so the
        // oldest insertion it pushes out of a full cache is another one.
        auto [it, added] = entries_.try_emplace(std::move(key));
        if (added) {
            if (entries_.size() > capacity_) erase(entries_.find(oldest_->first));
        } else {
            unlink(*it);
        }
        it->second.value = std::move(value);
        it->second.inserted_at = clock_->monotonic();
        link_newest(*it);
    }

    // Presence-only form.
    void insert(K key)
        requires std::is_void_v<V>
    {
        insert(std::move(key), std::monostate{});
    }

    // Forgets the key; nothing happens when it is absent.
    void remove(const K& key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        erase(it);
    }

    std::size_t size() const { return entries_.size(); }
    std::uint64_t capacity() const { return capacity_; }
    Clock::duration ttl() const { return ttl_; }

private:
    const Entry* find_live(const K& key) {
        if (entries_.empty()) return nullptr;
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        if (clock_->monotonic() - it->second.inserted_at < ttl_) return &it->second;
        erase(it);
        return nullptr;
    }

    void erase(typename Map::iterator it) {
        unlink(*it);
        entries_.erase(it);
    }
    void unlink(Node& n) {
        auto& e = n.second;
        (e.older ? e.older->second.newer : oldest_) = e.newer;
        (e.newer ? e.newer->second.older : newest_) = e.older;
        e.older = e.newer = nullptr;
    }
    void link_newest(Node& n) {
        n.second.older = newest_;
        n.second.newer = nullptr;
        (newest_ ? newest_->second.newer : oldest_) = &n;
        newest_ = &n;
    }

    Map entries_;
    Node* oldest_ = nullptr;  // the ends of the insertion-order list
    Node* newest_ = nullptr;
    std::uint64_t capacity_;
    Clock::duration ttl_;
    std::shared_ptr<runtime::TimeSource> clock_;
};

}  // namespace kestrum::cache
