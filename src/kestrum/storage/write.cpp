#include "kestrum/storage/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "kestrum/error/utf8.hpp"
#include "kestrum/env/parsers.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/error/os_error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/bounce_pool.hpp"
#include "kestrum/storage/path_pause.hpp"

namespace kestrum::storage {

namespace {

constexpr std::string_view kTarget = "kestrum::storage";

std::atomic<std::uint64_t> g_direct_write_faults{0};

bool take_injected_fault() {
    auto n = g_direct_write_faults.load();
    while (n > 0) {
        if (g_direct_write_faults.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

int write_open_flags(bool existing) { return existing ? O_WRONLY : (O_WRONLY | O_CREAT | O_TRUNC); }

PathPause& write_pause_seam() {
    // Never destroyed: a blocking write may still pass by while statics are torn down.
    static auto* seam = new PathPause;
    return *seam;
}

}  // namespace

void inject_direct_write_failures(std::uint64_t count) { g_direct_write_faults.store(count); }

void set_object_write_pause_for_testing(std::function<void(const std::filesystem::path&)> pause) {
    write_pause_seam().set(std::move(pause));
}

UniqueFd write_payload_direct_sync(const std::filesystem::path& path, const std::uint8_t* data, std::uint64_t len,
                                   bool existing) {
    std::optional<BounceBuffer> bounce;
    if (!is_direct_aligned(reinterpret_cast<std::uint64_t>(data))) {
        bounce.emplace(bounce_pool().acquire(len));
        bounce->fill_from(data, len);
        data = bounce->data();
    }
    UniqueFd fd;
    try {
        if (take_injected_fault()) throw os_error(EINVAL);
        fd = open_file(path, write_open_flags(existing) | O_DIRECT, 0666);
    } catch (const Error& e) {
        throw e.context(fmt::format("open direct shared-fs write {}", path.string()));
    }
    write_all(fd.get(), data, len);
    return fd;
}

UniqueFd write_payload_buffered_sync(const std::filesystem::path& path, const std::uint8_t* data, std::uint64_t len,
                                     bool existing) {
    auto fd = open_file(path, write_open_flags(existing), 0666);
    write_all(fd.get(), data, len);
    return fd;
}

void finish_atomic_write(UniqueFd file, const std::filesystem::path& temp, const std::filesystem::path& final_path) {
    if (env::KESTRUM_SHARED_FS_SYNC_WRITES.get()) {
        if (::fsync(file.get()) != 0) throw last_os_error();
    }
    file.reset();
    if (std::rename(temp.c_str(), final_path.c_str()) == 0) return;
    int err = errno;
    // The object's directory may have been removed since this process last wrote there (a
    // spare file lives elsewhere, so its rename is the first to find out).
    if (err == ENOENT && recreate_dir_if_missing(final_path.parent_path())) {
        if (std::rename(temp.c_str(), final_path.c_str()) == 0) return;
        err = errno;
    }
    throw os_error(err);
}

std::string path_to_string(const std::filesystem::path& path) {
    const auto& text = path.native();
    if (!kestrum::is_valid_utf8(text)) throw make_error("non-utf8 path: {}", debug_quote(text));
    return text;
}

std::string write_atomic_staged_at(const PayloadStager& stage, const std::filesystem::path& parent,
                                   const std::filesystem::path& target, const std::filesystem::path& final_path,
                                   bool existing, runtime::Permit permit) {
    try {
        // Known to exist after this process's first write there: no mkdir per object.
        ensure_dir(parent);
        auto payload = stage();
        const auto* data = payload.data();
        auto len = payload.len();
        const auto write_target = [&]() -> UniqueFd {
            if (env::KESTRUM_SHARED_FS_DIRECT_IO.get() && len > 0 && is_direct_aligned(len)) {
                try {
                    return write_payload_direct_sync(target, data, len, existing);
                } catch (const Error& e) {
                    if (!existing) remove_file(target);
                    KESTRUM_LOG_DEBUG(kTarget, "direct shared-fs write failed; falling back to buffered write",
                                      log::field("path", final_path.string()), log::field("err", e));
                    struct stat st {};
                    bool still_there = existing && ::stat(target.c_str(), &st) == 0;
                    return write_payload_buffered_sync(target, data, len, still_there);
                }
            }
            return write_payload_buffered_sync(target, data, len, existing);
        };
        UniqueFd file;
        try {
            file = write_target();
        } catch (const Error&) {
            // A new file's directory may have been removed since this process last wrote
            // there: made again, the write is tried once more.
            if (existing || !recreate_dir_if_missing(parent)) throw;
            file = write_target();
        }
        payload.release();
        write_pause_seam().pass(final_path);
        finish_atomic_write(std::move(file), target, final_path);
        return path_to_string(final_path);
    } catch (...) {
        // Only a target that is there is removed: a write that failed before making its file
        // (the directory could not be made, the staging failed) has nothing to clean up.
        struct stat st {};
        int err = ::lstat(target.c_str(), &st) == 0 ? remove_file(target) : 0;
        if (err != 0 && err != ENOENT) {
            KESTRUM_LOG_WARN(kTarget, "failed to remove shared-fs temporary file after write failure",
                             log::field("path", target.string()), log::field("err", os_error(err)));
        }
        permit.release();
        throw;
    }
}

}  // namespace kestrum::storage
