// Object ids: the base from the client id, the sequence, and its random start.
#include <gtest/gtest.h>

#include <set>

#include "kestrum/client/object_ids.hpp"

namespace kestrum::client {
namespace {

TEST(ObjectIds, BaseAndSequenceOfClientA) {
    // FNV-1a of "a" is af63dc4c8601ec8c: its low 31 bits land in bits 32..62, bit 63 is set.
    const auto base = object_id_base("a");
    EXPECT_EQ(base, 0x8601ec8c00000000ULL);
    ObjectIdIssuer from_zero(base, 0);
    EXPECT_EQ(from_zero.next(), 0x8601ec8c00000000ULL);
    EXPECT_EQ(from_zero.next(), 0x8601ec8c00000001ULL);

    // The low half wraps; the base never changes.
    ObjectIdIssuer near_wrap(base, 0xffffffffULL);
    EXPECT_EQ(near_wrap.next(), 0x8601ec8cffffffffULL);
    EXPECT_EQ(near_wrap.next(), 0x8601ec8c00000000ULL);
}

TEST(ObjectIds, SequenceStartsAreRandom) {
    // Restarted processes must not start where their predecessors did; 16 draws of 32 bits
    // agreeing by chance would be a one in 2^32 event each.
    std::set<std::uint32_t> starts;
    for (int i = 0; i < 16; ++i) starts.insert(random_sequence_start());
    EXPECT_GT(starts.size(), 1u);
}

}  // namespace
}  // namespace kestrum::client
