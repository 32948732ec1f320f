// One-sided transfers through the fake NIXL C API: how reads and writes are cut into
// descriptors, the checks that come before any NIXL call, memory kinds (fake GPUs), the stall
// warning, a pull that outlives its time limit, metadata loading and construction failures.

#include <gtest/gtest.h>

#include "cuda/fake_cuda.hpp"
#include "fake_nixl_env.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::transport::nixl::test {
namespace {

using kestrum::testing::FakeDeviceBuffer;
using kestrum::testing::FakeNixlDesc;

// Runs reads, writes, pulls and exports between the reader and holder transports and checks both
// ends: the bytes in the destination buffer or arena, and the counters and last descriptor lists
// kept by the fake library. The world and the fake are shared within a process, so tests use their
// own object ids and arena offsets, and either compare counters with a snapshot or reset them
// first. Faults and delays are injected through KnobScope. Small coroutines wrap the store and
// tier calls so that run and error_of can drive them.
Task<void> insert(LocalStore store, std::uint64_t id, std::uint64_t offset, Bytes bytes) {
    co_await store.insert(id, offset, std::move(bytes));
}

Bytes holder_md() {
    auto md = run(NixlWorld::get().holder.transport->local_md());
    // Fails with a clear error here, not through the dereference of an empty optional below.
    if (!md) throw Error("no metadata");
    return *md;
}

// Restores a fake knob when the test ends, however it ends.
class KnobScope {
public:
    // The old value is read in the initialiser list, before the body overwrites it; the destructor
    // depends on that order.
    KnobScope(const char* name, long long value) : name_(name), old_(FakeNixl::get().knob(name)) {
        FakeNixl::get().set(name, value);
    }
    ~KnobScope() { FakeNixl::get().set(name_, old_); }

private:
    // Only the pointer is kept, so the name must outlive the scope. The string literals passed in
    // this file do.
    const char* name_;
    long long old_;
};

TEST(NixlTransfer, ScatterReadCutsTheObjectOverTheDestinations) {
    auto& w = NixlWorld::get();
    const auto bytes = pattern(100, 11);
    run(insert(w.holder.store, 3001, kPlaced + 20000, bytes));
    // The filler makes untouched bytes visible: 100 bytes over 60 + 60 fill the first buffer and
    // 40 bytes of the second, and the last 20 must still be 0xEE.
    Bytes a(60, 0xEE);
    Bytes b(60, 0xEE);
    EXPECT_EQ(run(w.reader.transport->read_into_scatter(
                  w.holder.endpoint, 3001, {MemRegion{addr(a.data()), 60}, MemRegion{addr(b.data()), 60}})),
              100u);

    auto& fake = FakeNixl::get();
    ASSERT_EQ(fake.last_desc_count(), 2);
    const std::uint64_t remote = w.holder.arena_base() + kPlaced + 20000;
    // The first argument of last_desc picks the list: 0 is the local side, 1 the remote side.
    EXPECT_EQ(fake.last_desc(0, 0), (FakeNixlDesc{addr(a.data()), 60, 0}));
    EXPECT_EQ(fake.last_desc(0, 1), (FakeNixlDesc{addr(b.data()), 40, 0}));
    // The object is contiguous at the holder, yet it is cut at the same boundaries as the
    // destinations, so that descriptors pair up by index with equal lengths.
    EXPECT_EQ(fake.last_desc(1, 0), (FakeNixlDesc{remote, 60, 0}));
    EXPECT_EQ(fake.last_desc(1, 1), (FakeNixlDesc{remote + 60, 40, 0}));
    EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(bytes.begin(), bytes.begin() + 60));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 40), Bytes(bytes.begin() + 60, bytes.end()));
    EXPECT_EQ(Bytes(b.begin() + 40, b.end()), Bytes(20, 0xEE));
}

