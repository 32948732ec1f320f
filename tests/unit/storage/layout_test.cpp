// Object path layout, backend-kind parsing and the spare pool's target from its settings.

#include <gtest/gtest.h>

#include "kestrum/error/error.hpp"
#include "kestrum/storage/kind.hpp"
#include "kestrum/storage/layout.hpp"
#include "kestrum/storage/spare.hpp"

namespace kestrum::storage {
namespace {

// Checks naming and parsing rules against literal results; no test here creates a file. A key is
// hashed to one shard byte, which becomes a two-digit hex directory between the root and a file
// name built from id and version. The hash below computes that byte a second time, as the
// reference for the shard test. The tests share no state and need no order.
std::uint32_t fnv1a32(std::string_view s) {
    std::uint32_t h = 0x811c9dc5u;
    for (unsigned char c : s) h = (h ^ c) * 0x01000193u;
    return h;
}

TEST(Layout, ObjectPathVectors) {
    EXPECT_EQ(layout::object_path("/r", "abc", 7, 1).string(), "/r/0b/object-7-v1.data");
    // An empty key never enters the hash loop, so its shard is the low byte of the start value
    // 0x811c9dc5, which is c5.
    EXPECT_EQ(layout::object_path("/r", "", 0, 0).string(), "/r/c5/object-0-v0.data");
    EXPECT_EQ(layout::object_path("/shared/root", "abc", 18446744073709551615ull, 42).string(),
              "/shared/root/0b/object-18446744073709551615-v42.data");
    EXPECT_EQ(layout::shard_byte(""), 0xc5);
    EXPECT_EQ(layout::shard_byte("abc"), 0x0b);
}

// The object path is joined as text; it must read exactly as std::filesystem's join of the
// same parts, whatever the root's spelling, since stored records carry that text.
TEST(Layout, ObjectPathTextIsTheFilesystemJoin) {
    for (const char* root : {"/r", "/r/", "/", "", "relative/root", "relative/", "/a//b"}) {
        const std::filesystem::path r(root);
        // Compared as native text because path equality goes element by element and would accept
        // /a/b for /a//b.
        EXPECT_EQ(layout::join_object_path(r, "0b", "object-7-v1.data"), (r / "0b" / "object-7-v1.data").native())
            << root;
        EXPECT_EQ(layout::object_path(r, "abc", 7, 1), r / "0b" / "object-7-v1.data") << root;
    }
}

TEST(Layout, ShardIsTheLowByteOfFnv1a32) {
    // The explicit length 2 keeps the leading zero byte; read as a C string, that key would end at
    // once and be empty.
    std::vector<std::string> keys{"a", "layer-0/block-17", "\xc3\xa9t\xc3\xa9", std::string(1000, 'z'), std::string("\0x", 2)};
    for (const auto& key : keys) {
        EXPECT_EQ(layout::shard_byte(key), fnv1a32(key) & 0xff) << key;
    }
}

TEST(Layout, FileNames) {
    EXPECT_EQ(layout::temp_file_name(7, 1, 1700000000123456789ull), ".object-7-v1.1700000000123456789.tmp");
    // 2^64 is one more than 64 bits can hold, so a value cut to 64 bits would print as 0.
    unsigned __int128 big = static_cast<unsigned __int128>(1) << 64;
    EXPECT_EQ(layout::temp_file_name(0, 2, big), ".object-0-v2.18446744073709551616.tmp");
    EXPECT_EQ(layout::temp_file_name(0, 2, 0), ".object-0-v2.0.tmp");
    EXPECT_EQ(layout::spare_file_name("0123456789abcdef0123456789abcdef", 12),
              "sp-0123456789abcdef0123456789abcdef-12");
    EXPECT_EQ(layout::spare_dir("/r", "client-1").string(), "/r/.spare/client-1");
}

TEST(BackendKind, ParsesInAnyCase) {
    for (const char* t : {"posix", "POSIX", "Posix", "pOsIx"}) {
        EXPECT_EQ(SharedFsBackendKind::from_str(t), SharedFsBackendKind::Posix) << t;
    }
    for (const char* t : {"gds", "GDS", "Gds", "gDs"}) {
        EXPECT_EQ(SharedFsBackendKind::from_str(t), SharedFsBackendKind::Gds) << t;
    }
    EXPECT_EQ(SharedFsBackendKind(SharedFsBackendKind::Gds).name(), "Gds");
    EXPECT_EQ(SharedFsBackendKind(SharedFsBackendKind::Posix).name(), "Posix");
}

TEST(BackendKind, RejectsOtherTextWithTheLowerCasedQuotedText) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The leading space makes the first case fail, so the text is not trimmed before matching.
    for (auto c : {Case{" posix", "unsupported shared-fs backend \" posix\"; expected posix or gds"},
                   Case{"NFS", "unsupported shared-fs backend \"nfs\"; expected posix or gds"},
                   Case{"", "unsupported shared-fs backend \"\"; expected posix or gds"},
                   Case{"Say \"GDS\"", "unsupported shared-fs backend \"say \\\"gds\\\"\"; expected posix or gds"}}) {
        try {
            SharedFsBackendKind::from_str(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(SpareTarget, FromSettings) {
    struct Case {
        std::optional<std::uint64_t> setting;
        std::uint64_t write_io;
        std::uint64_t target;
    };
    // Without a setting the target is 16 files per write slot, held between 64 and 4096: 5 slots
    // give 80, 1 slot gives 16 raised to 64, and 10000 slots are cut to 4096. A given setting is
    // used as it is, so 0 stays 0 and 100000 passes the upper bound.
    for (auto c : {Case{std::nullopt, 32, 512}, Case{std::nullopt, 1, 64}, Case{std::nullopt, 0, 64},
                   Case{std::nullopt, 4, 64}, Case{std::nullopt, 5, 80}, Case{std::nullopt, 256, 4096},
                   Case{std::nullopt, 10000, 4096}, Case{3, 32, 3}, Case{0, 32, 0}, Case{100000, 32, 100000}}) {
        EXPECT_EQ(spare_pool_target_files(c.setting, c.write_io), c.target)
            << (c.setting ? std::to_string(*c.setting) : "auto") << " W=" << c.write_io;
    }
    // The defaults: auto with 32 write slots.
    EXPECT_EQ(spare_pool_target_files(), 512u);
}

}  // namespace
}  // namespace kestrum::storage
