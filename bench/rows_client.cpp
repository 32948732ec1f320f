// The client end to end: a batch put and a batch get of 32 blocks of 256 KiB, between faulted-
// in caller buffers and the client's own arena (local), and between two clients in this
// process over TCP on loopback (remote: the put places the blocks on a cache node, the get
// reads blocks another client holds). Each beside the raw code that moves the same bytes:
// memcpy between faulted-in buffers for the local rows, requests on one persistent loopback
// socket (RawServer / RawClient) for the remote ones. The remote rows also run beside a raw
// side striped as the client stripes a batch (a socket and a thread per stripe), and the put
// beside its protocol floor: the raw transfer of the batch, one raw Redis pipeline of its 32
// commits and one raw round trip.
//
// Every put sample writes fresh keys (a key already held answers at once), so the arenas are
// sized for all samples of a run. The remote put's cache node and the remote get's holder keep
// their objects for the whole row.
//
// The shared filesystem through a client that places every object there: a batch put of 32
// blocks of 256 KiB (each written to a file published by rename, the records committed before
// the put answers) beside raw O_DIRECT writes of temporary files renamed into place, one after
// another, then one raw Redis pipeline committing their records; and a batch get of those
// objects through the scatter read pipeline beside raw O_DIRECT reads of the same files in a
// loop. And single objects of 256 KiB and 4 MiB, one per blocking call (a put, or a get whose
// record the client has cached), beside the same raw code for one file, a write followed by the
// raw commit of its one record (add_shared_fs_rows).
//
// The fixed cost of one call: a local get and a local put of one 4 KiB block, µs and context
// switches per call, beside a 4 KiB memcpy. And the same get while a fresh client's arena is
// still being faulted in, beside the get on a resident arena, with the longest single get of
// each: what a caller sees of the background fault-in.

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>

#include "bench/env.hpp"
#include "bench/raw_file.hpp"
#include "bench/raw_redis.hpp"
#include "bench/raw_tcp.hpp"
#include "bench/rows.hpp"
#include "bench/workers.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/builder.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/write/put.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/storage/layout.hpp"
#include "kestrum/tier/policy.hpp"
#include "kestrum/transport/stripes.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"

namespace kestrum::bench {

namespace {

using client::ClientPtr;
using tier::TierClass;

constexpr std::uint64_t kBlock = 256 * 1024;
constexpr std::size_t kBatch = 32;
constexpr std::uint64_t kBatchBytes = kBlock * kBatch;
// Room for the warm-up, the samples and the check of a put row with the default repetitions.
constexpr std::uint64_t kPutArena = kBatchBytes * 14;
constexpr std::uint64_t kGetArena = kBatchBytes * 2;
constexpr std::uint64_t kSmall = 4096;
// Room for every put of the per-call put row with the default repetitions.
constexpr std::uint64_t kSmallPutArena = std::uint64_t{256} << 20;
// A full arena of the per-call put row that must evict: 256 objects of 4 KiB.
constexpr std::uint64_t kSmallFullArena = kSmall * 256;
// Large enough that its fault-in outlasts many gets.
constexpr std::uint64_t kFaultingArena = std::uint64_t{1} << 30;

// Places every new object on one tier.
class OneTierPolicy final : public tier::PlacementPolicy {
public:
    explicit OneTierPolicy(TierClass tier) : placement_{tier} {}
    std::string debug() const override { return "OneTierPolicy"; }
    std::span<const TierClass> placement_order() const override { return placement_; }
    std::span<const tier::PressureAction> pressure_response() const override { return {}; }
    std::span<const TierClass> admission_bypass_order() const override { return {}; }
    bool admit_new_write(const tier::WriteCandidate&) const override { return false; }
    void record_admission_bypass(std::string_view) const override {}
    void record_local_dram_eviction(std::string_view) const override {}
    std::size_t local_admission_scan_limit() const override { return 16; }
    void record_local_access(std::string_view) const override {}
    bool admit_local_candidate(std::string_view, std::uint64_t, std::string_view, std::uint64_t) const override {
        return false;
    }
    tier::ReplicaAdmission admit_replica_from(TierClass) const override { return {}; }
    std::uint64_t replica_budget_bytes() const override { return 0; }
    void on_block_size_known(std::uint64_t) const override {}
    void on_block_size_classes_known(std::span<const std::uint64_t>) const override {}

private:
    std::vector<TierClass> placement_;
};

runtime::Task<std::shared_ptr<metadata::RedisMetadataStore>> open_store(std::string url, std::string cluster) {
    auto store = co_await metadata::RedisMetadataStore::connect_from_url(std::move(url), std::move(cluster));
    co_return std::make_shared<metadata::RedisMetadataStore>(std::move(store));
}

// Clients of one row: each on its own store of one cluster name that no other row uses, over
// its own TCP transport on 127.0.0.1. Stopped when the row ends.
struct Clients {
    explicit Clients(Env& env) : rt(env.runtime()), url(env.redis().url()) {
        static int next = 0;
        cluster = fmt::format("bench-client-{}", next++);
    }
    ~Clients() {
        for (auto& c : started) {
            try {
                rt.block_on(client::stop(c));
            } catch (...) {
            }
        }
    }

