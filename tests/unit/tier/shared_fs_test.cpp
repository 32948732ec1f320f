// The shared-filesystem tier on a real disk (POSIX backend): reservations, writes in every
// form, reads in every form, free, and what it does with storage references it cannot trust.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/storage/bounce_pool.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/layout.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/local_store.hpp"
#include "../storage/storage_test_util.hpp"
#include "shared_fs_steps.hpp"

namespace kestrum::tier::shared_fs {
namespace {

using namespace steps;
// The tier reports this value as its total capacity, and the used counter stops here instead of
// wrapping.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Byte i is seed * 17 + i * 3 + (i >> 9), cut to 8 bits. The i * 3 part alone repeats after 256
// bytes, so the shift adds one per 512-byte block and a misplaced block shows up: with seed 1,
// byte 0 is 17 but byte 512 is 18. Different seeds tell two buffers of one test apart.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 17 + i * 3 + (i >> 9));
    return b;
}

// Reads through a plain stream, not through the backend, so a write is checked independently of
// the tier's own read path. A file that cannot be opened gives empty Bytes rather than an error.
Bytes slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Plants a file behind the backend's back, creating its parent directories first and replacing
// earlier content. Stream errors are not reported.
void put_file(const std::filesystem::path& p, const Bytes& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The error `f` throws, or a plain error "<no error>".
Error failure_of(const std::function<void()>& f) {
    // Only Error is caught; another exception type leaves this function and fails the test.
    // Callers compare the returned message, so a call that wrongly succeeds shows up as "<no
    // error>" in the failure output.
    try {
        f();
    } catch (const Error& e) {
        return e;
    }
    return Error("<no error>");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own directory, an
// empty root and a used count of 0.
class SharedFsTier : public ::testing::Test {
protected:
    // The root is a subdirectory of the temporary directory, which leaves room beside it for files
    // that lie outside the root and for a symbolic link to it. The std::nullopt means no spare
    // pool, which the debug string in the first test spells out.
    SharedFsTier()
        : root_(dir_.path() / "root"),
          backend_(std::make_shared<SharedFsBackend>(
              model::SegmentId{"client-1", 0},
              storage::SharedFsStorage::new_inner(storage::SharedFsConfig{root_.string(), storage::SharedFsBackendKind::Posix},
                                                  std::nullopt))) {}

    // A slot of this tier for object `id` whose file holds `bytes`.
    Slot stored(const std::string& key, std::uint64_t id, const Bytes& bytes) {
        // Reserves with the default version 1, so the file is named object-<id>-v1.data. The
        // slot's size equals the number of bytes written, which the read paths compare with the
        // file's length.
        auto slot = reserve(backend_, key, id, bytes.size());
        run(write_bytes(backend_, id, slot, bytes));
        return slot;
    }

    // Must stay the first member: root_ and backend_ are initialised from it in declaration order,
    // and destruction runs in reverse, so the backend is released before its directory.
    kestrum::testing::TempDir dir_{true};
    std::filesystem::path root_;
    Backend backend_;
};

TEST_F(SharedFsTier, DescribesItselfAsAnUnboundedPersistentTier) {
    EXPECT_EQ(backend_->tier_class(), TierClass::SharedFs);
    EXPECT_EQ(backend_->capabilities(), (TierCapabilities{1, 1, 0, 2}));
    // The whole string is compared, so this has to run before a reservation changes the trailing
    // used count.
    EXPECT_EQ(backend_->debug(),
              "SharedFsBackend { segment_id: SegmentId { client_id: \"client-1\", segment_index: 0 }, storage: "
              "SharedFsStorage { backend: PosixSharedFsBackend { root_dir: \"" +
                  root_.string() + "\" }, spare_pool: None }, used: 0 }");
    // The backend is passed as a parameter rather than captured, because a coroutine's frame keeps
    // its parameters but not the closure of the lambda.
    auto ref = [](Backend b) -> runtime::Task<bool> { co_return (co_await b->object_ref(1)).has_value(); };
    EXPECT_FALSE(run(ref(backend_)));
}

TEST_F(SharedFsTier, ReserveNamesTheLayoutPathTouchesNothingAndNeverRunsOut) {
    auto slot = reserve(backend_, "abc", 7, 4096, 3);
    // Id 7 and version 3 give the file name object-7-v3.data, inside a two-character shard
    // directory that depends on the key. The offset is 0 because an object has a file to itself.
    EXPECT_EQ(slot, (Slot{model::SegmentId{"client-1", 0}, (root_ / "0b" / "object-7-v3.data").string(), 0, 4096}));
    // Not even the shard directory exists after a reservation; it appears with the first write.
    EXPECT_FALSE(std::filesystem::exists(root_ / "0b"));
    EXPECT_EQ(run(used(backend_)), 4096u);

    // 4096 + (max - 10) would wrap around to 4085. The count saturates at the maximum instead, and
    // the next reservation leaves it there.
    reserve(backend_, "big", 8, kU64Max - 10);
    reserve(backend_, "bigger", 9, kU64Max);
    EXPECT_EQ(run(used(backend_)), kU64Max);
    EXPECT_EQ(backend_->capacity_total(), kU64Max);
}

TEST_F(SharedFsTier, FreeLowersUsedWhateverHappensToTheFile) {
    // This slot is reserved but not written, so it has no file. It adds 100 to the count, and the
    // written object adds 300.
    auto kept = reserve(backend_, "kept", 1, 100);
    auto written = stored("written", 2, pattern(300, 1));
    ASSERT_TRUE(std::filesystem::exists(*written.storage_ref));
    EXPECT_EQ(run(used(backend_)), 400u);

    // Freeing the written slot deletes its file and takes 300 off the count, leaving the 100 of
    // the unwritten one.
    run(free_slot(backend_, written));
    EXPECT_FALSE(std::filesystem::exists(*written.storage_ref));
    EXPECT_EQ(run(used(backend_)), 100u);

    // Already deleted: still a success, and still counted down.
    run(free_slot(backend_, written));
    // The second free subtracts 300 from the remaining 100, and the result stops at 0 instead of
    // wrapping to a huge value.
    EXPECT_EQ(run(used(backend_)), 0u);

    // A slot without a storage_ref names no file to delete, yet its free succeeds and its size is
    // counted down: 0 + 80 reserved - 50 freed = 30.
    auto unnamed = kept;
    unnamed.storage_ref.reset();
    unnamed.size = 50;
    reserve(backend_, "more", 3, 80);
    run(free_slot(backend_, unnamed));
    EXPECT_EQ(run(used(backend_)), 30u);
    run(free_slot(backend_, kept));  // more than is left: floored at 0
    EXPECT_EQ(run(used(backend_)), 0u);
}

TEST_F(SharedFsTier, GatheredWriteBelowTheStoredSizeEndsInZeros) {
    auto a = pattern(1000, 1);
    auto b = pattern(2500, 2);
    auto slot = reserve(backend_, "gathered", 5, 8192);
    // The middle region has a null address but zero length, which is accepted; a null address with
    // a nonzero length is an error. The sources hold 1000 + 2500 = 3500 bytes, so the last 4692 of
    // the 8192 stored bytes are padding.
    run(write_gathered(backend_, 5, slot, {{addr(a.data()), a.size()}, {0, 0}, {addr(b.data()), b.size()}}, 8192));
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.resize(8192, 0);
    EXPECT_EQ(slurp(*slot.storage_ref), expected);
}

// Gathered bytes are staged in aligned memory, so the direct write takes them as they are;
// a read into a host buffer copies once at most, and not at all into aligned memory.
TEST_F(SharedFsTier, GatheredWritesAndReadsIntoHostMemoryCopyAtMostOnce) {
    // Some filesystems refuse direct I/O. The contents are checked either way, but the copy counts
    // only hold when it is available.
    const bool direct = storage::test::direct_io_supported(dir_.path());
    // The pool's counters keep running across cases and tests, so only differences between two
    // snapshots mean anything.
    auto& pool = storage::bounce_pool();
    struct Case {
        std::size_t len;
        std::size_t offset;  // of the destination from a 4096-aligned address
        std::uint64_t copies;  // with direct I/O
    };
    // With direct I/O, a length of 8192 or 256 KiB is copied only if the destination is unaligned,
    // here at offsets 1 and 64. A length of 5000 is not a multiple of 4096 and goes without a
    // bounce copy at either offset.
    const Case cases[] = {{8192, 0, 0}, {8192, 1, 1}, {256 * 1024, 64, 1}, {5000, 0, 0}, {5000, 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("len={} offset={}", c.len, c.offset));
        // The sums of length and offset differ between the cases, which gives each case an id, a
        // key and therefore a file of its own.
        const auto id = static_cast<std::uint64_t>(c.len + c.offset);
        // The two halves use different seeds, so swapping or repeating a region changes the file.
        auto a = pattern(c.len / 2, 4);
        auto b = pattern(c.len - a.size(), 5);
        auto slot = reserve(backend_, fmt::format("copies-{}", id), id, c.len);
        auto before = pool.stats();
        run(write_gathered(backend_, id, slot, {{addr(a.data()), a.size()}, {addr(b.data()), b.size()}}, c.len));
        if (direct) {
            EXPECT_EQ(pool.stats().copies, before.copies);
        }
        Bytes expected = a;
        expected.insert(expected.end(), b.begin(), b.end());

        // The extra 8192 bytes cover the largest offset, 64, and still leave filler after the
        // object for the overrun check.
        storage::AlignedBuffer room(c.len + 8192);
        std::memset(room.data(), 0xee, room.size());
        auto* dst = room.data() + c.offset;
        // A fresh snapshot keeps the preceding write out of the read's count.
        before = pool.stats();
        EXPECT_EQ(run(read_into(backend_, id, slot, addr(dst), c.len)), c.len);
        if (direct) {
            EXPECT_EQ(pool.stats().copies - before.copies, c.copies);
        }
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dst));
        // The byte just past the object must keep its filler. A read of 5000 bytes rounded up to
        // whole 4096-byte blocks would overwrite it.
        EXPECT_EQ(dst[c.len], 0xee);
    }
}

// In a process without devices, one host region that holds the whole object is written to the
// file as it is: no staging buffer is taken, and a direct write copies only when the region's
// address is not aligned. Anything else is still staged (gathered, padded with zeros).
TEST_F(SharedFsTier, OneRegionHoldingTheWholeObjectIsWrittenWithoutStaging) {
    // A precondition for the whole test: the write in place applies only to a process without
    // devices, so the counts below would not hold otherwise.
    ASSERT_FALSE(transport::device_copies_possible());
    const bool direct = storage::test::direct_io_supported(dir_.path());
    auto& pool = storage::bounce_pool();
    struct Case {
        const char* what;
        std::size_t offset;      // of the region from a 4096-aligned address
        std::size_t len;         // of the region
        std::size_t stored;      // the object's stored size
        std::uint64_t leases;    // staging buffers taken
        std::uint64_t copies;    // copies into a lent buffer, with direct I/O
    };
    // An unaligned region costs one lent buffer and one copy under direct I/O. The 5000-byte
    // object needs neither, as it is written without direct I/O. The short region takes a staging
    // buffer for its 4096 bytes plus 4096 zeros, but that buffer is already aligned, so no copy is
    // counted.
    const Case cases[] = {
        {"aligned, whole object", 0, 256 * 1024, 256 * 1024, 0, 0},
        {"unaligned, whole object", 8, 8192, 8192, 1, 1},
        {"whole object of a length direct I/O cannot write", 0, 5000, 5000, 0, 0},
        {"shorter than the stored size", 0, 4096, 8192, 1, 0},
    };
    std::uint64_t id = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storage::AlignedBuffer room(c.len + 8192);
        auto* src = room.data() + c.offset;
        const auto bytes = pattern(c.len, 9);
        std::memcpy(src, bytes.data(), c.len);
        auto slot = reserve(backend_, fmt::format("in-place-{}", id), id, c.stored);
        const auto before = pool.stats();
        run(write_gathered(backend_, id, slot, {{addr(src), c.len}}, c.stored));
        // Without direct I/O only the staged case takes a buffer.
        const std::uint64_t leases = direct ? c.leases : (c.stored > c.len ? 1 : 0);
        // Without direct I/O alignment does not matter, so the unaligned case drops from one lease
        // to none and only the padded case still takes one.
        EXPECT_EQ(pool.stats().leases - before.leases, leases);
        if (direct) {
            EXPECT_EQ(pool.stats().copies - before.copies, c.copies);
        }
        Bytes expected = bytes;
        // Changes nothing when the region holds the whole object; in the last case it appends the
        // 4096 zeros expected in the file.
        expected.resize(c.stored, 0);
        EXPECT_EQ(slurp(*slot.storage_ref), expected);
        ++id;
    }
}

