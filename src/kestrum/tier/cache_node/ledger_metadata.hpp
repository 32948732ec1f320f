#pragma once
// LedgerMetadataStore: the three metadata operations a cache node's slot ledger needs to evict
// or demote a hosted object — read the record, replace it if it still names the victim, and
// delete it if it still names the victim. RedisLedgerMetadataStore forwards them to the
// node's RedisMetadataStore.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrum/metadata/cas.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::metadata {
class RedisMetadataStore;
}

namespace kestrum::tier::cache_node {

class LedgerMetadataStore {
public:
    virtual ~LedgerMetadataStore() = default;
    virtual runtime::Task<std::optional<model::ObjectMetadata>> get_object(std::string key) = 0;
    // Overwrites the record under metadata.key if it names `expected_object_id`.
    virtual runtime::Task<metadata::CommitOutcome> update_object_if_current(model::ObjectMetadata metadata,
                                                                            std::uint64_t expected_object_id,
                                                                            std::uint64_t ttl_ms) = 0;
    // Deletes the record if it names `expected_object_id`.
    virtual runtime::Task<metadata::CommitOutcome> remove_object(std::string key,
                                                                 std::uint64_t expected_object_id) = 0;
};

class RedisLedgerMetadataStore final : public LedgerMetadataStore {
public:
    explicit RedisLedgerMetadataStore(std::shared_ptr<metadata::RedisMetadataStore> store) : store_(std::move(store)) {}

    runtime::Task<std::optional<model::ObjectMetadata>> get_object(std::string key) override;
    runtime::Task<metadata::CommitOutcome> update_object_if_current(model::ObjectMetadata metadata,
                                                                    std::uint64_t expected_object_id,
                                                                    std::uint64_t ttl_ms) override;
    runtime::Task<metadata::CommitOutcome> remove_object(std::string key, std::uint64_t expected_object_id) override;

private:
    std::shared_ptr<metadata::RedisMetadataStore> store_;
};

}  // namespace kestrum::tier::cache_node
