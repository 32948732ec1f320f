#include "kestrum/storage/storage.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "kestrum/error/utf8.hpp"
#include "kestrum/env/parsers.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/error/os_error.hpp"
#include "kestrum/error/setting_failure.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/file_batch.hpp"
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

namespace {

constexpr std::string_view kTarget = "kestrum::storage";

// Creates the root when it is missing, and says so at info: a mistyped path is created too,
// and the log names it. Then a small file is created, written and removed in it, so that a
// root this process cannot write refuses the start instead of failing every write later on.
void prepare_root(const std::filesystem::path& root) {
    struct stat st {};
    const bool existed = ::stat(root.c_str(), &st) == 0;
    create_dir_all(root);
    if (!existed) KESTRUM_LOG_INFO(kTarget, "created shared-fs root", log::field("root", root.string()));
    std::string probe = (root / ".write-check-XXXXXX").string();
    UniqueFd file(::mkostemp(probe.data(), O_CLOEXEC));
    if (!file.valid()) throw last_os_error();
    static constexpr std::uint8_t kBytes[] = {'k', 'e', 's', 't', 'r', 'u', 'm', '\n'};
    try {
        write_all(file.get(), kBytes, sizeof kBytes);
    } catch (...) {
        ::unlink(probe.c_str());
        throw;
    }
    file.reset();
    if (::unlink(probe.c_str()) != 0) throw last_os_error();
}

// The root as one spelling every node agrees on: absolute, symbolic links resolved, no "." or
// ".." parts, no doubled or trailing separators. It must exist.
std::filesystem::path canonical_root(const std::filesystem::path& root) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(root, ec);
    if (ec) throw make_error("cannot resolve shared-fs root {}: {}", debug_quote(root.native()), ec.message());
    return resolved;
}

}  // namespace

SharedFsStorage SharedFsStorage::new_inner(SharedFsConfig config, std::optional<std::string> client_id) {
    // Nodes may reach one share through different spellings (a symbolic link, a relative
    // path): the root is created, then resolved, and everything below uses the resolved form,
    // so object paths written by one node are the ones every other node builds.
    const std::filesystem::path given(config.root_dir);
    try {
        prepare_root(given);
    } catch (...) {
        throw setting_failure(Setting::SharedFsRoot, "cannot use", config.root_dir, to_error(std::current_exception()));
    }
    const auto root = canonical_root(given);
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
        be = std::make_shared<backend::PosixSharedFsBackend>(root);
    }
    return SharedFsStorage(std::move(be), std::move(pool), given);
}

SharedFsStorage::SharedFsStorage(std::shared_ptr<backend::SharedFsBackend> backend,
                                 std::shared_ptr<SparePool> spare_pool, std::filesystem::path given_root)
    : backend_(std::move(backend)), spare_pool_(std::move(spare_pool)), given_root_(std::move(given_root)) {
    if (given_root_.empty() && backend_) given_root_ = backend_->root_dir();
}

