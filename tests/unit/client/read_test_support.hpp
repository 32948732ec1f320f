#pragma once
// Helpers of the read-path tests: a writer and a reader client, both started over TCP on
// 127.0.0.1 against one redis-server (each with a store of its own, so each client's metrics
// count only its own Redis calls), and short ways to put, publish and count Redis work.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "write_test_support.hpp"

namespace kestrum::client::testing {

// How many calls of `command` (lower case) the server has run, from INFO commandstats.
inline std::uint64_t command_calls(const RedisServer& server, const std::string& command) {
    const auto info = server.command({"INFO", "commandstats"}).text();
    const auto tag = "cmdstat_" + command + ":calls=";
    const auto at = info.find(tag);
    if (at == std::string::npos) return 0;
    return std::stoull(info.substr(at + tag.size()));
}

// How many times the client's store ran operation `op` (its latency samples).
inline std::uint64_t store_ops(const ClientPtr& c, const std::string& op) {
    return c->metrics()->redis_op_latency_us.with_label_values({op}).count();
}

inline std::vector<LookupResult> lookup(const ClientPtr& c, std::vector<std::string> keys) {
    return run(lookup_objects(c, std::move(keys)));
}

// Puts one object per key through the gather put and waits until its record is in Redis.
// Returns the records.
inline std::vector<model::ObjectMetadata> put_published(const ClientPtr& writer,
                                                        const std::shared_ptr<metadata::RedisMetadataStore>& store,
                                                        Payloads& payloads, const std::vector<std::string>& keys,
                                                        std::size_t size, std::uint8_t fill) {
    std::vector<PutItem> items;
    for (const auto& key : keys) items.push_back(payloads.item(key, size, fill));
    auto acks = put_batch(writer, std::move(items));
    std::vector<model::ObjectMetadata> records;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!acks[i]) throw acks[i].error();
        std::optional<model::ObjectMetadata> record;
        if (!wait_until([&] { return (record = record_of(store, keys[i])).has_value(); })) {
            throw Error("record never published: " + keys[i]);
        }
        records.push_back(std::move(*record));
    }
    return records;
}

// The fill pattern Payloads::item gives byte i of a payload.
inline std::uint8_t payload_byte(std::uint8_t fill, std::size_t i) { return static_cast<std::uint8_t>(fill + i % 7); }

}  // namespace kestrum::client::testing

#include "kestrum/client/read/locate.hpp"
#include "kestrum/client/read/read.hpp"

namespace kestrum::client::testing {

// Destination buffers owned by the test, handed to a read as regions.
struct Destination {
    std::vector<std::vector<std::uint8_t>> buffers;

    explicit Destination(std::vector<std::size_t> sizes) {
        for (auto n : sizes) buffers.emplace_back(n, 0);
    }
    std::vector<transport::MemRegion> regions() const {
        std::vector<transport::MemRegion> out;
        for (const auto& b : buffers) out.push_back({reinterpret_cast<std::uint64_t>(b.data()), b.size()});
        return out;
    }
    // The buffers joined, cut to `n` bytes.
    std::vector<std::uint8_t> joined(std::size_t n) const {
        std::vector<std::uint8_t> out;
        for (const auto& b : buffers) out.insert(out.end(), b.begin(), b.end());
        out.resize(std::min(n, out.size()));
        return out;
    }
};

// A writer and a reader, both started; the reader's caches and marks age by a manual clock
// that starts at the real time. A test may drop the writer (TearDown then stops the reader only).
class WriterReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock->set_wall_ms(model::now_ms());
        run(start(writer));
        run(start(reader));
    }
    void TearDown() override {
        for (const auto& c : {writer, reader}) {
            if (c) run(stop(c));
        }
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    std::shared_ptr<runtime::ManualTimeSource> clock = std::make_shared<runtime::ManualTimeSource>();
    ClientPtr writer = builder_for("writer", open_store(server)).try_build();
    ClientPtr reader = builder_for("reader", open_store(server)).time_source(clock).try_build();
    Payloads payloads;
};

// The bytes Payloads::item wrote for a payload of `size` bytes filled from `fill`.
inline std::vector<std::uint8_t> expected_payload(std::size_t size, std::uint8_t fill) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = payload_byte(fill, i);
    return out;
}

// The key's metadata through the client's lookup (it must exist).
inline model::ObjectMetadata metadata_of(const ClientPtr& c, const std::string& key) {
    auto found = lookup(c, {key});
    if (!found[0].ok()) throw found[0].error();
    if (!found[0]->has_value()) throw Error("no object under " + key);
    return **found[0];
}

inline runtime::Task<ReadOutcome> read_task(ClientPtr c, std::string key, model::ObjectMetadata m,
                                            std::vector<transport::MemRegion> regions,
                                            std::optional<std::pair<std::uint64_t, std::uint64_t>> range) {
    auto located = co_await locate(c, key, m, model::GetOptions::defaults());
    if (range) {
        co_return co_await read_located_range_into_scatter(c, key, m, std::move(located), range->first, range->second,
                                                           std::move(regions));
    }
    co_return co_await read_located_into_scatter(c, key, m, std::move(located), std::move(regions),
                                                 model::GetOptions::defaults());
}

// Locates and reads the object of `m` (whole, or the range (offset, length)) into `dst`.
inline ReadOutcome read_object(const ClientPtr& c, const model::ObjectMetadata& m, const Destination& dst,
                               std::optional<std::pair<std::uint64_t, std::uint64_t>> range = std::nullopt) {
    return run(read_task(c, m.key, m, dst.regions(), range));
}

// The message of the read's error ("no error" when it succeeded).
inline std::string read_error(const ClientPtr& c, const model::ObjectMetadata& m, const Destination& dst,
                              std::optional<std::pair<std::uint64_t, std::uint64_t>> range = std::nullopt) {
    try {
        read_object(c, m, dst, range);
    } catch (const Error& e) {
        return e.message();
    }
    return "no error";
}

}  // namespace kestrum::client::testing
