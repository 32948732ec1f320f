// Scenario: fake CUDA runtime with simulated device memory and pinned host allocations. An
// object file read into a device address goes through the caller-aware copy; reads into
// pinned staging buffers go straight into their (aligned) memory; pinned buffers written out
// return to their pool. StorageFakeGpuNoDevice runs with the runtime but no device.

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "cuda/fake_cuda.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"
#include "../storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using kestrum::testing::FakeCuda;
using namespace kestrum::storage::test;
namespace pp = transport::pinned_pool;

constexpr const char* kDirectReadIntoFallback = "direct shared-fs read-into failed; falling back to buffered read";

// A backend with only the operations every backend must have: its pinned reads are the
// interface's default (as for the GPUDirect Storage backend).
class PlainBackend final : public backend::SharedFsBackend {
public:
    explicit PlainBackend(std::filesystem::path root) : root_(std::move(root)) {}
    std::string fmt() const override { return "PlainBackend"; }
    SharedFsBackendKind kind() const override { return SharedFsBackendKind::Gds; }
    const std::filesystem::path& root_dir() const override { return root_; }
    Task<std::vector<std::uint8_t>> read(std::filesystem::path path) const override {
        co_return co_await backend::posix_read(std::move(path));
    }
    Task<std::uint64_t> read_into(std::filesystem::path, std::uint8_t*, std::uint64_t) const override { co_return 0; }
    Task<void> delete_file(std::filesystem::path path) const override { co_await backend::posix_delete(std::move(path)); }

private:
    std::filesystem::path root_;
};

// Wrapped in an optional: run() needs a default-constructible result.
Task<std::optional<pp::PinnedPoolBuf>> read_pinned(const backend::SharedFsBackend* b, std::filesystem::path path,
                                                   pp::PinnedPoolBuf buf) {
    co_return co_await b->read_owned_pinned(std::move(path), std::move(buf));
}

Task<std::optional<pp::PinnedPoolBuf>> read_pinned(const SharedFsStorage* s, std::filesystem::path path,
                                                   pp::PinnedPoolBuf buf) {
    co_return co_await s->read_owned_pinned(std::move(path), std::move(buf));
}

Task<std::string> write_pinned(const SharedFsStorage* s, pp::PinnedPoolBuf buf, std::filesystem::path path) {
    auto payload = StoragePayload::pinned(std::move(buf));
    co_return co_await s->write_payload_to_path(std::move(payload), std::move(path), 3, 1);
}

pp::PinnedPoolBuf pinned(std::size_t size) {
    auto buf = pp::acquire_pinned_buf(size);
    if (!buf) throw std::runtime_error("no pinned buffer");
    return std::move(*buf);
}

TEST(StorageFakeGpu, ReadIntoDeviceMemory) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    for (std::size_t len : {std::size_t{8192}, std::size_t{4097}}) {
        auto path = layout::object_path(dir.path(), "k" + std::to_string(len), len, 1);
        auto bytes = pattern(len, 3);
        write_file(path, bytes);
        auto& fake = FakeCuda::get();
        auto dev = fake.device_alloc(len + 16, 0);
        EXPECT_EQ(run(read_into_device(&storage, path, dev, len + 16)), len);
        const unsigned char* held = fake.backing(dev);
        EXPECT_EQ(std::vector<std::uint8_t>(held, held + len), bytes);
        fake.device_free(dev);
    }
}

