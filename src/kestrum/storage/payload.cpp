#include "kestrum/storage/payload.hpp"

namespace kestrum::storage {

MaterializedStoragePayload::MaterializedStoragePayload(std::vector<std::uint8_t> bytes)
    : holder_(std::move(bytes)) {
    auto& held = std::get<std::vector<std::uint8_t>>(holder_);
    data_ = held.data();
    len_ = held.size();
}

void MaterializedStoragePayload::release() {
    holder_ = std::monostate{};
    data_ = nullptr;
    len_ = 0;
}

StoragePayload StoragePayload::owned(std::vector<std::uint8_t> bytes) { return StoragePayload(Owned{std::move(bytes)}); }

std::uint64_t StoragePayload::len() const {
    return std::visit([](const auto& v) -> std::uint64_t { return v.bytes.size(); }, v_);
}

runtime::Task<MaterializedStoragePayload> StoragePayload::materialize() && {
    auto v = std::move(v_);
    co_return MaterializedStoragePayload(std::move(std::get<Owned>(v).bytes));
}

}  // namespace kestrum::storage
