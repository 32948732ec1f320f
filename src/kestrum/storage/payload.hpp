#pragma once
// What an object-file write is given (`StoragePayload`) and what its blocking part works on
// (`MaterializedStoragePayload`): a start address and a length plus whatever keeps those
// bytes alive. Dropping or releasing the materialized payload frees the owned bytes.

#include <cstdint>
#include <variant>
#include <vector>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::storage {

class MaterializedStoragePayload {
public:
    explicit MaterializedStoragePayload(std::vector<std::uint8_t> bytes);
    MaterializedStoragePayload(MaterializedStoragePayload&&) noexcept = default;
    MaterializedStoragePayload& operator=(MaterializedStoragePayload&&) noexcept = default;

    const std::uint8_t* data() const { return data_; }
    std::uint64_t len() const { return len_; }
    // Lets go of the bytes now (before the sync and rename of a write).
    void release();

private:
    std::variant<std::monostate, std::vector<std::uint8_t>> holder_;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t len_ = 0;
};

class StoragePayload {
public:
    // A byte buffer owned by the payload.
    static StoragePayload owned(std::vector<std::uint8_t> bytes);

    // The bytes the write will produce.
    std::uint64_t len() const;
    // Turns the payload into bytes in memory that stay in place for the write.
    runtime::Task<MaterializedStoragePayload> materialize() &&;

private:
    struct Owned {
        std::vector<std::uint8_t> bytes;
    };
    explicit StoragePayload(Owned o) : v_(std::move(o)) {}
    std::variant<Owned> v_;
};

}  // namespace kestrum::storage
