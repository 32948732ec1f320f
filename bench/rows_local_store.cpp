// LocalStore: writes of 256 KiB objects into the arena (insert_slice: the caller's bytes go
// straight into the arena) from one task and from four at once, the same from four threads of
// the caller's (the insert a put from a caller's thread makes), and copies of objects out to a
// caller buffer (copy_into), beside memcpy of the same sizes between faulted-in buffers on one
// thread and on four. The raw sides' buffers are mapped as the arena is (huge pages
// requested): on small pages the raw side paid TLB misses that the arena's huge pages spare
// the Kestrum side, about a sixth more processor time per byte copied on this machine.

#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "bench/env.hpp"
#include "bench/rows.hpp"
#include "bench/workers.hpp"
#include "kestrum/transport/local_store.hpp"

namespace kestrum::bench {

namespace {

using transport::Bytes;
using transport::LocalStore;

constexpr std::uint64_t kObjectLen = 256 * 1024;
// Fills of the arena per sample: the inserted objects are retired between them, untimed.
constexpr int kRounds = 4;

// Distinct object ids across the run: a retired id is not taken again.
std::uint64_t next_id() {
    static std::uint64_t next = 1;
    return next++;
}

runtime::Task<void> insert_loop(LocalStore store, std::vector<std::uint64_t> ids, std::uint64_t first_slot,
                                std::shared_ptr<const Bytes> source) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        co_await store.insert_slice(ids[i], (first_slot + i) * kObjectLen, source);
    }
}

runtime::Task<void> retire_loop(LocalStore store, std::vector<std::uint64_t> ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto offset = i * kObjectLen;
        if (!co_await store.retire_matching(ids[i], offset, kObjectLen)) throw std::runtime_error("insert: not bound");
        co_await store.finish_retirement(ids[i], offset, kObjectLen);
    }
}

void retire_now(const LocalStore& store, const std::vector<std::uint64_t>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto offset = i * kObjectLen;
        if (!store.retire_matching_now(ids[i], offset, kObjectLen)) throw std::runtime_error("insert: not bound");
        store.finish_retirement_now(ids[i], offset, kObjectLen);
    }
}

runtime::Task<void> copy_loop(LocalStore store, std::vector<std::uint64_t> ids, std::uint64_t dst) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto len = co_await store.copy_into(ids[i], dst + i * kObjectLen, kObjectLen);
        if (len != kObjectLen) throw std::runtime_error("copy_into: wrong length");
    }
}

struct Arena {
    Arena(Env& env, std::uint64_t objects)
        : rt(env.runtime()), store(LocalStore::create(objects * kObjectLen, false)),
          source(std::make_shared<const Bytes>(make_source())), raw_src(kObjectLen * objects, 5, Buffer::Pages::LikeArena),
          raw_dst(kObjectLen * objects, 0, Buffer::Pages::LikeArena) {
        auto arena = store.arena_ptr_len();
        fault_in(reinterpret_cast<std::uint8_t*>(arena.ptr), arena.len);
    }
    static Bytes make_source() {
        Bytes b(kObjectLen);
        fill_pattern(b.data(), b.size(), 5);
        return b;
    }

    runtime::Runtime& rt;
    LocalStore store;
    std::shared_ptr<const Bytes> source;
    Buffer raw_src;
    Buffer raw_dst;
};

// Who makes a row's inserts: tasks of the runtime, or threads of the caller's (each insert
// made on the calling thread, as a put from a caller's thread makes it).
enum class Inserters { Tasks, CallerThreads };