TEST(NixlTransfer, ReadsTooSmallOrEmptyNeverReachNixl) {
    auto& w = NixlWorld::get();
    run(insert(w.holder.store, 3002, kPlaced + 21000, pattern(100, 1)));
    Bytes dst(90);
    const std::vector<MemRegion> small{MemRegion{addr(dst.data()), 90}};
    auto& fake = FakeNixl::get();
    // Snapshots, because earlier transfers in this process may already have raised these counters.
    const auto requests = fake.calls("create_xfer_req");
    const auto loads = fake.calls("load_remote_md");

    EXPECT_EQ(error_of(w.reader.transport->read_into_scatter(w.holder.endpoint, 3002, small)),
              "object 3002 is 100 bytes, total dst capacity is 90");
    EXPECT_EQ(error_of(w.reader.transport->read_into(w.holder.endpoint, 3002, addr(dst.data()), 90)),
              "object 3002 is 100 bytes, dst buffer is 90");
    const auto md = holder_md();
    const std::uint64_t remote = w.holder.arena_base() + kPlaced + 21000;
    // Here the caller supplies the object size, 100, so the capacity check needs no answer from
    // the holder.
    EXPECT_EQ(error_of(w.reader.transport->read_into_scatter_with_md(md, remote, 100, small)),
              "remote object is 100 bytes, total dst capacity is 90");
    // A zero-length read succeeds even with no destination at all and reports 0 bytes.
    EXPECT_EQ(run(w.reader.transport->read_into_scatter_with_md(md, remote, 0, {})), 0u);
    EXPECT_EQ(fake.calls("create_xfer_req"), requests);
    EXPECT_EQ(fake.calls("load_remote_md"), loads);
}

TEST(NixlTransfer, ScatterReadRefusesHostAndGpuDestinationsTogether) {
    auto& w = NixlWorld::get();
    run(insert(w.holder.store, 3003, kPlaced + 22000, pattern(100, 1)));
    Bytes host(50);
    FakeDeviceBuffer gpu(50, 0);
    // The two regions add up to exactly the 100 bytes of the object, so the capacity check passes
    // and only the mix of memory kinds can cause the refusal.
    EXPECT_EQ(error_of(w.reader.transport->read_into_scatter(
                  w.holder.endpoint, 3003, {MemRegion{addr(host.data()), 50}, MemRegion{gpu.at(), 50}})),
              "NIXL scatter read requires homogeneous destination memory regions");
    // All on one GPU is fine, and lands in device memory.
    FakeDeviceBuffer gpu2(50, 0);
    EXPECT_EQ(run(w.reader.transport->read_into_scatter(w.holder.endpoint, 3003,
                                                        {MemRegion{gpu.at(), 50}, MemRegion{gpu2.at(), 50}})),
              100u);
    // The kind of the local list: 1 stands for GPU memory, as in the exported regions further
    // down.
    EXPECT_EQ(FakeNixl::get().last_type(0), 1);
    const auto expected = pattern(100, 1);
    // The cut falls at byte 50, so the second buffer must hold the second half of the object.
    EXPECT_EQ(gpu2.contents(), Bytes(expected.begin() + 50, expected.end()));
}

