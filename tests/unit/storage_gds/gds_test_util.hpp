#pragma once
// Helpers for the GPUDirect Storage scenarios: coroutine steps through a backend handle, and
// the number of open descriptors of this process.

#include <filesystem>
#include <memory>
#include <vector>

#include "../storage/storage_test_util.hpp"
#include "kestrum/storage/backend.hpp"

namespace kestrum::storage::gds_test {

using namespace kestrum::storage::test;
using Backend = std::shared_ptr<backend::SharedFsBackend>;

inline Task<std::uint64_t> read_into_device(Backend b, std::filesystem::path path, std::uint64_t dst,
                                            std::uint64_t len) {
    co_return co_await b->read_into_device(std::move(path), dst, len);
}

inline Task<std::vector<std::uint8_t>> read_all(Backend b, std::filesystem::path path) {
    co_return co_await b->read(std::move(path));
}

inline Task<std::uint64_t> read_into_host(Backend b, std::filesystem::path path, std::uint8_t* dst, std::size_t len) {
    co_return co_await b->read_into(std::move(path), dst, len);
}

inline Task<void> delete_file(Backend b, std::filesystem::path path) { co_await b->delete_file(std::move(path)); }

// Entries of /proc/self/fd: a descriptor left open by a read shows up here.
inline std::size_t open_fd_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace kestrum::storage::gds_test