// Inserts from `workers` at once, each writing its own run of slots. Tasks: task w always runs on
// context w, as the raw side's thread w is always the same thread. Caller's threads: the raw
// side's own team, so both sides start and end their work the same way; the tasks' form also
// pays for waking runtime threads that idled through the untimed retirement between rounds.
// Both sides copy from the same source bytes: the heap puts a block this size 16 bytes past a
// page boundary, and a copy from there costs about a quarter more than one from a page-aligned
// buffer on this machine.
// Each worker writes 128 objects per round: four of them write 128 MiB, more than the processor's
// last-level cache (32 MiB here), so no round finds its destination still in cache from the round
// before, as a put into a store's arena (far larger than that cache) never does. With 32 objects
// each (32 MiB, the cache's size) the raw side's back-to-back rounds found much of their
// destination cached and ran at up to 80 GiB/s, three times this machine's memory bandwidth
// (from 50 GiB/s in a sample's first round to 74 in its fourth, against 34 to 44 for the Kestrum
// side, whose rounds are parted by the untimed retirement): the ratio then measured how much of
// the cache each side happened to keep, not the work of an insert. At 128 MiB both sides run at
// the memory's speed and their samples spread far less.
RowSides insert_sides(Env& env, Scale scale, std::size_t workers, Inserters inserters) {
    auto per_worker = scale.ops(128);
    auto total = per_worker * workers;
    auto a = std::make_shared<Arena>(env, total);
    auto team = std::make_shared<ThreadTeam>(workers);
    RowSides sides;
    sides.kestrum = [a, team, workers, per_worker, total, inserters] {
        const std::vector<transport::MemRegion> source{
            {reinterpret_cast<std::uint64_t>(a->source->data()), kObjectLen}};
        Sample sample;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::uint64_t> ids;
            for (std::uint64_t i = 0; i < total; ++i) ids.push_back(next_id());
            sample += time_sample(total, total * kObjectLen, [&] {
                if (inserters == Inserters::CallerThreads) {
                    team->run([&](std::size_t w) {
                        for (std::uint64_t i = w * per_worker; i < (w + 1) * per_worker; ++i) {
                            if (!a->store.insert_gathered_from_caller_now(ids[i], i * kObjectLen, source, kObjectLen)) {
                                throw std::runtime_error("insert: the range was busy");
                            }
                        }
                    });
                    return;
                }
                run_tasks_on_fixed_contexts(a->rt, workers, [&](std::size_t w) {
                    std::vector<std::uint64_t> mine(ids.begin() + static_cast<std::ptrdiff_t>(w * per_worker),
                                                    ids.begin() + static_cast<std::ptrdiff_t>((w + 1) * per_worker));
                    return insert_loop(a->store, std::move(mine), w * per_worker, a->source);
                });
            });
            auto got = a->rt.block_on(a->store.object_ref(ids.back()));
            if (!got || std::memcmp(reinterpret_cast<const void*>(got->ptr), a->source->data(), kObjectLen) != 0) {
                throw std::runtime_error("insert: other bytes in the arena");
            }
            if (inserters == Inserters::CallerThreads) retire_now(a->store, ids);
            else a->rt.block_on(retire_loop(a->store, std::move(ids)));
        }
        return sample;
    };
    sides.raw = [a, team, per_worker, total] {
        Sample sample;
        for (int round = 0; round < kRounds; ++round) {
            sample += time_sample(total, total * kObjectLen, [&] {
                team->run([&](std::size_t w) {
                    for (std::uint64_t i = w * per_worker; i < (w + 1) * per_worker; ++i) {
                        std::memcpy(a->raw_dst.data() + i * kObjectLen, a->source->data(), kObjectLen);
                    }
                });
            });
        }
        return sample;
    };
    return sides;
}

RowSides copy_into_sides(Env& env, Scale scale) {
    auto n = scale.ops(128);
    auto a = std::make_shared<Arena>(env, n);
    auto ids = std::make_shared<std::vector<std::uint64_t>>();
    for (std::uint64_t i = 0; i < n; ++i) {
        ids->push_back(next_id());
        a->rt.block_on(a->store.insert_slice(ids->back(), i * kObjectLen, a->source));
    }
    a->rt.block_on(copy_loop(a->store, *ids, a->raw_dst.addr()));
    if (std::memcmp(a->raw_dst.data() + (n - 1) * kObjectLen, a->source->data(), kObjectLen) != 0) {
        throw std::runtime_error("copy_into: other bytes");
    }
    RowSides sides;
    sides.kestrum = [a, ids, n] {
        return time_sample(kRounds * n, kRounds * n * kObjectLen, [&] {
            for (int round = 0; round < kRounds; ++round) a->rt.block_on(copy_loop(a->store, *ids, a->raw_dst.addr()));
        });
    };
    sides.raw = [a, n] {
        return time_sample(kRounds * n, kRounds * n * kObjectLen, [&] {
            for (int round = 0; round < kRounds; ++round) {
                for (std::uint64_t i = 0; i < n; ++i) {
                    std::memcpy(a->raw_dst.data() + i * kObjectLen, a->raw_src.data() + i * kObjectLen, kObjectLen);
                }
            }
        });
    };
    return sides;
}

}  // namespace

void add_local_store_rows(RowTable& rows) {
    rows.push_back({"local_store/insert/256KiB", "memcpy, one thread", Metric::Throughput, std::nullopt,
                    [](Env& env, Scale scale) { return insert_sides(env, scale, 1, Inserters::Tasks); }});
    rows.push_back({"local_store/copy_into/256KiB", "memcpy, one thread", Metric::Throughput, std::nullopt,
                    [](Env& env, Scale scale) { return copy_into_sides(env, scale); }});
    // Its samples spread widely on a loaded machine: three times the run's count of them.
    rows.push_back({"local_store/insert/256KiB/x4", "memcpy on four threads at once", Metric::Throughput, 0.8,
                    [](Env& env, Scale scale) { return insert_sides(env, scale, 4, Inserters::CallerThreads); }, 3});
    rows.push_back({"local_store/insert/256KiB/x4/tasks", "memcpy on four threads at once", Metric::Throughput,
                    std::nullopt, [](Env& env, Scale scale) { return insert_sides(env, scale, 4, Inserters::Tasks); },
                    3});
}

}  // namespace kestrum::bench
