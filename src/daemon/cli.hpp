#pragma once
// The command line of kestrum-daemon. Args holds every option's value, already converted to its
// type (sizes to byte counts, the backend name to its kind); text options keep the value exactly
// as typed, and an empty text is valid (several options use it to switch a feature off). The one
// value read from the environment is the Redis URL: KESTRUM_REDIS_URL, when --redis is absent,
// so that a password in it stays out of the process's arguments, which every local user reads.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kestrum/storage/kind.hpp"

namespace kestrum::daemon {

struct Args {
    std::string client_id;
    std::string hostname;
    std::string redis;
    std::string cluster;
    std::string uds_path;
    std::string listen_tcp;
    std::uint64_t capacity = 0;
    std::uint64_t block_size_bytes = 0;  // 0: no fixed block size
    std::string transport;
    std::string data_plane_addr;
    std::string cache_node_rpc_addr;
    bool enable_remote_dram = false;
    std::string shared_fs_root;
    storage::SharedFsBackendKind shared_fs_backend = storage::SharedFsBackendKind::Posix;
    double hot_cache_fraction = 0.0;
    std::uint32_t hot_cache_min_shared_fs_reads = 0;
    std::string metrics_addr;

    // Parses the process's arguments (argv[0] is the program name). On a malformed command line
    // it prints the error, the usage line and a hint to stderr and exits with status 2; on -h or
    // --help it prints the help to stdout and exits with status 0.
    static Args parse(int argc, char** argv);
};

// How a command line that yields no Args ends the process: the status and what to print.
struct CommandLineExit {
    int status = 0;
    std::string out;  // for standard output (the help)
    std::string err;  // for standard error (an error, the usage line and the hint)
};

// The environment variable that gives the Redis URL when --redis is absent.
inline constexpr const char* kRedisUrlVariable = "KESTRUM_REDIS_URL";

// The parse itself, without printing or exiting. `args[0]` is the program name. `redis_from_env`
// is the value of KESTRUM_REDIS_URL (nullptr when unset); an empty value counts as unset, and
// --redis, when given, wins over it.
std::variant<Args, CommandLineExit> parse_args(const std::vector<std::string>& args, const char* redis_from_env);
// The same, with KESTRUM_REDIS_URL read from this process's environment.
std::variant<Args, CommandLineExit> parse_args(const std::vector<std::string>& args);

}  // namespace kestrum::daemon