    // Unless `resident` is false, the arena is faulted in before anything is timed.
    ClientPtr start(const std::string& id, std::uint64_t capacity, bool cache_node = false,
                    std::shared_ptr<tier::PlacementPolicy> policy = nullptr, bool resident = true) {
        auto store = rt.block_on(open_store(url, cluster));
        client::KestrumClientBuilder builder(id, "bench-host", "127.0.0.1:0", store,
                                             std::make_shared<transport::tcp::TcpTransport>(), capacity);
        if (cache_node) builder.cache_node_rpc_addr("127.0.0.1:0");
        if (policy) builder.placement_policy(std::move(policy));
        if (shared_fs_root) {
            builder.shared_fs(storage::SharedFsConfig{shared_fs_root->string(), storage::SharedFsBackendKind::Posix});
            // Every get reads the files: none is promoted into the arena.
            builder.hot_cache_min_shared_fs_reads(std::numeric_limits<std::uint32_t>::max());
        }
        auto c = builder.try_build();
        rt.block_on(client::start(c));
        started.push_back(c);
        if (resident) {
            auto arena = c->local_dram()->arena_ptr_len();
            fault_in(reinterpret_cast<std::uint8_t*>(arena.ptr), arena.len);
        }
        return c;
    }

    // Stops and forgets a client started here.
    void stop(const ClientPtr& c) {
        std::erase(started, c);
        rt.block_on(client::stop(c));
    }

