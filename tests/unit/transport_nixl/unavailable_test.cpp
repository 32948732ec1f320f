// Scenarios without a usable NIXL library: none anywhere (as on a machine without NIXL), and a
// library file that the loader refuses. Building the transport fails with the texts a user
// sees; the process goes on working otherwise.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/nixl/nixl_transport.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"

namespace kestrum::transport::nixl {
namespace {

using runtime::Task;

const char* kNotFound =
    "could not auto-detect NIXL runtime; set KESTRUM_NIXL_LIB_DIR and/or KESTRUM_NIXL_PLUGIN_DIR, or activate the "
    "conda/python env first";

std::string create_error(const std::string& agent) {
    try {
        NixlTransport::create(agent);
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}

Task<Bytes> tcp_round_trip(std::shared_ptr<tcp::TcpTransport> t, LocalStore store) {
    Bytes payload{1, 2, 3};
    co_await store.insert(5, 0, std::move(payload));
    auto endpoint = co_await t->serve_local("127.0.0.1:0", store);
    co_return co_await t->read(endpoint, 5);
}

TEST(NixlUnavailable, NoLibraryFailsConstructionWithTheLoaderReason) {
    log::Capture capture;
    const std::string first = create_error("agent-a");
    EXPECT_EQ(first.rfind("nixl error: NIXL C API is unavailable (libnixl_capi.so: ", 0), 0u) << first;
    // The search and its warning happen once per process; the binding failure is kept too.
    EXPECT_EQ(create_error("agent-b"), first);
    EXPECT_EQ(capture.count(kNotFound), 1u);
    EXPECT_EQ(capture.count("NIXL C API preload failed"), 0u);
    EXPECT_EQ(std::getenv("NIXL_PLUGIN_DIR"), nullptr);

    // Nothing else in the process depends on NIXL.
    auto t = std::make_shared<tcp::TcpTransport>();
    EXPECT_EQ(testing::run(tcp_round_trip(t, LocalStore::create(4096, false))), (Bytes{1, 2, 3}));
}

TEST(NixlUnavailable, PreloadFailsOnceAndEveryConstructionReportsIt) {
    const std::string runtime = std::getenv("KESTRUM_TEST_NIXL_RUNTIME");
    log::Capture capture;
    const std::string first = create_error("agent-a");
    const std::string second = create_error("agent-b");
    EXPECT_EQ(first.rfind("nixl error: NIXL C API is unavailable", 0), 0u) << first;
    EXPECT_EQ(second, first);
    const auto warnings = capture.with_message("NIXL C API preload failed");
    ASSERT_EQ(warnings.size(), 2u);
    const std::string prefix = "failed to preload " + runtime + "/libnixl_capi.so: ";
    EXPECT_EQ(warnings[0].field("err")->rfind(prefix, 0), 0u) << *warnings[0].field("err");
    EXPECT_EQ(*warnings[1].field("err"), *warnings[0].field("err"));
    EXPECT_EQ(capture.count(kNotFound), 0u);
}

}  // namespace
}  // namespace kestrum::transport::nixl
