// The local object table: its edge cases as a table of scenarios, and a randomised run of
// every operation against a plain model of the two lists and the indexes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <set>

#include "fixtures/test_support.hpp"
#include "kestrum/local_objects/table.hpp"

namespace kestrum::local_objects {
namespace {

using kestrum::testing::run;
using Table = LocalObjectTable::Table;
using S = LocalObjectState;

// The wall time the manual clock starts at. Default expiries lie 1000 ms after it, so an entry
// stays live unless a test passes its own expiry or moves the clock.
constexpr std::uint64_t kNow = 1'000'000;

// Builds metadata for a tracked object. An offset of 0 means "derive one": object 4 gets 4 * 4096
// = 16384, so different handles get different slots.
model::ObjectMetadata md(std::uint64_t id, std::string key, std::uint64_t size = 64, std::uint64_t expire = kNow + 1000,
                         std::uint64_t offset = 0) {
    model::ObjectMetadata m;
    m.object_id = id;
    m.key = std::move(key);
    m.size = size;
    m.expire_at_ms = expire;
    m.location.offset = offset == 0 ? id * 4096 : offset;
    m.location.size = size;
    return m;
}

// The handles on a list, head first, following the links of a snapshot; fails the test when
// the links do not form one proper list.
std::vector<std::uint64_t> walk(const std::vector<std::pair<std::uint64_t, LocalObjectEntry>>& snap, bool cache) {
    // Indexed by handle so that links, which are handles, can be followed.
    std::map<std::uint64_t, LocalObjectEntry> by_id(snap.begin(), snap.end());
    std::vector<std::uint64_t> heads;
    std::size_t linked = 0;
    for (const auto& [h, e] : by_id) {
        const bool in = cache ? e.in_cache_lru : e.in_lru;
        const auto& prev = cache ? e.cache_prev : e.lru_prev;
        // An entry off the list must not keep stale links to former neighbours.
        if (!in) {
            EXPECT_FALSE(prev.has_value());
            EXPECT_FALSE((cache ? e.cache_next : e.lru_next).has_value());
            continue;
        }
        ++linked;
        if (!prev) heads.push_back(h);
    }
    std::vector<std::uint64_t> order;
    if (linked == 0) return order;
    // A second entry without a predecessor would mean the list has split in two.
    EXPECT_EQ(heads.size(), 1u);
    std::optional<std::uint64_t> prev;
    // The size bound ends the walk if the links form a cycle: with 3 linked entries it stops after
    // 4 steps, and the length check below then fails.
    for (auto cur = std::optional<std::uint64_t>(heads.front()); cur && order.size() <= linked;) {
        const auto& e = by_id.at(*cur);
        // Each back link must name the entry just visited; for the head, both sides are empty.
        EXPECT_EQ(cache ? e.cache_prev : e.lru_prev, prev);
        order.push_back(*cur);
        prev = cur;
        cur = cache ? e.cache_next : e.lru_next;
    }
    // A shorter walk means some entries are marked as linked but cannot be reached from the head.
    EXPECT_EQ(order.size(), linked);
    return order;
}

std::vector<std::uint64_t> main_list(const Table& t) { return walk(run(LocalObjectTable::snapshot(t)), false); }
std::vector<std::uint64_t> cache_list(const Table& t) { return walk(run(LocalObjectTable::snapshot(t)), true); }

// A table with its own manual clock. The clock is declared first because creating the table needs
// it, and it stays shared so that a test can move time under the table.
struct Fixture {
    std::shared_ptr<runtime::ManualTimeSource> clock = std::make_shared<runtime::ManualTimeSource>(kNow);
    Table t = LocalObjectTable::create(clock);