    runtime::Runtime& rt;
    std::string url;
    std::string cluster;
    std::vector<ClientPtr> started;
    // The shared filesystem of the clients started from now on, when set.
    std::optional<std::filesystem::path> shared_fs_root;
};

// kBatch caller buffers of one block each.
struct Blocks {
    explicit Blocks(std::uint8_t seed) {
        for (std::size_t i = 0; i < kBatch; ++i) buffers.emplace_back(kBlock, static_cast<std::uint8_t>(seed + i));
    }
    std::vector<transport::MemRegion> region(std::size_t i) const { return {{buffers[i].addr(), kBlock}}; }
    std::vector<Buffer> buffers;
};

std::vector<client::PutItem> put_items(const Blocks& blocks, const std::string& prefix) {
    static std::uint64_t next = 0;
    const auto round = next++;
    std::vector<client::PutItem> items;
    for (std::size_t i = 0; i < kBatch; ++i) {
        items.push_back({fmt::format("{}-{}-{}", prefix, round, i), blocks.region(i),
                         model::PutConfig{600000, model::Tier::Dram, false}});
    }
    return items;
}

void expect_put(const std::vector<Result<model::PutAck>>& acks, const char* what) {
    for (const auto& a : acks) {
        if (!a.ok()) throw std::runtime_error(fmt::format("{}: {}", what, a.error().message()));
    }
}

void expect_get(const std::vector<Result<std::uint64_t>>& got, const char* what) {
    for (const auto& g : got) {
        if (!g.ok()) throw std::runtime_error(fmt::format("{}: {}", what, g.error().message()));
        if (g.value() != kBlock) throw std::runtime_error(fmt::format("{}: wrong length", what));
    }
}

void expect_same(const Buffer& got, const Buffer& expected, const char* what) {
    if (std::memcmp(got.data(), expected.data(), kBlock) != 0) {
        throw std::runtime_error(fmt::format("{}: other bytes", what));
    }
}

std::vector<client::ScatterGetItem> get_items(const std::vector<std::string>& keys, const Blocks& into) {
    std::vector<client::ScatterGetItem> items;
    for (std::size_t i = 0; i < kBatch; ++i) items.push_back({keys[i], into.region(i)});
    return items;
}

// The raw side of the local rows: the same blocks copied with memcpy, between the caller
// buffers and a faulted-in arena of its own. The put side walks an arena as large as the
// client's a batch per sample, since every Kestrum put writes fresh keys into slots not touched
// since the last lap; the get side reads the same batch every time, as the gets do.
Sample memcpy_sample(const Blocks& from, Buffer& arena, std::uint64_t& next, bool into_arena) {
    if (next + kBatchBytes > arena.size()) next = 0;
    const auto base = next;
    next += kBatchBytes;
    return time_sample(kBatch, kBatchBytes, [&] {
        for (std::size_t i = 0; i < kBatch; ++i) {
            auto* slot = arena.data() + base + i * kBlock;
            if (into_arena) {
                std::memcpy(slot, from.buffers[i].data(), kBlock);
            } else {
                std::memcpy(from.buffers[i].data(), slot, kBlock);
            }
        }
    });
}

// Fills the arena of `c` with published objects of `size` bytes under keys `prefix`-n, so that
// every later put of a new key must evict; returns once the last record is in Redis (an
// eviction takes a published victim).
void fill_arena(Clients& clients, const ClientPtr& c, std::uint64_t size, const std::string& prefix) {
    Buffer from(size, 31);
    const auto count = c->local_dram()->capacity_total() / size;
    std::string last;
    for (std::uint64_t n = 0; n < count; ++n) {
        last = fmt::format("{}-{}", prefix, n);
        std::vector<client::PutItem> one{{last, {{from.addr(), size}}, model::PutConfig{600000, model::Tier::Dram, false}}};
        expect_put(client::put_raw_gather_batch_blocking(clients.rt, c, std::move(one)), "arena fill");
    }
    for (int tries = 0; !clients.rt.block_on(c->metadata()->get_object(last)); ++tries) {
        if (tries > 5000) throw std::runtime_error("arena fill: the records were not published");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The local put of 32 blocks: into an arena with room, or (`full`) into one the put must make
// room in, each block evicting the least recent object.
RowSides local_put_sides(Env& env, bool full) {
    auto clients = std::make_shared<Clients>(env);
    auto c = clients->start("writer", full ? kGetArena : kPutArena);
    auto blocks = std::make_shared<Blocks>(3);
    auto arena = std::make_shared<Buffer>(kPutArena, 0);
    auto next = std::make_shared<std::uint64_t>(0);
    expect_put(client::put_raw_gather_batch_blocking(clients->rt, c, put_items(*blocks, "check")), "local put");
    if (full) fill_arena(*clients, c, kBlock, "fill");
    RowSides sides;
    sides.kestrum = [clients, c, blocks] {
        auto items = put_items(*blocks, "put");
        std::vector<Result<model::PutAck>> acks;
        auto s = time_sample(kBatch, kBatchBytes, [&] {
            acks = client::put_raw_gather_batch_blocking(clients->rt, c, std::move(items));
        });
        expect_put(acks, "local put");
        return s;
    };
    sides.raw = [blocks, arena, next] { return memcpy_sample(*blocks, *arena, *next, true); };
    return sides;
}

RowSides local_get_sides(Env& env) {
    auto clients = std::make_shared<Clients>(env);
    auto c = clients->start("reader", kGetArena);
    auto stored = std::make_shared<Blocks>(5);
    auto items = put_items(*stored, "local");
    std::vector<std::string> keys;
    for (const auto& it : items) keys.push_back(it.key);
    expect_put(env.runtime().block_on(client::put_raw_gather_batch(c, std::move(items))), "local put");
    auto into = std::make_shared<Blocks>(9);
    auto arena = std::make_shared<Buffer>(kBatchBytes, 5);
    auto next = std::make_shared<std::uint64_t>(0);

    // The batch must deliver the stored bytes before its speed means anything.
    expect_get(client::get_raw_scatter_batch_blocking(env.runtime(), c, get_items(keys, *into),
                                                      model::GetOptions::defaults()),
               "local get");
    for (std::size_t i = 0; i < kBatch; ++i) expect_same(into->buffers[i], stored->buffers[i], "local get");

    RowSides sides;
    sides.kestrum = [clients, c, keys, into] {
        std::vector<Result<std::uint64_t>> got;
        auto s = time_sample(kBatch, kBatchBytes, [&] {
            got = client::get_raw_scatter_batch_blocking(clients->rt, c, get_items(keys, *into), model::GetOptions::defaults());
        });
        expect_get(got, "local get");
        return s;
    };
    sides.raw = [into, arena, next] { return memcpy_sample(*into, *arena, *next, false); };
    return sides;
}

// The raw side of the remote rows: one persistent loopback connection to a raw server whose
// arena holds kBatch blocks.
struct RawRemote {
    RawRemote() : server(kBlock, kBatch, true), client(server.port()), blocks(11) {}
    RawServer server;
    RawClient client;
    Blocks blocks;
};

// The raw side striped as a client stripes a batch on the bench's runtime
// (transport/stripes.hpp): the same runs of blocks, each over a persistent loopback connection
// of its own from a thread of its own (the raw server serves each connection on its own thread).
struct RawStriped {
    explicit RawStriped(runtime::Runtime& rt)
        : runs(transport::stripe_runs(std::vector<std::uint64_t>(kBatch, kBlock),
                                      transport::stripe_limit(rt.context(0).get_executor()))),
          server(kBlock, kBatch, true),
          team(runs.size()),
          blocks(11) {
        for (std::size_t k = 0; k < runs.size(); ++k) clients.push_back(std::make_unique<RawClient>(server.port()));
    }
    // Runs `op(client, block)` for every block, each run of blocks on its own connection and thread.
    Sample sample(const std::function<void(RawClient&, std::size_t)>& op) {
        return time_sample(kBatch, kBatchBytes, [&] {
            team.run([&](std::size_t k) {
                for (auto i = runs[k].begin; i < runs[k].end; ++i) op(*clients[k], i);
            });
        });
    }
    std::vector<transport::StripeRun> runs;
    RawServer server;
    ThreadTeam team;
    std::vector<std::unique_ptr<RawClient>> clients;
    Blocks blocks;
};

// The protocol floor of a remote put: the batch's bytes over one persistent connection (as
// RawRemote), one raw pipeline of the batch's commits to Redis (as the raw side of
// metadata/commit_objects/32) and one raw round trip, in one sample. The commit commands are
// built before the clock starts.
struct RawFloor {
    explicit RawFloor(Env& env) : redis(env.redis()) {}
    Sample sample() {
        const auto commits = raw_commit_commands(redis.sha, kBatch);
        return time_sample(kBatch, kBatchBytes, [&] {
            for (std::size_t i = 0; i < kBatch; ++i) {
                remote.client.write_at(i * kBlock, remote.blocks.buffers[i].data(), kBlock);
            }
            redis.commit(commits);
            remote.client.touch(1);
        });
    }
    RawRemote remote;
    RawCommitter redis;
};

// What the raw side of a remote row is.
enum class RemoteRaw { OneConnection, Striped, ProtocolFloor };

RowSides remote_put_sides(Env& env, RemoteRaw kind) {
    auto clients = std::make_shared<Clients>(env);
    clients->start("node", kPutArena, true);
    auto writer = clients->start("writer", kGetArena, false, std::make_shared<OneTierPolicy>(TierClass::RemoteDram));
    if (!writer->tiers().remote_dram_peer("node")) throw std::runtime_error("remote put: the cache node is unknown");
    auto blocks = std::make_shared<Blocks>(7);
    expect_put(env.runtime().block_on(client::put_raw_gather_batch(writer, put_items(*blocks, "check"))),
               "remote put");
    if (writer->metrics()->put_path_total.with_label_values({"remote"}).get() != kBatch) {
        throw std::runtime_error("remote put: the blocks were not placed on the cache node");
    }
    RowSides sides;
    sides.kestrum = [clients, writer, blocks] {
        auto items = put_items(*blocks, "put");
        std::vector<Result<model::PutAck>> acks;
        auto s = time_sample(kBatch, kBatchBytes, [&] {
            acks = clients->rt.block_on(client::put_raw_gather_batch(writer, std::move(items)));
        });
        expect_put(acks, "remote put");
        return s;
    };
    if (kind == RemoteRaw::Striped) {
        auto raw = std::make_shared<RawStriped>(env.runtime());
        sides.raw = [raw] {
            return raw->sample([&](RawClient& c, std::size_t i) {
                c.write_at(i * kBlock, raw->blocks.buffers[i].data(), kBlock);
            });
        };
    } else if (kind == RemoteRaw::ProtocolFloor) {
        auto raw = std::make_shared<RawFloor>(env);
        sides.raw = [raw] { return raw->sample(); };
    } else {
        auto raw = std::make_shared<RawRemote>();
        sides.raw = [raw] {
            return time_sample(kBatch, kBatchBytes, [&] {
                for (std::size_t i = 0; i < kBatch; ++i) {
                    raw->client.write_at(i * kBlock, raw->blocks.buffers[i].data(), kBlock);
                }
            });
        };
    }
    return sides;
}

RowSides remote_get_sides(Env& env, RemoteRaw kind) {
    auto clients = std::make_shared<Clients>(env);
    auto holder = clients->start("holder", kGetArena);
    auto reader = clients->start("reader", kGetArena);
    auto stored = std::make_shared<Blocks>(13);
    auto items = put_items(*stored, "remote");
    std::vector<std::string> keys;
    for (const auto& it : items) keys.push_back(it.key);
    expect_put(env.runtime().block_on(client::put_raw_gather_batch(holder, std::move(items))), "remote put");
    auto into = std::make_shared<Blocks>(17);
    // The holder publishes its records in the background; the reader can read once they are in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        auto got = client::get_raw_scatter_batch_blocking(env.runtime(), reader, get_items(keys, *into), model::GetOptions::defaults());
        bool all = true;
        for (const auto& g : got) all = all && g.ok();
        if (all) break;
        if (std::chrono::steady_clock::now() > until) expect_get(got, "remote get");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (std::size_t i = 0; i < kBatch; ++i) expect_same(into->buffers[i], stored->buffers[i], "remote get");
    if (reader->metrics()->get_hit_remote_total.get() < kBatch) {
        throw std::runtime_error("remote get: the blocks were not read from the holder");
    }

    RowSides sides;
    sides.kestrum = [clients, reader, keys, into] {
        std::vector<Result<std::uint64_t>> got;
        auto s = time_sample(kBatch, kBatchBytes, [&] {
            got = client::get_raw_scatter_batch_blocking(clients->rt, reader, get_items(keys, *into), model::GetOptions::defaults());
        });
        expect_get(got, "remote get");
        return s;
    };
    const auto read_block = [](RawClient& c, Blocks& into, std::size_t i) {
        if (c.read(i + 1, into.buffers[i].data(), kBlock) != kBlock) throw std::runtime_error("raw read: wrong length");
    };
    if (kind == RemoteRaw::Striped) {
        auto raw = std::make_shared<RawStriped>(env.runtime());
        sides.raw = [raw, read_block] {
            return raw->sample([&](RawClient& c, std::size_t i) { read_block(c, raw->blocks, i); });
        };
    } else {
        auto raw = std::make_shared<RawRemote>();
        sides.raw = [raw, read_block] {
            return time_sample(kBatch, kBatchBytes, [&] {
                for (std::size_t i = 0; i < kBatch; ++i) read_block(raw->client, raw->blocks, i);
            });
        };
    }
    return sides;
}

// One 4 KiB block: a get into and a put from one faulted-in caller buffer.
std::vector<client::ScatterGetItem> small_get(const std::string& key, const Buffer& into) {
    return {{key, {{into.addr(), kSmall}}}};
}

std::vector<client::PutItem> small_put(const std::string& key, const Buffer& from) {
    return {{key, {{from.addr(), kSmall}}, model::PutConfig{600000, model::Tier::Dram, false}}};
}

std::uint64_t small_calls(Scale scale) { return scale.ops(2000); }

// One get of the 4 KiB block under `key` into `into`; throws unless it delivered the block.
void small_get_once(Clients& clients, const ClientPtr& c, const std::string& key, const Buffer& into) {
    auto got = client::get_raw_scatter_batch_blocking(clients.rt, c, small_get(key, into), model::GetOptions::defaults());
    if (got.size() != 1 || !got[0].ok() || got[0].value() != kSmall) {
        throw std::runtime_error(got.size() == 1 && !got[0].ok() ? "small get: " + got[0].error().message()
                                                                 : "small get: wrong answer");
    }
}

// A client holding one 4 KiB block under `key`, checked to read back (a local hit).
ClientPtr start_small_holder(Clients& clients, const std::string& id, std::uint64_t capacity, bool resident,
                             const std::string& key, const Buffer& stored, const Buffer& into) {
    auto c = clients.start(id, capacity, false, nullptr, resident);
    expect_put(client::put_raw_gather_batch_blocking(clients.rt, c, small_put(key, stored)), "small put");
    small_get_once(clients, c, key, into);
    if (std::memcmp(into.data(), stored.data(), kSmall) != 0) throw std::runtime_error("small get: other bytes");
    if (c->metrics()->get_hit_local_total.get() != 1) throw std::runtime_error("small get: not a local hit");
    return c;
}

// 4 KiB memcpy per call between faulted-in buffers.
std::function<Sample()> small_memcpy_side(std::uint64_t calls) {
    auto from = std::make_shared<Buffer>(kSmall, 1);
    auto to = std::make_shared<Buffer>(kSmall, 2);
    return [from, to, calls] {
        return time_sample(calls, calls * kSmall, [&] {
            for (std::uint64_t i = 0; i < calls; ++i) {
                std::memcpy(to->data(), from->data(), kSmall);
                // Keeps the compiler from merging the copies into one.
                asm volatile("" ::: "memory");
            }
        });
    };
}

RowSides small_get_sides(Env& env, Scale scale) {
    auto clients = std::make_shared<Clients>(env);
    auto stored = std::make_shared<Buffer>(kSmall, 21);
    auto into = std::make_shared<Buffer>(kSmall, 22);
    auto c = start_small_holder(*clients, "reader", kGetArena, true, "small", *stored, *into);
    const auto calls = small_calls(scale);
    RowSides sides;
    sides.kestrum = [clients, c, into, calls] {
        return time_sample(calls, calls * kSmall, [&] {
            for (std::uint64_t i = 0; i < calls; ++i) {
                small_get_once(*clients, c, "small", *into);
            }
        });
    };
    sides.raw = small_memcpy_side(calls);
    return sides;
}

// `calls` calls of `op(thread)` spread over kSmallThreads threads that start together; the
// sample's time per op is the wall time over all calls.
constexpr std::size_t kSmallThreads = 8;

Sample on_threads_sample(std::uint64_t calls, const std::function<void(std::size_t)>& op) {
    return time_sample(calls, calls * kSmall, [&] {
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kSmallThreads; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint64_t i = t; i < calls; i += kSmallThreads) op(t);
            });
        }
        for (auto& thread : threads) thread.join();
    });
}

