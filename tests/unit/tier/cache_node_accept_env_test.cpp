// The cache node's accept loop when the process runs out of file descriptors: it keeps
// accepting once descriptors are free again, and warns once per run of failures. Runs in a
// process of its own, since it lowers the process's descriptor limit.

#include <gtest/gtest.h>

#include <vector>

#include "cache_node_harness.hpp"
#include "fixtures/descriptors.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::tier::cache_node {
namespace {

using namespace testing;

constexpr const char* kAcceptFailed = "remote-dram RPC accept failed";

using kestrum::testing::DescriptorsExhausted;

TEST(CacheNodeAccept, OutOfDescriptorsDoesNotEndTheServer) {
    Node node;
    log::Capture capture;
    // Every peer stays connected to the end, so that no descriptor of the node is given back
    // while the next run of failures is under way.
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (std::size_t burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE(burst);
        // The peer's own socket exists before the descriptors run out; the node cannot
        // accept its connection until they are given back.
        auto& peer = *peers.emplace_back(std::make_unique<RawPeer>());
        {
            DescriptorsExhausted exhausted;
            peer.connect(node.port);
            ASSERT_TRUE(eventually([&] { return capture.count(kAcceptFailed) == burst; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several retries
            EXPECT_EQ(capture.count(kAcceptFailed), burst);
        }
        EXPECT_EQ(std::get<0>(peer.reserve("k" + std::to_string(burst), 64)), remote_rpc::kStatusOk);
    }
    EXPECT_EQ(capture.with_message(kAcceptFailed)[0].field("err")->find("Too many open files"), 0u);
}

}  // namespace
}  // namespace kestrum::tier::cache_node
