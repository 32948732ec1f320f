/*
 * Checks the input rules of the model with tables of input and exact expected result: size text,
 * client ids, key length and the sampling windows of a payload fingerprint. The size parser
 * returns either a byte count or an error text, while the two validators return an empty string
 * for accepted input. The fingerprint tests go from fixed window tables to general properties and
 * then to the bytes gathered through those windows. Error texts are compared in full, so rewording
 * a message means changing its row here.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "kestrum/model/clock.hpp"
#include "kestrum/model/rules.hpp"

namespace kestrum::model {
namespace {

TEST(SizeParserTest, Accepted) {
    // Suffixes use powers of 1024 with or without the "i", ignoring case, and underscores are
    // dropped anywhere, even inside the suffix. Fractions round to the nearest byte: .1 KiB is
    // 102.4 and becomes 102, while 0.5 goes up to 1 and 0.4 down to 0.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"64MB", 67108864},   {" 4 GiB ", 4294967296}, {"4gb", 4294967296}, {"1_024", 1024},
        {"1.5k", 1536},       {".1 KiB", 102},         {"0.5", 1},          {"0.4", 0},
        {"0", 0},             {"4 bytes", 4},          {"1.", 1},           {"2 t", 2199023255552},
        {"1_0_2_4 b_y_t_e_s", 1024},
    };
    for (const auto& [text, want] : cases) {
        auto r = parse_size_bytes(text);
        // The streamed text is evaluated on failure alone, which matters because
        // std::get<std::string> throws when the variant holds a number.
        ASSERT_TRUE(std::holds_alternative<std::uint64_t>(r)) << text << ": " << std::get<std::string>(r);
        EXPECT_EQ(std::get<std::uint64_t>(r), want) << text;
    }
}

TEST(SizeParserTest, Rejected) {
    const std::string digits400(400, '9');
    // The order of checks shows in the messages: "1.2.3x" has a bad number too, but its suffix is
    // reported first. Exponents are not number syntax, so "1e3" has suffix "e3". The 400 digits
    // exceed the range of a double and fail as not finite, whereas 16777216TiB is 2^24 * 2^40 =
    // 2^64, finite but one past the largest 64-bit count.
    const std::pair<std::string, std::string> cases[] = {
        {"", "size cannot be empty"},
        {"   ", "size cannot be empty"},
        {"GiB", "size \"GiB\" is missing a number"},
        {"+4GiB", "size \"+4GiB\" is missing a number"},
        {"-1", "size \"-1\" is missing a number"},
        {"1e3", "unknown size suffix \"e3\"; expected B/KB/MB/GB/TB or KiB/MiB/GiB/TiB"},
        {"1,024", "unknown size suffix \",024\"; expected B/KB/MB/GB/TB or KiB/MiB/GiB/TiB"},
        {"4 PB", "unknown size suffix \"pb\"; expected B/KB/MB/GB/TB or KiB/MiB/GiB/TiB"},
        {"1.2.3x", "unknown size suffix \"x\"; expected B/KB/MB/GB/TB or KiB/MiB/GiB/TiB"},
        {"1.2.3", "size \"1.2.3\" has an invalid number"},
        {"._", "size \"._\" has an invalid number"},
        {digits400, "size \"" + digits400 + "\" must be a finite non-negative value"},
        {"16777216TiB", "size \"16777216TiB\" is too large"},
        {" 1\"2 ", "unknown size suffix \"\\\"2\"; expected B/KB/MB/GB/TB or KiB/MiB/GiB/TiB"},
    };
    for (const auto& [text, want] : cases) {
        auto r = parse_size_bytes(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
        EXPECT_EQ(std::get<std::string>(r), want);
    }
}

TEST(ClientIdTest, Table) {
    // The length limit counts bytes, and the first bad byte is the one named: a two-byte UTF-8
    // character is reported by its lead byte 0xc3. Three dots pass because just "." and ".." are
    // reserved.
    const std::pair<std::string, std::string> cases[] = {
        {"node-01.a_b", ""},
        {std::string(255, 'a'), ""},
        {std::string(256, 'a'), "client_id is too long (256 bytes; maximum is 255)"},
        {".", "client_id cannot be '.' or '..'"},
        {"..", "client_id cannot be '.' or '..'"},
        {"...", ""},
        {"a/b", "client_id contains invalid byte 0x2f; use only ASCII letters, digits, '.', '_' or '-'"},
        {"\xc3\xa9", "client_id contains invalid byte 0xc3; use only ASCII letters, digits, '.', '_' or '-'"},
        {"a b", "client_id contains invalid byte 0x20; use only ASCII letters, digits, '.', '_' or '-'"},
        {"", "client_id cannot be empty"},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(validate_client_id(id), want) << id;
}

TEST(KeyLimitTest, Table) {
    const std::pair<std::size_t, std::string> cases[] = {
        {0, ""},
        {65536, ""},
        {65537, "key is 65537 bytes, longer than the limit of 65536"},
        {1 << 20, "key is 1048576 bytes, longer than the limit of 65536"},
    };
    for (const auto& [length, want] : cases) EXPECT_EQ(validate_key(std::string(length, 'k')), want) << length;
}

using W = FingerprintWindow;

TEST(FingerprintTest, WindowTable) {
    struct Case {
        std::uint64_t len, sample;
        std::vector<W> want;
    };
    // The sample is capped at the payload length and split over at most four equal windows, spread
    // so that the last ends at the payload's end. For {10, 48} the length is 10 / 4 = 2 and the
    // offsets are i * (10 - 2) / 3 rounded down: 0, 2, 5, 8. In the UINT64_MAX row, multiplying
    // before dividing would overflow 64 bits.
    const Case cases[] = {
        {1048576, 48, {{0, 12}, {349521, 12}, {699042, 12}, {1048564, 12}}},
        {100, 48, {{0, 12}, {29, 12}, {58, 12}, {88, 12}}},
        {48, 48, {{0, 12}, {12, 12}, {24, 12}, {36, 12}}},
        {10, 48, {{0, 2}, {2, 2}, {5, 2}, {8, 2}}},
        {3, 48, {{0, 1}, {1, 1}, {2, 1}}},
        {1, 48, {{0, 1}}},
        {1000, 1, {{0, 1}}},
        {1000, 2, {{0, 1}, {999, 1}}},
        {1000, 10, {{0, 2}, {332, 2}, {665, 2}, {998, 2}}},
        {0, 48, {}},
        {1000, 0, {}},
        {UINT64_MAX, 4096, {{0, 1024}, {6148914691236516863ULL, 1024}, {12297829382473033727ULL, 1024},
                            {UINT64_MAX - 1024, 1024}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fingerprint_windows(c.len, c.sample), c.want) << c.len << "/" << c.sample;
    }
}

TEST(FingerprintTest, WindowsStayInsideOrderedAndDisjoint) {
    for (std::uint64_t len : {1ull, 2ull, 5ull, 7ull, 13ull, 47ull, 48ull, 49ull, 4095ull, 65537ull}) {
        for (std::uint64_t s : {1ull, 2ull, 3ull, 5ull, 48ull, 49ull, 4096ull}) {
            auto ws = fingerprint_windows(len, s);
            std::uint64_t prev_end = 0;
            for (std::size_t i = 0; i < ws.size(); ++i) {
                EXPECT_GE(ws[i].offset, prev_end);
                EXPECT_LE(ws[i].offset + ws[i].length, len);
                prev_end = ws[i].offset + ws[i].length;
            }
            ASSERT_FALSE(ws.empty());
            EXPECT_EQ(ws.front().offset, 0u);
            // Self-describing: the fingerprint length as the sample size gives the same windows.
            std::uint64_t total = 0;
            // For length 10 and sample 48 the windows total 8 bytes, and a sample of 8 again gives
            // four windows of 2.
            for (auto& w : ws) total += w.length;
            EXPECT_EQ(fingerprint_windows(len, total), ws) << len << "/" << s;
        }
    }
}

TEST(FingerprintTest, PayloadFingerprintConcatenatesWindows) {
    std::vector<std::uint8_t> payload(10);
    std::iota(payload.begin(), payload.end(), 0);
    // Bytes 4 and 7 fall in the gaps between the windows at 0, 2, 5 and 8.
    EXPECT_EQ(payload_fingerprint(payload, 48), (std::vector<std::uint8_t>{0, 1, 2, 3, 5, 6, 8, 9}));
    EXPECT_TRUE(payload_fingerprint(payload, 0).empty());
    EXPECT_TRUE(payload_fingerprint({}, 48).empty());
}

// The bound is in milliseconds, so a clock that returned seconds would fail.
TEST(ClockTest, NowIsAfter2020) { EXPECT_GT(now_ms(), 1577836800000ULL); }

}  // namespace
}  // namespace kestrum::model