TEST(NixlTransfer, GatherWriteMustFillTheSlotExactly) {
    auto& w = NixlWorld::get();
    auto& fake = FakeNixl::get();
    const auto md = holder_md();
    const Bytes first = pattern(30, 40);
    const Bytes second = pattern(34, 80);
    const std::vector<MemRegion> sources{MemRegion{addr(first.data()), 30}, MemRegion{addr(second.data()), 34}};
    struct Case {
        std::vector<MemRegion> sources;
        std::uint64_t stored_size;
        std::string error;
        // Whether the call may get as far as loading metadata or creating a descriptor list.
        bool reaches_nixl;
    };
    // The sources hold 30 + 34 = 64 bytes. A slot of 63 is refused up front, while one of 65 is
    // refused only after NIXL has been called, with a different message. A stored_size of 0 is a
    // no-op with or without sources. The matching case must stay last, because the checks after
    // the loop read what it wrote.
    const std::vector<Case> cases = {
        {sources, 63, "gather payload is 64 bytes but stored_size is 63", false},
        {sources, 65, "NIXL gather write payload is 64 bytes but stored_size is 65", true},
        {{}, 64, "NIXL gather write payload is 0 bytes but stored_size is 64", false},
        {{}, 0, "<no error>", false},
        {sources, 0, "<no error>", false},
        {sources, 64, "<no error>", true},
    };
    const std::uint64_t offset = kPlaced + 30000;
    // The transport takes an absolute address, while arena_bytes takes the offset within the
    // arena, so both are kept.
    const std::uint64_t remote = w.holder.arena_base() + offset;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} sources into {}", c.sources.size(), c.stored_size));
        const auto registrations = fake.registrations();
        // The two counters are summed so that a rise in either one counts as reaching NIXL.
        const auto loads = fake.calls("load_remote_md") + fake.calls("create_xfer_dlist");
        EXPECT_EQ(error_of(w.reader.transport->write_gathered_at_with_md(md, remote, c.sources, c.stored_size)),
                  c.error);
        EXPECT_EQ(fake.calls("load_remote_md") + fake.calls("create_xfer_dlist") > loads, c.reaches_nixl);
        // Temporary registrations of the sources are gone whatever the outcome.
        EXPECT_EQ(fake.registrations(), registrations);
        EXPECT_EQ(fake.live_requests(), 0);
    }
    // The last case wrote the sources back to back.
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(arena_bytes(w.holder.store, offset, 64), both);
    // Describes the most recent request, which is the write of the last case; 1 is the write
    // direction.
    EXPECT_EQ(fake.last_direction(), 1);
}

TEST(NixlTransfer, GatherWriteRefusesHostAndGpuSourcesTogether) {
    auto& w = NixlWorld::get();
    Bytes host(32, 1);
    FakeDeviceBuffer gpu(32, 1);
    // The sources total 64, equal to the stored size, so only the mix of host and GPU memory can
    // fail here.
    EXPECT_EQ(error_of(w.reader.transport->write_gathered_at_with_md(
                  holder_md(), w.holder.arena_base() + kPlaced + 31000, {MemRegion{addr(host.data()), 32}, MemRegion{gpu.at(), 32}},
                  64)),
              "NIXL gather write requires homogeneous source memory regions");
}

TEST(NixlTransfer, WriteAtWithMetadataWritesTheBytes) {
    auto& w = NixlWorld::get();
    const auto bytes = pattern(48, 7);
    // run returns only when the write has completed, so the arena can be read straight away.
    run(w.reader.transport->write_at_with_md(holder_md(), w.holder.arena_base() + kPlaced + 32000, bytes));
    EXPECT_EQ(arena_bytes(w.holder.store, kPlaced + 32000, 48), bytes);
}

TEST(NixlTransfer, ATransferStalledPastOneSecondWarnsExactlyOnce) {
    auto& w = NixlWorld::get();
    const auto bytes = pattern(100, 21);
    run(insert(w.holder.store, 3004, kPlaced + 33000, bytes));
    Bytes dst(100);
    // 1500 ms lies past the one-second mark but still lets the read finish, so the test sees both
    // the warning and the correct bytes.
    KnobScope slow("IN_PROGRESS_MS", 1500);
    log::Capture capture;
    EXPECT_EQ(run(w.reader.transport->read_into_scatter_with_md(holder_md(), w.holder.arena_base() + kPlaced + 33000, 100,
                                                                {MemRegion{addr(dst.data()), 100}})),
              100u);
    EXPECT_EQ(dst, bytes);
    const auto stalls = capture.with_message("NIXL scatter Read still in progress \u2014 backend stall");
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0].level, log::Level::warn);
    EXPECT_EQ(*stalls[0].field("segments"), "1");
    EXPECT_EQ(*stalls[0].field("bytes"), "100");
    // Only a lower bound is checked, since the exact elapsed time depends on scheduling.
    EXPECT_GE(std::stoull(*stalls[0].field("wait_elapsed_ms")), 1000u);
}