TEST(StorageFakeGpu, PinnedReadsAndWrites) {
    TempDir dir(true);
    bool direct = direct_io_supported(dir.path());
    auto storage = storage_at(dir);
    auto aligned = layout::object_path(dir.path(), "a", 1, 1);
    auto odd = layout::object_path(dir.path(), "b", 2, 1);
    write_file(aligned, pattern(8192, 1));
    write_file(odd, pattern(5000, 2));

    log::Capture cap;
    auto buf = *run(read_pinned(&storage, aligned, pinned(8192)));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % 4096, 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf.bytes().begin(), buf.bytes().end()), pattern(8192, 1));
    // Straight into the aligned pinned memory: nothing fell back.
    if (direct) {
        EXPECT_TRUE(cap.events().empty());
    }
    auto odd_buf = *run(read_pinned(storage.backend().get(), odd, std::move(buf)));
    EXPECT_EQ(std::vector<std::uint8_t>(odd_buf.bytes().begin(), odd_buf.bytes().end()), pattern(5000, 2));

    // Too small a buffer: the error, and the buffer is back in the pool.
    auto big = layout::object_path(dir.path(), "c", 3, 1);
    write_file(big, pattern(3 * 8192, 3));
    auto free_before = pp::pinned_pool_stats().free_buffers;
    cap.clear();
    EXPECT_EQ(error_text([&] { run(read_pinned(storage.backend().get(), big, std::move(odd_buf))); }),
              "shared-fs object is larger than destination buffer (8192)");
    EXPECT_EQ(pp::pinned_pool_stats().free_buffers, free_before + 1);
    EXPECT_EQ(cap.count(kDirectReadIntoFallback), 1u);

    // The interface's default reads and copies, and names the pinned buffer in its error.
    PlainBackend plain(dir.path());
    auto copied = *run(read_pinned(&plain, aligned, pinned(8192)));
    EXPECT_EQ(std::vector<std::uint8_t>(copied.bytes().begin(), copied.bytes().end()), pattern(8192, 1));
    EXPECT_EQ(error_text([&] { run(read_pinned(&plain, big, std::move(copied))); }),
              "shared-fs object is larger than pinned buffer (8192)");

    // A pinned payload is written out and its buffer returns to the pool.
    auto out = pinned(8192);
    std::memcpy(out.data(), pattern(8192, 9).data(), 8192);
    out.set_len(8192);
    auto target = layout::object_path(dir.path(), "w", 3, 1);
    free_before = pp::pinned_pool_stats().free_buffers;
    EXPECT_EQ(run(write_pinned(&storage, std::move(out), target)), target.string());
    EXPECT_EQ(slurp(target), pattern(8192, 9));
    EXPECT_EQ(pp::pinned_pool_stats().free_buffers, free_before + 1);
}

// The runtime is there (pinned memory can be had) but no device: a gathered write of one host
// region that holds the whole object goes to the file from that region, with no pinned
// buffer taken and its write slot given back; anything to gather or pad is still staged in a
// pinned buffer. Every file holds the bytes written.
TEST(StorageFakeGpuNoDevice, OneWholeHostRegionIsWrittenWithoutAPinnedBuffer) {
    ASSERT_FALSE(transport::device_copies_possible());
    TempDir dir(true);
    auto backend = std::make_shared<tier::shared_fs::SharedFsBackend>(
        model::SegmentId{"client-1", 0},
        SharedFsStorage::new_inner(SharedFsConfig{(dir.path() / "root").string(), SharedFsBackendKind::Posix},
                                   std::nullopt));
    struct Case {
        const char* what;
        std::size_t offset;  // of the region from a 4096-aligned address
        std::size_t len;     // of the region
        std::size_t stored;  // the object's stored size
        bool pinned;         // a pinned buffer staged it
    };
    const Case cases[] = {
        {"aligned, whole object", 0, 64 * 1024, 64 * 1024, false},
        {"unaligned, whole object", 8, 8192, 8192, false},
        {"shorter than the stored size", 0, 4096, 8192, true},
    };
    const auto write_slots = pp::pinned_slot_semaphore(true)->available();
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AlignedBuffer room(c.len + 8192);
        auto* src = room.data() + c.offset;
        const auto bytes = pattern(c.len, 11);
        std::memcpy(src, bytes.data(), c.len);
        auto slot = backend->reserve_now({fmt::format("no-device-{}", id), id, c.stored, 1});
        // The pool's free buffers are held aside, so a staging buffer shows as a new one.
        std::vector<pp::PinnedPoolBuf> aside;
        while (pp::pinned_pool_stats().free_buffers > 0) aside.push_back(*pp::acquire_pinned_buf(1));
        const auto before = pp::pinned_pool_stats();
        run(backend->write_gathered(id, slot, {{reinterpret_cast<std::uint64_t>(src), c.len}}, c.stored));
        EXPECT_EQ(pp::pinned_pool_stats().live - before.live, c.pinned ? 1u : 0u);
        EXPECT_EQ(pp::pinned_slot_semaphore(true)->available(), write_slots);
        auto expected = bytes;
        expected.resize(c.stored, 0);
        EXPECT_EQ(slurp(*slot.storage_ref), expected);
        ++id;
    }
}

}  // namespace
}  // namespace kestrum::storage