// The 4 KiB local get from 8 threads at once, each into its own buffer, against 8 threads
// copying 4 KiB each: the calls must not queue behind one another.
RowSides small_get_threads_sides(Env& env, Scale scale) {
    auto clients = std::make_shared<Clients>(env);
    auto stored = std::make_shared<Buffer>(kSmall, 21);
    auto into = std::make_shared<std::vector<Buffer>>();
    for (std::size_t t = 0; t < kSmallThreads; ++t) into->emplace_back(kSmall, 22);
    auto c = start_small_holder(*clients, "reader", kGetArena, true, "small", *stored, (*into)[0]);
    const auto calls = small_calls(scale);
    auto from = std::make_shared<std::vector<Buffer>>();
    for (std::size_t t = 0; t < kSmallThreads; ++t) from->emplace_back(kSmall, 1);
    RowSides sides;
    sides.kestrum = [clients, c, into, calls] {
        return on_threads_sample(calls, [&](std::size_t t) { small_get_once(*clients, c, "small", (*into)[t]); });
    };
    sides.raw = [into, from, calls] {
        return on_threads_sample(calls, [&](std::size_t t) {
            std::memcpy((*into)[t].data(), (*from)[t].data(), kSmall);
            asm volatile("" ::: "memory");
        });
    };
    return sides;
}

