#pragma once
// OffsetAllocator: decides which byte ranges of one fixed-size DRAM arena are in use, by
// offset; it never touches the arena's memory. Sizes and offsets count in 64-byte units. A
// reserve takes the best-fitting free range (smallest length that fits, lowest offset among
// equals) or else space at the bump pointer; a freed range is merged with the free ranges it
// touches, at once or, with a reuse quarantine, only after the quarantine has passed (released
// at the next reserve or free, never by a timer).
//
// No lock of its own: every operation changes it. Its owner keeps it under an async mutex.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "kestrum/runtime/clock.hpp"

namespace kestrum::allocator {

class OffsetAllocator {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kAlignment = 64;

    // A freed range that may not be reused before `release_at`.
    struct QuarantinedRegion {
        std::uint64_t offset;
        std::uint64_t size;  // a multiple of 64
        Clock::time_point release_at;
    };

    // An allocator for an arena of `capacity` bytes; a zero `reuse_quarantine` frees at once.
    explicit OffsetAllocator(std::uint64_t capacity, Clock::duration reuse_quarantine = Clock::duration::zero(),
                             std::shared_ptr<runtime::TimeSource> clock = runtime::system_time());

    // A range of at least `size` bytes (rounded up to 64), or none when the arena has no room.
    // A size of 0 takes no space.
    std::optional<std::uint64_t> reserve(std::uint64_t size);

    // Takes a range back (offset and size rounded up to 64): true when it became free or
    // quarantined, false when refused: size 0, a range overlapping a free or quarantined range
    // (a double free), or one reaching past the bump pointer, where nothing was ever handed out.
    // The range is quarantined for the longer of the reuse quarantine and `at_least`.
    bool free(std::uint64_t offset, std::uint64_t size, Clock::duration at_least = Clock::duration::zero());

    // Moves quarantined ranges whose release time has come into the free ranges. Run at the
    // start of every reserve and free.
    void release_expired_quarantine();

    // Adds one range to the free ranges, merged with the free ranges that touch it.
    void insert_region_coalesced(std::uint64_t offset, std::uint64_t size);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t next_offset() const { return next_offset_; }
    Clock::duration reuse_quarantine() const { return reuse_quarantine_; }
    // Free ranges below the bump pointer: offset -> length.
    const std::map<std::uint64_t, std::uint64_t>& free_regions() const { return free_regions_; }
    // The same ranges by length: length -> offsets.
    const std::map<std::uint64_t, std::set<std::uint64_t>>& by_size() const { return by_size_; }
    // Ranges waiting for their release time, in the order they were freed.
    const std::vector<QuarantinedRegion>& quarantined() const { return quarantined_; }

private:
    void add_free(std::uint64_t offset, std::uint64_t size);
    void remove_free(std::uint64_t offset, std::uint64_t size);

    std::uint64_t capacity_;
    std::uint64_t next_offset_ = 0;
    std::map<std::uint64_t, std::uint64_t> free_regions_;
    std::map<std::uint64_t, std::set<std::uint64_t>> by_size_;
    std::vector<QuarantinedRegion> quarantined_;
    Clock::duration reuse_quarantine_;
    std::shared_ptr<runtime::TimeSource> clock_;
};

}  // namespace kestrum::allocator
