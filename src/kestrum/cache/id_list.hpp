#pragma once
// Intrusive doubly linked lists threaded through a hash map of entries by u64 id: each entry
// carries the ids of its neighbours, the owner keeps the two ends. One entry may sit on several
// such lists at once (one pair of link members per list). Moves, links and unlinks are
// constant time; the owner decides whether an entry is on a list before calling these.

#include <cstdint>
#include <optional>

namespace kestrum::cache {

using IdLink = std::optional<std::uint64_t>;

// Which members of the entry hold one list's links.
template <class Entry>
struct IdListLinks {
    IdLink Entry::*prev;
    IdLink Entry::*next;
};

// Appends entry `id` (present in `entries`, not on the list) after `tail`.
template <class Map, class Entry>
void id_list_push_back(Map& entries, IdLink& head, IdLink& tail, IdListLinks<Entry> links, std::uint64_t id) {
    auto& e = entries.at(id);
    e.*links.prev = tail;
    e.*links.next = std::nullopt;
    if (tail) {
        entries.at(*tail).*links.next = id;
    } else {
        head = id;
    }
    tail = id;
}

// Takes entry `id` (present in `entries`, on the list) off the list and clears its links.
template <class Map, class Entry>
void id_list_unlink(Map& entries, IdLink& head, IdLink& tail, IdListLinks<Entry> links, std::uint64_t id) {
    auto& e = entries.at(id);
    if (auto prev = e.*links.prev) {
        entries.at(*prev).*links.next = e.*links.next;
    } else {
        head = e.*links.next;
    }
    if (auto next = e.*links.next) {
        entries.at(*next).*links.prev = e.*links.prev;
    } else {
        tail = e.*links.prev;
    }
    e.*links.prev = std::nullopt;
    e.*links.next = std::nullopt;
}

}  // namespace kestrum::cache