    // Returns true when the handle was new and false when it replaced an existing entry.
    bool track(std::uint64_t id, std::string key, S state, std::uint64_t size = 64, std::uint64_t expire = kNow + 1000) {
        return run(LocalObjectTable::track(t, md(id, std::move(key), size, expire), state));
    }
    std::optional<std::uint64_t> lookup(std::string key) {
        auto m = run(LocalObjectTable::lookup_local(t, std::move(key)));
        return m ? std::optional(m->object_id) : std::nullopt;
    }
    // Takes the head of the main list and keeps just its handle. The entry itself stays in the
    // table, marked as leaving, until it is put back or removed.
    std::optional<std::uint64_t> pop() {
        auto p = run(LocalObjectTable::pop_lru(t));
        return p ? std::optional(p->first) : std::nullopt;
    }
    // Runs the hot cache's scan with a predicate that admits the handles in accept. When examined
    // is given, it records each copy offered, in order, including refused ones.
    std::optional<std::uint64_t> pop_cache_only(std::uint64_t limit, std::set<std::uint64_t> accept,
                                                std::vector<std::uint64_t>* examined = nullptr) {
        auto e = run(LocalObjectTable::pop_lru_cache_only_admitted(t, limit, [&](const LocalObjectEntry& e) {
            if (examined) examined->push_back(e.metadata->object_id);
            return accept.count(e.metadata->object_id) > 0;
        }));
        return e ? std::optional(e->metadata->object_id) : std::nullopt;
    }
};

using Ids = std::vector<std::uint64_t>;
using Opt = std::optional<std::uint64_t>;

TEST(LocalObjectTable, EdgeCases) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> body;
    };
    const std::vector<Case> cases = {
        {"a newer pending entry takes the key; removing the older keeps its row",
         [](Fixture& f) {
             // The second track moves the row for K from object 1 to object 2, so removing object
             // 1 must not erase a row it no longer owns.
             f.track(1, "K", S::Pending);
             f.track(2, "K", S::Pending);
             EXPECT_EQ(f.lookup("K"), Opt(2));
             run(LocalObjectTable::remove(f.t, 1));
             EXPECT_EQ(f.lookup("K"), Opt(2));
             run(LocalObjectTable::remove(f.t, 2));
             EXPECT_EQ(f.lookup("K"), std::nullopt);
         }},
        {"a put's lookup tells an entry a release is removing from a held or demoting one; a read's finds all",
         [](Fixture& f) {
             f.track(1, "K", S::Published);
             f.track(2, "L", S::Published);
             f.track(3, "M", S::Published);
             f.track(4, "N", S::Pending);
             f.track(5, "Q", S::Published);
             // (object found, removing), the same from both forms.
             const auto put_sees = [&](std::string key) {
                 // Asks through both the awaited and the immediate form and requires that they
                 // agree, then returns the awaited form's answer.
                 auto found = run(LocalObjectTable::lookup_for_put(f.t, key));
                 auto now = LocalObjectTable::lookup_for_put_now(f.t, key, nullptr);
                 EXPECT_EQ(now.existing.has_value(), found.existing.has_value()) << key;
                 EXPECT_EQ(now.removing, found.removing) << key;
                 return std::pair(found.existing ? Opt(found.existing->object_id) : std::nullopt, found.removing);
             };
             EXPECT_EQ(put_sees("K"), std::pair(Opt(1), false));
             // Popped (as a demotion takes its victim), the object is still the key's answer.
             EXPECT_EQ(f.pop(), Opt(1));
             EXPECT_EQ(put_sees("K"), std::pair(Opt(1), false));
             // Its drop commits to deleting the record; a held entry is not marked by that.
             run(LocalObjectTable::mark_removing(f.t, {1, 3}));
             // Both 1 and 3 were passed to mark_removing, but only 1 had been popped. Object 3 is
             // still held, so a put keeps seeing it as a normal answer.
             EXPECT_EQ(put_sees("K"), std::pair(Opt(1), true));
             EXPECT_EQ(put_sees("M"), std::pair(Opt(3), false));
             // A read still finds the object while its removal is in progress; the removing flag
             // concerns puts.
             EXPECT_EQ(f.lookup("K"), Opt(1));
             // Object 2 is held by nobody else, so the remove takes it directly. A second remove
             // gets None because one is already under way.
             EXPECT_EQ(run(LocalObjectTable::begin_removal(f.t, 2)), LocalObjectTable::Removal::Marked);
             EXPECT_EQ(run(LocalObjectTable::begin_removal(f.t, 2)), LocalObjectTable::Removal::None);
             EXPECT_EQ(put_sees("L"), std::pair(Opt(2), true));
             EXPECT_EQ(run(LocalObjectTable::begin_unpublished_release(f.t, 4)),
                       LocalObjectTable::UnpublishedRelease::Marked);
             EXPECT_EQ(put_sees("N"), std::pair(Opt(4), true));
             // A release that only takes the entry (the cache node's) does not mark it removing.
             EXPECT_TRUE(run(LocalObjectTable::begin_release(f.t, 5)));
             EXPECT_EQ(put_sees("Q"), std::pair(Opt(5), false));
             // Put back, the entry is the key's answer again; forgotten, the key is free; a key
             // forgotten alone frees the key and leaves the entry.
             run(LocalObjectTable::reattach_lru_tail(f.t, 1));
             EXPECT_EQ(put_sees("K"), std::pair(Opt(1), false));
             // Object 2 was ahead of 3 on the list, so getting 3 here shows that begin_removal had
             // already unlinked 2.
             EXPECT_EQ(f.pop(), Opt(3));
             run(LocalObjectTable::remove(f.t, 2));
             EXPECT_EQ(put_sees("L"), std::pair(Opt(), false));
             run(LocalObjectTable::forget_keys(f.t, {4}));
             EXPECT_EQ(put_sees("N"), std::pair(Opt(), false));
             EXPECT_EQ(f.lookup("N"), Opt());
             // Five objects were tracked and one was removed. Popped, released and key-forgotten
             // entries still count as part of the table.
             EXPECT_EQ(run(LocalObjectTable::snapshot(f.t)).size(), 4u);
         }},
        {"a remove claims an entry a demotion has taken: the demotion's put-back waits for the remove's end",
         [](Fixture& f) {
             f.track(1, "K", S::Published);
             f.track(2, "L", S::Published);
             f.track(3, "M", S::Published);
             const auto removing = [&](std::string key) {
                 return LocalObjectTable::lookup_for_put_now(f.t, key, nullptr).removing;
             };
             const auto holding = [&](std::uint64_t id) { return run(LocalObjectTable::holding(f.t, id)); };
             using H = LocalObjectTable::Holding;
             // K: the demotion fails while the remove has its claim; the remove's record stays too.
             EXPECT_EQ(f.pop(), Opt(1));
             EXPECT_EQ(holding(1), H::Held);
             // The pop already has the object, so the remove gets a claim on top of it rather than
             // a mark, and a second remover gets nothing.
             EXPECT_EQ(run(LocalObjectTable::begin_removal(f.t, 1)), LocalObjectTable::Removal::Claimed);
             EXPECT_EQ(run(LocalObjectTable::begin_removal(f.t, 1)), LocalObjectTable::Removal::None);
             EXPECT_TRUE(removing("K"));
             EXPECT_EQ(holding(1), H::Removing);
             // While the claim lasts, this put-back is merely noted: the list stays 2, 3 and the
             // key still reads as removing. Ending the claim carries it out and links 1 at the
             // tail.
             run(LocalObjectTable::reattach_lru_tail(f.t, 1));
             EXPECT_TRUE(removing("K"));
             EXPECT_EQ(main_list(f.t), (Ids{2, 3}));
             run(LocalObjectTable::end_removal_claim(f.t, 1));
             EXPECT_FALSE(removing("K"));
             EXPECT_EQ(main_list(f.t), (Ids{2, 3, 1}));
             // L: the remove's claim ends first; the demotion, still under way, settles the entry.
             EXPECT_EQ(f.pop(), Opt(2));
             EXPECT_EQ(run(LocalObjectTable::begin_removal(f.t, 2)), LocalObjectTable::Removal::Claimed);
             run(LocalObjectTable::end_removal_claim(f.t, 2));
             EXPECT_FALSE(removing("L"));
             // No put-back was requested before the claim ended, so object 2 stays off the list
             // until its demotion returns it.
             EXPECT_EQ(main_list(f.t), (Ids{3, 1}));
             run(LocalObjectTable::reattach_lru_tail(f.t, 2));
             EXPECT_EQ(main_list(f.t), (Ids{3, 1, 2}));
             // M: the remove takes the object for good; it is gone for a put.
             EXPECT_EQ(f.pop(), Opt(3));
             EXPECT_EQ(run(LocalObjectTable::begin_removal(f.t, 3)), LocalObjectTable::Removal::Claimed);
             run(LocalObjectTable::remove(f.t, 3));
             EXPECT_FALSE(removing("M"));
             EXPECT_EQ(holding(3), H::Gone);
             // N: the release that had it marks it removing for its own deletion while the remove
             // has its claim; the claim's end leaves that mark to the release.
             f.track(4, "N", S::Published);
             // The list is 1, 2, 4 at this point. Popping and putting back 1 and then 2 turns it
             // to 4, 1, 2, which brings object 4 to the head for the next pop.
             EXPECT_EQ(f.pop(), Opt(1));
             run(LocalObjectTable::reattach_lru_tail(f.t, 1));
             EXPECT_EQ(f.pop(), Opt(2));
             run(LocalObjectTable::reattach_lru_tail(f.t, 2));
             EXPECT_EQ(f.pop(), Opt(4));
             EXPECT_EQ(run(LocalObjectTable::begin_removal(f.t, 4)), LocalObjectTable::Removal::Claimed);
             run(LocalObjectTable::mark_removing(f.t, {4}));
             run(LocalObjectTable::end_removal_claim(f.t, 4));
             // The claim and the release each have their own mark. Ending the claim drops the
             // first, and the put-back below clears the second.
             EXPECT_TRUE(removing("N"));
             run(LocalObjectTable::reattach_lru_tail(f.t, 4));
             EXPECT_FALSE(removing("N"));
             EXPECT_EQ(main_list(f.t), (Ids{1, 2, 4}));
         }},
        {"an expired entry misses and loses its key row but stays in the table",
         [](Fixture& f) {
             // Expires 10 ms after the start, and the clock then moves 20 ms, so the first lookup
             // finds a stale row and drops it.
             f.track(1, "K", S::Published, 64, kNow + 10);
             f.clock->set_wall_ms(kNow + 20);
             EXPECT_EQ(f.lookup("K"), std::nullopt);
             f.clock->set_wall_ms(kNow);  // the row is gone, not just hidden
             EXPECT_EQ(f.lookup("K"), std::nullopt);
             EXPECT_EQ(run(LocalObjectTable::snapshot(f.t)).size(), 1u);
             // Having no key row does not affect the main list, so the entry can still be
             // reclaimed.
             EXPECT_EQ(f.pop(), Opt(1));
             EXPECT_TRUE(run(LocalObjectTable::remove(f.t, 1)).has_value());
         }},
        {"the exact expiry millisecond is a miss everywhere",
         [](Fixture& f) {
             // An entry is live only while its expiry is greater than the current time; equality
             // already counts as expired.
             f.track(1, "K", S::Pending, 64, kNow);
             f.track(2, "C", S::CacheOnly, 64, kNow);
             EXPECT_EQ(f.lookup("K"), std::nullopt);
             EXPECT_FALSE(run(LocalObjectTable::lookup_cache_only(f.t, 2, "C")));
             EXPECT_FALSE(run(LocalObjectTable::contains_cache_only(f.t, 2, "C")));
         }},
        {"re-tracking a handle replaces the entry, fixes the indexes and links it at the tails",
         [](Fixture& f) {
             f.track(1, "K", S::Pending);
             f.track(2, "X", S::Pending);
             // The new state is cache-only, which owns no key row, so K stops resolving. The entry
             // moves from the head to the tail, and its 100 bytes are counted.
             EXPECT_FALSE(f.track(1, "K", S::CacheOnly, 100));
             EXPECT_EQ(f.lookup("K"), std::nullopt);
             EXPECT_EQ(run(LocalObjectTable::cache_only_bytes(f.t)), 100u);
             EXPECT_EQ(main_list(f.t), (Ids{2, 1}));
             EXPECT_EQ(cache_list(f.t), (Ids{1}));
             EXPECT_TRUE(f.track(3, "Y", S::Hosted));
         }},
        {"attaching a linked entry keeps its place; touch moves it to the tail",
         [](Fixture& f) {
             f.track(1, "A", S::Pending);
             f.track(2, "B", S::Pending);
             // Object 1 is still linked, so a put-back changes nothing. If it re-linked the entry,
             // the order would become 2, 1.
             run(LocalObjectTable::reattach_lru_tail(f.t, 1));
             EXPECT_EQ(main_list(f.t), (Ids{1, 2}));
             EXPECT_EQ(run(LocalObjectTable::touch(f.t, 1)), std::optional<std::string>("A"));
             EXPECT_EQ(main_list(f.t), (Ids{2, 1}));
             // Touching an unknown handle returns nothing and creates no entry.
             EXPECT_EQ(run(LocalObjectTable::touch(f.t, 9)), std::nullopt);
         }},
        {"pop_lru on empty, twice in a row, and the victim put back",
         [](Fixture& f) {
             EXPECT_EQ(f.pop(), std::nullopt);
             f.track(1, "A", S::Pending);
             f.track(2, "B", S::Published);
             f.track(3, "C", S::Hosted);
             EXPECT_EQ(f.pop(), Opt(1));
             EXPECT_EQ(f.pop(), Opt(2));
             // Object 2 was popped too but is not returned, so the list holds 3 and then 1.
             run(LocalObjectTable::reattach_lru_tail(f.t, 1));
             EXPECT_EQ(main_list(f.t), (Ids{3, 1}));
         }},
        {"a popped victim is leaving until put back: not held, not re-linked by a touch, not re-published",
         [](Fixture& f) {
             f.track(1, "A", S::Pending, 64, kNow + 1000);
             f.track(2, "B", S::Published);
             f.track(3, "C", S::CacheOnly);
             EXPECT_EQ(f.pop(), Opt(1));
             EXPECT_FALSE(run(LocalObjectTable::holds(f.t, 1)));
             EXPECT_FALSE(run(LocalObjectTable::mark_published(f.t, 1)));
             // A read's touch finds the entry but must not hand it to a second reclaimer.
             EXPECT_EQ(run(LocalObjectTable::touch(f.t, 1)), std::optional<std::string>("A"));
             EXPECT_EQ(main_list(f.t), (Ids{2, 3}));
             // Names the exact slot: handle 1, key A, offset 1 * 4096 and size 64, the same values
             // md derives when the object is tracked.
             const StagedObject staged{1, "A", 4096, 64};
             EXPECT_FALSE(run(LocalObjectTable::pending_matches(f.t, staged, kNow)));
             EXPECT_FALSE(run(LocalObjectTable::mark_staged_published(f.t, staged)));
             // A staged object that is leaving cannot be taken back by its publisher, because the
             // pop already has it and two owners would release it twice.
             EXPECT_FALSE(run(LocalObjectTable::take_staged(f.t, staged)).has_value());
             auto held = run(LocalObjectTable::held_metadata_snapshot(f.t));
             ASSERT_EQ(held.size(), 1u);
             // Object 1 is left out because it is leaving, and object 3 because a cache-only copy
             // is not a record this node backs.
             EXPECT_EQ(held[0].object_id, 2u);
             // A cache-only copy popped from the main list leaves both lists, and a touch links neither.
             EXPECT_EQ(f.pop(), Opt(2));
             EXPECT_EQ(f.pop(), Opt(3));
             run(LocalObjectTable::touch(f.t, 3));
             EXPECT_EQ(main_list(f.t), Ids{});
             EXPECT_EQ(cache_list(f.t), Ids{});

             // The put-back ends the leaving state, so the checks that failed above now succeed
             // with the same staged value.
             run(LocalObjectTable::reattach_lru_tail(f.t, 1));
             EXPECT_TRUE(run(LocalObjectTable::holds(f.t, 1)));
             EXPECT_TRUE(run(LocalObjectTable::pending_matches(f.t, staged, kNow)));
             EXPECT_EQ(main_list(f.t), (Ids{1}));
             EXPECT_TRUE(run(LocalObjectTable::mark_published(f.t, 1)));
             // The publication whose commit a restore pass overtook still settles it as its own.
             EXPECT_TRUE(run(LocalObjectTable::mark_staged_published(f.t, staged)));
             // Once published, the object can no longer be taken back as staged.
             EXPECT_FALSE(run(LocalObjectTable::take_staged(f.t, staged)).has_value());
             // The popped entry carries its state, which shows that the publication was stored in
             // the table.
             EXPECT_EQ(run(LocalObjectTable::pop_lru(f.t))->second.state, S::Published);
         }},
        {"begin_release marks once, unlinks both lists and is undone by a put back",
         [](Fixture& f) {
             f.track(1, "A", S::CacheOnly);
             f.track(2, "B", S::Hosted);
             EXPECT_TRUE(run(LocalObjectTable::begin_release(f.t, 1)));
             // The second caller must get false, since a true result gives it the duty to release
             // the object. An unknown handle gives false as well.
             EXPECT_FALSE(run(LocalObjectTable::begin_release(f.t, 1)));
             EXPECT_FALSE(run(LocalObjectTable::begin_release(f.t, 9)));
             EXPECT_EQ(main_list(f.t), (Ids{2}));
             EXPECT_EQ(cache_list(f.t), Ids{});
             EXPECT_EQ(f.pop(), Opt(2));
             EXPECT_FALSE(run(LocalObjectTable::begin_release(f.t, 2)));  // the pop has it
             run(LocalObjectTable::reattach_lru_tail(f.t, 1));
             EXPECT_EQ(main_list(f.t), (Ids{1}));
             // A cache-only entry belongs on both lists, so the put-back has to restore both.
             EXPECT_EQ(cache_list(f.t), (Ids{1}));
             EXPECT_TRUE(run(LocalObjectTable::holds(f.t, 1)));
         }},
        {"a key staged twice re-publishes only the copy that owns its row",
         [](Fixture& f) {
             // A batch tracks the later copy first and its first object last.
             f.track(2, "K", S::Pending);
             // The last track wins the row, so K belongs to object 1 and L to object 4.
             f.track(1, "K", S::Pending);
             f.track(3, "L", S::Published);
             f.track(4, "L", S::Pending);
             // Sorted before comparing, so the test does not depend on the order of the snapshot.
             auto ids = [&] {
                 Ids out;
                 for (const auto& m : run(LocalObjectTable::held_metadata_snapshot(f.t))) out.push_back(m.object_id);
                 std::sort(out.begin(), out.end());
                 return out;
             };
             // Object 2 is missing because it is pending and another object owns its key.
             EXPECT_EQ(ids(), (Ids{1, 3, 4}));  // a published entry keeps its record whatever the row
             // Once the row's owner is gone, the remaining copy is the key's only object.
             run(LocalObjectTable::remove(f.t, 1));
             EXPECT_EQ(ids(), (Ids{2, 3, 4}));
         }},
        {"the hot cache spares a refused head and takes the first admitted one",
         [](Fixture& f) {
             f.track(1, "A", S::CacheOnly);
             f.track(2, "B", S::CacheOnly);
             f.track(3, "C", S::CacheOnly);
             // Object 1 is refused and moves to the tail, giving 2, 3, 1. Object 2 is then
             // admitted and leaves both lists, so 3, 1 remains.
             EXPECT_EQ(f.pop_cache_only(16, {2}), Opt(2));
             EXPECT_EQ(cache_list(f.t), (Ids{3, 1}));
             EXPECT_EQ(main_list(f.t), (Ids{3, 1}));
         }},
        {"refusing every copy examines each once and leaves the order after a full turn",
         [](Fixture& f) {
             f.track(1, "A", S::CacheOnly);
             f.track(2, "B", S::CacheOnly);
             f.track(3, "C", S::CacheOnly);
             Ids examined;
             // The limit of 16 is cut to the 3 copies present. Each refusal moves the head to the
             // tail, so three refusals bring the list back to its first order.
             EXPECT_EQ(f.pop_cache_only(16, {}, &examined), std::nullopt);
             EXPECT_EQ(examined, (Ids{1, 2, 3}));
             EXPECT_EQ(cache_list(f.t), (Ids{1, 2, 3}));
         }},
        {"limit 0 examines one copy",
         [](Fixture& f) {
             f.track(1, "A", S::CacheOnly);
             f.track(2, "B", S::CacheOnly);
             Ids examined;
             // A limit of 0 is raised to 1, so the scan still makes progress.
             EXPECT_EQ(f.pop_cache_only(0, {}, &examined), std::nullopt);
             EXPECT_EQ(examined, (Ids{1}));
         }},
        {"two cache-only copies of one key count and release together",
         [](Fixture& f) {
             f.track(9, "other", S::CacheOnly, 7);
             f.track(1, "K", S::CacheOnly, 100);
             f.track(2, "K", S::CacheOnly, 50);
             // 7 + 100 + 50. Releasing K must subtract both of its copies and leave the 7 bytes of
             // the other key.
             EXPECT_EQ(run(LocalObjectTable::cache_only_bytes(f.t)), 157u);
             auto released = run(LocalObjectTable::release_cache_only_for_key(f.t, "K"));
             Ids ids;
             for (const auto& e : released) ids.push_back(e.metadata->object_id);
             std::sort(ids.begin(), ids.end());
             EXPECT_EQ(ids, (Ids{1, 2}));
             EXPECT_EQ(run(LocalObjectTable::cache_only_bytes(f.t)), 7u);
             EXPECT_TRUE(run(LocalObjectTable::release_cache_only_for_key(f.t, "K")).empty());
         }},
        {"a hosted entry is only found by handle",
         [](Fixture& f) {
             f.track(1, "K", S::Hosted);
             // A hosted entry has neither a key row nor a place in the cache-only index, so the
             // lookups by key below miss it.
             EXPECT_EQ(f.lookup("K"), std::nullopt);
             EXPECT_FALSE(run(LocalObjectTable::lookup_cache_only(f.t, 1, "K")));
             EXPECT_TRUE(run(LocalObjectTable::release_cache_only_for_key(f.t, "K")).empty());
             // Its confirmed record is one this node backs.
             auto held = run(LocalObjectTable::held_metadata_snapshot(f.t));
             ASSERT_EQ(held.size(), 1u);
             EXPECT_EQ(held[0].object_id, 1u);
             EXPECT_EQ(run(LocalObjectTable::snapshot(f.t)).size(), 1u);
             EXPECT_TRUE(run(LocalObjectTable::remove(f.t, 1)).has_value());
         }},
        {"only a pending entry is published, and only with its own slot",
         [](Fixture& f) {
             for (auto [id, st] : {std::pair{1, S::Published}, {2, S::Hosted}, {3, S::CacheOnly}}) {
                 f.track(id, "k" + std::to_string(id), st);
                 // Publishing applies to pending entries. For these three states the call must
                 // change nothing, which the snapshot below confirms.
                 run(LocalObjectTable::mark_published(f.t, id));
             }
             auto snap = run(LocalObjectTable::snapshot(f.t));
             std::map<std::uint64_t, S> states;
             for (const auto& [h, e] : snap) states[h] = e.state;
             EXPECT_EQ(states, (std::map<std::uint64_t, S>{{1, S::Published}, {2, S::Hosted}, {3, S::CacheOnly}}));

             f.track(4, "P", S::Pending, 64, kNow + 5);
             const StagedObject staged{4, "P", 4 * 4096, 64};
             auto other_size = staged;
             // The handle, key and offset still match, and the size alone differs, which is enough
             // to refuse the publication.
             other_size.size = 65;
             EXPECT_FALSE(run(LocalObjectTable::mark_staged_published(f.t, other_size)));
             // The entry expires at kNow + 5, so it still matches one millisecond earlier and no
             // longer matches at that exact time.
             EXPECT_TRUE(run(LocalObjectTable::pending_matches(f.t, staged, kNow + 4)));
             EXPECT_FALSE(run(LocalObjectTable::pending_matches(f.t, staged, kNow + 5)));
             EXPECT_FALSE(run(LocalObjectTable::take_staged(f.t, other_size)).has_value());
             EXPECT_TRUE(run(LocalObjectTable::mark_staged_published(f.t, staged)));
             EXPECT_FALSE(run(LocalObjectTable::take_staged(f.t, staged)).has_value());  // no longer pending
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new table for each scenario, so handles and keys can be reused freely between them.
        Fixture f;
        c.body(f);
    }
}

// A record a restore pass withdrew because its object was leaving: whichever release puts the
// object back (a pop's put-back, a batch's, the end of a remove's claim), and whether the
// withdrawal has landed by then or not, the object becomes due for re-publication exactly once
// the withdrawal has ended and the object is back, and the hook says so. An object that stays
// gone, or one that was never withdrawn, is never due.
TEST(LocalObjectTable, AWithdrawnRecordIsDueAgainOnceItsObjectIsPutBack) {
    using Restored = LocalObjectTable::Restored;
    // One way for object 1 to come back or stay away. The test calls release twice, once on each
    // side of the withdrawal's end, and a scenario acts in just one of the two calls.
    struct Case {
        std::string name;
        // Takes object 1 and, between the pass's settle and its withdrawal's end (`ended`
        // false) or after it (true), puts it back or lets it go; returns whether it was put back.
        std::function<bool(Fixture&, bool ended)> release;
        // True when the object is already back as the withdrawal ends, in which case the end
        // itself has to call the hook.
        bool back_before_end;
    };
    const auto put_back = [](Fixture& f) { run(LocalObjectTable::reattach_lru_tail(f.t, 1)); };
    const std::vector<Case> cases = {
        {"a popped victim put back after the withdrawal", [&](Fixture& f, bool ended) {
             if (ended) put_back(f);
             return true;
         }, false},
        {"a popped victim put back before the withdrawal ended", [&](Fixture& f, bool ended) {
             if (!ended) put_back(f);
             return true;
         }, true},
        {"a batch's victim put back with the blocking form", [](Fixture& f, bool ended) {
             if (ended) LocalObjectTable::reattach_lru_tail_now(f.t, {1});
             return true;
         }, false},
        {"a remove's claim ended after the popping release put it back", [&](Fixture& f, bool ended) {
             if (ended) {
                 // The pop already holds object 1, so the remove gets a claim, and the object is
                 // not back until that claim ends.
                 EXPECT_EQ(run(LocalObjectTable::begin_removal(f.t, 1)), LocalObjectTable::Removal::Claimed);
                 put_back(f);  // only noted while claimed
                 EXPECT_TRUE(run(LocalObjectTable::take_republish_due(f.t)).empty());
                 run(LocalObjectTable::end_removal_claim(f.t, 1));
             }
             return true;
         }, false},
        {"a victim that goes for good", [](Fixture& f, bool ended) {
             if (ended) run(LocalObjectTable::remove(f.t, 1));
             return false;
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        int hooked = 0;
        // Counts calls of the hook, which tells the owner that something has become due.
        run(LocalObjectTable::set_republish_hook(f.t, [&hooked] { ++hooked; }));
        f.track(1, "K", S::Published);
        f.track(2, "L", S::Pending);
        EXPECT_EQ(f.pop(), Opt(1));
        // The pass's inserts are answered: 1 is leaving, 2 held (published now).
        EXPECT_EQ(run(LocalObjectTable::settle_restored(f.t, {1, 2, 3})),
                  (std::vector<Restored>{Restored::Withdraw, Restored::Published, Restored::Gone}));
        c.release(f, false);
        // Even if the object is back by now, it is not due yet: re-publishing before the
        // withdrawal ends could let the withdrawal delete the new record.
        EXPECT_EQ(hooked, 0);
        // Handle 3 has no entry, so ending its withdrawal must not call the hook.
        run(LocalObjectTable::end_withdrawals(f.t, {1, 3}));
        EXPECT_EQ(hooked, c.back_before_end ? 1 : 0);
        const bool back = c.release(f, true);
        EXPECT_EQ(hooked, back ? 1 : 0);
        auto due = run(LocalObjectTable::take_republish_due(f.t));
        ASSERT_EQ(due.size(), back ? 1u : 0u);
        if (back) {
            EXPECT_EQ(due[0].object_id, 1u);
            EXPECT_EQ(main_list(f.t), (Ids{2, 1}));
        }
        // Taking the due list empties it, so a record is not published twice.
        EXPECT_TRUE(run(LocalObjectTable::take_republish_due(f.t)).empty());
        // Taken and put back once more without a withdrawal: nothing due.
        if (back) {
            // Object 2 has moved to the head and was never withdrawn, so popping it and putting it
            // back leaves the hook count at 1.
            EXPECT_EQ(f.pop(), Opt(2));
            run(LocalObjectTable::reattach_lru_tail(f.t, 2));
            EXPECT_TRUE(run(LocalObjectTable::take_republish_due(f.t)).empty());
            EXPECT_EQ(hooked, 1);
        }
    }
}

// A failed publication round's objects are due at once (taken at the next good heartbeat, so
// no hook call); one leaving stays due until it is put back, which calls the hook.
TEST(LocalObjectTable, ARequestedRepublicationWaitsForALeavingObjectToComeBack) {
    Fixture f;
    int hooked = 0;
    run(LocalObjectTable::set_republish_hook(f.t, [&hooked] { ++hooked; }));
    f.track(1, "K", S::Pending);
    f.track(2, "L", S::Pending);
    EXPECT_EQ(f.pop(), Opt(1));
    // Object 2 is held, so it is due now. Object 1 is popped and has to wait, and the unknown
    // handle 9 is ignored.
    run(LocalObjectTable::request_republish(f.t, {1, 2, 9}));
    EXPECT_EQ(hooked, 0);
    auto due = run(LocalObjectTable::take_republish_due(f.t));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].object_id, 2u);
    // The put-back completes the waiting request, and this time the hook is called.
    run(LocalObjectTable::reattach_lru_tail(f.t, 1));
    EXPECT_EQ(hooked, 1);
    due = run(LocalObjectTable::take_republish_due(f.t));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].object_id, 1u);
}

