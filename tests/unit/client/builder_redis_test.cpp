// Building a client: validation, the members' initial state, object ids, and the fixed-block
// size classes a client accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include "client_test_support.hpp"
#include "kestrum/client/lifecycle/fixed_block.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::client::testing {
namespace {

using Classes = std::vector<std::uint64_t>;

// The default policy, recording what it is told about block-size classes.
class RecordingPolicy final : public tier::PlacementPolicy {
public:
    // The wrapped policy makes the decisions; every override forwards to it, so a client built
    // with this class behaves as with a default policy given these arguments.
    RecordingPolicy() : inner_(1 << 20, 2, false, 0.2) {}

    // Returns a copy made under the lock, so a test can compare it without holding the mutex.
    std::vector<Classes> told() const {
        std::lock_guard lock(mu_);
        return told_;
    }

    std::string debug() const override { return inner_.debug(); }
    std::span<const tier::TierClass> placement_order() const override { return inner_.placement_order(); }
    std::span<const tier::PressureAction> pressure_response() const override { return inner_.pressure_response(); }
    std::span<const tier::TierClass> admission_bypass_order() const override {
        return inner_.admission_bypass_order();
    }
    bool admit_new_write(const tier::WriteCandidate& c) const override { return inner_.admit_new_write(c); }
    void record_admission_bypass(std::string_view key) const override { inner_.record_admission_bypass(key); }
    void record_local_dram_eviction(std::string_view key) const override { inner_.record_local_dram_eviction(key); }
    std::size_t local_admission_scan_limit() const override { return inner_.local_admission_scan_limit(); }
    void record_local_access(std::string_view key) const override { inner_.record_local_access(key); }
    bool admit_local_candidate(std::string_view ck, std::uint64_t cs, std::string_view vk,
                               std::uint64_t vs) const override {
        return inner_.admit_local_candidate(ck, cs, vk, vs);
    }
    tier::ReplicaAdmission admit_replica_from(tier::TierClass source) const override {
        return inner_.admit_replica_from(source);
    }
    std::uint64_t replica_budget_bytes() const override { return inner_.replica_budget_bytes(); }
    // Forwarded without being recorded: told() lists only the calls that announce classes.
    void on_block_size_known(std::uint64_t size) const override { inner_.on_block_size_known(size); }
    // The span is copied into an owned list, since it only views the caller's memory. Each call
    // appends one entry, even for equal classes, so the length of told() is the number of
    // announcements.
    void on_block_size_classes_known(std::span<const std::uint64_t> classes) const override {
        std::lock_guard lock(mu_);
        told_.emplace_back(classes.begin(), classes.end());
        inner_.on_block_size_classes_known(classes);
    }

private:
    tier::DefaultPlacementPolicy inner_;
    // The policy interface is const throughout, so the lock and the recorded lists must be mutable
    // to be changed from an override.
    mutable std::mutex mu_;
    mutable std::vector<Classes> told_;
};

// Holds no client, because each test builds its own with the settings it is about. The server is
// declared first, as the store connects to it.
class BuilderTest : public ::testing::Test {
protected:
    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
};

TEST_F(BuilderTest, ValidationTable) {
    // Comparisons such as < and > are false for NaN, so a range check that only looks for values
    // below 0.0 or above 1.0 would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string id;
        std::optional<std::uint64_t> fixed_block_size;
        double fraction;
        std::string error;  // empty: builds
    };
    // The first row breaks all three rules and expects the client id error; the "c1" row with size
    // 0 and NaN then shows the block size reported before the fraction. Limits are tested on both
    // sides: 255 bytes pass and 256 fail, 0.0 and 1.0 pass, and nextafter gives the smallest
    // double above 1.0.
    const Case cases[] = {
        // The checks run in order: client id, fixed block size, fraction.
        {"", 0, nan, "client_id cannot be empty"},
        {".", std::nullopt, 0.2, "client_id cannot be '.' or '..'"},
        {"..", std::nullopt, 0.2, "client_id cannot be '.' or '..'"},
        {std::string(255, 'a'), std::nullopt, 0.2, ""},
        {std::string(256, 'a'), std::nullopt, 0.2, "client_id is too long (256 bytes; maximum is 255)"},
        {"a b", std::nullopt, 0.2,
         "client_id contains invalid byte 0x20; use only ASCII letters, digits, '.', '_' or '-'"},
        {"c1", 0, nan, "fixed block size must be > 0"},
        {"c1", 4096, 0.0, ""},
        {"c1", std::nullopt, 1.0, ""},
        {"c1", std::nullopt, std::nextafter(1.0, 2.0), "hot cache fraction must be between 0.0 and 1.0"},
        {"c1", std::nullopt, -0.1, "hot cache fraction must be between 0.0 and 1.0"},
        {"c1", std::nullopt, nan, "hot cache fraction must be between 0.0 and 1.0"},
    };
    for (const auto& c : cases) {
        // Ids run up to 256 characters, so the trace shows only the first 8.
        SCOPED_TRACE(c.id.substr(0, 8) + " / " + c.error);
        auto b = builder_for(c.id, store, nullptr, 4096);
        // The setters stand outside the try block: bad values must be accepted here and reported
        // only by try_build.
        b.fixed_block_size(c.fixed_block_size).hot_cache_fraction(c.fraction);
        try {
            auto client = b.try_build();
            // Reached only when the build succeeded, so a row that expects an error fails here. In
            // the handler below, a row that expects success fails because its expected text is
            // empty.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(client->client_id(), c.id);
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

TEST_F(BuilderTest, SharedFsStorageErrorEndsTheBuild) {
    kestrum::testing::TempDir dir;
    auto blocker = dir.path() / "file";
    // The temporary stream is closed at the end of the statement, so a regular file is in place
    // before the build. A path below it cannot be created as a directory.
    std::ofstream(blocker) << "x";
    auto b = builder_for("c1", store);
    b.shared_fs(storage::SharedFsConfig{(blocker / "root").string(), storage::SharedFsBackendKind::Posix});
    EXPECT_THROW(b.try_build(), Error);
}

TEST_F(BuilderTest, InitialStateWithAndWithoutFixedBlockSizeAndSharedFs) {
    auto recording = std::make_shared<RecordingPolicy>();
    auto plain = builder_for("plain", store).placement_policy(recording).try_build();
    EXPECT_TRUE(plain->fixed_block_classes().empty());
    EXPECT_EQ(plain->current_fixed_block_size(), std::nullopt);
    // Without a configured block size the policy must not be told anything, not even an empty
    // list.
    EXPECT_TRUE(recording->told().empty());
    EXPECT_EQ(plain->tiers().shared_fs(), nullptr);
    EXPECT_EQ(segment_used(plain), 0u);
    // Still the address given to the builder: building alone does not replace port 0 with a bound
    // one.
    EXPECT_EQ(plain->data_plane_addr(), "127.0.0.1:0");
    EXPECT_EQ(plain->cache_node_rpc_addr(), std::nullopt);

    // The default policy knows no shared filesystem: nothing may bypass local DRAM.
    auto defaulted = builder_for("defaulted", store).try_build();
    EXPECT_TRUE(defaulted->policy()->admission_bypass_order().empty());

    kestrum::testing::TempDir root(true);
    // A recorder of its own, so the list checked below holds only what this client announced.
    auto told = std::make_shared<RecordingPolicy>();
    auto fixed = builder_for("fixed", store)
                     .fixed_block_size(4096)
                     .placement_policy(told)
                     .shared_fs(storage::SharedFsConfig{root.str(), storage::SharedFsBackendKind::Posix})
                     .try_build();
    EXPECT_EQ(Classes(fixed->fixed_block_classes().begin(), fixed->fixed_block_classes().end()), Classes{4096});
    EXPECT_EQ(fixed->current_fixed_block_size(), 4096u);
    // Exactly one announcement with the single class 4096. The braces matter: Classes(4096) would
    // be a list of 4096 zeros.
    EXPECT_EQ(told->told(), std::vector<Classes>{Classes{4096}});

    // Reservations on the shared filesystem carry segment index 4294967295, in DRAM 0.
    ASSERT_NE(fixed->tiers().shared_fs(), nullptr);
    auto reserve_in = [](std::shared_ptr<tier::TierBackend> backend) {
        // The inner lambda is a temporary that captures nothing. The backend is passed as a
        // parameter and so lives in the coroutine frame, where a capture would depend on the
        // lambda object still existing.
        return run([](std::shared_ptr<tier::TierBackend> b) -> runtime::Task<std::optional<tier::Slot>> {
            tier::ReserveRequest request{"k", 1, 4096, 1};
            co_return co_await b->reserve(std::move(request));
        }(std::move(backend)));
    };
    auto fs_slot = reserve_in(fixed->tiers().shared_fs());
    auto dram_slot = reserve_in(fixed->local_dram());
    ASSERT_TRUE(fs_slot && dram_slot);
    EXPECT_EQ(fs_slot->segment_id, (model::SegmentId{"fixed", 4294967295U}));
    EXPECT_EQ(dram_slot->segment_id, (model::SegmentId{"fixed", 0}));

    // Differs from the "defaulted" client above only in its id and the shared filesystem, so that
    // is what fills the bypass order.
    auto with_fs = builder_for("with-fs", store)
                       .shared_fs(storage::SharedFsConfig{root.str(), storage::SharedFsBackendKind::Posix})
                       .try_build();
    EXPECT_FALSE(with_fs->policy()->admission_bypass_order().empty());
}

TEST_F(BuilderTest, ObjectIdsCarryTheBaseAndNeverRepeatAcrossRestarts) {
    // Kept outside the loops, so ids are compared across all clients: 3 rounds of 2 clients with
    // 2000 ids each must give 12000 different values.
    std::set<std::uint64_t> seen;
    constexpr int kIdsPerIncarnation = 2000;
    for (int incarnation = 0; incarnation < 3; ++incarnation) {
        // Two clients of the same id, as two processes restarted one after the other would be.
        auto first = builder_for("same", store, nullptr, 4096).try_build();
        auto second = builder_for("same", store, nullptr, 4096).try_build();
        for (auto* client : {first.get(), second.get()}) {
            // The base is computed from the client id alone, so all six clients share it and it
            // cannot tell their ids apart.
            EXPECT_EQ(client->object_id_base(), object_id_base("same"));
            for (int i = 0; i < kIdsPerIncarnation; ++i) {
                auto id = client->next_object_id();
                // The mask keeps the upper 32 bits. Equality means that the base has zeros in its
                // lower half and that counting never carries into the upper half, so uniqueness
                // rests on the lower 32 bits.
                EXPECT_EQ(id & 0xffffffff00000000ULL, client->object_id_base());
                // insert reports false for a value already in the set, which marks a repeated id;
                // the failure prints it in hexadecimal.
                EXPECT_TRUE(seen.insert(id).second) << std::hex << id;
            }
        }
    }
}

class FixedBlockTest : public BuilderTest {
protected:
    // Both arguments are taken by value, so the task owns them for as long as it runs.
    runtime::Task<void> set_classes(ClientPtr c, Classes classes) {
        co_await set_fixed_block_classes_once(std::move(c), std::move(classes));
    }
    runtime::Task<void> set_size(ClientPtr c, std::uint64_t size) {
        co_await set_fixed_block_size_once(std::move(c), size);
    }
    // Turns the outcome into a string, so that acceptance and refusal are checked alike: an empty
    // result means that no Error was thrown. Exceptions of other types pass through and fail the
    // test.
    std::string error_of(runtime::Task<void> task) {
        try {
            run(std::move(task));
        } catch (const Error& e) {
            return e.message();
        }
        return "";
    }
};

TEST_F(FixedBlockTest, ClassesAreSetOnceAndTheSameListIsAcceptedAgain) {
    log::Capture capture;
    auto policy = std::make_shared<RecordingPolicy>();
    auto client = builder_for("c1", store).placement_policy(policy).try_build();
    // The list is sorted and freed of duplicates before it is stored: 8192, 4096, 4096 becomes
    // 4096, 8192.
    EXPECT_EQ(error_of(set_classes(client, {8192, 4096, 4096})), "");
    EXPECT_EQ(Classes(client->fixed_block_classes().begin(), client->fixed_block_classes().end()),
              (Classes{4096, 8192}));
    // With several classes, the current size is the largest.
    EXPECT_EQ(client->current_fixed_block_size(), 8192u);
    // One byte more than the 4096 class can hold, so the next larger class is chosen.
    EXPECT_EQ(client->fixed_block_class_for(4097), 8192u);

    // Order and duplicates differ from the first call, but the normalised list is the same, so it
    // is accepted.
    EXPECT_EQ(error_of(set_classes(client, {8192, 4096, 8192})), "");
    // A subset of the stored classes is still a change and is refused; the message shows both
    // lists in normalised form.
    EXPECT_EQ(error_of(set_classes(client, {4096})),
              "fixed block classes already set to [4096, 8192], cannot change to [4096]");
    EXPECT_EQ(error_of(set_classes(client, {})), "fixed block size classes must not be empty");
    // Zero gets its own error although classes are already set: the value is checked before it is
    // compared with them.
    EXPECT_EQ(error_of(set_size(client, 0)), "fixed block size must be > 0");
    // Only the call that set the classes reached the policy; the accepted repeat and the refused
    // lists added nothing. The parentheses keep the macro from splitting its argument at the comma
    // inside the braces.
    EXPECT_EQ(policy->told(), std::vector<Classes>{(Classes{4096, 8192})});
    EXPECT_EQ(client->current_fixed_block_size(), 8192u);
    // Without a shared filesystem nothing is prepared, so neither prewarm line is written.
    EXPECT_EQ(capture.count("prewarmed shared-fs pinned pool"), 0u);
    EXPECT_EQ(capture.count("shared-fs pinned pool prewarm stopped early; lazy allocation remains enabled"), 0u);
}

TEST_F(FixedBlockTest, BuiltSizeIsTheOnlyOneAcceptedAndPreparesTheSharedFs) {
    kestrum::testing::TempDir root(true);
    // Started before the build, so a prewarm line is caught whether it is written during the build
    // or by a later call.
    log::Capture capture;
    auto client = builder_for("c1", store)
                      .fixed_block_size(65536)
                      .shared_fs(storage::SharedFsConfig{root.str(), storage::SharedFsBackendKind::Posix})
                      .try_build();
    // The build has already fixed the size, so this is a repeat of the same value.
    EXPECT_EQ(error_of(set_size(client, 65536)), "");
    EXPECT_EQ(error_of(set_size(client, 131072)),
              "fixed block classes already set to [65536], cannot change to [131072]");
    // This machine has no usable pinned memory, so the pool stays short of its target.
    auto lines = capture.with_message("shared-fs pinned pool prewarm stopped early; lazy allocation remains enabled");
    auto done = capture.with_message("prewarmed shared-fs pinned pool");
    // Either outcome of the prewarm is accepted, but there must be one line in total: neither the
    // repeated size nor the refused one may start another prewarm.
    ASSERT_EQ(lines.size() + done.size(), 1u);
    // Takes whichever of the two lines was written; both must carry the same target and fields.
    const auto& line = lines.empty() ? done.front() : lines.front();
    EXPECT_EQ(line.target, "kestrum::client::fixed_block");
    EXPECT_EQ(*line.field("client_id"), "c1");
    EXPECT_EQ(*line.field("block_size"), "65536");
}

}  // namespace
}  // namespace kestrum::client::testing
