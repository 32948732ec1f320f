// Shared filesystem: reads of a 256 KiB and a 4 MiB object file into a caller buffer through
// the tier (SharedFsBackend::read_into) beside a raw O_DIRECT read of the same file, and
// writes of caller memory into a new object file (write_gathered, which publishes the file
// atomically) beside a raw O_DIRECT write of a temporary file renamed into place. Files live
// in the run's disk temp dir.

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "bench/env.hpp"
#include "bench/raw_file.hpp"
#include "bench/rows.hpp"
#include "bench/workers.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::bench {

namespace {

using tier::MemRegion;
using tier::ReserveRequest;
using tier::Slot;
using tier::shared_fs::SharedFsBackend;

// Each call builds a separate backend over POSIX storage rooted at `root`. It is shared because
// the setup code, the sample closures and the coroutines below each hold a copy of the pointer.
std::shared_ptr<SharedFsBackend> make_backend(const std::filesystem::path& root) {
    return std::make_shared<SharedFsBackend>(
        model::SegmentId{"bench", 0},
        storage::SharedFsStorage::new_inner(storage::SharedFsConfig{root.string(), storage::SharedFsBackendKind::Posix},
                                            std::nullopt));
}

// Distinct object ids and versions across the whole run, so no two writes share a file name.
std::uint64_t next_object_id() {
    // A plain counter without synchronization: ids are drawn one after another outside the timed
    // spans. The raw write side draws its file names from it too.
    static std::uint64_t next = 1;
    return next++;
}

// Runs the reservation to completion on the runtime. Id 7 gets the key "fs-7". A slot without a
// `storage_ref` is refused here because callers dereference it unchecked, as the path for raw
// reads and for the size check after writes.
Slot reserve(runtime::Runtime& rt, const std::shared_ptr<SharedFsBackend>& backend, std::uint64_t id,
             std::uint64_t size) {
    auto slot = rt.block_on(backend->reserve(ReserveRequest{fmt::format("fs-{}", id), id, size, 1}));
    if (!slot || !slot->storage_ref) throw std::runtime_error("shared-fs reserve gave no file");
    return *slot;
}

// Hands the whole buffer over as a single region and returns once the write has finished, so `src`
// need only live for the call.
void write_object(runtime::Runtime& rt, const std::shared_ptr<SharedFsBackend>& backend, std::uint64_t id,
                  const Slot& slot, const Buffer& src) {
    rt.block_on(backend->write_gathered(id, slot, {MemRegion{src.addr(), src.size()}}, src.size()));
}

// The backend and slot are taken by value so that the coroutine frame owns them across
// suspensions. `dst` is a bare address, so the caller must keep that buffer alive until the task
// ends.
runtime::Task<void> read_loop(std::shared_ptr<SharedFsBackend> backend, std::uint64_t id, Slot slot, std::uint64_t dst,
                              std::uint64_t dst_len, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        auto len = co_await backend->read_into(id, slot, dst, dst_len);
        // A sample's byte count is fixed beforehand as n * size, so a short read has to fail
        // instead of inflating the throughput.
        if (len != dst_len) throw std::runtime_error("shared-fs read: wrong length");
    }
}

// `ids` and `slots` run in parallel: entry i of one belongs to entry i of the other, so `slots`
// must be at least as long as `ids`. Writes go one at a time, each awaited before the next.
runtime::Task<void> write_loop(std::shared_ptr<SharedFsBackend> backend, std::vector<std::uint64_t> ids,
                               std::vector<Slot> slots, MemRegion src) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Built anew on each pass because the call below moves it away.
        std::vector<MemRegion> regions{src};
        co_await backend->write_gathered(ids[i], slots[i], std::move(regions), src.len);
    }
}

runtime::Task<void> free_loop(std::shared_ptr<SharedFsBackend> backend, std::vector<Slot> slots) {
    for (auto& slot : slots) co_await backend->free(std::move(slot));
}