// The hot cache's scan walks the cache-only list: a copy a release has taken (here a reclaim's
// pop) is neither offered nor linked again, whether the scan refuses or admits what it sees.
TEST(LocalObjectTable, HotCacheScanPassesOverACopyAReleaseHasTaken) {
    // A scan outcome: the handles the predicate admits, and the victim that should result.
    struct Row {
        const char* name;
        std::set<std::uint64_t> accept;
        Opt admitted;
    };
    // The second row admits object 1 as well, which shows that it is skipped because a pop has
    // taken it and not because the predicate refused it.
    for (const auto& row : {Row{"refused", {}, std::nullopt}, Row{"admitted", {1, 2}, Opt(2)}}) {
        SCOPED_TRACE(row.name);
        Fixture f;
        f.track(1, "A", S::CacheOnly);
        f.track(2, "B", S::CacheOnly);
        EXPECT_EQ(f.pop(), Opt(1));
        Ids examined;
        EXPECT_EQ(f.pop_cache_only(16, row.accept, &examined), row.admitted);
        EXPECT_EQ(examined, (Ids{2}));
        // The scan's own victim is taken as a pop takes one; a refused copy stays linked.
        EXPECT_FALSE(run(LocalObjectTable::holds(f.t, 1)));
        // An admitted copy is leaving, just like a popped one, while a refused copy is still held.
        EXPECT_EQ(run(LocalObjectTable::holds(f.t, 2)), !row.admitted);
        const Ids rest = row.admitted ? Ids{} : Ids{2};
        EXPECT_EQ(main_list(f.t), rest);
        EXPECT_EQ(cache_list(f.t), rest);
        // One pop takes each object once.
        EXPECT_EQ(f.pop(), row.admitted ? Opt{} : Opt(2));
        EXPECT_EQ(f.pop(), std::nullopt);
        // A put-back links the taken copy on both lists again.
        run(LocalObjectTable::reattach_lru_tail(f.t, 1));
        EXPECT_EQ(main_list(f.t), (Ids{1}));
        EXPECT_EQ(cache_list(f.t), (Ids{1}));
        EXPECT_TRUE(run(LocalObjectTable::holds(f.t, 1)));
    }
}