Task<std::optional<tier::Slot>> reserve(std::shared_ptr<tier::LocalDramBackend> b, std::uint64_t size) {
    // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
    tier::ReserveRequest request{"key", 1, size, 1};
    co_return co_await b->reserve(std::move(request));
}
// This coroutine and the next take their arguments by value, so the coroutine frame holds them for
// as long as the task is suspended.
Task<void> free_slot(std::shared_ptr<tier::LocalDramBackend> b, tier::Slot slot) { co_await b->free(slot); }
Task<bool> in_use(LocalStore store, std::uint64_t offset, std::uint64_t len) {
    co_return co_await store.range_in_use(offset, len);
}

TEST(NixlTransfer, AHungPullTimesOutAndItsSlotIsNotReusedUntilTheTransferEnds) {
    auto& w = NixlWorld::get();
    auto& fake = FakeNixl::get();
    // The writer's buffer, registered and exported by the reader node.
    static Bytes source = pattern(256, 99);
    run(w.reader.transport->register_buffer(addr(source.data()), source.size()));
    auto exported = run(w.reader.transport->export_source_regions({MemRegion{addr(source.data()), 256}}));
    ASSERT_TRUE(exported.has_value());

    // The slot comes from the tier, not from a fixed offset, because the test also checks that the
    // tier refuses to free it.
    auto slot = run(reserve(w.holder_tier, 256));
    ASSERT_TRUE(slot.has_value());
    const std::uint64_t dst = w.holder.arena_base() + slot->offset;
    // Done after the setup, so that the zero count of deregister_mem below covers only the pull.
    fake.reset_calls();
    {
        // With -1 the transfer stays in progress for as long as this scope lives. The closing
        // brace restores the knob, and that is what lets the transfer finish.
        KnobScope hang("IN_PROGRESS_POLLS", -1);
        EXPECT_EQ(error_of(w.holder.transport->pull_source_to_local(exported->md, exported->regions, dst, 256)),
                  "NIXL remote-source Read timed out after 1000 ms");
        // NIXL still runs the transfer: the request is neither released nor its memory
        // deregistered, and the slot can neither be freed nor written.
        EXPECT_EQ(fake.running_requests(), 1);
        EXPECT_EQ(fake.knob("RELEASED_IN_PROGRESS"), 0);
        EXPECT_EQ(fake.calls("deregister_mem"), 0);
        EXPECT_TRUE(run(in_use(w.holder.store, slot->offset, 256)));
        // rfind with position 0 is a prefix test: a result of 0 means the message starts with this
        // text, whatever follows it.
        EXPECT_EQ(error_of(free_slot(w.holder_tier, *slot)).rfind("cannot free local DRAM slot", 0), 0u);
        // Writing here must fail, because the late transfer would overwrite whatever was stored in
        // the slot.
        EXPECT_NE(error_of(insert(w.holder.store, 3005, slot->offset, Bytes(256))), "<no error>");
        // The refused free and insert must not have ended the transfer either.
        EXPECT_EQ(fake.running_requests(), 1);
    }
    // The transfer ends: the bytes land, everything is released, the slot is free to go.
    ASSERT_TRUE(eventually([&] { return !run(in_use(w.holder.store, slot->offset, 256)); }));
    // Checked as soon as the range is no longer in use, so the request has to be released before
    // the slot is given back.
    EXPECT_EQ(fake.live_requests(), 0);
    EXPECT_EQ(fake.knob("RELEASED_IN_PROGRESS"), 0);
    // The pull reported a timeout, yet its bytes still arrive. This is why the slot had to stay
    // reserved until now.
    EXPECT_EQ(arena_bytes(w.holder.store, slot->offset, 256), source);
    EXPECT_EQ(error_of(free_slot(w.holder_tier, *slot)), "<no error>");
}

