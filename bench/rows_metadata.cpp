// Metadata store: get_objects of 32 and 256 records, commit_objects of 32 and 256 new records
// and a single get_object, through RedisMetadataStore beside the same commands pipelined by
// hand with hiredis (HGET ... data; one EVALSHA of the single-record commit script per
// record, with the same arguments) against the same redis-server. The raw side gets its JSON texts and keys ready
// before the clock starts: it measures the exchange with Redis alone, while the store's
// figures include building its commands and reading the records. metadata/decode_object reads
// one object record in memory, beside the strict reader alone.

#include <hiredis/hiredis.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/env.hpp"
#include "bench/raw_redis.hpp"
#include "bench/rows.hpp"
#include "kestrum/metadata/keys.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/model/json_fast_reader.hpp"

namespace kestrum::bench {

namespace {

using metadata::RedisMetadataStore;
using model::ObjectMetadata;

constexpr std::string_view kNamespace = kBenchNamespace;
constexpr std::uint64_t kTtlMs = kBenchTtlMs;

using Items = std::vector<std::pair<ObjectMetadata, std::uint64_t>>;

// The store has no empty state, so connecting hands it back inside an optional.
runtime::Task<std::optional<RedisMetadataStore>> connect(std::string url) {
    co_return co_await RedisMetadataStore::connect(std::move(url), std::string(kNamespace));
}

struct Clients {
    explicit Clients(Env& env) : rt(env.runtime()), store(*rt.block_on(connect(env.redis().url()))), raw(env.redis()) {}
    runtime::Runtime& rt;
    RedisMetadataStore store;
    RawRedis raw;
};

runtime::Task<void> get_loop(RedisMetadataStore store, std::vector<std::vector<std::string>> batches) {
    for (auto& keys : batches) {
        auto n = keys.size();
        auto found = co_await store.get_objects(std::move(keys));
        for (std::size_t i = 0; i < n; ++i) {
            if (!found[i]) throw std::runtime_error("get_objects: record missing");
        }
    }
}

runtime::Task<void> get_one_loop(RedisMetadataStore store, std::string key, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!co_await store.get_object(key)) throw std::runtime_error("get_object: record missing");
    }
}

runtime::Task<void> commit_loop(RedisMetadataStore store, std::vector<Items> batches) {
    for (auto& items : batches) {
        auto outcomes = co_await store.commit_objects(std::move(items));
        for (const auto& o : outcomes) {
            if (!o.is_applied()) throw std::runtime_error("commit_objects: not applied");
        }
    }
}

// `count` records under keys "get-<count>-<i>", committed through the store; their keys.
std::vector<std::string> seed_records(Clients& c, std::size_t count) {
    std::vector<std::string> keys;
    Items items;
    for (std::size_t i = 0; i < count; ++i) {
        keys.push_back(fmt::format("get-{}-{}", count, i));
        items.emplace_back(bench_record(keys.back(), i + 1), kTtlMs);
    }
    c.rt.block_on(c.store.commit_objects(std::move(items)));
    return keys;
}

std::vector<std::vector<std::string>> hget_commands(const std::vector<std::string>& keys) {
    std::vector<std::vector<std::string>> cmds;
    for (const auto& k : keys) cmds.push_back({"HGET", metadata::obj_key(kNamespace, k), "data"});
    return cmds;
}

RowSides get_sides(Env& env, Scale scale, std::size_t count) {
    auto c = std::make_shared<Clients>(env);
    auto keys = seed_records(*c, count);
    auto cmds = hget_commands(keys);
    auto calls = scale.ops(count >= 256 ? 16 : 64);
    RowSides sides;
    sides.kestrum = [c, keys, calls] {
        std::vector<std::vector<std::string>> batches(calls, keys);
        return time_sample(calls, 0, [&] { c->rt.block_on(get_loop(c->store, std::move(batches))); });
    };
    sides.raw = [c, cmds, calls] {
        return time_sample(calls, 0, [&] {
            for (std::uint64_t i = 0; i < calls; ++i) c->raw.pipeline(cmds, REDIS_REPLY_STRING);
        });
    };
    return sides;
}

