#pragma once
// Helpers of the read-path tests: a writer and a reader client, both started over TCP on
// 127.0.0.1 against one redis-server (each with a store of its own, so each client's metrics
// count only its own Redis calls), and short ways to put, publish and count Redis work.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client_test_support.hpp"
#include "kestrum/client/lifecycle.hpp"
#include "kestrum/client/lookup.hpp"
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