TEST_F(SharedFsTier, BadGatherRegionsWriteNothing) {
    auto a = pattern(4096, 1);
    struct Case {
        const char* name;
        std::vector<MemRegion> regions;
        std::string message;
    };
    // The first case has a good region before the null one, and the second passes the limit only
    // with its last region: 4000 + 97 = 4097. Regions must therefore be checked before copying
    // starts, all the more since the 4097-byte region is longer than the buffer behind it.
    const std::vector<Case> cases = {
        {"null region", {{addr(a.data()), 100}, {0, 10}}, "source buffer pointer is null"},
        {"beyond the stored size", {{addr(a.data()), 4000}, {addr(a.data()), 97}}, "gather payload overflows stored_size (4096)"},
        {"one region too long", {{addr(a.data()), 4097}}, "gather payload overflows stored_size (4096)"},
    };
    // One slot serves all three cases. That works only because a refused write creates no file,
    // which the loop checks after each case.
    auto slot = reserve(backend_, "bad", 6, 4096);
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { run(write_gathered(backend_, 6, slot, c.regions, 4096)); }).message(), c.message)
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(*slot.storage_ref)) << c.name;
    }
    // A failed write leaves the reservation to the caller's free.
    EXPECT_EQ(run(used(backend_)), 4096u);
}