RowSides get_one_sides(Env& env, Scale scale) {
    auto c = std::make_shared<Clients>(env);
    auto keys = seed_records(*c, 1);
    auto cmds = hget_commands(keys);
    auto calls = scale.ops(256);
    RowSides sides;
    sides.kestrum = [c, key = keys.front(), calls] {
        return time_sample(calls, 0, [&] { c->rt.block_on(get_one_loop(c->store, key, calls)); });
    };
    sides.raw = [c, cmds, calls] {
        return time_sample(calls, 0, [&] {
            for (std::uint64_t i = 0; i < calls; ++i) c->raw.pipeline(cmds, REDIS_REPLY_STRING);
        });
    };
    return sides;
}

RowSides commit_sides(Env& env, Scale scale, std::size_t count) {
    auto c = std::make_shared<Clients>(env);
    auto raw = std::make_shared<RawCommitter>(env.redis());
    auto calls = scale.ops(count >= 256 ? 8 : 32);
    RowSides sides;
    sides.kestrum = [c, count, calls] {
        std::vector<Items> batches(calls);
        for (auto& items : batches) {
            for (std::size_t i = 0; i < count; ++i) {
                items.emplace_back(bench_record(fresh_commit_key("k"), i + 1), kTtlMs);
            }
        }
        return time_sample(calls, 0, [&] { c->rt.block_on(commit_loop(c->store, std::move(batches))); });
    };
    sides.raw = [raw, count, calls] {
        std::vector<std::vector<std::vector<std::string>>> batches(calls);
        for (auto& cmds : batches) cmds = raw_commit_commands(raw->sha, count);
        return time_sample(calls, 0, [&] {
            for (const auto& cmds : batches) raw->commit(cmds);
        });
    };
    return sides;
}

// A record as a client's put writes it: a model-style key and a fingerprint sample.
ObjectMetadata decoded_record() {
    ObjectMetadata m = bench_record("model-7/layer-12/block-000042", 42);
    m.fingerprint.assign(4, 201);
    return m;
}

// One record read many times over: the reader used by every lookup (the fixed-layout reader
// with the strict one behind it) beside the strict reader alone.
RowSides decode_sides(Scale scale) {
    auto text = std::make_shared<const std::string>(model::to_json(decoded_record()));
    const auto n = scale.ops(20000);
    auto loop = [text, n](auto read) {
        return time_sample(n, 0, [&] {
            for (std::uint64_t i = 0; i < n; ++i) {
                auto r = read(*text);
                if (!r.ok() || r->version != 1) throw std::runtime_error("decode: wrong record");
            }
        });
    };
    RowSides sides;
    sides.kestrum = [loop] { return loop([](std::string_view t) { return model::deserialize<ObjectMetadata>(t); }); };
    sides.raw = [loop] { return loop([](std::string_view t) { return model::read_object_strict(t); }); };
    return sides;
}

}  // namespace

void add_metadata_rows(RowTable& rows) {
    for (std::size_t n : {32, 256}) {
        rows.push_back({fmt::format("metadata/get_objects/{}", n), "raw hiredis pipeline of the same HGETs",
                        Metric::Latency, 1.5, [n](Env& env, Scale scale) { return get_sides(env, scale, n); }});
    }
    for (std::size_t n : {32, 256}) {
        rows.push_back({fmt::format("metadata/commit_objects/{}", n),
                        "raw hiredis pipeline of one single-record EVALSHA each",
                        Metric::Latency, 1.5, [n](Env& env, Scale scale) { return commit_sides(env, scale, n); }});
    }
    rows.push_back({"metadata/get_object", "raw hiredis HGET round trip", Metric::Latency, 1.3,
                    [](Env& env, Scale scale) { return get_one_sides(env, scale); }});
    Target decode_target;
    decode_target.max_us = 0.4;
    rows.push_back({"metadata/decode_object",
                    fmt::format("strict reader alone, same {}-byte record", model::to_json(decoded_record()).size()),
                    Metric::Latency, decode_target, [](Env&, Scale scale) { return decode_sides(scale); }});
}

}  // namespace kestrum::bench
