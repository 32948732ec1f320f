#pragma once
// The metadata record the control-RPC tests send: object 0x8000000000000042 under
// "layer0/block7", 4096 bytes held by node-b at offset 8192 of its segment 0.

#include <optional>

#include "kestrum/model/records.hpp"

namespace kestrum::tier::testing {

inline model::ObjectMetadata sample_metadata() {
    model::ObjectMetadata m;
    m.object_id = 0x8000000000000042ULL;
    m.key = "layer0/block7";
    m.size = 4096;
    m.layout = model::SliceLayout::for_size(4096);
    m.creator_client = "writer-a";
    m.location = model::ObjectLocation{"node-b", {"node-b", 0}, model::Tier::Dram, 8192, 4096, std::nullopt};
    m.created_at_ms = 1700000000000ULL;
    m.expire_at_ms = 1700000060000ULL;
    m.version = 3;
    return m;
}

}  // namespace kestrum::tier::testing