TEST_F(SharedFsTier, WrittenObjectsReadBackThroughEveryForm) {
    auto bytes = pattern(6000, 4);
    auto slot = stored("every", 11, bytes);
    EXPECT_EQ(run(read_cloned(backend_, 11, slot)), bytes);

    Bytes host(8000, 0xee);
    // The destination may be larger than the object; the result is the number of bytes read, 6000,
    // not the room offered.
    EXPECT_EQ(run(read_into(backend_, 11, slot, addr(host.data()), host.size())), 6000u);
    EXPECT_EQ(Bytes(host.begin(), host.begin() + 6000), bytes);

    // One region larger than the file: only the file's length is filled.
    Bytes one(8000, 0xee);
    EXPECT_EQ(run(read_scatter(backend_, 11, slot, {{addr(one.data()), one.size()}})), 6000u);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 6000), bytes);
    EXPECT_EQ(one[6000], 0xee);

    // Two regions: the file is split across them.
    Bytes low(2000, 0xee);
    Bytes high(5000, 0xee);
    // Regions are filled in order: the first takes 2000 bytes and the second the remaining 4000 of
    // its 5000, so its byte 4000 keeps the filler.
    EXPECT_EQ(run(read_scatter(backend_, 11, slot, {{addr(low.data()), low.size()}, {addr(high.data()), high.size()}})),
              6000u);
    EXPECT_EQ(low, Bytes(bytes.begin(), bytes.begin() + 2000));
    EXPECT_EQ(Bytes(high.begin(), high.begin() + 4000), Bytes(bytes.begin() + 2000, bytes.end()));
    EXPECT_EQ(high[4000], 0xee);

    EXPECT_EQ(backend_->slot_path(slot), std::filesystem::path(*slot.storage_ref));
    // The slot and file are good here, so the null destination is the only reason to fail.
    EXPECT_EQ(failure_of([&] { run(read_into(backend_, 11, slot, 0, 8000)); }).message(),
              "destination buffer pointer is null");
}

