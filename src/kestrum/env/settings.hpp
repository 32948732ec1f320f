/*
 * Defines an environment variable that is resolved lazily and cached, and instantiates it as a set
 * of global constants. get() runs resolve() under a once flag; resolve() parses the default,
 * fetches the text through the detail functions and parses that, falling back to the default. The
 * parser given to each constant decides the accepted range and whether zero or a keyword is
 * allowed. The functions at the end derive limits from the cached values, and code that needs a
 * clamped figure must call them instead of reading the raw setting.
 */
#pragma once
// Every KESTRUM_ setting, declared once with its name, default text, description and parser.
// A setting resolves on its first read (environment read, text parsed, default applied when
// the text is missing or invalid, with one warning) and keeps that value for the life of the
// process. Read a setting with `env::KESTRUM_GET_TIMEOUT_MS.get()`.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/env/parsers.hpp"

namespace kestrum::env {

namespace detail {
// Looks the variable up and returns the text to parse, or nullopt (unset, or not valid UTF-8,
// which logs its warning here).
std::optional<std::string> read_env_text(const char* name, const char* default_text);
// Kept out of the template so that this header needs no logging or error headers.
void warn_invalid(const char* name, std::string_view value, const char* default_text);
// Never returns, which is what lets resolve() dereference its parsed default after the check.
[[noreturn]] void invalid_default(const char* name, const char* default_text);
}  // namespace detail

// T may itself be an optional. The outer optional of the parser then says whether the text is
// valid, while an empty T is a legal value such as auto or off.
template <class T>
class EnvVar {
public:
    using Parser = std::optional<T> (*)(std::string_view);

    // Being constexpr and given literals, it lets the globals below be constant-initialized, so a
    // static initializer in another source file can already call get(). The strings are kept as
    // pointers and must outlive the object, as literals do.
    constexpr EnvVar(const char* name, const char* default_text, const char* description, Parser parser)
        : name_(name), default_(default_text), description_(description), parser_(parser) {}
    // A copy would have a flag and cache of its own and could settle on a different value.
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

    // The value, resolved on the first call and cached for the process.
    const T& get() const {
        // Concurrent first callers wait here until one has stored the value. After that value_ is
        // not written again, so the returned reference can be read without a lock. If resolve()
        // throws, the flag stays unset and the next call tries again. Nothing that resolve() calls
        // may get() the same setting, since it would wait on itself.
        std::call_once(once_, [this] { value_.emplace(resolve()); });
        return *value_;
    }

    // Resolves from the environment now, without caching.
    T resolve() const {
        // Parsed even when the variable is set, so a bad default shows up whatever the environment
        // holds.
        auto def = parser_(default_);
        if (!def) detail::invalid_default(name_, default_);
        auto text = detail::read_env_text(name_, default_);
        // Text that is not valid UTF-8 also lands here, with its warning already logged by
        // read_env_text.
        if (!text) return std::move(*def);
        // A variable set to empty text gets this far; the parsers used below reject it, so it
        // warns and falls back to the default.
        auto parsed = parser_(*text);
        if (!parsed) {
            detail::warn_invalid(name_, *text, default_);
            return std::move(*def);
        }
        return std::move(*parsed);
    }