// One 4 KiB put per call, of a fresh key: into an arena with room, or (`full`) into a small
// full one, each put evicting the least recent object.
RowSides small_put_sides(Env& env, Scale scale, bool full) {
    auto clients = std::make_shared<Clients>(env);
    auto c = clients->start("writer", full ? kSmallFullArena : kSmallPutArena);
    if (full) fill_arena(*clients, c, kSmall, "fill");
    auto from = std::make_shared<Buffer>(kSmall, 23);
    const auto calls = small_calls(scale);
    auto next = std::make_shared<std::uint64_t>(0);
    RowSides sides;
    sides.kestrum = [clients, c, from, calls, next] {
        // Fresh keys, named before the clock starts.
        std::vector<std::string> keys;
        for (std::uint64_t i = 0; i < calls; ++i) keys.push_back(fmt::format("small-{}", (*next)++));
        return time_sample(calls, calls * kSmall, [&] {
            for (const auto& key : keys) {
                expect_put(client::put_raw_gather_batch_blocking(clients->rt, c, small_put(key, *from)), "small put");
            }
        });
    };
    sides.raw = small_memcpy_side(calls);
    return sides;
}

// Whether the last page of the arena is resident: the fault-in runs from the start to the
// end, and the block the row reads sits at the start.
bool arena_end_resident(const ClientPtr& c) {
    auto arena = c->local_dram()->arena_ptr_len();
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    unsigned char present = 0;
    auto last = (arena.ptr + arena.len - 1) / page * page;
    return ::mincore(reinterpret_cast<void*>(last), page, &present) == 0 && (present & 1) != 0;
}

// Kestrum side: per sample a fresh client whose large arena is faulted in in the background;
// the gets (of a block it holds itself) are timed one by one until the fault-in has reached
// the arena's end. Raw side: the same get on a client whose arena is resident.
RowSides fault_in_get_sides(Env& env, Scale scale) {
    auto clients = std::make_shared<Clients>(env);
    auto stored = std::make_shared<Buffer>(kSmall, 24);
    auto into = std::make_shared<Buffer>(kSmall, 25);
    auto resident = start_small_holder(*clients, "resident", kGetArena, true, "small", *stored, *into);
    const auto calls = small_calls(scale) * 4;
    auto next = std::make_shared<std::uint64_t>(0);
    RowSides sides;
    sides.kestrum = [clients, stored, into, calls, next] {
        // A key of its own: the clients share one cluster, and a key another client holds would
        // not be stored again.
        const auto id = fmt::format("faulting-{}", (*next)++);
        auto c = start_small_holder(*clients, id, kFaultingArena, false, id, *stored, *into);
        auto s = time_each_op(
            calls, kSmall,
            [&] {
                small_get_once(*clients, c, id, *into);
            },
            [&] { return !arena_end_resident(c); });
        clients->stop(c);
        return s;
    };
    sides.raw = [clients, resident, into, calls] {
        return time_each_op(calls / 4, kSmall, [&] {
            small_get_once(*clients, resident, "small", *into);
        });
    };
    return sides;
}

}  // namespace

