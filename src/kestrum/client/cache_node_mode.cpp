/*
 * Refuses to serve a cache node: the body throws before its co_return, which makes it a coroutine.
 */
#include "kestrum/client/cache_node_mode.hpp"

namespace kestrum::client {

runtime::Task<std::string> serve_cache_node(ClientPtr, std::string) {
    throw Error("cache-node mode is not available in this build");
    co_return std::string();
}

}  // namespace kestrum::client