    const char* name() const { return name_; }
    const char* default_text() const { return default_; }
    const char* description() const { return description_; }
    Parser parser() const { return parser_; }

private:
    const char* name_;
    const char* default_;
    const char* description_;
    Parser parser_;
    // Mutable because the globals are const and still fill their cache on the first get().
    mutable std::once_flag once_;
    mutable std::optional<T> value_;
};

using OptU64 = std::optional<std::uint64_t>;
using OptU8 = std::optional<std::uint8_t>;

// clang-format off
inline const EnvVar<std::uint64_t> KESTRUM_GET_TIMEOUT_MS{"KESTRUM_GET_TIMEOUT_MS", "30000",
    "Default end-to-end get timeout in milliseconds.", parse_positive_u64};
// The positive parser rejects 0, so 0 does not switch a timeout off: it logs a warning and leaves
// 3000 in force.
inline const EnvVar<std::uint64_t> KESTRUM_WRITE_TIMEOUT_MS{"KESTRUM_WRITE_TIMEOUT_MS", "3000",
    "Default end-to-end put/write timeout in milliseconds.", parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_REMOVE_TIMEOUT_MS{"KESTRUM_REMOVE_TIMEOUT_MS", "2000",
    "Default end-to-end remove timeout in milliseconds.", parse_positive_u64};
// Use redis_op_timeout() to get this as a duration; the raw count may exceed what a signed
// duration holds.
inline const EnvVar<std::uint64_t> KESTRUM_REDIS_OP_TIMEOUT_MS{"KESTRUM_REDIS_OP_TIMEOUT_MS", "1000",
    "Per-operation Redis timeout in milliseconds.", parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_PUBLICATION_ROUND_RECORDS{"KESTRUM_PUBLICATION_ROUND_RECORDS", "4096",
    "Most records one round of a client's background metadata publication commits; a larger backlog goes out as "
    "consecutive rounds.", parse_positive_u64};
// At the defaults the backlog equals two full publication rounds, 2 times 4096.
inline const EnvVar<std::uint64_t> KESTRUM_PUBLICATION_BACKLOG_RECORDS{"KESTRUM_PUBLICATION_BACKLOG_RECORDS", "8192",
    "Objects of a client waiting for their metadata publication beyond which a put waits for the publisher, within "
    "its deadline, before it stores more; shrunk in proportion while publication rounds are cut short because Redis "
    "answers slowly.", parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_TRANSPORT_IO_TIMEOUT_MS{"KESTRUM_TRANSPORT_IO_TIMEOUT_MS", "1000",
    "Per-operation timeout for data-plane transport I/O in milliseconds.", parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_TRANSPORT_MAX_CONNECTIONS{"KESTRUM_TRANSPORT_MAX_CONNECTIONS", "512",
    "Maximum concurrent connections served by the TCP data-plane server; further peers wait in the listen backlog.",
    parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_SDK_MAX_CONNECTIONS{"KESTRUM_SDK_MAX_CONNECTIONS", "512",
    "Maximum open connections on each SDK listener of the daemon (Unix socket, TCP); further connections are closed at once.",
    parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_SDK_FIRST_REQUEST_TIMEOUT_MS{"KESTRUM_SDK_FIRST_REQUEST_TIMEOUT_MS", "5000",
    "Milliseconds within which a new SDK connection of the daemon must send its first request, or it is closed.",
    parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_SDK_ANSWER_SEND_TIMEOUT_MS{"KESTRUM_SDK_ANSWER_SEND_TIMEOUT_MS", "30000",
    "Milliseconds within which the daemon's client must take an SDK answer, whatever deadline the call asked; a "
    "connection whose answer is still held after that is closed.", parse_positive_u64};
// A plain byte count without unit suffixes; 536870912 is 512 MiB.
inline const EnvVar<std::uint64_t> KESTRUM_SDK_UNSENT_ANSWER_BYTES{"KESTRUM_SDK_UNSENT_ANSWER_BYTES", "536870912",
    "Most bytes of SDK answers built and not yet taken by their clients that the daemon holds at once; a larger "
    "answer beyond it is refused.", parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_SDK_MAX_CALLS_PER_CONNECTION{"KESTRUM_SDK_MAX_CALLS_PER_CONNECTION", "100",
    "Most calls under way at once on one SDK connection of the daemon (HTTP/2 concurrent streams); a client's "
    "further calls wait for one to end.", parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_TRANSPORT_BATCH_CONNECTIONS{"KESTRUM_TRANSPORT_BATCH_CONNECTIONS", "4",
    "Data-plane connections, each on a runtime thread of its own, that one batch's reads from one holder or writes "
    "to one cache node are spread over (at most one per runtime thread); 1 keeps a batch on one connection.",
    parse_positive_u64};
// Accepts 1, true, yes and on, or 0, false, no and off. Other text, such as enabled, warns and
// falls back to the default.
inline const EnvVar<bool> KESTRUM_SHARED_FS_DIRECT_IO{"KESTRUM_SHARED_FS_DIRECT_IO", "true",
    "Enable O_DIRECT for POSIX SharedFs reads/writes when object sizes are block-aligned.", parse_bool};
inline const EnvVar<bool> KESTRUM_SHARED_FS_SYNC_WRITES{"KESTRUM_SHARED_FS_SYNC_WRITES", "false",
    "Whether POSIX SharedFs writes call fsync before publishing metadata.", parse_bool};
// The parser sets no upper bound. A value of 5000 stays 5000 in get() and becomes 4096 only
// through shared_fs_read_io_concurrency().
inline const EnvVar<std::uint64_t> KESTRUM_SHARED_FS_READ_IO_CONCURRENCY{"KESTRUM_SHARED_FS_READ_IO_CONCURRENCY", "64",
    "Maximum concurrent foreground SharedFs reads.", parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_SHARED_FS_WRITE_IO_CONCURRENCY{"KESTRUM_SHARED_FS_WRITE_IO_CONCURRENCY", "32",
    "Maximum concurrent background SharedFs writes.", parse_positive_u64};
// Here auto is an empty OptU64 and 0 is a present zero, so readers must test for presence before
// looking at the number. The 512 in the description is 16 times the default of 32 write slots.
inline const EnvVar<OptU64> KESTRUM_SHARED_FS_SPARE_POOL_FILES{"KESTRUM_SHARED_FS_SPARE_POOL_FILES", "auto",
    "Per-client target for preallocated files under <root>/.spare/<client_id>. auto uses 16 files per SharedFs "
    "write-I/O slot (512 at the default concurrency). 0 disables the spare pool.", parse_u64_or_auto};
// Numbers out of range are clamped without a warning: 0 becomes 1 and 100 becomes 32. Text that is
// not a number warns and gives the default.
inline const EnvVar<std::uint64_t> KESTRUM_NIXL_READ_LANES{"KESTRUM_NIXL_READ_LANES", "1",
    "Parallel NIXL read lanes, clamped to 1..=32.", parse_nixl_read_lanes};
inline const EnvVar<bool> KESTRUM_NUMA_AWARE_PINNED_ALLOC{"KESTRUM_NUMA_AWARE_PINNED_ALLOC", "false",
    "Enable CUDA pinned host arena allocation on the GPU-local NUMA node.", parse_bool};
inline const EnvVar<bool> KESTRUM_CUDA_BATCH_MEMCPY{"KESTRUM_CUDA_BATCH_MEMCPY", "true",
    "Enable cuMemcpyBatchAsync for eligible CUDA copies.", parse_bool};
inline const EnvVar<bool> KESTRUM_CUDA_COPY_STREAM{"KESTRUM_CUDA_COPY_STREAM", "true",
    "Enable a per-device cached CUDA copy stream; false uses the CUDA default stream.", parse_bool};
// A basis point is a hundredth of a percent, so 500 is 5% and the cap of 10000 is 100%.
inline const EnvVar<std::uint64_t> KESTRUM_REMOTE_DRAM_WINDOW_PERCENT_BPS{"KESTRUM_REMOTE_DRAM_WINDOW_PERCENT_BPS", "500",
    "Cache-node W-TinyLFU window size in basis points, clamped to 0..=10000.", parse_remote_dram_window_percent_bps};
// Values above 15 are stored as 15 without a warning, and 0 is accepted.
inline const EnvVar<std::uint8_t> KESTRUM_REMOTE_DRAM_WINDOW_PROMOTE_AFTER{"KESTRUM_REMOTE_DRAM_WINDOW_PROMOTE_AFTER", "2",
    "TinyLFU frequency needed to promote remote-DRAM window entries to main.", parse_u8_max_15};
// Clamped to 1..=1024, so 0 gives 1 and not the default of 32.
inline const EnvVar<std::uint64_t> KESTRUM_REMOTE_DRAM_RPC_POOL_SIZE{"KESTRUM_REMOTE_DRAM_RPC_POOL_SIZE", "32",
    "Maximum concurrent pooled remote-DRAM control RPC TCP connections per peer.", parse_remote_dram_rpc_pool_size};
// The parser keeps 0 as a valid value and lowers anything above 4096 to 4096.
inline const EnvVar<std::uint64_t> KESTRUM_FINGERPRINT_SAMPLE_BYTES{"KESTRUM_FINGERPRINT_SAMPLE_BYTES", "48",
    "Bytes sampled into an object content fingerprint for reuse detection; 0 disables.", parse_fingerprint_sample_bytes};
inline const EnvVar<std::uint64_t> KESTRUM_REMOTE_DRAM_REUSE_QUARANTINE_MS{"KESTRUM_REMOTE_DRAM_REUSE_QUARANTINE_MS", "30000",
    "Quarantine window before a freed remote-DRAM arena offset can be reused, in milliseconds.", parse_positive_u64};
inline const EnvVar<std::uint64_t> KESTRUM_REMOTE_DRAM_PENDING_TTL_MS{"KESTRUM_REMOTE_DRAM_PENDING_TTL_MS", "30000",
    "Cache-node reclaim window for unfinished remote-DRAM reservations, in milliseconds.", parse_positive_u64};
// An empty OptU8 stands for off, while 0 is a present threshold, so test has_value() and not the
// number. A setting of 20 is stored as 15.
inline const EnvVar<OptU8> KESTRUM_REMOTE_DRAM_EVICT_TO_SHARED_FS_MIN_FREQ{"KESTRUM_REMOTE_DRAM_EVICT_TO_SHARED_FS_MIN_FREQ", "off",
    "Minimum remote-DRAM victim frequency required before demoting to SharedFs; unset disables this path.",
    parse_remote_dram_evict_to_shared_fs_min_frequency};
inline const EnvVar<std::uint32_t> KESTRUM_ADMISSION_MIN_BPS{"KESTRUM_ADMISSION_MIN_BPS", "100",
    "Lower admission probability bound in basis points for pressure admission.", parse_u32_bps};
// The default of 2000 is 20%, against 1% for the lower bound; the parser caps either one at 10000.
inline const EnvVar<std::uint32_t> KESTRUM_ADMISSION_MAX_BPS{"KESTRUM_ADMISSION_MAX_BPS", "2000",
    "Upper admission probability bound in basis points for pressure admission.", parse_u32_bps};
inline const EnvVar<std::uint64_t> KESTRUM_TINYLFU_AGE_MULTIPLIER{"KESTRUM_TINYLFU_AGE_MULTIPLIER", "3",
    "Multiplier for deriving W-TinyLFU aging window from resident count.", parse_positive_u64};
// Unlike the spare-pool setting, 0 is invalid here: it warns and leaves the override off, so a
// present value is at least 1.
inline const EnvVar<OptU64> KESTRUM_TINYLFU_RESET_AFTER{"KESTRUM_TINYLFU_RESET_AFTER", "off",
    "Exact W-TinyLFU aging window override; unset uses capacity-derived sizing.", parse_positive_u64_option};
// clang-format on

// The Python module's log filter variable: a name and a description only, never resolved here.
struct EnvDoc {
    const char* name;
    const char* description;
};
inline constexpr EnvDoc KESTRUM_LOG{
    "KESTRUM_LOG",
    "Log filter used by the Python bindings when the logging facility's standard filter variable is not supplied."};

// Resolves every setting above in declaration order (already resolved ones are skipped).
void initialize();

// These functions resolve their settings on demand, so they work before initialize() has run, and
// the first call may then log a warning.
std::chrono::milliseconds redis_op_timeout();
std::uint64_t shared_fs_read_io_concurrency();
std::uint64_t shared_fs_write_io_concurrency();
std::uint64_t shared_fs_pinned_read_slots();
std::uint64_t shared_fs_pinned_write_slots();
// (total staging slots, slots reserved for reads).
std::pair<std::uint64_t, std::uint64_t> shared_fs_pinned_pool_slots();
// The 1..=4096 clamp applied to both shared-filesystem concurrency settings.
std::uint64_t clamp_io_concurrency(std::uint64_t value);

}  // namespace kestrum::env
