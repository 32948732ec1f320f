// Fixed-block size classes on their own: normalisation, the set-once cell and class lookup.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kestrum/client/size_classes.hpp"
#include "kestrum/error/error.hpp"

namespace kestrum::client {
namespace {

using Classes = std::vector<std::uint64_t>;

// Returns the message of the Error that normalisation throws, or an empty string when it accepts
// the list, so a case expecting a message also fails if nothing is thrown.
std::string error_of_normalize(Classes in) {
    try {
        normalize_classes(std::move(in));
    } catch (const Error& e) {
        return e.message();
    }
    return "";
}

TEST(SizeClasses, NormalizationSortsCollapsesAndRejects) {
    EXPECT_EQ(normalize_classes({8192, 4096, 4096}), (Classes{4096, 8192}));
    EXPECT_EQ(normalize_classes({7}), (Classes{7}));
    EXPECT_EQ(error_of_normalize({}), "fixed block size classes must not be empty");
    // One zero rejects the whole list, even between valid sizes; it is not dropped the way a
    // duplicate is.
    EXPECT_EQ(error_of_normalize({4096, 0, 8192}), "fixed block size classes must all be > 0");
    EXPECT_EQ(render_classes(Classes{4096, 8192}), "[4096, 8192]");
}

TEST(SizeClasses, FirstWriterWinsAndTheSizeFollows) {
    SizeClasses cell;
    EXPECT_TRUE(cell.classes().empty());
    EXPECT_EQ(cell.current_size(), std::nullopt);
    // Before any list is set, a lookup answers nullopt for any size; the too-large error needs a
    // stored list to compare against.
    EXPECT_EQ(cell.class_for(123), std::nullopt);

    auto [first, stored] = cell.set_once({4096, 8192});
    EXPECT_TRUE(first);
    EXPECT_EQ(Classes(stored.begin(), stored.end()), (Classes{4096, 8192}));
    // The size is published after the list: for a moment a reader sees no size yet.
    EXPECT_EQ(cell.current_size(), std::nullopt);
    cell.set_current_size(8192);
    EXPECT_EQ(cell.current_size(), 8192u);

    // The losing call gets false together with the list already stored, so its caller can carry on
    // with the winner's classes.
    auto [second, kept] = cell.set_once({65536});
    EXPECT_FALSE(second);
    EXPECT_EQ(Classes(kept.begin(), kept.end()), (Classes{4096, 8192}));
}

TEST(SizeClasses, ClassForPicksTheSmallestThatHolds) {
    SizeClasses several;
    several.set_once({4096, 8192});
    SizeClasses one;
    one.set_once({4096});
    struct Case {
        const SizeClasses* cell;
        std::uint64_t size;
        std::optional<std::uint64_t> want;
        const char* error;
    };
    // A size equal to a class fits it, and one byte more moves up: 4096 gives 4096, 4097 gives
    // 8192. Past the largest class the lookup throws, and the wording depends on whether the cell
    // holds one class or several.
    const Case cases[] = {
        {&several, 0, 4096, ""},
        {&several, 4096, 4096, ""},
        {&several, 4097, 8192, ""},
        {&several, 8193, std::nullopt, "payload is 8193 bytes but the largest of 2 fixed block classes is 8192 bytes"},
        {&one, 4097, std::nullopt, "payload is 4097 bytes but fixed block size is 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        try {
            // For an error case the call throws before its result is compared, so `want` is unused
            // there. If it did not throw, the check on the next line would fail.
            EXPECT_EQ(c.cell->class_for(c.size), c.want);
            EXPECT_STREQ(c.error, "");
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

}  // namespace
}  // namespace kestrum::client