TEST_F(SharedFsTier, LocalObjectsAreWrittenFromTheirLease) {
    auto store = transport::LocalStore::create(1 << 20, false);
    auto bytes = pattern(12288, 6);
    // The store and the bytes are taken by value so that the coroutine frame owns them while it is
    // suspended.
    auto insert = [](transport::LocalStore s, Bytes b) -> runtime::Task<void> { co_await s.insert(21, 0, std::move(b)); };
    run(insert(store, bytes));
    auto lease = [](transport::LocalStore s) -> runtime::Task<std::optional<transport::LeasedObjectRef>> {
        co_return co_await s.leased_object_ref(21);
    };

    auto slot = reserve(backend_, "local", 21, bytes.size());
    // The lease is moved into the write and used up by it, so the second write below has to take a
    // new one.
    run(write_local(backend_, 21, slot, std::move(*run(lease(store)))));
    EXPECT_EQ(slurp(*slot.storage_ref), bytes);

    // This slot has the same id and version as the first, so only the key puts its file elsewhere.
    // If the key were changed to one with the same shard, both would share a path and the check
    // that no file exists would find the first object's.
    auto wrong = reserve(backend_, "local-wrong", 21, 4096);
    EXPECT_EQ(failure_of([&] { run(write_local(backend_, 21, wrong, std::move(*run(lease(store))))); }).message(),
              "local object 21 has 12288 bytes, expected 4096");
    EXPECT_FALSE(std::filesystem::exists(*wrong.storage_ref));
}

