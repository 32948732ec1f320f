/*
 * Forwards the slot ledger's reads and compare-and-set changes of object records to the node's
 * Redis store, passing results and errors back unchanged.
 */
#include "kestrum/tier/cache_node/ledger_metadata.hpp"

#include "kestrum/metadata/store.hpp"

namespace kestrum::tier::cache_node {

runtime::Task<std::optional<model::ObjectMetadata>> RedisLedgerMetadataStore::get_object(std::string key) {
    // The coroutine keeps its own shared pointer, so the store stays alive across the wait even if
    // this wrapper is destroyed meanwhile.
    auto store = store_;
    co_return co_await store->get_object(std::move(key));
}

runtime::Task<metadata::CommitOutcome> RedisLedgerMetadataStore::update_object_if_current(
    model::ObjectMetadata metadata, std::uint64_t expected_object_id, std::uint64_t ttl_ms) {
    auto store = store_;
    co_return co_await store->update_object_if_current(std::move(metadata), expected_object_id, ttl_ms);
}

runtime::Task<metadata::CommitOutcome> RedisLedgerMetadataStore::remove_object(std::string key,
                                                                               std::uint64_t expected_object_id) {
    auto store = store_;
    co_return co_await store->remove_object(std::move(key), expected_object_id);
}

}  // namespace kestrum::tier::cache_node
