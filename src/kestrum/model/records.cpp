/*
 * Computes the derived values of the records: the slice layout of a payload, the text forms of
 * segment ids and enumerations, the default get options and the expiry time. The functions work on
 * their arguments and keep no state here. The enumeration names are also what the JSON writer and
 * the fmt formatters emit, so changing one changes the exchanged text.
 */
#include "kestrum/model/records.hpp"

#include <limits>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/kestrum_error.hpp"

namespace kestrum::model {

std::string SegmentId::display() const { return fmt::format("{}#{}", client_id, segment_index); }

std::string SegmentId::debug() const {
    return fmt::format("SegmentId {{ client_id: {}, segment_index: {} }}", debug_quote(client_id),
                       segment_index);
}

SliceLayout SliceLayout::for_size(std::uint64_t size) {
    SliceLayout layout;
    layout.slice_size = kSliceSize;
    if (size == 0) return layout;
    // Rounds up without computing size + kSliceSize - 1, which could overflow; size 0 has already
    // returned, so size - 1 cannot wrap. 262144 bytes give 1 slice with a tail of 262144, and
    // 262145 bytes give 2 slices with a tail of 1.
    std::uint64_t count = (size - 1) / kSliceSize + 1;
    layout.slice_count = static_cast<std::uint32_t>(count);
    // Uses the 64-bit count rather than the narrowed slice_count, so the tail stays between 1 and
    // kSliceSize even for huge sizes.
    layout.tail_size = static_cast<std::uint32_t>(size - (count - 1) * kSliceSize);
    return layout;
}

std::string_view to_string(Tier tier) {
    switch (tier) {
        case Tier::Dram: return "Dram";
        case Tier::LocalSsd: return "LocalSsd";
        case Tier::Gds: return "Gds";
        case Tier::SharedFs: return "SharedFs";
        case Tier::RemoteObject: return "RemoteObject";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "?";
}

std::string_view to_string(ObjectState state) {
    switch (state) {
        case ObjectState::Pending: return "Pending";
        case ObjectState::Visible: return "Visible";
        case ObjectState::Deleting: return "Deleting";
        case ObjectState::Expired: return "Expired";
    }
    return "?";
}

std::string_view to_string(SegmentState state) {
    switch (state) {
        case SegmentState::Active: return "Active";
        case SegmentState::Draining: return "Draining";
        case SegmentState::Full: return "Full";
        case SegmentState::Lost: return "Lost";
    }
    return "?";
}

GetOptions GetOptions::defaults() {
    GetOptions options;
    options.timeout_ms = env::KESTRUM_GET_TIMEOUT_MS.get();
    return options;
}

std::uint64_t expire_at_ms(std::uint64_t created_at_ms, std::uint64_t ttl_ms) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Compares the ttl with the room left above created_at_ms, so the test itself cannot overflow.
    // With 5 ms of room, a ttl of 5 gives exactly the maximum and a ttl of 10 is held there.
    return ttl_ms > max - created_at_ms ? max : created_at_ms + ttl_ms;
}

}  // namespace kestrum::model