TEST(NixlTransfer, PullChecksComeBeforeAnyNixlCall) {
    auto& w = NixlWorld::get();
    const auto dst = w.holder.arena_base() + kPlaced + 40000;
    const std::uint64_t max = ~std::uint64_t{0};
    struct Case {
        std::vector<RawRegion> sources;
        std::uint64_t stored_size;
        std::string outcome;
    };
    // In the overflow row max + 2 wraps around to 1, which would pass as fitting into 64, so the
    // sum itself has to be checked. The next row totals 40 + 40 = 80. The last two rows total only
    // 16, so size cannot stop them: one mixes host and GPU memory, the other two devices of the
    // same kind.
    const std::vector<Case> cases = {
        {{}, 64, "0"},
        {{RawRegion{0x1000, max, 0, 0}, RawRegion{0x2000, 2, 0, 0}}, 64, "remote source length overflow"},
        {{RawRegion{0x1000, 40, 0, 0}, RawRegion{0x2000, 40, 0, 0}}, 64,
         "remote source payload is 80 bytes but stored_size is 64"},
        {{RawRegion{0x1000, 8, 0, 0}, RawRegion{0x2000, 8, 1, 0}}, 64,
         "NIXL pull requires homogeneous remote source memory regions"},
        {{RawRegion{0x1000, 8, 1, 0}, RawRegion{0x2000, 8, 1, 1}}, 64,
         "NIXL pull requires homogeneous remote source memory regions"},
    };
    auto& fake = FakeNixl::get();
    const auto loads = fake.calls("load_remote_md");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        std::string outcome;
        try {
            // Folds the byte count and the error text into one string, so a single column of the
            // table covers both. The one-byte metadata and the made-up source addresses are never
            // used, because every row ends before the metadata is loaded.
            outcome = std::to_string(run(w.holder.transport->pull_source_to_local(Bytes{1}, c.sources, dst, c.stored_size)));
        } catch (const Error& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(fake.calls("load_remote_md"), loads);
}

TEST(NixlTransfer, CorruptPeerMetadataIsRetriedOnceAfterForgettingEveryPeer) {
    auto& w = NixlWorld::get();
    run(insert(w.holder.store, 3006, kPlaced + 41000, pattern(10, 1)));
    Bytes dst(10);
    const std::vector<MemRegion> regions{MemRegion{addr(dst.data()), 10}};
    // Load the holder's metadata into every reader lane first, so there is something to forget.
    for (int i = 0; i < 4; ++i) {
        run(w.reader.transport->read_into_scatter_with_md(holder_md(), w.holder.arena_base() + kPlaced + 41000, 10, regions));
    }
    log::Capture capture;
    // The address lies inside the holder's arena, so the unusable metadata is the only reason for
    // the failure.
    const std::string error = error_of(
        w.reader.transport->read_into_scatter_with_md(Bytes{'j', 'u', 'n', 'k'}, w.holder.arena_base() + kPlaced, 10, regions));
    EXPECT_EQ(error, "nixl error: nixl_capi_load_remote_md failed with status -2");
    const auto retries =
        capture.with_message("NIXL load_remote_md failed; invalidating cached remote metadata and retrying");
    // One warning means one retry; the second failure goes to the caller as the error checked
    // above.
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(*retries[0].field("op"), "scatter-read");
    EXPECT_GE(std::stoull(*retries[0].field("cached_remotes")), 1u);
    EXPECT_EQ(*retries[0].field("err"), "nixl error: nixl_capi_load_remote_md failed with status -2");
    // Forgetting the peers worked, so the final error comes from the repeated load and not from
    // the invalidation.
    EXPECT_EQ(capture.count("failed to invalidate NIXL remote metadata before retry"), 0u);
    // The forgotten peer loads again on its next use.
    EXPECT_EQ(run(w.reader.transport->read_into_scatter_with_md(holder_md(), w.holder.arena_base() + kPlaced + 41000, 10,
                                                                regions)),
              10u);
}

TEST(NixlTransfer, ExportNeedsOneKindOfPreRegisteredMemory) {
    auto& w = NixlWorld::get();
    // These buffers are static because their registrations outlive the test in the shared reader
    // transport.
    static FakeDeviceBuffer gpu0(64, 0);
    static FakeDeviceBuffer gpu1(64, 1);
    static Bytes host(64);
    run(w.reader.transport->register_buffer(gpu0.at(), 64));
    run(w.reader.transport->register_buffer(gpu1.at(), 64));
    run(w.reader.transport->register_buffer(addr(host.data()), 64));
    auto& t = *w.reader.transport;
    // Both buffers are registered, but on different devices. The answer is an empty optional, not
    // an error.
    EXPECT_FALSE(run(t.export_source_regions({MemRegion{gpu0.at(), 32}, MemRegion{gpu1.at(), 32}})).has_value());
    Bytes unregistered(16);
    EXPECT_FALSE(run(t.export_source_regions({MemRegion{addr(unregistered.data()), 16}})).has_value());

    // Two separate slices of one registration, bytes 0 to 15 and 32 to 47: regions need neither
    // touch nor cover the whole buffer.
    auto on_gpu1 = run(t.export_source_regions({MemRegion{gpu1.at(), 16}, MemRegion{gpu1.at(32), 16}}));
    ASSERT_TRUE(on_gpu1.has_value());
    // The last two fields are the memory kind and the device, so GPU 1 gives 1, 1 and the host
    // buffer below gives 0, 0.
    EXPECT_EQ(on_gpu1->regions, (std::vector<RawRegion>{RawRegion{gpu1.at(), 16, 1, 1}, RawRegion{gpu1.at(32), 16, 1, 1}}));
    EXPECT_EQ(on_gpu1->md, *run(t.local_md()));
    auto on_host = run(t.export_source_regions({MemRegion{addr(host.data()), 64}}));
    ASSERT_TRUE(on_host.has_value());
    EXPECT_EQ(on_host->regions, (std::vector<RawRegion>{RawRegion{addr(host.data()), 64, 0, 0}}));
}

TEST(NixlTransfer, AFailedTransferReleasesEverythingItMade) {
    auto& w = NixlWorld::get();
    run(insert(w.holder.store, 3007, kPlaced + 42000, pattern(10, 1)));
    auto& fake = FakeNixl::get();
    Bytes dst(10);
    const auto registrations = fake.registrations();
    fake.reset_calls();
    // The fault counts calls since the reset above, so 1 hits this read's own post.
    KnobScope fail("post_xfer_req_FAIL_AT", 1);
    EXPECT_EQ(error_of(w.reader.transport->read_into_scatter(w.holder.endpoint, 3007, {MemRegion{addr(dst.data()), 10}})),
              "nixl error: nixl_capi_post_xfer_req failed with status -7");
    EXPECT_EQ(fake.live_requests(), 0);
    // The destination was registered only for this read, and that registration has to go even
    // though the read failed.
    EXPECT_EQ(fake.registrations(), registrations);
    // One local and one remote list, both created before the post that fails.
    EXPECT_EQ(fake.calls("destroy_xfer_dlist"), 2);
    EXPECT_EQ(fake.calls("destroy_opt_args"), fake.calls("create_opt_args"));
}

TEST(NixlTransfer, ConstructionFailuresReleaseTheAgentsBuiltSoFar) {
    // Builds the shared world first, so its agents are part of the count below and its own
    // construction is not hit by the injected faults.
    NixlWorld::get();
    auto& fake = FakeNixl::get();
    const auto agents = fake.live_agents();
    auto create_error = [](const std::string& name) {
        try {
            // The result is discarded, so a transport that was created after all is destroyed at
            // once.
            NixlTransport::create(name);
        } catch (const Error& e) {
            return e.message();
        }
        return std::string("<no error>");
    };
    {
        KnobScope no_backend("NO_BACKEND", 1);
        EXPECT_EQ(create_error("nobackend"), "UCX backend unavailable after creation");
    }
    EXPECT_EQ(fake.live_agents(), agents);
    {
        // Main and the first lane are built, the second lane's agent fails.
        fake.reset_calls();
        // The reset above makes the count start at this construction, so 3 means the third agent
        // it creates.
        KnobScope third("create_agent_FAIL_AT", 3);
        EXPECT_EQ(create_error("lanefail"), "nixl error: nixl_capi_create_agent failed with status -7");
    }
    // Two agents existed when the third failed; an unchanged count shows that both were released.
    EXPECT_EQ(fake.live_agents(), agents);
}

}  // namespace
}  // namespace kestrum::transport::nixl::test
