// Writes of objects that stay in the local arena: read in place under a lease that ends with
// the write.

#include <gtest/gtest.h>

#include "kestrum/storage/backend.hpp"
#include "kestrum/transport/local_store.hpp"
#include "storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::test;

// Puts objects into an arena, writes them to files through the storage, and then retires them to
// see whether a reader is still registered. The small coroutines wrap one store or storage call
// each, so that a plain test body can drive them with run. Retiring comes last in each test, after
// the writes that need the object.
Task<std::string> write_local(const SharedFsStorage* s, transport::LocalStore store, std::uint64_t id,
                              std::uint64_t expected, std::filesystem::path path) {
    auto payload = StoragePayload::local_object(std::move(store), id, expected);
    co_return co_await s->write_payload_to_path(std::move(payload), std::move(path), id, 1);
}

// The store is passed by value, yet the copies share one arena: later writes find what was
// inserted through this copy.
Task<void> insert(transport::LocalStore store, std::uint64_t id, std::uint64_t offset, std::vector<std::uint8_t> b) {
    co_await store.insert(id, offset, std::move(b));
}

Task<bool> retire_has_readers(transport::LocalStore store, std::uint64_t id, std::uint64_t offset, std::uint64_t len) {
    auto retired = co_await store.retire_matching(id, offset, len);
    // Pass the id, offset and length used at the insert: without a match, retired is empty and the
    // answer is false as well.
    co_return retired && retired->has_readers();
}

TEST(LocalObjectPayload, WrittenFromTheArenaAndTheLeaseEnds) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    auto store = transport::LocalStore::create(64 * 1024, false);
    run(insert(store, 5, 8192, pattern(8192, 6)));
    // 100 is not a multiple of 4096, so this object takes the buffered write, unlike the 8192-byte
    // one.
    run(insert(store, 6, 0, pattern(100, 7)));

    auto path = layout::object_path(dir.path(), "local", 5, 1);
    EXPECT_EQ(run(write_local(&storage, store, 5, 8192, path)), path.string());
    EXPECT_EQ(slurp(path), pattern(8192, 6));
    auto small = layout::object_path(dir.path(), "local-small", 6, 1);
    run(write_local(&storage, store, 6, 100, small));
    EXPECT_EQ(slurp(small), pattern(100, 7));

    // No lease is left behind: the object retires without readers.
    EXPECT_FALSE(run(retire_has_readers(store, 5, 8192, 8192)));
}

TEST(LocalObjectPayload, MissingOrResizedObjectWritesNothing) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    auto store = transport::LocalStore::create(64 * 1024, false);
    run(insert(store, 5, 0, pattern(4096, 6)));
    auto path = layout::object_path(dir.path(), "local", 5, 1);
    // Taken before the failures, so the later comparison holds whatever the configured limit is.
    auto permits = backend::write_io_semaphore().available();

    EXPECT_EQ(error_text([&] { run(write_local(&storage, store, 99, 4096, path)); }),
              "local object 99 missing from arena");
    // The object exists, but its stored 4096 bytes differ from the expected 100, so the write is
    // refused, not shortened.
    EXPECT_EQ(error_text([&] { run(write_local(&storage, store, 5, 100, path)); }),
              "local object 5 has 4096 bytes, expected 100");
    EXPECT_TRUE(all_files(dir.path()).empty());
    EXPECT_EQ(backend::write_io_semaphore().available(), permits);
    // The failed write dropped its lease.
    EXPECT_FALSE(run(retire_has_readers(store, 5, 0, 4096)));
}

}  // namespace
}  // namespace kestrum::storage
