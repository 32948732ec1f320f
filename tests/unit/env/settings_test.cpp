/*
 * Checks how environment settings are resolved: the text is trimmed, parsed, clamped, or replaced
 * by the default with a logged warning. Most tests go through resolve_with, which sets the
 * variable, resolves a fresh EnvVar and unsets the variable again, while a log::Capture in scope
 * collects the warnings. The caching test and the derived getters use the real process-wide
 * objects instead, so they depend on what the environment holds when a setting is first read. The
 * last test covers a default that its own parser refuses.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::env {
namespace {

// Resolves a setting of the real table against a given environment value, without touching
// its process-wide cache: a local copy with the same name, default and parser.
template <class T>
T resolve_with(const EnvVar<T>& real, const char* value) {
    // A null value means the variable is absent, which gives the default silently. An empty string
    // is a present but invalid value and gives a warning.
    if (value) ::setenv(real.name(), value, 1);
    else ::unsetenv(real.name());
    EnvVar<T> local(real.name(), real.default_text(), real.description(), real.parser());
    T out = local.resolve();
    ::unsetenv(real.name());
    return out;
}

// One row: value is null for an unset variable, and warns says whether exactly one warning must be
// logged.
struct U64Case {
    const char* value;
    std::uint64_t expected;
    bool warns;
};

TEST(SettingsTest, GetTimeoutTable) {
    // Leading zeros do not switch to octal (007 is 7), a plus sign is accepted, and zero is
    // refused because the timeout must be positive. The largest accepted value is 2^64 - 1.
    const U64Case cases[] = {
        {nullptr, 30000, false}, {"  2500 ", 2500, false}, {"+2500", 2500, false}, {"007", 7, false},
        {"\u00a02500\u3000", 2500, false},  // Unicode white space is trimmed too
        {"0", 30000, true},      {"-5", 30000, true},     {"2_500", 30000, true},  {"2500ms", 30000, true},
        {"", 30000, true},       {"+", 30000, true},      {"-", 30000, true},      {"0x10", 30000, true},
        {"18446744073709551615", 18446744073709551615ULL, false},
        {"18446744073709551616", 30000, true},  // 2^64 does not fit
        {"25 00", 30000, true},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps the count below from including the warnings of earlier
        // rows.
        log::Capture cap;
        EXPECT_EQ(resolve_with(KESTRUM_GET_TIMEOUT_MS, c.value), c.expected) << (c.value ? c.value : "<unset>");
        auto warns = cap.with_message("invalid environment variable; using default");
        // This must be a fatal assertion, because warns[0] is read next and an empty result has no
        // first element.
        ASSERT_EQ(warns.size(), c.warns ? 1u : 0u) << (c.value ? c.value : "<unset>");
        if (c.warns) {
            EXPECT_EQ(warns[0].level, log::Level::warn);
            EXPECT_EQ(*warns[0].field("env_var"), "KESTRUM_GET_TIMEOUT_MS");
            EXPECT_EQ(*warns[0].field("invalid_value"), c.value);  // the text as found, untrimmed
            EXPECT_EQ(*warns[0].field("default"), "30000");
        }
    }
}

TEST(SettingsTest, BooleansAndClampsTable) {
    EXPECT_FALSE(resolve_with(KESTRUM_SHARED_FS_DIRECT_IO, " OFF "));
    EXPECT_FALSE(resolve_with(KESTRUM_SHARED_FS_DIRECT_IO, "No"));
    EXPECT_TRUE(resolve_with(KESTRUM_SHARED_FS_DIRECT_IO, "y"));
    EXPECT_TRUE(resolve_with(KESTRUM_SHARED_FS_DIRECT_IO, "enabled"));
    EXPECT_TRUE(resolve_with(KESTRUM_SHARED_FS_SYNC_WRITES, "YES"));

    EXPECT_EQ(resolve_with(KESTRUM_TRANSPORT_MAX_CONNECTIONS, nullptr), 512u);
    EXPECT_EQ(resolve_with(KESTRUM_TRANSPORT_MAX_CONNECTIONS, "8"), 8u);
    EXPECT_EQ(resolve_with(KESTRUM_TRANSPORT_BATCH_CONNECTIONS, nullptr), 4u);
    EXPECT_EQ(resolve_with(KESTRUM_TRANSPORT_BATCH_CONNECTIONS, "1"), 1u);
    // Out-of-range numbers are pulled to the nearest bound here: 0 becomes 1 and 100 becomes 32.
    EXPECT_EQ(resolve_with(KESTRUM_NIXL_READ_LANES, "0"), 1u);
    EXPECT_EQ(resolve_with(KESTRUM_NIXL_READ_LANES, "100"), 32u);
    EXPECT_EQ(resolve_with(KESTRUM_REMOTE_DRAM_RPC_POOL_SIZE, "0"), 1u);
    EXPECT_EQ(resolve_with(KESTRUM_REMOTE_DRAM_RPC_POOL_SIZE, "5000"), 1024u);
    EXPECT_EQ(resolve_with(KESTRUM_FINGERPRINT_SAMPLE_BYTES, "0"), 0u);
    EXPECT_EQ(resolve_with(KESTRUM_FINGERPRINT_SAMPLE_BYTES, "100000"), 4096u);
    EXPECT_EQ(resolve_with(KESTRUM_REMOTE_DRAM_WINDOW_PERCENT_BPS, "20000"), 10000u);
    EXPECT_EQ(resolve_with(KESTRUM_ADMISSION_MAX_BPS, "20000"), 10000u);
    EXPECT_EQ(resolve_with(KESTRUM_REMOTE_DRAM_WINDOW_PROMOTE_AFTER, "300"), 15u);
    EXPECT_EQ(resolve_with(KESTRUM_TINYLFU_RESET_AFTER, "4096"), OptU64(4096));
    // An empty optional and a stored zero are different results: AUTO in any case gives the first,
    // and "0" gives the second.
    EXPECT_EQ(resolve_with(KESTRUM_SHARED_FS_SPARE_POOL_FILES, "AUTO"), OptU64());
    EXPECT_EQ(resolve_with(KESTRUM_SHARED_FS_SPARE_POOL_FILES, "0"), OptU64(0));
    EXPECT_EQ(resolve_with(KESTRUM_REMOTE_DRAM_EVICT_TO_SHARED_FS_MIN_FREQ, "oFf"), OptU8());
    EXPECT_EQ(resolve_with(KESTRUM_REMOTE_DRAM_EVICT_TO_SHARED_FS_MIN_FREQ, "20"), OptU8(15));

    // Invalid texts: default plus one warning each.
    log::Capture cap;
    // 2^32 does not fit the setting's type, so it falls back to 2000, whereas 20000 above parses
    // and is clamped to 10000.
    EXPECT_EQ(resolve_with(KESTRUM_ADMISSION_MAX_BPS, "4294967296"), 2000u);
    EXPECT_EQ(resolve_with(KESTRUM_REMOTE_DRAM_EVICT_TO_SHARED_FS_MIN_FREQ, ""), OptU8());
    EXPECT_EQ(resolve_with(KESTRUM_TINYLFU_RESET_AFTER, "0"), OptU64());
    EXPECT_EQ(resolve_with(KESTRUM_TINYLFU_AGE_MULTIPLIER, "18446744073709551616"), 3u);
    // Unlike the read lanes, where 0 is raised to 1, a connection limit of 0 is invalid and yields
    // the default.
    EXPECT_EQ(resolve_with(KESTRUM_TRANSPORT_MAX_CONNECTIONS, "0"), 512u);
    EXPECT_EQ(cap.count("invalid environment variable; using default"), 5u);
}

TEST(SettingsTest, InvalidUnicodeWarnsWithReplacement) {
    log::Capture cap;
    // The byte 0xff never occurs in valid UTF-8, so the text is rejected before number parsing,
    // and the log shows U+FFFD in its place.
    EXPECT_EQ(resolve_with(KESTRUM_GET_TIMEOUT_MS, "12\xff"), 30000u);
    auto ev = cap.with_message("environment variable is not valid Unicode; using default");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(*ev[0].field("invalid_value"), "12\xEF\xBF\xBD");
    EXPECT_EQ(*ev[0].field("default"), "30000");
    // Bad encoding is reported once, under its own message, and not a second time as a parse
    // failure.
    EXPECT_EQ(cap.count("invalid environment variable; using default"), 0u);
}

TEST(SettingsTest, CachedValueIgnoresLaterChanges) {
    ::setenv("KESTRUM_REMOVE_TIMEOUT_MS", "1234", 1);
    // The first get() fixes the value for the whole process. It has to come after the first setenv
    // and before the second, and an earlier read elsewhere in this binary would make it fail.
    EXPECT_EQ(KESTRUM_REMOVE_TIMEOUT_MS.get(), 1234u);
    ::setenv("KESTRUM_REMOVE_TIMEOUT_MS", "999", 1);
    initialize();
    EXPECT_EQ(KESTRUM_REMOVE_TIMEOUT_MS.get(), 1234u);
    ::unsetenv("KESTRUM_REMOVE_TIMEOUT_MS");
}

TEST(SettingsTest, DerivedGettersWithDefaults) {
    EXPECT_EQ(redis_op_timeout(), std::chrono::milliseconds(1000));
    EXPECT_EQ(shared_fs_read_io_concurrency(), 64u);
    EXPECT_EQ(shared_fs_write_io_concurrency(), 32u);
    EXPECT_EQ(shared_fs_pinned_read_slots(), 80u);
    EXPECT_EQ(shared_fs_pinned_write_slots(), 32u);
    // The first number equals the read and write slots together, 80 + 32 = 112, and the second
    // equals the read slots alone.
    EXPECT_EQ(shared_fs_pinned_pool_slots(), (std::pair<std::uint64_t, std::uint64_t>{112, 80}));
    EXPECT_EQ(clamp_io_concurrency(0), 1u);
    EXPECT_EQ(clamp_io_concurrency(5000), 4096u);
}

// The DeathTest suffix makes GoogleTest run this suite ahead of the others. Constructing the
// setting succeeds; the process dies in resolve(), inside the child that EXPECT_DEATH starts.
TEST(SettingsDeathTest, RejectedDefaultIsFatal) {
    EnvVar<std::uint64_t> broken("KESTRUM_TEST_BROKEN", "zero", "test", parse_positive_u64);
    EXPECT_DEATH(broken.resolve(), "invalid default \"zero\" registered for KESTRUM_TEST_BROKEN");
}

}  // namespace
}  // namespace kestrum::env