SharedFsStorage& SharedFsStorage::operator=(SharedFsStorage&& o) noexcept {
    if (this != &o) {
        if (spare_pool_ && spare_pool_ != o.spare_pool_) spare_pool_->close();
        backend_ = std::move(o.backend_);
        spare_pool_ = std::move(o.spare_pool_);
        given_root_ = std::move(o.given_root_);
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

namespace {

// Keeps `owner` (the backend) alive for as long as `op`, one of its operations, runs.
template <class T>
Task<T> holding([[maybe_unused]] std::shared_ptr<const backend::SharedFsBackend> owner, Task<T> op) {
    co_return co_await std::move(op);
}

Task<void> delete_with(std::shared_ptr<backend::SharedFsBackend> be, std::shared_ptr<SparePool> pool,
                       std::filesystem::path path) {
    bool recycled = false;
    if (pool) {
        auto job = [pool, path] {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
            return pool->recycle(path, static_cast<std::uint64_t>(st.st_size));
        };
        // Joined: the job renames the object file away, which must not happen after a
        // cancelled call has returned.
        recycled = co_await runtime::spawn_blocking_joined(std::move(job));
    }
    if (recycled) co_return;
    co_await be->delete_file(std::move(path));
}

// Throws for a final path a write may not use, before anything is written.
void check_final_path(const std::filesystem::path& final_path) {
    auto parent = final_path.parent_path();
    if (parent.empty() || !final_path.has_filename()) {
        throw make_error("object path has no parent: {}", debug_quote(final_path.native()));
    }
    // The result names the file by its text, and a failure reported after the rename would
    // leave a published file behind an error.
    if (!kestrum::is_valid_utf8(final_path.native())) {
        throw make_error("non-utf8 path: {}", debug_quote(final_path.native()));
    }
}

// The file a write fills before renaming it into place: a spare file of the pool when it has
// one (`existing`), else a fresh temporary name beside the final path.
struct WriteTarget {
    std::filesystem::path path;
    bool existing = false;
};

WriteTarget pick_target(const std::shared_ptr<SparePool>& pool, std::uint64_t len, const std::filesystem::path& parent,
                        std::uint64_t object_id, std::uint64_t version, const runtime::Executor& ex) {
    std::optional<std::filesystem::path> spare;
    if (pool) spare = pool->acquire(len, ex);
    if (spare) return {std::move(*spare), true};
    return {parent / layout::temp_file_name(object_id, version, now_unix_nanos()), false};
}

// The rest of a write once its I/O permit is held: picks the file to write and runs the whole
// blocking part, staging included, as one joined job.
Task<std::string> write_holding(runtime::Permit permit, std::shared_ptr<SparePool> pool, std::uint64_t len,
                                PayloadStager stage, std::filesystem::path final_path, std::uint64_t object_id,
                                std::uint64_t version) {
    auto parent = final_path.parent_path();
    auto ex = co_await boost::asio::this_coro::executor;
    auto picked = pick_target(pool, len, parent, object_id, version, ex);
    struct Job {
        PayloadStager stage;
        runtime::Permit permit;
    };
    auto state = std::make_shared<Job>(Job{std::move(stage), std::move(permit)});
    auto job = [state, parent, target = std::move(picked.path), final_path, existing = picked.existing] {
        return write_atomic_staged_at(state->stage, parent, target, final_path, existing, std::move(state->permit));
    };
    // Joined: the job renames the file into place. A cancelled write has either published the
    // whole file before the call returns or publishes nothing, never later.
    co_return co_await runtime::spawn_blocking_joined(std::move(job));
}

Task<std::string> write_with(std::shared_ptr<SparePool> pool, StoragePayload payload, std::filesystem::path final_path,
                             std::uint64_t object_id, std::uint64_t version) {
    check_final_path(final_path);
    auto permit = co_await backend::acquire_write_io_permit();
    auto materialized =
        std::make_shared<MaterializedStoragePayload>(co_await StoragePayload::materialize(std::move(payload)));
    auto len = materialized->len();
    auto stage = [materialized] { return std::move(*materialized); };
    co_return co_await write_holding(std::move(permit), std::move(pool), len, std::move(stage), std::move(final_path),
                                     object_id, version);
}

Task<std::string> write_staged_with(std::shared_ptr<SparePool> pool, std::uint64_t len, PayloadStager stage,
                                    std::filesystem::path final_path, std::uint64_t object_id, std::uint64_t version) {
    check_final_path(final_path);
    auto permit = co_await backend::acquire_write_io_permit();
    co_return co_await write_holding(std::move(permit), std::move(pool), len, std::move(stage), std::move(final_path),
                                     object_id, version);
}

// A batch write's file once its path passed the checks.
struct PlannedWrite {
    StagedFileWrite write;
    std::filesystem::path parent;
};

// One file of a batch write, on the blocking thread of its job: the target is picked here, so a
// file that a cancelled batch never starts takes no spare file.
std::string write_batch_file(const PlannedWrite& planned, const std::shared_ptr<SparePool>& pool,
                             const runtime::Executor& ex) {
    const auto& w = planned.write;
    const auto target = pick_target(pool, w.len, planned.parent, w.object_id, w.version, ex);
    return write_atomic_staged_at(w.stage, planned.parent, target.path, w.final_path, target.existing,
                                  runtime::Permit());
}

Task<std::vector<Result<std::string>>> write_batch_with(std::shared_ptr<SparePool> pool,
                                                        std::vector<StagedFileWrite> writes) {
    const auto n = writes.size();
    std::vector<std::optional<Error>> refused(n);
    auto planned = std::make_shared<std::vector<PlannedWrite>>();
    planned->reserve(n);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        try {
            check_final_path(writes[i].final_path);
        } catch (...) {
            refused[i] = to_error(std::current_exception());
            continue;
        }
        auto parent = writes[i].final_path.parent_path();
        bytes = bytes > UINT64_MAX - writes[i].len ? UINT64_MAX : bytes + writes[i].len;
        planned->push_back(PlannedWrite{std::move(writes[i]), std::move(parent)});
    }
    auto ex = co_await boost::asio::this_coro::executor;
    std::function<std::string(std::size_t)> item = [planned, pool, ex](std::size_t j) {
        return write_batch_file((*planned)[j], pool, ex);
    };
    auto written = co_await run_file_batch<std::string>(&backend::write_io_semaphore(), planned->size(), bytes,
                                                        std::move(item));
    co_return in_item_order<std::string>(refused, std::move(written), [](Result<std::string> r) { return r; });
}

Task<void> close_pool(std::shared_ptr<SparePool> pool) {
    if (pool) co_await SparePool::close_async(std::move(pool));
}

}  // namespace

Task<std::vector<std::uint8_t>> SharedFsStorage::read(std::filesystem::path path) const {
    return holding(backend_, backend_->read(std::move(path)));
}

Task<std::uint64_t> SharedFsStorage::read_into_device(std::filesystem::path path, std::uint64_t dst,
                                                      std::uint64_t dst_len) const {
    return holding(backend_, backend_->read_into_device(std::move(path), dst, dst_len));
}

Task<backend::PinnedPoolBuf> SharedFsStorage::read_owned_pinned(std::filesystem::path path,
                                                                 backend::PinnedPoolBuf buf) const {
    return holding(backend_, backend_->read_owned_pinned(std::move(path), std::move(buf)));
}

Task<void> SharedFsStorage::delete_file(std::filesystem::path path) const {
    return delete_with(backend_, spare_pool_, std::move(path));
}

Task<std::string> SharedFsStorage::write_payload_to_path(StoragePayload payload, std::filesystem::path final_path,
                                                         std::uint64_t object_id, std::uint64_t version) const {
    return write_with(spare_pool_, std::move(payload), std::move(final_path), object_id, version);
}

Task<std::string> SharedFsStorage::write_staged_to_path(std::uint64_t len, PayloadStager stage,
                                                         std::filesystem::path final_path, std::uint64_t object_id,
                                                         std::uint64_t version) const {
    return write_staged_with(spare_pool_, len, std::move(stage), std::move(final_path), object_id, version);
}

std::string SharedFsStorage::write_staged_here(std::uint64_t len, const PayloadStager& stage,
                                               const std::filesystem::path& final_path, std::uint64_t object_id,
                                               std::uint64_t version, runtime::Permit permit,
                                               const runtime::Executor& ex) const {
    check_final_path(final_path);
    const auto parent = final_path.parent_path();
    const auto target = pick_target(spare_pool_, len, parent, object_id, version, ex);
    return write_atomic_staged_at(stage, parent, target.path, final_path, target.existing, std::move(permit));
}

Task<std::vector<Result<std::string>>> SharedFsStorage::write_staged_batch(std::vector<StagedFileWrite> writes) const {
    return write_batch_with(spare_pool_, std::move(writes));
}

Task<void> SharedFsStorage::close() const { return close_pool(spare_pool_); }

}  // namespace kestrum::storage