TEST_F(SharedFsTier, ASlotWithoutStorageRefCannotBeWrittenOrRead) {
    // The size matches the buffers used below, so the absent storage_ref is the only thing wrong
    // with the slot.
    Slot slot{model::SegmentId{"client-1", 0}, std::nullopt, 0, 16};
    Bytes host(16);
    auto store = transport::LocalStore::create(4096, false);
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"write_bytes", [&] { run(write_bytes(backend_, 1, slot, Bytes(16))); }},
        {"write_gathered", [&] { run(write_gathered(backend_, 1, slot, {{addr(host.data()), 16}}, 16)); }},
        {"read_cloned", [&] { run(read_cloned(backend_, 1, slot)); }},
        {"read_into", [&] { run(read_into(backend_, 1, slot, addr(host.data()), 16)); }},
        {"read_into_scatter", [&] { run(read_scatter(backend_, 1, slot, {{addr(host.data()), 16}})); }},
        {"slot_path", [&] { backend_->slot_path(slot); }},
    };
    // Each operation has to give this same message, including slot_path, which does no I/O of its
    // own in the test.
    for (const auto& [name, op] : ops) {
        EXPECT_EQ(failure_of(op).message(), "shared-fs slot is missing its storage_ref") << name;
    }
}

// storage_refs that a peer could have put in a record: none names an object file of this
// root in the layout's form, so none may lead to a file operation.
TEST_F(SharedFsTier, ForeignStorageRefsAreMissesOnReadAndRefusedOnFree) {
    const auto outside = dir_.path() / "outside";
    // Several entries lead to a real object file once the system resolves them, such as the
    // doubled separator or the dot part. They must still be refused, because the text of the
    // reference is judged and not just where it ends up.
    const std::vector<std::pair<const char*, std::string>> forged = {
        {"another root", (outside / "0b" / "object-7-v1.data").string()},
        {"dot-dot out of the root", (root_ / ".." / "outside" / "0b" / "object-7-v1.data").string()},
        {"dot-dot inside the root", (root_ / "0b" / ".." / "0b" / "object-7-v1.data").string()},
        {"dot part", (root_ / "." / "0b" / "object-7-v1.data").string()},
        {"doubled separator", root_.string() + "//0b/object-7-v1.data"},
        {"relative", "0b/object-7-v1.data"},
        {"temporary file", (root_ / "0b" / ".object-7-v1.123.tmp").string()},
        {"spare file", (root_ / ".spare" / "client-1" / "sp-abc-1").string()},
        {"upper-case shard", (root_ / "0B" / "object-7-v1.data").string()},
        {"shard too long", (root_ / "0bb" / "object-7-v1.data").string()},
        {"leading zero", (root_ / "0b" / "object-07-v1.data").string()},
        {"other suffix", (root_ / "0b" / "object-7-v1.data.bak").string()},
        {"trailing separator", (root_ / "0b" / "object-7-v1.data").string() + "/"},
        {"the root itself", root_.string()},
    };
    const auto victim_bytes = pattern(64, 9);
    for (const auto& [name, ref] : forged) {
        // Real files are planted wherever possible, so that a miss cannot be explained by an
        // absent file. Skipped are the trailing separator, which leaves no file name, the root,
        // which is a directory, and the relative path, which would write into the working
        // directory.
        if (ref.back() != '/' && ref != root_.string() && ref.rfind('/', 0) == 0) put_file(ref, victim_bytes);
    }
    // Keeps the count well above zero: the 14 refused frees take 14 * 64 = 896 off it, so each
    // decrease of 64 stays visible and does not run into the floor.
    reserve(backend_, "accounting", 99, 10000);

    for (const auto& [name, ref] : forged) {
        // The size equals that of the planted files, so a length mismatch cannot be what stops the
        // read.
        Slot slot{model::SegmentId{"client-1", 0}, ref, 0, 64};
        Bytes host(64, 0xee);
        const std::vector<std::pair<const char*, std::function<void()>>> reads = {
            {"read_cloned", [&] { run(read_cloned(backend_, 7, slot)); }},
            {"read_into", [&] { run(read_into(backend_, 7, slot, addr(host.data()), 64)); }},
            {"read_into_scatter", [&] { run(read_scatter(backend_, 7, slot, {{addr(host.data()), 64}})); }},
            {"slot_path", [&] { backend_->slot_path(slot); }},
        };
        for (const auto& [op, read] : reads) {
            auto e = failure_of(read);
            // Readers see a cache miss rather than a plain error, so a bad record looks the same
            // as an object that is not there.
            EXPECT_TRUE(e.is_cache_miss()) << name << " / " << op << ": " << e.message();
        }
        EXPECT_EQ(host, Bytes(64, 0xee)) << name;
        // A write to such a slot is refused too, as a plain error.
        auto written = failure_of([&] { run(write_bytes(backend_, 7, slot, Bytes(64, 1))); });
        EXPECT_FALSE(written.is_cache_miss()) << name;
        // The prefix also tells a real refusal from the "<no error>" that failure_of returns when
        // the write goes through.
        EXPECT_EQ(written.message().rfind("shared-fs storage_ref ", 0), 0u) << name << ": " << written.message();

        auto before = run(used(backend_));
        auto refused = failure_of([&] { run(free_slot(backend_, slot)); });
        EXPECT_EQ(refused.message().rfind("refusing to delete shared-fs storage_ref", 0), 0u) << name << ": "
                                                                                              << refused.message();
        // Even a refused free gives the slot's 64 bytes back to the count; only the deletion is
        // withheld.
        EXPECT_EQ(run(used(backend_)), before - 64) << name;
        if (std::filesystem::is_regular_file(ref)) {
            EXPECT_EQ(slurp(ref), victim_bytes) << name;
        }
    }
    // Two entries point at this file, one directly and one through dot-dot, and it has to outlive
    // both frees.
    EXPECT_TRUE(std::filesystem::exists(outside / "0b" / "object-7-v1.data"));
}