// The model: the same bookkeeping with std::list and ordinary maps.
struct Model {
    // The parts of an entry that the table's indexes depend on.
    struct E {
        S state;
        std::string key;
        std::uint64_t size;
        std::uint64_t expire;
    };
    std::map<std::uint64_t, E> entries;
    // The front is the next victim, and the back is the most recently tracked or touched entry.
    std::list<std::uint64_t> main, cache;
    // Maps a key to the pending or published entry that was tracked last under it.
    std::map<std::string, std::uint64_t> by_key;
    // Holds the cache-only handles of each key. A key can have several, and its set is dropped
    // once it is empty.
    std::map<std::string, std::set<std::uint64_t>> cache_sets;
    // Handles taken by a pop or by the scan and not yet put back. Their entries remain in the map
    // above.
    std::set<std::uint64_t> leaving;
    // Total size of the cache-only entries. Leaving ones still count, because the bytes are
    // subtracted on removal and not on a pop.
    std::uint64_t bytes = 0;

    static bool keyed(S s) { return s == S::Pending || s == S::Published; }
    static void unlink(std::list<std::uint64_t>& l, std::uint64_t h) { l.remove(h); }
    static bool linked(const std::list<std::uint64_t>& l, std::uint64_t h) {
        return std::find(l.begin(), l.end(), h) != l.end();
    }
    bool remove(std::uint64_t h) {
        unlink(main, h);
        unlink(cache, h);
        auto it = entries.find(h);
        if (it == entries.end()) return false;
        // Copied before the erase, which invalidates the iterator.
        const E e = it->second;
        entries.erase(it);
        leaving.erase(h);
        // The row is erased only if it still names this handle, since a newer entry may have taken
        // the key.
        if (keyed(e.state) && by_key.count(e.key) && by_key[e.key] == h) by_key.erase(e.key);
        if (e.state == S::CacheOnly) {
            bytes -= e.size;
            cache_sets[e.key].erase(h);
            if (cache_sets[e.key].empty()) cache_sets.erase(e.key);
        }
        return true;
    }
    void track(std::uint64_t h, E e) {
        // Removing first makes a re-track start afresh: the old key row, bytes and leaving mark go
        // away, and the handle is linked at the tails.
        remove(h);
        if (keyed(e.state)) by_key[e.key] = h;
        if (e.state == S::CacheOnly) {
            bytes += e.size;
            cache_sets[e.key].insert(h);
            cache.push_back(h);
        }
        entries[h] = e;
        main.push_back(h);
    }
    // Only an entry on the main list moves; one a pop or the hot cache took (off both lists) stays off.
    void touch(std::uint64_t h) {
        if (!entries.count(h) || !linked(main, h)) return;
        unlink(main, h);
        main.push_back(h);
        if (linked(cache, h)) {
            unlink(cache, h);
            cache.push_back(h);
        }
    }
    // Ends the leaving state and links the entry where it is missing. An entry that is already
    // linked keeps its place.
    void reattach(std::uint64_t h) {
        if (!entries.count(h)) return;
        leaving.erase(h);
        if (!linked(main, h)) main.push_back(h);
        if (entries[h].state == S::CacheOnly && !linked(cache, h)) cache.push_back(h);
    }
};

