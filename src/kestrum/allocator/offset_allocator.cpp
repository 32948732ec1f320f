#include "kestrum/allocator/offset_allocator.hpp"

#include <algorithm>
#include <iterator>

namespace kestrum::allocator {

namespace {

// `v` raised to the next multiple of 64, or none when that does not fit in u64.
std::optional<std::uint64_t> align_up(std::uint64_t v) {
    constexpr std::uint64_t mask = OffsetAllocator::kAlignment - 1;
    if (v > UINT64_MAX - mask) return std::nullopt;
    return (v + mask) & ~mask;
}

}  // namespace

OffsetAllocator::OffsetAllocator(std::uint64_t capacity, Clock::duration reuse_quarantine,
                                 std::shared_ptr<runtime::TimeSource> clock)
    : capacity_(capacity),
      reuse_quarantine_(std::max(reuse_quarantine, Clock::duration::zero())),
      clock_(std::move(clock)) {}

void OffsetAllocator::add_free(std::uint64_t offset, std::uint64_t size) {
    free_regions_.emplace(offset, size);
    by_size_[size].insert(offset);
}

void OffsetAllocator::remove_free(std::uint64_t offset, std::uint64_t size) {
    free_regions_.erase(offset);
    auto it = by_size_.find(size);
    if (it == by_size_.end()) return;
    it->second.erase(offset);
    if (it->second.empty()) by_size_.erase(it);
}

std::optional<std::uint64_t> OffsetAllocator::reserve(std::uint64_t size) {
    release_expired_quarantine();
    auto r = align_up(size);
    if (!r) return std::nullopt;

    // Best fit: the smallest length that holds r, the lowest offset of that length.
    auto fit = by_size_.lower_bound(*r);
    if (fit != by_size_.end()) {
        const std::uint64_t length = fit->first;
        const std::uint64_t offset = *fit->second.begin();
        remove_free(offset, length);
        if (*r < length) add_free(offset + *r, length - *r);
        return offset;
    }

    // Fresh space at the bump pointer.
    if (*r > capacity_ || next_offset_ > capacity_ - *r) return std::nullopt;
    const std::uint64_t offset = next_offset_;
    next_offset_ += *r;
    return offset;
}

bool OffsetAllocator::free(std::uint64_t offset, std::uint64_t size, Clock::duration at_least) {
    release_expired_quarantine();
    auto o = align_up(offset);
    auto s = align_up(size);
    if (!o || !s || *s == 0) return false;
    if (*o > UINT64_MAX - *s) return false;
    const std::uint64_t end = *o + *s;

    // Nothing at or above the bump pointer was ever handed out: freeing it would later hand
    // out the same bytes twice (once from the free range, once from the bump pointer).
    if (end > next_offset_) return false;

    // Overlap with a free range: the one starting at or before o, or the next one after it.
    auto after = free_regions_.lower_bound(*o);
    if (after != free_regions_.end() && after->first < end) return false;
    if (after != free_regions_.begin()) {
        auto before = std::prev(after);
        if (before->first + before->second > *o) return false;
    }
    for (const auto& q : quarantined_) {
        if (q.offset < end && *o < q.offset + q.size) return false;
    }

    const auto quarantine = std::max(reuse_quarantine_, at_least);
    if (quarantine <= Clock::duration::zero()) {
        insert_region_coalesced(*o, *s);
        return true;
    }
    const auto now = clock_->monotonic();
    auto release_at = now;
    if (now.time_since_epoch() <= Clock::duration::max() - quarantine) release_at = now + quarantine;
    quarantined_.push_back(QuarantinedRegion{*o, *s, release_at});
    return true;
}

void OffsetAllocator::release_expired_quarantine() {
    if (quarantined_.empty()) return;
    const auto now = clock_->monotonic();
    // One pass in place, so that a reserve allocates nothing here: the ranges whose time has
    // come go to the free maps in their order, the others close up in theirs. The free maps
    // and the list do not affect each other, so this equals splitting the list first.
    auto kept = quarantined_.begin();
    for (auto it = quarantined_.begin(); it != quarantined_.end(); ++it) {
        if (it->release_at <= now) {
            insert_region_coalesced(it->offset, it->size);
        } else {
            *kept++ = *it;
        }
    }
    quarantined_.erase(kept, quarantined_.end());
}

void OffsetAllocator::insert_region_coalesced(std::uint64_t offset, std::uint64_t size) {
    std::uint64_t start = offset;
    std::uint64_t length = size;
    // The free range just before, when it ends exactly at the new range's start.
    auto after = free_regions_.lower_bound(offset);
    if (after != free_regions_.begin()) {
        auto before = std::prev(after);
        if (before->first + before->second == offset) {
            start = before->first;
            length += before->second;
            remove_free(before->first, before->second);
        }
    }
    // The free range that starts exactly at the new range's end.
    auto next = free_regions_.find(offset + size);
    if (next != free_regions_.end()) {
        length += next->second;
        remove_free(next->first, next->second);
    }
    add_free(start, length);
}

}  // namespace kestrum::allocator
