#pragma once
// Helpers for the GPUDirect Storage scenarios: coroutine steps through a backend handle, and
// the descriptors this process holds open on a test's files.

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "../storage/storage_test_util.hpp"
#include "cufile/fake_cufile.hpp"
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

// Puts the fake cuFile's fault knobs back to "no fault" and empties its call log, so a test sees
// neither the knobs nor the calls of the tests that ran before it.
inline void reset_fake_cufile() {
    auto& fake = kestrum::testing::FakeCuFile::get();
    for (const char* knob : {"READ_MAX_CHUNK", "READ_INJECT_AT", "READ_INJECT_RESULT", "READ_HOLD",
                             "cuFileHandleRegister_STATUS", "cuFileHandleRegister_CUDA_STATUS", "cuFileBufRegister_STATUS",
                             "cuFileBufRegister_CUDA_STATUS"}) {
        fake.set(knob, 0);
    }
    fake.clear_log();
}

// Descriptors of this process open on a file under `dir` (a test's own folder; a file removed
// while open still counts): a descriptor a read left open shows up here, while those the
// runtime and the libraries open for themselves, lazily and at any time, never do.
inline std::size_t open_fds_under(const std::filesystem::path& dir) {
    const std::string prefix = std::filesystem::weakly_canonical(dir).string() + "/";
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.string().rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

}  // namespace kestrum::storage::gds_test