// The shared-filesystem rows: a client whose every put goes to the shared filesystem, with its
// root in the run's disk temp dir.
struct SharedFsClient {
    explicit SharedFsClient(Env& env)
        : clients(std::make_shared<Clients>(env)), dir(env.disk_dir() / ("client-" + clients->cluster)) {
        clients->shared_fs_root = dir / "root";
        c = clients->start("fs-client", kGetArena, false, std::make_shared<OneTierPolicy>(TierClass::SharedFs));
        std::filesystem::create_directories(dir / "raw");
    }
    // The object files under the root (the spare directory left out).
    std::vector<std::filesystem::path> object_files() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "root")) {
            if (e.is_regular_file() && e.path().filename().string().starts_with("object-")) out.push_back(e.path());
        }
        return out;
    }

    // The record the client committed for `key`: the raw side commits copies of it, so that
    // both sides send Redis the same command with a record of the same size.
    model::ObjectMetadata committed_record(const std::string& key) const {
        auto m = clients->rt.block_on(c->metadata()->get_object(key));
        if (!m) throw std::runtime_error("shared-fs put: no record for " + key);
        return std::move(*m);
    }

    std::shared_ptr<Clients> clients;
    std::filesystem::path dir;
    ClientPtr c;
};

// The raw side of a shared-filesystem put, as a standalone client does it: the objects written
// one after another, each to a temporary file with O_DIRECT and renamed into place (fresh
// names every sample), then their records committed to the same redis-server over the raw
// side's own connection with the commit script's EVALSHA, one pipeline per `per_commit`
// objects. The commands are built before the clock starts.
struct RawFilePut {
    RawFilePut(Env& env, model::ObjectMetadata like, std::filesystem::path dir)
        : redis(env.redis()), like(std::move(like)), dir(std::move(dir)) {}

    // `count` objects of `size` bytes from `source(i)`.
    Sample sample(std::size_t count, std::uint64_t size, std::size_t per_commit,
                  const std::function<const std::uint8_t*(std::size_t)>& source) {
        static std::uint64_t next = 0;
        std::vector<std::filesystem::path> paths;
        for (std::size_t i = 0; i < count; ++i) paths.push_back(dir / fmt::format("object-{}.data", next++));
        const auto commits = raw_commit_commands(redis.sha, count, like);
        const std::span<const std::vector<std::string>> all(commits);
        auto s = time_sample(count, count * size, [&] {
            for (std::size_t i = 0; i < count; ++i) {
                raw_write(paths[i], source(i), size);
                if ((i + 1) % per_commit == 0 || i + 1 == count) {
                    const auto first = i / per_commit * per_commit;
                    redis.commit(all.subspan(first, i + 1 - first));
                }
            }
        });
        written.insert(written.end(), paths.begin(), paths.end());
        return s;
    }
    // The files stay until the row ends, as the client's objects do: a file removed at once
    // would hand its blocks to the next sample's writes.
    ~RawFilePut() {
        std::error_code ignored;
        for (const auto& p : written) std::filesystem::remove(p, ignored);
    }
    std::vector<std::filesystem::path> written;

    RawCommitter redis;
    model::ObjectMetadata like;
    std::filesystem::path dir;
};

RowSides shared_fs_put_sides(Env& env) {
    auto fs = std::make_shared<SharedFsClient>(env);
    auto blocks = std::make_shared<Blocks>(19);
    auto check = put_items(*blocks, "check");
    const auto check_key = check.front().key;
    expect_put(env.runtime().block_on(client::put_raw_gather_batch(fs->c, std::move(check))), "shared-fs put");
    if (fs->c->metrics()->put_path_total.with_label_values({"shared_fs"}).get() != kBatch ||
        fs->object_files().size() != kBatch) {
        throw std::runtime_error("shared-fs put: the blocks were not written to the shared filesystem");
    }
    auto raw = std::make_shared<RawFilePut>(env, fs->committed_record(check_key), fs->dir / "raw");
    RowSides sides;
    sides.kestrum = [fs, blocks] {
        auto items = put_items(*blocks, "put");
        std::vector<Result<model::PutAck>> acks;
        auto s = time_sample(kBatch, kBatchBytes, [&] {
            acks = fs->clients->rt.block_on(client::put_raw_gather_batch(fs->c, std::move(items)));
        });
        expect_put(acks, "shared-fs put");
        return s;
    };
    // The batch put commits its records in one pipeline once the files are written.
    sides.raw = [raw, blocks] {
        return raw->sample(kBatch, kBlock, kBatch, [&](std::size_t i) { return blocks->buffers[i].data(); });
    };
    return sides;
}

