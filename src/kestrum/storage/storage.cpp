#include "kestrum/storage/storage.hpp"

#include <sys/stat.h>
#include <time.h>

#include <boost/asio/this_coro.hpp>

#include "kestrum/error/utf8.hpp"
#include "kestrum/env/parsers.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/gds.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/storage/write.hpp"

namespace kestrum::storage {

namespace {

unsigned __int128 now_unix_nanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned __int128>(ts.tv_sec) * 1000000000u + static_cast<unsigned __int128>(ts.tv_nsec);
}

}  // namespace

SharedFsStorage SharedFsStorage::new_inner(SharedFsConfig config, std::optional<std::string> client_id) {
    std::filesystem::path root(config.root_dir);
    std::shared_ptr<SparePool> pool;
    if (client_id) pool = spare_pool_for_client(root, *client_id);
    std::shared_ptr<backend::SharedFsBackend> be;
    if (config.kind == SharedFsBackendKind::Gds) {
        try {
            be = backend::new_gds_backend(root);
        } catch (...) {
            if (pool) pool->close();
            throw;
        }
    } else {
        try {
            create_dir_all(root);
        } catch (...) {
            if (pool) pool->close();
            throw;
        }
        be = std::make_shared<backend::PosixSharedFsBackend>(root);
    }
    return SharedFsStorage(std::move(be), std::move(pool));
}

SharedFsStorage::SharedFsStorage(std::shared_ptr<backend::SharedFsBackend> backend,
                                 std::shared_ptr<SparePool> spare_pool)
    : backend_(std::move(backend)), spare_pool_(std::move(spare_pool)) {}

SharedFsStorage& SharedFsStorage::operator=(SharedFsStorage&& o) noexcept {
    if (this != &o) {
        if (spare_pool_ && spare_pool_ != o.spare_pool_) spare_pool_->close();
        backend_ = std::move(o.backend_);
        spare_pool_ = std::move(o.spare_pool_);
    }
    return *this;
}

SharedFsStorage::~SharedFsStorage() {
    if (spare_pool_) spare_pool_->close();
}

std::string SharedFsStorage::fmt() const {
    return fmt::format("SharedFsStorage {{ backend: {}, spare_pool: {} }}", backend_ ? backend_->fmt() : "None",
                       spare_pool_ ? fmt::format("Some({})", spare_pool_->fmt()) : std::string("None"));
}

Task<std::vector<std::uint8_t>> SharedFsStorage::read(std::filesystem::path path) const {
    co_return co_await backend_->read(std::move(path));
}

Task<std::uint64_t> SharedFsStorage::read_into_device(std::filesystem::path path, std::uint64_t dst,
                                                      std::uint64_t dst_len) const {
    co_return co_await backend_->read_into_device(std::move(path), dst, dst_len);
}

Task<backend::PinnedPoolBuf> SharedFsStorage::read_owned_pinned(std::filesystem::path path,
                                                                 backend::PinnedPoolBuf buf) const {
    co_return co_await backend_->read_owned_pinned(std::move(path), std::move(buf));
}

Task<void> SharedFsStorage::delete_file(std::filesystem::path path) const {
    bool recycled = false;
    if (spare_pool_) {
        auto pool = spare_pool_;
        auto job = [pool, path] {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
            return pool->recycle(path, static_cast<std::uint64_t>(st.st_size));
        };
        recycled = co_await runtime::spawn_blocking(std::move(job));
    }
    if (recycled) co_return;
    co_await backend_->delete_file(std::move(path));
}

Task<std::string> SharedFsStorage::write_payload_to_path(StoragePayload payload, std::filesystem::path final_path,
                                                         std::uint64_t object_id, std::uint64_t version) const {
    auto parent = final_path.parent_path();
    if (parent.empty() || !final_path.has_filename()) {
        throw make_error("object path has no parent: {}", debug_quote(final_path.native()));
    }
    // Checked before anything is written: the result names the file by its text, and a
    // failure reported after the rename would leave a published file behind an error.
    if (!kestrum::is_valid_utf8(final_path.native())) {
        throw make_error("non-utf8 path: {}", debug_quote(final_path.native()));
    }
    auto permit = co_await backend::acquire_write_io_permit();
    auto materialized = co_await std::move(payload).materialize();
    std::optional<std::filesystem::path> spare;
    if (spare_pool_) {
        auto ex = co_await boost::asio::this_coro::executor;
        spare = spare_pool_->acquire(materialized.len(), ex);
    }
    bool existing = spare.has_value();
    std::filesystem::path target =
        existing ? std::move(*spare) : parent / layout::temp_file_name(object_id, version, now_unix_nanos());
    struct Job {
        MaterializedStoragePayload payload;
        runtime::Permit permit;
    };
    auto state = std::make_shared<Job>(Job{std::move(materialized), std::move(permit)});
    auto job = [state, parent, target, final_path, existing] {
        return write_atomic_owned_at(std::move(state->payload), parent, target, final_path, existing,
                                     std::move(state->permit));
    };
    co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace kestrum::storage
