// The order in which a put batch finishes its staged objects: a key staged more than once is
// finished last by its first object; every other batch keeps its input order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/client/write/put_batch_state.hpp"

namespace kestrum::client {
namespace {

TEST(LocalFinishOrder, LaterCopiesOfAKeyComeBeforeItsFirstObject) {
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::size_t> order;
    };
    const Case cases[] = {
        {{}, {}},
        {{"a", "b", "c"}, {0, 1, 2}},
        {{"k", "k"}, {1, 0}},
        {{"a", "k", "b", "k", "k", "a"}, {3, 4, 5, 0, 1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<StagedPut> staged;
        for (const auto& key : c.keys) {
            model::ObjectMetadata m;
            m.key = key;
            staged.push_back(StagedPut{std::move(m)});
        }
        EXPECT_EQ(local_finish_order(staged), c.order) << ::testing::PrintToString(c.keys);
    }
}

}  // namespace
}  // namespace kestrum::client
