// A reader that has an object file open while the object is deleted, its file recycled into the
// spare pool and filled in place by another object's write: the read fails as if the file had
// been removed before it was opened, and never returns the other object's bytes.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/layout.hpp"
#include "kestrum/storage/object_read.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/storage/spare.hpp"
#include "kestrum/storage/storage.hpp"
#include "storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::test;

constexpr std::uint64_t kBlock = 4096;
constexpr const char* kRemoved = "No such file or directory (os error 2)";

std::filesystem::path object_at(const TempDir& dir, std::uint64_t id) {
    return layout::object_path(dir.path(), "k" + std::to_string(id), id, 1);
}

// Each way a read job reads an object file, with what it delivered.
struct ReadKind {
    const char* name;
    std::function<std::vector<std::uint8_t>(const SharedFsStorage&, const std::filesystem::path&)> read;
};

std::vector<std::uint8_t> into_buffer(const std::function<std::uint64_t(std::uint8_t*)>& read) {
    AlignedBuffer buf(kBlock);
    auto n = read(buf.data());
    return std::vector<std::uint8_t>(buf.data(), buf.data() + n);
}

Task<std::uint64_t> read_into_expecting(const SharedFsStorage* s, std::filesystem::path path, std::uint8_t* dst) {
    co_return co_await s->backend()->read_into_expecting(std::move(path), dst, kBlock, kBlock);
}

// The file alone as a batch read's one file.
Task<std::vector<std::uint8_t>> read_in_batch(std::filesystem::path path) {
    std::vector<backend::ObjectFileRead> files{{std::move(path), kBlock}};
    auto read = co_await backend::posix_read_batch(std::move(files), false);
    if (!read.front().ok()) throw read.front().error();
    const auto bytes = backend::file_bytes(read.front().value());
    co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

const std::vector<ReadKind>& read_kinds() {
    static const std::vector<ReadKind> kinds = {
        {"read", [](const SharedFsStorage& s, const std::filesystem::path& p) { return run(read_all(&s, p)); }},
        {"read_into",
         [](const SharedFsStorage& s, const std::filesystem::path& p) {
             return into_buffer([&](std::uint8_t* dst) { return run(read_into(&s, p, dst, kBlock)); });
         }},
        {"read_into_expecting",
         [](const SharedFsStorage& s, const std::filesystem::path& p) {
             return into_buffer([&](std::uint8_t* dst) { return run(read_into_expecting(&s, p, dst)); });
         }},
        {"read_batch", [](const SharedFsStorage&, const std::filesystem::path& p) { return run(read_in_batch(p)); }},
        {"read_into_device (host memory)",
         [](const SharedFsStorage& s, const std::filesystem::path& p) {
             return into_buffer([&](std::uint8_t* dst) {
                 return run(read_into_device(&s, p, reinterpret_cast<std::uint64_t>(dst), kBlock));
             });
         }},
    };
    return kinds;
}

// The sequence, with the pool of 3 spare files of 4096 bytes: object 1 is written into
// a spare file; a read of it opens the file; meanwhile object 1 is deleted (its file recycled
// behind the two older spares) and objects 2 to 5 are written, so object 4 lands in object 1's
// file. The read must not return object 4's bytes.
void recycled_while_open_is_a_removed_file() {
    ASSERT_EQ(spare_pool_target_files(), 3u);
    for (const auto& kind : read_kinds()) {
        SCOPED_TRACE(kind.name);
        TempDir dir(true);
        auto storage = storage_at(dir, "client-1");
        auto pool = storage.spare_pool();
        pool->prepare(kBlock, test_runtime().executor());
        ASSERT_TRUE(eventually([&] { return pool->ready_count() == 3 && !pool->replenishing(); }));

        const auto one = object_at(dir, 1);
        run(write_bytes(&storage, pattern(kBlock, 1), one, 1));
        const auto one_inode = inode_of(one);
        ino_t four_inode = 0;
        PauseFirstReadOf pause(one, [&] {
            run(delete_object(&storage, one));
            for (std::uint64_t id = 2; id <= 5; ++id) run(write_bytes(&storage, pattern(kBlock, id), object_at(dir, id), id));
            four_inode = inode_of(object_at(dir, 4));
        });

        std::vector<std::uint8_t> got;
        auto text = error_text([&] { got = kind.read(storage, one); });
        ASSERT_TRUE(pause.ran());
        // The sequence did what the issue describes: object 4 now lives in object 1's file.
        EXPECT_EQ(four_inode, one_inode);
        EXPECT_EQ(slurp(object_at(dir, 4)), pattern(kBlock, 4));
        EXPECT_NE(got, pattern(kBlock, 4));
        EXPECT_EQ(text, kRemoved);
        // A read of object 1 now is the plain removed-file failure, the same text.
        EXPECT_EQ(error_text([&] { kind.read(storage, one); }), kRemoved);
        // Object 4 itself reads back whole through the same path.
        EXPECT_EQ(kind.read(storage, object_at(dir, 4)), pattern(kBlock, 4));
    }
}

TEST(EnvSpareThree, AReadOfARecycledFileFailsAsARemovedFile) { recycled_while_open_is_a_removed_file(); }

// The same through buffered reads (direct I/O off).
TEST(EnvSpareThreeBuffered, AReadOfARecycledFileFailsAsARemovedFile) { recycled_while_open_is_a_removed_file(); }

// A file renamed away and back between the open and the end of the read is still the object's
// own file, and a read that the seam leaves alone passes: the check looks at the file, not at
// whether anything happened to the path meanwhile.
TEST(RecycledRead, TheSameFileUnderItsPathIsRead) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    const auto path = object_at(dir, 7);
    write_file(path, pattern(kBlock, 7));
    for (const auto& kind : read_kinds()) {
        SCOPED_TRACE(kind.name);
        PauseFirstReadOf pause(path, [&] {
            auto aside = path.string() + ".aside";
            std::filesystem::rename(path, aside);
            std::filesystem::rename(aside, path);
        });
        EXPECT_EQ(kind.read(storage, path), pattern(kBlock, 7));
        EXPECT_TRUE(pause.ran());
    }
}

// A path that names another file after the read (the object written again in place of the
// one that was read) fails the read too: the bytes read came from a file that is no longer
// the object's.
TEST(RecycledRead, AnotherFileUnderThePathFailsTheRead) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    const auto path = object_at(dir, 8);
    write_file(path, pattern(kBlock, 8));
    for (const auto& kind : read_kinds()) {
        SCOPED_TRACE(kind.name);
        PauseFirstReadOf pause(path, [&] {
            recycle_and_refill(path, pattern(kBlock, 9));
            write_file(path, pattern(kBlock, 8));
        });
        std::vector<std::uint8_t> got;
        EXPECT_EQ(error_text([&] { got = kind.read(storage, path); }), kRemoved);
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(pause.ran());
        std::filesystem::remove(path.string() + ".recycled");
    }
}

}  // namespace
}  // namespace kestrum::storage
