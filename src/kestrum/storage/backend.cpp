/*
 * Builds the default reads of a backend on the virtual `read` and `read_into`, so a concrete
 * backend works without overriding them. The file length lookup and the device copy run as jobs on
 * the blocking pool while the coroutine waits. The two I/O semaphores are handed out here too, but
 * none of these defaults takes a permit itself.
 */
#include "kestrum/storage/backend.hpp"

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <memory>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::storage::backend {

runtime::AsyncSemaphore& read_io_semaphore() {
    // Never destroyed: permits may still be held by blocking jobs while statics are torn down.
    static auto* sem = new runtime::AsyncSemaphore(env::shared_fs_read_io_concurrency());
    return *sem;
}

runtime::AsyncSemaphore& write_io_semaphore() {
    static auto* sem = new runtime::AsyncSemaphore(env::shared_fs_write_io_concurrency());
    return *sem;
}

Task<runtime::Permit> acquire_read_io_permit() { return read_io_semaphore().acquire(1); }
Task<runtime::Permit> acquire_write_io_permit() { return write_io_semaphore().acquire(1); }

Task<std::uint64_t> copy_file_bytes_to_device(std::vector<std::uint8_t> bytes, std::uint64_t dst,
                                              std::uint64_t dst_len) {
    // The order of the checks matters: an empty file succeeds with 0 even when `dst` is 0, while
    // 10 bytes for a 4-byte destination fail before any job starts.
    if (dst_len < bytes.size()) throw make_error("shared-fs object is larger than destination buffer ({})", dst_len);
    if (bytes.empty()) co_return 0;
    if (dst == 0) throw Error("destination buffer pointer is null");
    // The job shares ownership of the bytes, so the source address put into the copy entry stays
    // valid until the copy is done.
    auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    auto job = [owned, dst] {
        transport::cuda::CopyEntry entry{dst, reinterpret_cast<std::uint64_t>(owned->data()), owned->size()};
        transport::cuda::copy_caller_aware_batch_impl(std::span(&entry, 1), false);
        return static_cast<std::uint64_t>(owned->size());
    };
    co_return co_await runtime::spawn_blocking_joined(std::move(job));
}

Error object_length_mismatch(const std::filesystem::path& path, std::uint64_t actual, std::uint64_t expected) {
    return make_error("shared-fs object file {} has {} bytes, expected {}", path.string(), actual, expected);
}

Task<void> check_file_length(std::filesystem::path path, std::uint64_t expected) {
    // The job takes its own copy of the path, because the coroutine still needs `path` for the
    // error text.
    auto job = [path]() -> std::optional<std::uint64_t> {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    };
    auto actual = co_await runtime::spawn_blocking(std::move(job));
    if (actual && *actual != expected) throw object_length_mismatch(path, *actual, expected);
}

Task<std::uint64_t> SharedFsBackend::read_into_expecting(std::filesystem::path path, std::uint8_t* dst,
                                                         std::uint64_t dst_len, std::uint64_t expected_len) const {
    co_await check_file_length(path, expected_len);
    co_return co_await read_into(std::move(path), dst, dst_len);
}

Task<PinnedPoolBuf> SharedFsBackend::read_owned_pinned(std::filesystem::path path, PinnedPoolBuf buf) const {
    auto bytes = co_await read(std::move(path));
    if (bytes.size() > buf.capacity()) {
        throw make_error("shared-fs object is larger than pinned buffer ({})", buf.capacity());
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. The length is set either way, so an empty file gives length 0 and not one left from
    // earlier use.
    if (!bytes.empty()) std::memcpy(buf.data(), bytes.data(), bytes.size());
    buf.set_len(bytes.size());
    co_return std::move(buf);
}

Task<std::uint64_t> SharedFsBackend::read_into_device(std::filesystem::path path, std::uint64_t dst,
                                                      std::uint64_t dst_len) const {
    auto bytes = co_await read(std::move(path));
    co_return co_await copy_file_bytes_to_device(std::move(bytes), dst, dst_len);
}

}  // namespace kestrum::storage::backend