// A row's own directory under the disk temp dir, removed with the row.
struct RowDir {
    explicit RowDir(std::filesystem::path p) : path(std::move(p)) { std::filesystem::create_directories(path); }
    ~RowDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// Before scaling, a 4 MiB row does 8 operations (32 MiB) per sample and a 256 KiB row does 32 (8
// MiB).
std::uint64_t ops_for(std::uint64_t size, Scale scale) { return scale.ops(size >= (4u << 20) ? 8 : 32); }

// Both sides read one object, written once here, into the same destination buffer, so they must
// not run at the same time.
RowSides read_sides(Env& env, Scale scale, std::uint64_t size) {
    auto& rt = env.runtime();
    auto dir = std::make_shared<RowDir>(env.disk_dir() / fmt::format("read-{}", size));
    auto backend = make_backend(dir->path / "root");
    auto id = next_object_id();
    auto slot = reserve(rt, backend, id, size);
    Buffer source(size, 3);
    write_object(rt, backend, id, slot, source);
    auto dst = std::make_shared<Buffer>(size, 0);
    auto n = ops_for(size, scale);

    // Contents are compared once per side before any sampling; the timed loops check lengths only,
    // which keeps the comparison's cost out of the figures.
    auto got = rt.block_on(backend->read_into(id, slot, dst->addr(), size));
    if (got != size || std::memcmp(dst->data(), source.data(), size) != 0) {
        throw std::runtime_error("shared-fs read returned other bytes");
    }
    // Without this reset, the bytes left by the tier's read would let the raw comparison pass even
    // if the raw read had stored nothing.
    std::memset(dst->data(), 0, size);
    if (raw_read(*slot.storage_ref, dst->data(), size) != size || std::memcmp(dst->data(), source.data(), size) != 0) {
        throw std::runtime_error("raw read returned other bytes");
    }

    RowSides sides;
    // All n reads run inside one block_on, so entering the runtime is paid once per sample, not
    // per read. The captured `dir` keeps the files on disk while either side exists; `rt` is held
    // by reference and must outlive the closure.
    sides.kestrum = [&rt, dir, backend, id, slot, dst, size, n] {
        return time_sample(n, n * size, [&] { rt.block_on(read_loop(backend, id, slot, dst->addr(), size, n)); });
    };
    sides.raw = [dir, path = *slot.storage_ref, dst, size, n] {
        return time_sample(n, n * size, [&] {
            for (std::uint64_t i = 0; i < n; ++i) {
                if (raw_read(path, dst->data(), size) != size) throw std::runtime_error("raw read: wrong length");
            }
        });
    };
    return sides;
}

RowSides write_sides(Env& env, Scale scale, std::uint64_t size) {
    auto& rt = env.runtime();
    auto dir = std::make_shared<RowDir>(env.disk_dir() / fmt::format("write-{}", size));
    auto backend = make_backend(dir->path / "root");
    auto raw_dir = dir->path / "raw";
    std::filesystem::create_directories(raw_dir);
    auto source = std::make_shared<Buffer>(size, 4);
    auto n = ops_for(size, scale);

    RowSides sides;
    // Each sample writes n newly named objects, then checks and frees them, so its files do not
    // pile up for the next one.
    sides.kestrum = [&rt, dir, backend, source, size, n] {
        // Reserving only names the files; it and the removal afterwards are not timed.
        std::vector<std::uint64_t> ids;
        std::vector<Slot> slots;
        for (std::uint64_t i = 0; i < n; ++i) {
            ids.push_back(next_object_id());
            slots.push_back(reserve(rt, backend, ids.back(), size));
        }
        auto sample = time_sample(n, n * size, [&] {
            // `ids` and `slots` are passed as copies, since the slots are needed again below for
            // the size check and for freeing.
            rt.block_on(write_loop(backend, ids, slots, MemRegion{source->addr(), size}));
        });
        // file_size throws when the file is missing, so this catches an unpublished object as well
        // as one of the wrong length.
        for (const auto& slot : slots) {
            if (std::filesystem::file_size(*slot.storage_ref) != size) throw std::runtime_error("shared-fs write: wrong size");
        }
        rt.block_on(free_loop(backend, std::move(slots)));
        return sample;
    };
    sides.raw = [dir, raw_dir, source, size, n] {
        std::vector<std::filesystem::path> paths;
        // Names are built before the clock starts, matching the reservations on the other side.
        for (std::uint64_t i = 0; i < n; ++i) paths.push_back(raw_dir / fmt::format("object-{}.data", next_object_id()));
        auto sample = time_sample(n, n * size, [&] {
            for (const auto& p : paths) raw_write(p, source->data(), size);
        });
        for (const auto& p : paths) std::filesystem::remove(p);
        return sample;
    };
    return sides;
}

}  // namespace

// Only registers the rows; directories, backends and files are created when a row's function is
// called.
void add_shared_fs_rows(RowTable& rows) {
    for (std::uint64_t size : {std::uint64_t{256} << 10, std::uint64_t{4} << 20}) {
        // 262144 bytes is below 1 MiB and is shifted by 10 to give "256KiB"; 4194304 is shifted by
        // 20 to give "4MiB".
        auto label = size >= (1u << 20) ? fmt::format("{}MiB", size >> 20) : fmt::format("{}KiB", size >> 10);
        rows.push_back({"shared_fs/read/" + label, "raw O_DIRECT open + read + close", Metric::Throughput,
                        size >= (1u << 20) ? 0.9 : 0.85,
                        [size](Env& env, Scale scale) { return read_sides(env, scale, size); }});
    }
    for (std::uint64_t size : {std::uint64_t{256} << 10, std::uint64_t{4} << 20}) {
        auto label = size >= (1u << 20) ? fmt::format("{}MiB", size >> 20) : fmt::format("{}KiB", size >> 10);
        // The closure copies `size`, because it runs after this loop variable is gone.
        rows.push_back({"shared_fs/write/" + label, "raw O_DIRECT write of a temp file + rename", Metric::Throughput,
                        size >= (1u << 20) ? 0.9 : 0.8,
                        [size](Env& env, Scale scale) { return write_sides(env, scale, size); }});
    }
}

}  // namespace kestrum::bench
