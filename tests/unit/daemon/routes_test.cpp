/*
 * Runs a table of request paths through `route()` and compares each result with the method
 * expected for that path, or with `nullopt` where no method may match.
 */
#include <gtest/gtest.h>

#include "daemon/routes.hpp"

namespace kestrum::daemon {
namespace {

TEST(SdkRoutes, SevenExactPathsQueryDropped) {
    struct Row {
        const char* path;
        std::optional<Method> expected;
    };
    // A query is cut before matching, even an empty one: "Get?x=1" and "Get?" both match as "Get".
    // Nothing else is forgiven: "get" differs in case, "Get/" has a trailing slash, and a path
    // without its leading slash matches nothing.
    const Row rows[] = {
        {"/kestrum.v1.ClientDaemonService/Put", Method::Put},
        {"/kestrum.v1.ClientDaemonService/Get", Method::Get},
        {"/kestrum.v1.ClientDaemonService/Exists", Method::Exists},
        {"/kestrum.v1.ClientDaemonService/Remove", Method::Remove},
        {"/kestrum.v1.ClientDaemonService/Stats", Method::Stats},
        {"/kestrum.v1.ClientDaemonService/PutBatch", Method::PutBatch},
        {"/kestrum.v1.ClientDaemonService/GetBatch", Method::GetBatch},
        {"/kestrum.v1.ClientDaemonService/Get?x=1", Method::Get},
        {"/kestrum.v1.ClientDaemonService/Get?", Method::Get},
        {"/kestrum.v1.ClientDaemonService/get", std::nullopt},
        {"/kestrum.v1.ClientDaemonService/Delete", std::nullopt},
        {"/kestrum.v1.ClientDaemonService/Get/", std::nullopt},
        {"/kestrum.v1.ClientDaemonService/", std::nullopt},
        {"/other.Service/Put", std::nullopt},
        {"kestrum.v1.ClientDaemonService/Put", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    // EXPECT rather than ASSERT, so one wrong row doesn't hide those after it.
    for (const auto& row : rows) EXPECT_EQ(route(row.path), row.expected) << row.path;
}

}  // namespace
}  // namespace kestrum::daemon