RowSides shared_fs_get_sides(Env& env) {
    auto fs = std::make_shared<SharedFsClient>(env);
    auto stored = std::make_shared<Blocks>(23);
    auto items = put_items(*stored, "fs");
    std::vector<std::string> keys;
    for (const auto& it : items) keys.push_back(it.key);
    expect_put(env.runtime().block_on(client::put_raw_gather_batch(fs->c, std::move(items))), "shared-fs put");
    auto files = fs->object_files();
    if (files.size() != kBatch) throw std::runtime_error("shared-fs get: the blocks are not on the shared filesystem");
    auto into = std::make_shared<Blocks>(29);
    expect_get(env.runtime().block_on(
                   client::get_raw_scatter_batch(fs->c, get_items(keys, *into), model::GetOptions::defaults())),
               "shared-fs get");
    for (std::size_t i = 0; i < kBatch; ++i) expect_same(into->buffers[i], stored->buffers[i], "shared-fs get");
    if (fs->c->metrics()->get_hit_shared_fs_total.get() < kBatch) {
        throw std::runtime_error("shared-fs get: the blocks were not read from the shared filesystem");
    }
    RowSides sides;
    sides.kestrum = [fs, keys, into] {
        std::vector<Result<std::uint64_t>> got;
        auto s = time_sample(kBatch, kBatchBytes, [&] {
            got = fs->clients->rt.block_on(
                client::get_raw_scatter_batch(fs->c, get_items(keys, *into), model::GetOptions::defaults()));
        });
        expect_get(got, "shared-fs get");
        return s;
    };
    // The same files, read one after another into the same caller buffers.
    sides.raw = [fs, files, into] {
        return time_sample(kBatch, kBatchBytes, [&] {
            for (std::size_t i = 0; i < kBatch; ++i) {
                if (raw_read(files[i].string(), into->buffers[i].data(), kBlock) != kBlock) {
                    throw std::runtime_error("raw read: wrong length");
                }
            }
        });
    };
    return sides;
}

// The single-object shared-filesystem rows: one object per call through the client's blocking
// calls with one item, as the Python module and a C++ caller make them, beside what a standalone
// program does for the same object: open with O_DIRECT, read and close; or write a temporary
// file with O_DIRECT, close it, rename it into place and commit its record to Redis.
namespace {

std::uint64_t single_object_ops(std::uint64_t size, Scale scale) { return scale.ops(size >= (4u << 20) ? 8 : 32); }

client::PutItem single_put_item(const std::string& key, const Buffer& from) {
    return {key, {{from.addr(), from.size()}}, model::PutConfig{600000, model::Tier::Dram, false}};
}

std::vector<client::ScatterGetItem> single_get_item(const std::string& key, const Buffer& into) {
    return {{key, {{into.addr(), into.size()}}}};
}

RowSides shared_fs_single_read_sides(Env& env, Scale scale, std::uint64_t size) {
    auto fs = std::make_shared<SharedFsClient>(env);
    auto& rt = fs->clients->rt;
    const std::string key = fmt::format("fs-one-{}", size);
    auto stored = std::make_shared<Buffer>(size, 3);
    expect_put(client::put_raw_gather_batch_blocking(rt, fs->c, {single_put_item(key, *stored)}), "shared-fs put");
    auto files = fs->object_files();
    if (files.size() != 1) throw std::runtime_error("shared-fs get: the object is not on the shared filesystem");
    auto into = std::make_shared<Buffer>(size, 0);
    auto got = client::get_raw_scatter_batch_blocking(rt, fs->c, single_get_item(key, *into),
                                                      model::GetOptions::defaults());
    if (!got.at(0).ok() || got[0].value() != size || std::memcmp(into->data(), stored->data(), size) != 0) {
        throw std::runtime_error("shared-fs get returned other bytes");
    }
    if (fs->c->metrics()->get_hit_shared_fs_total.get() != 1) {
        throw std::runtime_error("shared-fs get: the object was not read from the shared filesystem");
    }
    const auto n = single_object_ops(size, scale);
    RowSides sides;
    sides.kestrum = [fs, key, into, size, n] {
        return time_sample(n, n * size, [&] {
            for (std::uint64_t i = 0; i < n; ++i) {
                auto one = client::get_raw_scatter_batch_blocking(fs->clients->rt, fs->c, single_get_item(key, *into),
                                                                  model::GetOptions::defaults());
                if (!one.front().ok() || one.front().value() != size) throw std::runtime_error("shared-fs get failed");
            }
        });
    };
    sides.raw = [fs, path = files.front().string(), into, size, n] {
        return time_sample(n, n * size, [&] {
            for (std::uint64_t i = 0; i < n; ++i) {
                if (raw_read(path, into->data(), size) != size) throw std::runtime_error("raw read: wrong length");
            }
        });
    };
    return sides;
}

RowSides shared_fs_single_write_sides(Env& env, Scale scale, std::uint64_t size) {
    auto fs = std::make_shared<SharedFsClient>(env);
    auto& rt = fs->clients->rt;
    auto source = std::make_shared<Buffer>(size, 4);
    expect_put(client::put_raw_gather_batch_blocking(rt, fs->c, {single_put_item("fs-one-check", *source)}),
               "shared-fs put");
    if (fs->c->metrics()->put_path_total.with_label_values({"shared_fs"}).get() != 1 ||
        fs->object_files().size() != 1) {
        throw std::runtime_error("shared-fs put: the object was not written to the shared filesystem");
    }
    // A cache in use has a folder for every shard, and the raw side writes into a folder that
    // exists: one object put into each shard before the clock starts, so that no timed put
    // creates its shard's folder.
    std::vector<bool> shard_written(256, false);
    shard_written[storage::layout::shard_byte("fs-one-check")] = true;
    for (std::uint64_t j = 0, left = 255; left > 0; ++j) {
        const auto key = fmt::format("fs-one-warm-{}", j);
        const auto shard = storage::layout::shard_byte(key);
        if (shard_written[shard]) continue;
        expect_put(client::put_raw_gather_batch_blocking(rt, fs->c, {single_put_item(key, *source)}), "shared-fs put");
        shard_written[shard] = true;
        --left;
    }
    auto raw = std::make_shared<RawFilePut>(env, fs->committed_record("fs-one-check"), fs->dir / "raw");
    const auto n = single_object_ops(size, scale);
    RowSides sides;
    sides.kestrum = [fs, source, n, size] {
        static std::uint64_t round = 0;
        std::vector<std::string> keys;
        for (std::uint64_t i = 0; i < n; ++i) keys.push_back(fmt::format("fs-one-{}-{}", round, i));
        ++round;
        return time_sample(n, n * size, [&] {
            for (const auto& key : keys) {
                expect_put(client::put_raw_gather_batch_blocking(fs->clients->rt, fs->c, {single_put_item(key, *source)}),
                           "shared-fs put");
            }
        });
    };
    // Each put commits its own record before it answers.
    sides.raw = [raw, source, n, size] {
        return raw->sample(n, size, 1, [&](std::size_t) { return source->data(); });
    };
    return sides;
}

}  // namespace