TEST_F(SharedFsTier, AnotherObjectsFileIsAMissOnReadAndRefusedByFreeObject) {
    auto other = stored("other", 8, pattern(64, 8));
    // The path is well formed and lies inside the root, so the checks on its form pass. Only
    // comparing the id in the file name with the requested id can catch it.
    Slot claimed = other;  // a record of object 7 pointing at object 8's file
    Bytes host(64, 0xee);
    for (const auto& read : std::vector<std::function<void()>>{
             [&] { run(read_cloned(backend_, 7, claimed)); },
             [&] { run(read_into(backend_, 7, claimed, addr(host.data()), 64)); },
             [&] { run(read_scatter(backend_, 7, claimed, {{addr(host.data()), 32}, {addr(host.data()) + 32, 32}})); },
         }) {
        auto e = failure_of(read);
        EXPECT_TRUE(e.is_cache_miss()) << e.message();
        EXPECT_EQ(e.message(), "shared-fs storage_ref \"" + *other.storage_ref + "\" names object 8, not 7");
    }
    EXPECT_EQ(host, Bytes(64, 0xee));

    // free_object is given the id and can compare it with the file name, while free receives only
    // the slot. The same slot with the matching id 8 is deleted below.
    EXPECT_EQ(failure_of([&] { run(free_object(backend_, 7, claimed)); }).message(),
              "refusing to delete shared-fs storage_ref \"" + *other.storage_ref + "\": it names object 8, not 7");
    EXPECT_EQ(slurp(*other.storage_ref), pattern(64, 8));
    run(free_object(backend_, 8, other));
    EXPECT_FALSE(std::filesystem::exists(*other.storage_ref));
}