// Applies random operations to the table and the model side by side and compares their full state
// after each step. The seed is fixed, but the standard leaves the distribution's algorithm open,
// so another library may produce a different sequence.
TEST(LocalObjectTable, RandomOperationsKeepListsAndIndexesLikeTheModel) {
    std::mt19937_64 rng(20261214);
    // Returns a value from 0 to n - 1. Passing 0 would wrap around, so callers must give at least
    // 1.
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    Fixture f;
    Model m;
    const std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        // Twelve handles and five keys are few enough that re-tracks, shared keys and hits happen
        // often in 3000 steps.
        const std::uint64_t h = 1 + pick(12);
        const std::string key = keys[pick(keys.size())];
        switch (pick(10)) {
            // Two of the ten choices track an entry, so that the table does not run empty.
            case 0:
            case 1: {
                // The cast relies on the four states having the values 0 to 3.
                const S state = static_cast<S>(pick(4));
                const std::uint64_t size = 1 + pick(1000);
                // Ranges from kNow - 50 to kNow + 49, and the clock never moves here, so about
                // half of the entries are expired from the start.
                const std::uint64_t expire = kNow - 50 + pick(100);
                const bool was_new = !m.entries.count(h);
                EXPECT_EQ(f.track(h, key, state, size, expire), was_new);
                m.track(h, {state, key, size, expire});
                break;
            }
            case 2:
                EXPECT_EQ(run(LocalObjectTable::remove(f.t, h)).has_value(), m.remove(h));
                break;
            case 3:
                run(LocalObjectTable::touch(f.t, h));
                m.touch(h);
                break;
            case 4: {
                Opt want;
                // The pop takes the entry off both lists but leaves its key row, its bytes and the
                // entry itself.
                if (!m.main.empty()) {
                    want = m.main.front();
                    m.main.pop_front();
                    Model::unlink(m.cache, *want);
                    m.leaving.insert(*want);
                }
                EXPECT_EQ(f.pop(), want);
                break;
            }
            case 5:
                run(LocalObjectTable::reattach_lru_tail(f.t, h));
                m.reattach(h);
                break;
            case 6: {
                Opt want;
                if (m.by_key.count(key)) {
                    const auto row = m.by_key[key];
                    auto it = m.entries.find(row);
                    // A lookup also changes state: a row whose entry has expired is dropped, so
                    // the model has to drop it as well to stay in step.
                    if (it != m.entries.end() && Model::keyed(it->second.state) && it->second.expire > kNow) {
                        want = row;
                    } else {
                        m.by_key.erase(key);
                    }
                }
                EXPECT_EQ(f.lookup(key), want);
                break;
            }
            case 7: {
                auto it = m.entries.find(h);
                // Neither expiry nor the leaving mark matters here; the handle, the state and the
                // key decide.
                const bool hit = it != m.entries.end() && it->second.state == S::CacheOnly && it->second.key == key;
                EXPECT_EQ(run(LocalObjectTable::take_cache_only(f.t, h, key)).has_value(), hit);
                if (hit) m.remove(h);
                break;
            }
            case 8: {
                std::set<std::uint64_t> want;
                // The set is copied because each remove below edits cache_sets, and may erase this
                // very set, during the loop.
                if (m.cache_sets.count(key)) want = m.cache_sets[key];
                for (auto id : want) m.remove(id);
                std::set<std::uint64_t> got;
                for (const auto& e : run(LocalObjectTable::release_cache_only_for_key(f.t, key))) {
                    got.insert(e.metadata->object_id);
                }
                EXPECT_EQ(got, want);
                break;
            }
            case 9: {
                const std::uint64_t limit = pick(4);
                std::set<std::uint64_t> accept;
                for (std::uint64_t id = 1; id <= 12; ++id) {
                    // Admits each handle about one time in three, so a scan can end early, late or
                    // with no victim.
                    if (pick(3) == 0) accept.insert(id);
                }
                Opt want;
                const std::uint64_t count = m.cache.size();
                if (count > 0) {
                    // At least one copy and at most all of them. With 2 copies, a limit of 0
                    // examines 1 and a limit of 3 examines 2.
                    const std::uint64_t budget = std::min(count, std::max<std::uint64_t>(limit, 1));
                    for (std::uint64_t i = 0; i < budget; ++i) {
                        const auto head = m.cache.front();
                        m.cache.pop_front();
                        Model::unlink(m.main, head);
                        if (accept.count(head)) {
                            // An admitted copy is already off both lists and is now leaving,
                            // exactly as after a pop.
                            want = head;
                            m.leaving.insert(head);
                            break;
                        }
                        // A refused copy goes to the tail of both lists, so a scan also changes
                        // the order of the main list.
                        m.main.push_back(head);
                        m.cache.push_back(head);
                    }
                }
                EXPECT_EQ(f.pop_cache_only(limit, accept), want);
                break;
            }
        }
        auto snap = run(LocalObjectTable::snapshot(f.t));
        // Equal sizes, together with each snapshot handle being present in the model, mean that
        // both hold the same set of entries.
        ASSERT_EQ(snap.size(), m.entries.size());
        for (const auto& [id, e] : snap) {
            ASSERT_TRUE(m.entries.count(id));
            EXPECT_EQ(e.state, m.entries[id].state);
            EXPECT_EQ(e.key, m.entries[id].key);
            EXPECT_EQ(e.leaving, m.leaving.count(id) > 0);
            EXPECT_EQ(run(LocalObjectTable::holds(f.t, id)), m.leaving.count(id) == 0);
        }
        // Besides giving the order, walk checks the links in both directions, so damage to them
        // shows up at the step that caused it.
        EXPECT_EQ(walk(snap, false), Ids(m.main.begin(), m.main.end()));
        EXPECT_EQ(walk(snap, true), Ids(m.cache.begin(), m.cache.end()));
        EXPECT_EQ(run(LocalObjectTable::cache_only_bytes(f.t)), m.bytes);
        // Stops at the first difference. Later steps would start from states that already disagree
        // and bury the step that matters.
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace
}  // namespace kestrum::local_objects