void add_shared_fs_rows(RowTable& rows) {
    for (std::uint64_t size : {std::uint64_t{256} << 10, std::uint64_t{4} << 20}) {
        auto label = size >= (1u << 20) ? fmt::format("{}MiB", size >> 20) : fmt::format("{}KiB", size >> 10);
        rows.push_back({"shared_fs/read/" + label, "raw O_DIRECT open + read + close", Metric::Throughput,
                        0.9,
                        [size](Env& env, Scale scale) { return shared_fs_single_read_sides(env, scale, size); }});
    }
    for (std::uint64_t size : {std::uint64_t{256} << 10, std::uint64_t{4} << 20}) {
        auto label = size >= (1u << 20) ? fmt::format("{}MiB", size >> 20) : fmt::format("{}KiB", size >> 10);
        rows.push_back({"shared_fs/write/" + label,
                        "raw O_DIRECT write of a temp file + rename, then one EVALSHA commit of its record",
                        Metric::Throughput, 0.9,
                        [size](Env& env, Scale scale) { return shared_fs_single_write_sides(env, scale, size); }});
    }
}

void add_client_rows(RowTable& rows) {
    rows.push_back({"client/put/local/256KiBx32/room", "memcpy into a faulted-in arena", Metric::Throughput, 0.8,
                    [](Env& env, Scale) { return local_put_sides(env, false); }});
    rows.push_back({"client/put/local/256KiBx32/full", "memcpy into a faulted-in arena", Metric::Throughput, 0.7,
                    [](Env& env, Scale) { return local_put_sides(env, true); }});
    rows.push_back({"client/get/local/256KiBx32", "memcpy out of a faulted-in arena", Metric::Throughput, 0.9,
                    [](Env& env, Scale) { return local_get_sides(env); }});
    rows.push_back({"client/put/remote/256KiBx32", "raw write_at on a persistent loopback socket", Metric::Throughput,
                    0.7, [](Env& env, Scale) { return remote_put_sides(env, RemoteRaw::OneConnection); }});
    rows.push_back({"client/put/remote/256KiBx32/floor",
                    "protocol floor: raw batch transfer + raw commit pipeline of 32 + one round trip",
                    Metric::Throughput, 0.8,
                    [](Env& env, Scale) { return remote_put_sides(env, RemoteRaw::ProtocolFloor); }});
    rows.push_back({"client/put/remote/256KiBx32/striped",
                    "raw write_at striped as the client stripes: a socket and a thread per stripe",
                    Metric::Throughput, std::nullopt,
                    [](Env& env, Scale) { return remote_put_sides(env, RemoteRaw::Striped); }});
    rows.push_back({"client/get/remote/256KiBx32", "raw read on a persistent loopback socket", Metric::Throughput, 0.9,
                    [](Env& env, Scale) { return remote_get_sides(env, RemoteRaw::OneConnection); }});
    rows.push_back({"client/get/remote/256KiBx32/striped",
                    "raw read striped as the client stripes: a socket and a thread per stripe", Metric::Throughput,
                    std::nullopt, [](Env& env, Scale) { return remote_get_sides(env, RemoteRaw::Striped); }});
    rows.push_back({"shared_fs/batch_write/256KiBx32",
                    "raw O_DIRECT writes of temp files + renames in a loop, then one EVALSHA pipeline of 32 commits",
                    Metric::Throughput, 0.8, [](Env& env, Scale) { return shared_fs_put_sides(env); }});
    rows.push_back({"shared_fs/batch_read/256KiBx32", "raw O_DIRECT open + read + close of the same files, in a loop",
                    Metric::Throughput, 0.8, [](Env& env, Scale) { return shared_fs_get_sides(env); }});
    // The fixed cost of one call.
    rows.push_back({"client/get/local/4KiBx1", "memcpy of 4 KiB", Metric::Latency, Target::per_call(5, 0.1),
                    small_get_sides});
    rows.push_back({"client/get/local/4KiBx1/8threads", "memcpy of 4 KiB on 8 threads", Metric::Latency,
                    std::nullopt, small_get_threads_sides});
    rows.push_back({"client/put/local/4KiBx1/room", "memcpy of 4 KiB", Metric::Latency, Target::per_call(10, 0.1),
                    [](Env& env, Scale scale) { return small_put_sides(env, scale, false); }});
    rows.push_back({"client/put/local/4KiBx1/full", "memcpy of 4 KiB", Metric::Latency, std::nullopt,
                    [](Env& env, Scale scale) { return small_put_sides(env, scale, true); }});
    rows.push_back({"client/get/local/4KiBx1/fault-in", "the same get on a resident arena", Metric::Latency,
                    std::nullopt, fault_in_get_sides});
}

}  // namespace kestrum::bench