// Nodes that reach one share through other spellings of its root (a symbolic link, a relative
// path, redundant parts) read each other's objects and delete each other's files: every node
// resolves its root, and the paths it records carry the resolved root.
TEST_F(SharedFsTier, NodesReachingOneRootThroughOtherSpellingsShareObjects) {
    // Resolving needs an existing directory, so the root must be there before the first write. The
    // temporary directory's own path may contain links, hence the comparison with the canonical
    // form.
    const auto canonical = std::filesystem::canonical(root_);
    std::filesystem::create_directory_symlink(root_, dir_.path() / "link");
    // The relative spelling depends on the working directory of the test process. The last one
    // goes through the link and back up with dot-dot, then ends in doubled separators.
    const std::vector<std::pair<const char*, std::string>> spellings = {
        {"symbolic link", (dir_.path() / "link").string()},
        {"relative path", std::filesystem::relative(root_).string()},
        {"redundant parts", (dir_.path() / "." / "link" / ".." / "root").string() + "//"},
    };
    std::uint64_t id = 100;
    for (const auto& [name, spelling] : spellings) {
        SCOPED_TRACE(name);
        // A second backend on the same directory with its own client id stands in for another
        // node.
        auto other = std::make_shared<SharedFsBackend>(
            model::SegmentId{"client-2", 0},
            storage::SharedFsStorage::new_inner(storage::SharedFsConfig{spelling, storage::SharedFsBackendKind::Posix},
                                                std::nullopt));
        // The two declarators are evaluated in order, giving 101 and 102 in the first round, 103
        // and 104 in the next. The keys repeat, so fresh ids keep the files of different rounds
        // apart.
        const auto mine_id = ++id, theirs_id = ++id;
        const auto mine = stored("mine", mine_id, pattern(64, 1));
        auto theirs = reserve(other, "theirs", theirs_id, 64);
        run(write_bytes(other, theirs_id, theirs, pattern(64, 2)));
        // The recorded path is the resolved root's, whichever spelling the node was given.
        EXPECT_EQ(*theirs.storage_ref, (canonical / std::filesystem::path(*theirs.storage_ref).parent_path().filename() /
                                        std::filesystem::path(*theirs.storage_ref).filename())
                                           .string());

        EXPECT_EQ(run(read_cloned(other, mine_id, mine)), pattern(64, 1));
        EXPECT_EQ(run(read_cloned(backend_, theirs_id, theirs)), pattern(64, 2));
        // Each backend deletes the file the other one wrote, so ownership by client id plays no
        // part in freeing.
        run(free_object(other, mine_id, mine));
        run(free_object(backend_, theirs_id, theirs));
        EXPECT_FALSE(std::filesystem::exists(*mine.storage_ref));
        EXPECT_FALSE(std::filesystem::exists(*theirs.storage_ref));
    }

    // A path recorded with a node's root exactly as it was given (by a node that does not
    // resolve its root) is still accepted by a node given the same spelling.
    const auto link = dir_.path() / "link";
    auto linked = std::make_shared<SharedFsBackend>(
        model::SegmentId{"client-3", 0},
        storage::SharedFsStorage::new_inner(storage::SharedFsConfig{link.string(), storage::SharedFsBackendKind::Posix},
                                            std::nullopt));
    const auto slot = stored("old", ++id, pattern(64, 3));
    const auto file = std::filesystem::path(*slot.storage_ref);
    Slot as_given = slot;
    // Same shard and file name, but under the link instead of the resolved root. The backend given
    // the link as its root accepts this prefix as well as the resolved one.
    as_given.storage_ref = (link / file.parent_path().filename() / file.filename()).string();
    EXPECT_EQ(run(read_cloned(linked, id, as_given)), pattern(64, 3));
    run(free_object(linked, id, as_given));
    // Checked through the original path, which shows that the free by way of the link removed the
    // same file.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SharedFsTier, AFileOfAnotherLengthThanTheSlotFailsEveryRead) {
    auto slot = stored("len", 12, pattern(4096, 2));
    // One recorded size is below the file's 4096 bytes and one above, so neither a longer nor a
    // shorter file than recorded is accepted.
    for (std::uint64_t recorded : {std::uint64_t{4000}, std::uint64_t{5000}}) {
        Slot claimed = slot;
        claimed.size = recorded;
        // Large enough for the file and for both recorded sizes, so the destination gives no
        // reason to fail.
        Bytes host(8192, 0xee);
        const std::vector<std::function<void()>> reads = {
            [&] { run(read_cloned(backend_, 12, claimed)); },
            [&] { run(read_into(backend_, 12, claimed, addr(host.data()), host.size())); },
            [&] { run(read_scatter(backend_, 12, claimed, {{addr(host.data()), host.size()}})); },
            [&] { run(read_scatter(backend_, 12, claimed, {{addr(host.data()), 4096}, {addr(host.data()) + 4096, 4096}})); },
        };
        for (const auto& read : reads) {
            EXPECT_EQ(failure_of(read).message(),
                      "shared-fs object file " + *slot.storage_ref + " has 4096 bytes, expected " + std::to_string(recorded));
        }
        // The lengths are compared before data reaches the caller's memory, so a failed read
        // leaves no partial object behind.
        EXPECT_EQ(host, Bytes(8192, 0xee));
    }
}

}  // namespace
}  // namespace kestrum::tier::shared_fs
