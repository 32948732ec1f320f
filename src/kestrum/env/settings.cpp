/*
 * Holds the parts of the settings that need no template: fetching and checking the environment
 * text, logging a rejected value, aborting on a bad default, and deriving the Redis and
 * shared-filesystem figures. EnvVar::resolve calls the detail functions. The derived figures are
 * computed at each call from cached settings, so they stay as constant as those settings.
 */
#include "kestrum/env/settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/error/utf8.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::env {

namespace {
constexpr std::string_view kTarget = "kestrum::env";
}

namespace detail {

std::optional<std::string> read_env_text(const char* name, const char* default_text) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    std::string_view value(raw);
    // Checked before the text reaches a parser; the warning gets a lossy copy of the bytes. To the
    // caller the nullopt looks like an unset variable, so it takes the default without a second
    // warning.
    if (!is_valid_utf8(value)) {
        KESTRUM_LOG_WARN(kTarget, "environment variable is not valid Unicode; using default",
                         log::field("env_var", name), log::field("invalid_value", utf8_lossy(value)),
                         log::field("default", default_text));
        return std::nullopt;
    }
    // An owned copy, because the buffer behind getenv may change if the environment is modified
    // later.
    return std::string(value);
}

void warn_invalid(const char* name, std::string_view value, const char* default_text) {
    KESTRUM_LOG_WARN(kTarget, "invalid environment variable; using default", log::field("env_var", name),
                     log::field("invalid_value", value), log::field("default", default_text));
}

// A default is part of the program, so a bad one ends the process instead of being replaced.
void invalid_default(const char* name, const char* default_text) {
    fatal(fmt::format("invalid default {} registered for {}", debug_quote(default_text), name));
}

}  // namespace detail

// Brings warnings and a fatal bad default forward to this call instead of the first use of each
// setting. A setting added to the header needs its line here too, or it stays unresolved until
// something reads it.
void initialize() {
    KESTRUM_GET_TIMEOUT_MS.get();
    KESTRUM_WRITE_TIMEOUT_MS.get();
    KESTRUM_REMOVE_TIMEOUT_MS.get();
    KESTRUM_REDIS_OP_TIMEOUT_MS.get();
    KESTRUM_PUBLICATION_ROUND_RECORDS.get();
    KESTRUM_PUBLICATION_BACKLOG_RECORDS.get();
    KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get();
    KESTRUM_TRANSPORT_MAX_CONNECTIONS.get();
    KESTRUM_SDK_MAX_CONNECTIONS.get();
    KESTRUM_SDK_FIRST_REQUEST_TIMEOUT_MS.get();
    KESTRUM_SDK_ANSWER_SEND_TIMEOUT_MS.get();
    KESTRUM_SDK_UNSENT_ANSWER_BYTES.get();
    KESTRUM_SDK_MAX_CALLS_PER_CONNECTION.get();
    KESTRUM_TRANSPORT_BATCH_CONNECTIONS.get();
    KESTRUM_SHARED_FS_DIRECT_IO.get();
    KESTRUM_SHARED_FS_SYNC_WRITES.get();
    KESTRUM_SHARED_FS_READ_IO_CONCURRENCY.get();
    KESTRUM_SHARED_FS_WRITE_IO_CONCURRENCY.get();
    KESTRUM_SHARED_FS_SPARE_POOL_FILES.get();
    KESTRUM_NIXL_READ_LANES.get();
    KESTRUM_NUMA_AWARE_PINNED_ALLOC.get();
    KESTRUM_CUDA_BATCH_MEMCPY.get();
    KESTRUM_CUDA_COPY_STREAM.get();
    KESTRUM_REMOTE_DRAM_WINDOW_PERCENT_BPS.get();
    KESTRUM_REMOTE_DRAM_WINDOW_PROMOTE_AFTER.get();
    KESTRUM_REMOTE_DRAM_RPC_POOL_SIZE.get();
    KESTRUM_FINGERPRINT_SAMPLE_BYTES.get();
    KESTRUM_REMOTE_DRAM_REUSE_QUARANTINE_MS.get();
    KESTRUM_REMOTE_DRAM_PENDING_TTL_MS.get();
    KESTRUM_REMOTE_DRAM_EVICT_TO_SHARED_FS_MIN_FREQ.get();
    KESTRUM_ADMISSION_MIN_BPS.get();
    KESTRUM_ADMISSION_MAX_BPS.get();
    KESTRUM_TINYLFU_AGE_MULTIPLIER.get();
    KESTRUM_TINYLFU_RESET_AFTER.get();
}

std::chrono::milliseconds redis_op_timeout() {
    auto ms = KESTRUM_REDIS_OP_TIMEOUT_MS.get();
    // A duration of that many milliseconds; saturate rather than overflow the signed count.
    constexpr auto max_ms = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    // With a 64-bit signed count, a setting of 9223372036854775808 would turn negative in the
    // cast; it becomes 9223372036854775807 instead.
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms > max_ms ? max_ms : ms));
}

std::uint64_t clamp_io_concurrency(std::uint64_t value) {
    // The lower bound matters for direct callers, since the parser of both concurrency settings
    // already rejects 0.
    if (value < 1) return 1;
    if (value > 4096) return 4096;
    return value;
}

std::uint64_t shared_fs_read_io_concurrency() { return clamp_io_concurrency(KESTRUM_SHARED_FS_READ_IO_CONCURRENCY.get()); }

std::uint64_t shared_fs_write_io_concurrency() {
    return clamp_io_concurrency(KESTRUM_SHARED_FS_WRITE_IO_CONCURRENCY.get());
}

// Reads get 16 slots beyond their concurrency, so the default of 64 gives 80.
std::uint64_t shared_fs_pinned_read_slots() { return shared_fs_read_io_concurrency() + 16; }

std::uint64_t shared_fs_pinned_write_slots() { return shared_fs_write_io_concurrency(); }

std::pair<std::uint64_t, std::uint64_t> shared_fs_pinned_pool_slots() {
    auto read = shared_fs_pinned_read_slots();
    // With the defaults, 80 read and 32 write slots give {112, 80}: the second number is a share
    // of the first, not an addition to it.
    return {read + shared_fs_pinned_write_slots(), read};
}

}  // namespace kestrum::env
