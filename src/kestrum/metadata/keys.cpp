/*
 * Builds Redis key names by joining fixed parts with the namespace and an id; obj_key goes through
 * assign_obj_key, so both give the same bytes for a record.
 */
#include "kestrum/metadata/keys.hpp"

#include <fmt/format.h>

namespace kestrum::metadata {

std::string obj_key(std::string_view ns, std::string_view key) {
    std::string out;
    assign_obj_key(out, ns, key);
    return out;
}

void assign_obj_key(std::string& out, std::string_view ns, std::string_view key) {
    constexpr std::string_view kPrefix = "kestrum:";
    constexpr std::string_view kKind = ":obj:";
    // ns and key must not view the text of out, which is dropped here before they are read.
    // Reserving the full length up front means at most one growth per key, and a reused buffer
    // that is already long enough needs none.
    out.clear();
    out.reserve(kPrefix.size() + ns.size() + kKind.size() + key.size());
    out.append(kPrefix).append(ns).append(kKind).append(key);
}

std::string access_key(std::string_view ns, std::string_view key) {
    return fmt::format("kestrum:{}:obj_access:{}", ns, key);
}

std::string segment_key(std::string_view ns, const model::SegmentId& segment_id) {
    return fmt::format("kestrum:{}:segment:{}", ns, segment_id.display());
}

std::string client_key(std::string_view ns, std::string_view client_id) {
    return fmt::format("kestrum:{}:client:{}", ns, client_id);
}

std::string client_live_key(std::string_view ns, std::string_view client_id) {
    return fmt::format("kestrum:{}:client:{}:live", ns, client_id);
}

std::string client_nixl_md_key(std::string_view ns, std::string_view client_id) {
    return fmt::format("kestrum:{}:client:{}:nixl_md", ns, client_id);
}

std::string cache_node_index_key(std::string_view ns) { return fmt::format("kestrum:{}:cache_nodes", ns); }

}  // namespace kestrum::metadata
