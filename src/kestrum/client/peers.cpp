#include "kestrum/client/peers.hpp"

namespace kestrum::client::lifecycle {

runtime::Task<void> refresh_remote_dram_peers(std::string, std::shared_ptr<metadata::RedisMetadataStore>,
                                              tier::TierRegistry, std::shared_ptr<transport::Transport>) {
    co_return;  // wired once the concrete remote-DRAM backend is available
}

}  // namespace kestrum::client::lifecycle
