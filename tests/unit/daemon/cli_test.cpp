// The daemon's command line: values as parsed, and which command lines end the process with
// which status. The same table runs against the built program in tests/python/test_daemon.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/cli.hpp"

namespace kestrum::daemon {
namespace {

// Runs the daemon's argument parser in-process and checks both possible outcomes: an `Args` with
// converted values, or a `CommandLineExit` with a status and the text for each output stream.
// Command lines go through `parse`, which puts the program name in front, because `parse_args`
// receives the whole argument vector. The environment's Redis URL is passed as a plain pointer, so
// no test touches the real process environment. Tests that expect success can use `parsed`, which
// unwraps the `Args`; those that expect an exit inspect the variant themselves.
std::variant<Args, CommandLineExit> parse(std::vector<std::string> rest, const char* redis_from_env = nullptr) {
    rest.insert(rest.begin(), "kestrum-daemon");
    return parse_args(rest, redis_from_env);
}

// An unexpected exit is recorded as a failure together with its error text, and default `Args` are
// returned. The calling test therefore runs on, and its later value checks may fail as a
// consequence of that first failure.
Args parsed(std::vector<std::string> rest) {
    auto out = parse(std::move(rest));
    if (auto* exit = std::get_if<CommandLineExit>(&out)) {
        ADD_FAILURE() << "status " << exit->status << ": " << exit->err;
        return {};
    }
    return std::get<Args>(out);
}

// KESTRUM_REDIS_URL stands in for an absent --redis; an empty value counts as unset.
TEST(DaemonCommandLine, TheRedisUrlComesFromTheEnvironmentOnlyWithoutTheOption) {
    // `env` distinguishes a null pointer (variable unset) from an empty string; both must lead to
    // the built-in default. An option given as `--redis=` still counts as present, so its empty
    // value wins over the environment.
    struct Case {
        std::vector<std::string> redis_args;
        const char* env;
        std::string expected;
    };
    // Kept in a named string because the table stores `c_str()` pointers into it, which must stay
    // valid throughout the loop.
    const std::string env_url = "redis://:pw@127.0.0.1:7000/1";
    const std::vector<Case> cases = {
        {{}, env_url.c_str(), env_url},
        {{}, "", "redis://127.0.0.1:6379"},
        {{}, nullptr, "redis://127.0.0.1:6379"},
        {{"--redis", "redis://10.0.0.5:6379"}, env_url.c_str(), "redis://10.0.0.5:6379"},
        {{"--redis="}, env_url.c_str(), ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> rest{"--client-id", "n"};
        rest.insert(rest.end(), c.redis_args.begin(), c.redis_args.end());
        auto out = parse(rest, c.env);
        ASSERT_TRUE(std::holds_alternative<Args>(out)) << std::get<CommandLineExit>(out).err;
        EXPECT_EQ(std::get<Args>(out).redis, c.expected) << (c.env ? c.env : "(unset)");
    }
    // The environment's value passes the same check as the option's.
    auto bad = parse({"--client-id", "n"}, "redis://\xff");
    // The byte 0xff never occurs in valid UTF-8, so this URL is refused although it did not come
    // from the command line.
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(bad));
    EXPECT_EQ(std::get<CommandLineExit>(bad).status, 2);
}

TEST(DaemonCommandLine, OnlyTheClientIdGivesEveryDefault) {
    Args a = parsed({"--client-id", "node-1"});
    EXPECT_EQ(a.client_id, "node-1");
    EXPECT_EQ(a.hostname, "");
    EXPECT_EQ(a.redis, "redis://127.0.0.1:6379");
    EXPECT_EQ(a.cluster, "default");
    EXPECT_EQ(a.uds_path, "/tmp/kestrum.sock");
    EXPECT_EQ(a.listen_tcp, "");
    // 64 MiB: 64 * 1024 * 1024.
    EXPECT_EQ(a.capacity, 67108864u);
    EXPECT_EQ(a.block_size_bytes, 0u);
    EXPECT_EQ(a.transport, "tcp");
    EXPECT_EQ(a.data_plane_addr, "0.0.0.0:0");
    EXPECT_EQ(a.cache_node_rpc_addr, "");
    EXPECT_FALSE(a.enable_remote_dram);
    EXPECT_EQ(a.shared_fs_root, "");
    EXPECT_EQ(a.shared_fs_backend, storage::SharedFsBackendKind::Posix);
    // An exact comparison of doubles, so the default has to be the very value the literal 0.2
    // gives.
    EXPECT_EQ(a.hot_cache_fraction, 0.2);
    EXPECT_EQ(a.hot_cache_min_shared_fs_reads, 2u);
    EXPECT_EQ(a.metrics_addr, "127.0.0.1:9101");
}

TEST(DaemonCommandLine, ValuesAreConvertedOrKeptAsTyped) {
    // Mixes the `--name=value` and `--name value` forms, since both must reach the same
    // conversions. Sizes use binary units, with or without a space before the unit: 1GiB is 2^30 =
    // 1073741824 and 256 KiB is 256 * 1024 = 262144. The read count is 2^32 - 1, the largest value
    // accepted.
    Args a = parsed({"--client-id=c", "--hostname", " host ", "--uds-path=", "--metrics-addr", "", "--capacity",
                     "1GiB", "--block-size-bytes=256 KiB", "--shared-fs-backend", "GDS", "--hot-cache-fraction",
                     "1.5", "--hot-cache-min-shared-fs-reads", "4294967295", "--enable-remote-dram", "--transport",
                     "UDP", "--listen-tcp", "localhost:1"});
    EXPECT_EQ(a.hostname, " host ");
    EXPECT_EQ(a.uds_path, "");
    EXPECT_EQ(a.metrics_addr, "");
    EXPECT_EQ(a.capacity, 1073741824u);
    EXPECT_EQ(a.block_size_bytes, 262144u);
    // The backend name is matched whatever its case, whereas the transport below keeps its
    // capitals.
    EXPECT_EQ(a.shared_fs_backend, storage::SharedFsBackendKind::Gds);
    // A fraction above 1 is neither refused nor clamped by the parser.
    EXPECT_EQ(a.hot_cache_fraction, 1.5);
    EXPECT_EQ(a.hot_cache_min_shared_fs_reads, 4294967295u);
    EXPECT_TRUE(a.enable_remote_dram);
    EXPECT_EQ(a.transport, "UDP");
    EXPECT_EQ(a.listen_tcp, "localhost:1");
}

TEST(DaemonCommandLine, MalformedCommandLinesEndWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string names;  // a text the error must contain
    };
    // Several rows sit just past a limit or contrast with an accepted form. 4294967296 is one more
    // than the largest read count, and 99999999999T overflows 64 bits. An empty `--capacity=` is
    // refused although an empty `--uds-path=` is a value, and that empty value is counted among
    // the repeats. `-1` after `=` reaches the number conversion, while as a separate argument the
    // error need only name `-1`.
    const std::vector<Case> cases = {
        {{}, "--client-id <CLIENT_ID>"},
        {{"--client-id", "a", "--client-id", "b"},
         "the argument '--client-id <CLIENT_ID>' was given twice: 'a' and 'b'; give it once"},
        {{"--client-id", "a", "--redis", "redis://h1:6379", "--redis=redis://h2:6379"},
         "the argument '--redis <REDIS>' was given twice: 'redis://h1:6379' and 'redis://h2:6379'"},
        {{"--client-id", "a", "--uds-path=", "--uds-path", "/tmp/x.sock", "--uds-path", "/tmp/y.sock"},
         "'--uds-path <UDS_PATH>' was given 3 times: '', '/tmp/x.sock' and '/tmp/y.sock'"},
        {{"--client-id", "a", "--enable-remote-dram", "--enable-remote-dram"},
         "the argument '--enable-remote-dram' cannot be used multiple times"},
        {{"--client-id", "a", "--enable-remote-dram=x"}, "--enable-remote-dram"},
        {{"--client-id", "a", "--enable-remote-dram=true"}, "--enable-remote-dram"},
        {{"--client-id", "a", "--version"}, "--version"},
        {{"--client-id", "a", "extra"}, "extra"},
        {{"--client-id"}, "--client-id"},
        {{"--client-id", "a", "--capacity", "1XB"}, "'1XB' for '--capacity <CAPACITY>'"},
        {{"--client-id", "a", "--capacity=-1"}, "--capacity <CAPACITY>"},
        {{"--client-id", "a", "--capacity="}, "--capacity <CAPACITY>"},
        {{"--client-id", "a", "--block-size-bytes=99999999999T"}, "--block-size-bytes <BLOCK_SIZE_BYTES>"},
        {{"--client-id", "a", "--shared-fs-backend=NFS"}, "unsupported shared-fs backend \"nfs\""},
        {{"--client-id", "a", "--hot-cache-fraction=lots"}, "invalid float literal"},
        {{"--client-id", "a", "--hot-cache-fraction= 0.5"}, "invalid float literal"},
        {{"--client-id", "a", "--hot-cache-min-shared-fs-reads=-1"}, "invalid digit found in string"},
        {{"--client-id", "a", "--hot-cache-min-shared-fs-reads=4294967296"}, "too large"},
        {{"--client-id", "a", "--hot-cache-min-shared-fs-reads", "-1"}, "-1"},
        {{"--client-id", "a", "--hostname=\xff"}, "UTF-8"},
        {{"--client-id", "a", "-x"}, "-x"},
    };
    for (const auto& c : cases) {
        auto out = parse(c.args);
        auto* exit = std::get_if<CommandLineExit>(&out);
        // The joined arguments identify the failing row in each message below.
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        // Must come before the dereferences: `get_if` gives null when the line was accepted. A
        // failure here ends the test, leaving the remaining rows unchecked.
        ASSERT_NE(exit, nullptr) << shown;
        EXPECT_EQ(exit->status, 2) << shown;
        EXPECT_EQ(exit->out, "") << shown;
        EXPECT_NE(exit->err.find(c.names), std::string::npos) << shown << "\n" << exit->err;
        EXPECT_NE(exit->err.find("Usage: kestrum-daemon"), std::string::npos) << shown;
        EXPECT_NE(exit->err.find("--help"), std::string::npos) << shown;
    }
}

TEST(DaemonCommandLine, HelpGoesToStandardOutputWithStatusZero) {
    // Neither line gives a client id, so a help request has to succeed even without the required
    // option.
    for (const char* flag : {"-h", "--help"}) {
        auto out = parse({flag});
        auto* exit = std::get_if<CommandLineExit>(&out);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 0);
        EXPECT_EQ(exit->err, "");
        // `rfind` with position 0 can only match at the start, so this checks that the usage line
        // comes first in the output.
        EXPECT_EQ(exit->out.rfind("Usage: kestrum-daemon", 0), 0u) << exit->out;
    }
}

}  // namespace
}  // namespace kestrum::daemon
