// The shared-filesystem scatter read pipeline over a stand-in file source whose reads end only
// when the test lets them: the read window, copy groups and their limits, per-item failures,
// and the label of every stage that the request deadline can cut off.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "unit/storage/storage_test_util.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/client/read/shared_fs_pipeline.hpp"
#include "kestrum/observability/metrics.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/storage/layout.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::client::shared_fs_pipeline {
namespace {

using kestrum::testing::test_runtime;
using runtime::RequestDeadline;
using runtime::Task;
using transport::Bytes;
using transport::MemRegion;
using transport::pinned_pool::PinnedPoolBuf;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNoLimitMs = 600000;
constexpr auto kRunLimit = std::chrono::seconds(120);

// Polls `condition` until it holds; the limit is generous on purpose.
bool wait_until(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::uint8_t pattern_byte(std::uint64_t object_id, std::size_t i) {
    return static_cast<std::uint8_t>((object_id * 31 + i * 7) & 0xff);
}

Bytes pattern(std::uint64_t object_id, std::size_t len) {
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = pattern_byte(object_id, i);
    return b;
}

// Stands in for the shared-filesystem tier: each object's read returns its pattern bytes
// (or a file length set by the test) once the object's gate is opened, or at once when the
// source is not gated. Reads honour cancellation.
struct StandInFiles {
    struct File {
        std::size_t length = 0;
        std::shared_ptr<runtime::Event> gate = std::make_shared<runtime::Event>();
    };

    explicit StandInFiles(bool gated) : gated(gated) {}

    bool gated;
    std::mutex mu;
    std::map<std::uint64_t, File> files;
    std::atomic<int> started{0};
    std::atomic<int> returned{0};
    std::atomic<int> in_flight{0};
    std::atomic<int> max_in_flight{0};

    void add(std::uint64_t object_id, std::size_t length) {
        std::lock_guard lock(mu);
        files[object_id].length = length;
    }
    void open(std::uint64_t object_id) {
        std::shared_ptr<runtime::Event> gate;
        {
            std::lock_guard lock(mu);
            gate = files.at(object_id).gate;
        }
        gate->set();
    }
    void open_all() {
        std::vector<std::shared_ptr<runtime::Event>> gates;
        {
            std::lock_guard lock(mu);
            for (const auto& [id, file] : files) gates.push_back(file.gate);
        }
        for (const auto& gate : gates) gate->set();
    }

    static Task<Bytes> read(std::shared_ptr<StandInFiles> self, std::uint64_t object_id) {
        File file;
        {
            std::lock_guard lock(self->mu);
            file = self->files.at(object_id);
        }
        ++self->started;
        const int now = ++self->in_flight;
        int seen = self->max_in_flight.load();
        while (now > seen && !self->max_in_flight.compare_exchange_weak(seen, now)) {
        }
        try {
            if (self->gated) co_await file.gate->wait();
        } catch (...) {
            --self->in_flight;
            throw;
        }
        --self->in_flight;
        ++self->returned;
        co_return pattern(object_id, file.length);
    }

    static Task<PinnedPoolBuf> read_into(std::shared_ptr<StandInFiles> self, std::uint64_t object_id,
                                         PinnedPoolBuf buf) {
        auto reading = read(self, object_id);
        auto bytes = co_await std::move(reading);
        if (bytes.size() > buf.capacity()) throw Error("stand-in file larger than the staging buffer");
        std::memcpy(buf.data(), bytes.data(), bytes.size());
        buf.set_len(bytes.size());
        co_return buf;
    }
};

// The object id is carried in the slot's offset, so the stand-in knows which file is meant.
model::ObjectMetadata shared_fs_record(std::uint64_t object_id, std::uint64_t size) {
    model::ObjectMetadata m;
    m.object_id = object_id;
    m.key = "k" + std::to_string(object_id);
    m.size = size;
    m.state = model::ObjectState::Visible;
    m.location.holder = "writer";
    m.location.segment_id = model::SegmentId{"writer", 4294967295U};
    m.location.tier = model::Tier::SharedFs;
    m.location.offset = object_id;
    m.location.size = size;
    m.location.storage_ref = "/shared/objects/" + m.key;
    return m;
}

// A caller of the pipeline that only waits for its end, and can be aborted while it waits.
Task<void> run_dropping_records(std::shared_ptr<PipelineEnv> env, std::vector<SharedFsScatterRequest> requests) {
    auto running = run_with(std::move(env), std::move(requests), RequestDeadline::from_timeout_ms(kNoLimitMs));
    co_await std::move(running);
}

// One pipeline run's inputs, observations and outputs.
//
// The run's tasks write into the harness's buffers and call back into it, so a run that was
// started is always brought to its end before the harness goes away: the destructor opens every
// gate and waits for the run, also when a test stopped early on a failed assertion. Permits a
// test holds are declared after its harness, so they are given back before the harness drains.
struct Harness {
    explicit Harness(bool gated) : files(std::make_shared<StandInFiles>(gated)) {}
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ~Harness() { drain(); }

    std::shared_ptr<StandInFiles> files;
    // When set, reads go to this shared-filesystem tier instead of the stand-in.
    std::shared_ptr<tier::shared_fs::SharedFsBackend> real_files;
    // With real files: read the batch's files in a few joined jobs, not one job per file.
    bool batched = false;
    std::vector<SharedFsScatterRequest> requests;
    std::vector<std::unique_ptr<Bytes>> buffers;  // destination memory, stable addresses
    std::shared_ptr<observability::ProcessMetrics> metrics = observability::ProcessMetrics::create("test");

    // The run started, until finish() collects it.
    std::optional<std::future<std::vector<GetItemRecord>>> running;
    runtime::TaskHandle abortable;

    std::mutex mu;
    std::vector<std::size_t> groups;
    std::optional<PipelineCounts> counts;
    std::vector<std::pair<std::string, std::uint64_t>> reported;
    std::map<std::string, Bytes> cached;
    std::set<std::string> cache_keys;

    // Adds an object of `size` bytes read into regions of the given lengths (one buffer, the
    // regions back to back); a length in `null_at` gets a null address instead.
    void add(std::uint64_t object_id, std::uint64_t size, std::vector<std::uint64_t> region_lengths,
             std::set<std::size_t> null_at = {}, std::optional<std::size_t> file_length = std::nullopt) {
        files->add(object_id, file_length.value_or(size));
        std::uint64_t total = 0;
        for (auto len : region_lengths) total += len;
        buffers.push_back(std::make_unique<Bytes>(total, 0xee));
        auto base = reinterpret_cast<std::uint64_t>(buffers.back()->data());
        SharedFsScatterRequest r;
        r.metadata = shared_fs_record(object_id, size);
        r.key = r.metadata.key;
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < region_lengths.size(); ++i) {
            r.regions.push_back({null_at.count(i) ? 0 : base + offset, region_lengths[i]});
            offset += region_lengths[i];
        }
        r.started = std::chrono::steady_clock::now();
        r.index = requests.size();
        requests.push_back(std::move(r));
    }

    // Adds `n` objects of `size` bytes, each into one region of its size.
    void add_many(std::size_t n, std::uint64_t size) {
        for (std::size_t i = 0; i < n; ++i) add(requests.size() + 1, size, {size});
    }

    std::shared_ptr<PipelineEnv> env() {
        auto e = std::make_shared<PipelineEnv>();
        auto files_handle = files;
        e->read_cloned = [files_handle](std::uint64_t, tier::Slot slot) {
            return StandInFiles::read(files_handle, slot.offset);
        };
        e->read_pinned = [files_handle](tier::Slot slot, PinnedPoolBuf buf) {
            return StandInFiles::read_into(files_handle, slot.offset, std::move(buf));
        };
        if (auto fs = real_files) {
            e->read_cloned = [fs](std::uint64_t object_id, tier::Slot slot) {
                return fs->read_cloned(object_id, std::move(slot));
            };
            e->read_pinned = [fs](tier::Slot slot, PinnedPoolBuf buf) {
                return fs->read_pinned(std::move(slot), std::move(buf));
            };
            if (batched) {
                e->read_batch = [fs](std::vector<tier::shared_fs::ObjectFileRead> reads, bool pinned) {
                    return fs->read_batch(std::move(reads), pinned);
                };
            }
        }
        e->should_cache = [this](std::string key, model::ObjectMetadata) -> Task<bool> {
            bool admit;
            {
                std::lock_guard lock(mu);
                admit = cache_keys.count(key) > 0;
            }
            co_return admit;
        };
        e->cache_payload = [this](std::string key, model::ObjectMetadata, ScatterPayload payload) -> Task<void> {
            auto bytes = std::move(payload).take_bytes();
            std::lock_guard lock(mu);
            cached[key] = std::move(bytes);
            co_return;
        };
        e->report_access = [this](std::string key, std::uint64_t bytes) {
            std::lock_guard lock(mu);
            reported.emplace_back(std::move(key), bytes);
        };
        e->hits = metrics->get_hit_shared_fs_total;
        e->on_group = [this](std::size_t n) {
            std::lock_guard lock(mu);
            groups.push_back(n);
        };
        e->on_wait = [this](const PipelineCounts& c) {
            std::lock_guard lock(mu);
            counts = c;
        };
        return e;
    }

    // Starts the run; finish() collects its records.
    void start(RequestDeadline deadline) {
        running = boost::asio::co_spawn(test_runtime().new_strand(), run_with(env(), requests, deadline),
                                        boost::asio::use_future);
    }

    // Starts the run inside a task whose caller may give up on it.
    runtime::TaskHandle start_abortable() {
        abortable = runtime::TaskHandle::spawn(test_runtime().executor(), run_dropping_records(env(), requests));
        return abortable;
    }

    std::vector<GetItemRecord> run(RequestDeadline deadline) {
        start(deadline);
        return finish();
    }

    std::vector<GetItemRecord> finish() {
        auto fut = std::move(*running);
        running.reset();
        if (fut.wait_for(kRunLimit) != std::future_status::ready) {
            // The run still uses this harness: there is no safe way on.
            ADD_FAILURE() << "the pipeline did not finish";
            std::abort();
        }
        return fut.get();
    }

    // Lets every read end and waits for a run still going; the copy permits are back by now.
    void drain() {
        if (!running && !abortable.valid()) return;
        files->open_all();
        const bool ended = running ? running->wait_for(kRunLimit) == std::future_status::ready
                                   : wait_until([&] { return abortable.finished(); });
        if (!ended) {
            ADD_FAILURE() << "the pipeline did not finish after a failed test";
            std::abort();
        }
    }

    // Waits until the run sits waiting with exactly these counts. Only for states the run stays
    // in until the test lets something happen (no read can end, no group can start or end):
    // the last report then is that state, however slowly the run got there.
    ::testing::AssertionResult settles_at(std::uint64_t reads, std::uint64_t ready, std::uint64_t groups_in_flight) {
        const PipelineCounts want{reads, ready, groups_in_flight};
        const auto is_want = [&](const std::optional<PipelineCounts>& c) {
            return c && c->reads_in_flight == want.reads_in_flight && c->ready == want.ready &&
                   c->groups_in_flight == want.groups_in_flight;
        };
        if (wait_until([&] { return is_want(last_counts()); })) return ::testing::AssertionSuccess();
        const auto seen = last_counts();
        return ::testing::AssertionFailure()
               << "want reads/ready/groups " << reads << "/" << ready << "/" << groups_in_flight << ", last seen "
               << (seen ? std::to_string(seen->reads_in_flight) + "/" + std::to_string(seen->ready) + "/" +
                              std::to_string(seen->groups_in_flight)
                        : std::string("nothing"));
    }
    // Waits until exactly `n` reads wait at their gates (every other read has ended or never began).
    ::testing::AssertionResult reads_at_gates(int n) {
        if (wait_until([&] { return files->in_flight.load() == n; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "want " << n << " reads at their gates, last seen "
                                             << files->in_flight.load();
    }
    // Waits until exactly `n` copy groups wait for a copy permit. A group is a task of its own
    // that may first run well after the run counted it; once it waits here it has taken the
    // deadline's remaining budget, so a clock moved later no longer ends the wait.
    ::testing::AssertionResult groups_at_permits(std::size_t n) {
        if (wait_until([&] { return copy_semaphore()->waiters() == n; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "want " << n << " groups waiting for copy permits, last seen "
                                             << copy_semaphore()->waiters();
    }
    std::optional<PipelineCounts> last_counts() {
        std::lock_guard lock(mu);
        return counts;
    }
    std::vector<std::size_t> groups_now() {
        std::lock_guard lock(mu);
        return groups;
    }

    // Whether request i's regions hold its object's bytes (and nothing beyond them was written).
    ::testing::AssertionResult delivered(std::size_t i) const {
        const auto& r = requests[i];
        const auto expected = pattern(r.metadata.object_id, r.metadata.size);
        const auto& buf = *buffers[i];
        for (std::size_t j = 0; j < buf.size(); ++j) {
            const std::uint8_t want = j < expected.size() ? expected[j] : 0xee;
            if (buf[j] != want) return ::testing::AssertionFailure() << "request " << i << " byte " << j;
        }
        return ::testing::AssertionSuccess();
    }
};

std::map<std::size_t, const GetItemRecord*> by_index(const std::vector<GetItemRecord>& records) {
    std::map<std::size_t, const GetItemRecord*> out;
    for (const auto& r : records) EXPECT_TRUE(out.emplace(r.index, &r).second) << "index " << r.index << " twice";
    return out;
}

RequestDeadline manual_deadline(const std::shared_ptr<runtime::ManualTimeSource>& clock, std::uint64_t ms) {
    return RequestDeadline::from_timeout_ms(ms, clock);
}

TEST(PipelineWindow, SaturatingSumOfReadsAndCopyGroups) {
    struct Case {
        std::uint64_t reads, target, slots, window;
    };
    const Case cases[] = {
        {64, 8, 2, 80}, {0, 0, 0, 1}, {1, 8, 2, 17}, {kMax, 8, 2, kMax}, {1, kMax, 2, kMax}, {kMax - 15, 8, 2, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pipeline_read_window(c.reads, c.target, c.slots), c.window)
            << c.reads << " " << c.target << " " << c.slots;
    }
}

TEST(PipelineGroups, FullGroupOrFlushWithAFreeSlot) {
    struct Case {
        std::uint64_t ready;
        bool flush;
        std::uint64_t free_slots;
        bool blocked;
        std::uint64_t target;
        std::optional<std::uint64_t> len;
    };
    const Case cases[] = {
        {5, false, 2, false, 8, std::nullopt}, {5, true, 2, false, 8, 5},  {12, false, 2, false, 8, 8},
        {12, false, 0, false, 8, std::nullopt}, {12, true, 2, true, 8, std::nullopt},
        {0, true, 2, false, 8, std::nullopt},  {8, false, 1, false, 8, 8}, {5, false, 2, false, 0, 1},
        {0, false, 2, false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(next_ready_group_len(c.ready, c.flush, c.free_slots, c.blocked, c.target), c.len)
            << c.ready << " " << c.flush << " " << c.free_slots << " " << c.blocked << " " << c.target;
    }
}

TEST(PipelineStreams, ConsecutiveKeysAlternate) {
    const auto first = next_copy_stream_key();
    EXPECT_EQ(next_copy_stream_key(), 1 - first);
    EXPECT_EQ(next_copy_stream_key(), first);
}

TEST(Pipeline, EmptyBatchGivesNoRecordsEvenWithoutSharedFs) {
    auto env = std::make_shared<PipelineEnv>();
    auto out = kestrum::testing::run(run_with(env, {}, RequestDeadline::from_timeout_ms(1000)));
    EXPECT_TRUE(out.empty());
}

TEST(Pipeline, WithoutSharedFsEveryItemFails) {
    Harness h(false);
    h.add_many(3, 4096);
    auto env = std::make_shared<PipelineEnv>();
    auto out = kestrum::testing::run(run_with(env, h.requests, RequestDeadline::from_timeout_ms(1000)));
    ASSERT_EQ(out.size(), 3u);
    for (const auto& [index, record] : by_index(out)) {
        ASSERT_FALSE(record->result.ok());
        EXPECT_EQ(record->result.error().message(), "shared-fs is not configured on this client");
        EXPECT_EQ(record->outcome, GetOutcome::Miss);
    }
}

TEST(Pipeline, ThreeObjectsFormOneGroupOnlyAfterAllReads) {
    Harness h(true);
    h.add_many(3, 4096);
    h.start(RequestDeadline::from_timeout_ms(kNoLimitMs));
    ASSERT_TRUE(h.settles_at(3, 0, 0));
    // Each read ends on its own; the ones that ended wait in the ready list, not in a group.
    h.files->open(1);
    ASSERT_TRUE(h.settles_at(2, 1, 0));
    h.files->open(2);
    ASSERT_TRUE(h.settles_at(1, 2, 0));
    EXPECT_TRUE(h.groups_now().empty());
    h.files->open(3);
    auto out = h.finish();
    EXPECT_EQ(h.groups_now(), std::vector<std::size_t>{3});
    ASSERT_EQ(out.size(), 3u);
    for (const auto& [index, record] : by_index(out)) {
        ASSERT_TRUE(record->result.ok()) << record->result.error().message();
        EXPECT_EQ(record->result.value(), 4096u);
        EXPECT_EQ(record->outcome, GetOutcome::SharedFs);
        EXPECT_TRUE(h.delivered(index));
    }
    EXPECT_EQ(h.metrics->get_hit_shared_fs_total.get(), 3u);
}

TEST(Pipeline, TwentyObjectsCopyAsEightEightFourWithTheThirdGroupWaiting) {
    Harness h(false);
    h.add_many(20, 4096);
    // Both process-wide copy permits are taken, so the first two groups stay in flight.
    auto first = kestrum::testing::run(copy_semaphore()->acquire(1));
    auto second = kestrum::testing::run(copy_semaphore()->acquire(1));
    h.start(RequestDeadline::from_timeout_ms(kNoLimitMs));
    ASSERT_TRUE(h.settles_at(0, 4, 2));
    EXPECT_EQ(h.groups_now(), (std::vector<std::size_t>{8, 8}));
    // With one permit back a group finishes; only then do the last four form a group.
    first.release();
    auto out = h.finish();
    EXPECT_EQ(h.groups_now(), (std::vector<std::size_t>{8, 8, 4}));
    ASSERT_EQ(out.size(), 20u);
    for (const auto& [index, record] : by_index(out)) {
        ASSERT_TRUE(record->result.ok()) << record->result.error().message();
        EXPECT_TRUE(h.delivered(index));
    }
}

TEST(Pipeline, TheReadWindowBoundsReadsInFlight) {
    Harness h(true);
    h.add_many(100, 1024);
    h.start(RequestDeadline::from_timeout_ms(kNoLimitMs));
    // The default read concurrency of 64 plus two groups of eight.
    ASSERT_TRUE(h.settles_at(80, 0, 0));
    ASSERT_TRUE(h.reads_at_gates(80));
    for (std::uint64_t id = 1; id <= 100; ++id) h.files->open(id);
    auto out = h.finish();
    EXPECT_EQ(out.size(), 100u);
    EXPECT_EQ(h.files->max_in_flight.load(), 80);
}

TEST(Pipeline, EachItemFailsOrSucceedsOnItsOwnInOneGroup) {
    Harness h(false);
    struct Case {
        std::vector<std::uint64_t> regions;
        std::set<std::size_t> null_at;
        std::optional<std::size_t> file_length;
        std::string error;  // empty: success
    };
    const std::vector<Case> cases = {
        {{4096}, {}, std::nullopt, ""},
        {{2048, 2047}, {}, std::nullopt, "object k2: object is 4096 bytes, total dst capacity is 4095"},
        {{1000, 3096, 512}, {}, std::nullopt, ""},
        {{4096, 512}, {1}, std::nullopt, ""},  // a null region after the payload is never reached
        {{1000, 3096}, {1}, std::nullopt, "object k5: destination buffer pointer is null"},
        {{8192}, {}, std::nullopt, ""},  // capacity beyond the payload stays untouched
        {{4096}, {}, 4095, "object k7: shared-fs file holds 4095 bytes, metadata size is 4096"},
        {{8192}, {}, 4097, "object k8: shared-fs file holds 4097 bytes, metadata size is 4096"},
    };
    for (const auto& c : cases) h.add(h.requests.size() + 1, 4096, c.regions, c.null_at, c.file_length);
    for (const auto& r : h.requests) h.cache_keys.insert(r.key);
    auto out = h.run(RequestDeadline::from_timeout_ms(kNoLimitMs));
    ASSERT_EQ(out.size(), cases.size());
    auto records = by_index(out);
    std::set<std::string> reported_keys;
    for (const auto& [key, bytes] : h.reported) {
        reported_keys.insert(key);
        EXPECT_EQ(bytes, 4096u);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& r = *records.at(i);
        const auto key = h.requests[i].key;
        if (cases[i].error.empty()) {
            ASSERT_TRUE(r.result.ok()) << i << ": " << r.result.error().message();
            EXPECT_EQ(r.outcome, GetOutcome::SharedFs);
            EXPECT_TRUE(h.delivered(i));
            EXPECT_TRUE(reported_keys.count(key)) << key;
            ASSERT_TRUE(h.cached.count(key)) << key;
            EXPECT_EQ(h.cached.at(key), pattern(i + 1, 4096));
        } else {
            ASSERT_FALSE(r.result.ok()) << i;
            EXPECT_EQ(r.result.error().message(), cases[i].error);
            EXPECT_EQ(r.outcome, GetOutcome::Miss);
            EXPECT_FALSE(reported_keys.count(key)) << key;
            EXPECT_FALSE(h.cached.count(key)) << key;
        }
    }
    EXPECT_EQ(h.metrics->get_hit_shared_fs_total.get(), 4u);
}

TEST(Pipeline, ADeadlineExpiringAtEachStageNamesThatStage) {
    Harness h(true);
    h.add_many(83, 1024);
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    auto held = kestrum::testing::run(copy_semaphore()->acquire(2));
    h.start(manual_deadline(clock, kNoLimitMs));
    // 80 reads in flight, three requests wait outside the window. Every read has passed its
    // staging admission and waits at its gate before the clock moves: a step that started after
    // that would fail at once with the deadline and name no stage of its own.
    ASSERT_TRUE(h.settles_at(80, 0, 0));
    ASSERT_TRUE(h.reads_at_gates(80));
    for (std::uint64_t id = 1; id <= 16; ++id) h.files->open(id);
    ASSERT_TRUE(h.settles_at(64, 0, 2));  // two groups wait to copy
    // The same holds for the groups: a group that first asks for its copy permit after the clock
    // has moved finds the budget gone and fails at once, without copying.
    ASSERT_TRUE(h.groups_at_permits(2));
    h.files->open(17);
    ASSERT_TRUE(h.settles_at(63, 1, 2));  // one read is ready
    clock->advance_ms(kNoLimitMs + 1);
    h.files->open(18);  // a read that ends after the deadline
    ASSERT_TRUE(h.settles_at(62, 0, 2));
    held.release();  // the waiting groups copy, then find the deadline gone
    for (std::uint64_t id = 19; id <= 80; ++id) h.files->open(id);
    auto out = h.finish();
    ASSERT_EQ(out.size(), 83u);
    std::map<std::string, std::set<std::size_t>> by_label;
    for (const auto& [index, record] : by_index(out)) {
        ASSERT_FALSE(record->result.ok()) << index;
        EXPECT_TRUE(record->result.error().is_timeout()) << record->result.error().message();
        by_label[record->result.error().message()].insert(index);
    }
    auto indexes = [](std::size_t from, std::size_t to) {
        std::set<std::size_t> s;
        for (auto i = from; i <= to; ++i) s.insert(i);
        return s;
    };
    const std::string after = " timed out after 600000 ms";
    EXPECT_EQ(by_label["shared-fs scatter completion" + after], indexes(0, 15));
    EXPECT_EQ(by_label["shared-fs scatter submit" + after], indexes(16, 16));
    EXPECT_EQ(by_label["shared-fs batched read" + after], indexes(17, 79));
    EXPECT_EQ(by_label["shared-fs read pipeline" + after], indexes(80, 82));
    EXPECT_EQ(by_label.size(), 4u);
    // The groups copied before they were reported.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_TRUE(h.delivered(i));
}

TEST(Pipeline, BoundedWaitsForStagingAndCopyPermitsFailWithTheirLabels) {
    // The manual clock never moves, so only each wait's own timer can end it.
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    {
        Harness h(false);
        h.add_many(2, 1024);
        auto slots = transport::pinned_pool::pinned_slot_semaphore(false);
        auto held = kestrum::testing::run(slots->acquire(slots->available()));
        auto out = h.run(manual_deadline(clock, 200));
        ASSERT_EQ(out.size(), 2u);
        for (const auto& record : out) {
            ASSERT_FALSE(record.result.ok());
            EXPECT_TRUE(record.result.error().is_timeout());
            EXPECT_EQ(record.result.error().message(), "shared-fs pinned staging admission timed out after 200 ms");
        }
    }
    {
        Harness h(false);
        h.add_many(2, 1024);
        auto held = kestrum::testing::run(copy_semaphore()->acquire(2));
        auto out = h.run(manual_deadline(clock, 200));
        ASSERT_EQ(out.size(), 2u);
        for (const auto& record : out) {
            ASSERT_FALSE(record.result.ok());
            // The group's cause keeps its type under the group's own context.
            EXPECT_TRUE(record.result.error().is_timeout());
            EXPECT_EQ(record.result.error().message(),
                      "shared-fs scatter group failed: shared-fs copy admission timed out after 200 ms");
        }
        EXPECT_EQ(h.metrics->get_hit_shared_fs_total.get(), 0u);
    }
}

TEST(Pipeline, ACallerThatGivesUpStillWaitsForTheCopyInFlight) {
    Harness h(true);
    h.add_many(9, 1024);
    auto held = kestrum::testing::run(copy_semaphore()->acquire(2));
    auto task = h.start_abortable();
    for (std::uint64_t id = 1; id <= 8; ++id) h.files->open(id);
    ASSERT_TRUE(h.settles_at(1, 0, 1));
    ASSERT_TRUE(h.reads_at_gates(1));
    task.abort();
    // The ninth read is stopped; the group still waits for its copy permit.
    ASSERT_TRUE(h.reads_at_gates(0));
    EXPECT_FALSE(task.finished());
    held.release();
    ASSERT_TRUE(wait_until([&] { return task.finished(); }));
    EXPECT_TRUE(task.failed());
    for (std::size_t i = 0; i < 8; ++i) EXPECT_TRUE(h.delivered(i));
}

// Over the real shared-filesystem tier: the file of one object of the batch is recycled and
// filled with another object's bytes while its read job has it open (the read job's pause seam
// sits between its open and its read). That item is a miss with the removed-file failure, and
// nothing of it reaches the caller's regions, the counters or the hot cache; the others arrive.
TEST(PipelineFiles, AFileRecycledDuringItsReadIsAMissAndNeverCached) {
    kestrum::testing::TempDir dir(true);
    Harness h(false);
    h.real_files = std::make_shared<tier::shared_fs::SharedFsBackend>(
        model::SegmentId{"writer", 1},
        storage::SharedFsStorage::new_inner(storage::SharedFsConfig{dir.str(), storage::SharedFsBackendKind::Posix},
                                            std::nullopt));
    constexpr std::uint64_t kSize = 8192;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        h.add(id, kSize, {kSize});
        auto& m = h.requests.back().metadata;
        const auto path = storage::layout::object_path(dir.path(), m.key, id, 1);
        m.location.storage_ref = path.string();
        storage::test::write_file(path, pattern(id, kSize));
        h.cache_keys.insert(m.key);
    }
    const std::filesystem::path recycled(*h.requests[1].metadata.location.storage_ref);
    storage::test::PauseFirstReadOf pause(recycled, [&] { storage::test::recycle_and_refill(recycled, pattern(9, kSize)); });

    auto out = h.run(RequestDeadline::from_timeout_ms(kNoLimitMs));
    ASSERT_TRUE(pause.ran());
    ASSERT_EQ(out.size(), 3u);
    auto records = by_index(out);
    for (std::size_t i : {0u, 2u}) {
        ASSERT_TRUE(records.at(i)->result.ok()) << records.at(i)->result.error().message();
        EXPECT_TRUE(h.delivered(i));
        EXPECT_TRUE(h.cached.count(h.requests[i].key));
    }
    const auto& missed = *records.at(1);
    ASSERT_FALSE(missed.result.ok());
    EXPECT_EQ(missed.outcome, GetOutcome::Miss);
    EXPECT_EQ(missed.result.error().message(), "No such file or directory (os error 2)");
    EXPECT_EQ(*h.buffers[1], Bytes(kSize, 0xee));
    EXPECT_FALSE(h.cached.count(h.requests[1].key));
    EXPECT_EQ(h.reported.size(), 2u);
    EXPECT_EQ(h.metrics->get_hit_shared_fs_total.get(), 2u);
}

// Over the real tier, both ways of reading the files (one job per file, or the batch's files in
// a few joined jobs) give every item the same outcome: whole files arrive (a length that is
// not 4096-aligned through the buffered fall-back), a missing file, a file of another length
// and a file recycled during its read are misses with the same errors.
TEST(PipelineFiles, BatchedAndPerFileReadsGiveEachItemTheSameOutcome) {
    struct Item {
        const char* name;
        std::uint64_t size;
        std::size_t on_disk;  // 0: no file
        bool recycled;
    };
    const Item items[] = {
        {"aligned", 8192, 8192, false},
        {"unaligned length", 5000, 5000, false},
        {"missing", 4096, 0, false},
        {"another length", 8192, 4096, false},
        {"recycled during its read", 8192, 8192, true},
    };
    std::map<bool, std::vector<std::string>> outcomes;
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batched" : "per file");
        kestrum::testing::TempDir dir(true);
        Harness h(false);
        h.batched = batched;
        h.real_files = std::make_shared<tier::shared_fs::SharedFsBackend>(
            model::SegmentId{"writer", 1},
            storage::SharedFsStorage::new_inner(
                storage::SharedFsConfig{dir.str(), storage::SharedFsBackendKind::Posix}, std::nullopt));
        std::optional<std::filesystem::path> recycled;
        for (std::size_t i = 0; i < std::size(items); ++i) {
            const auto id = i + 1;
            h.add(id, items[i].size, {items[i].size});
            auto& m = h.requests.back().metadata;
            const auto path = storage::layout::object_path(dir.path(), m.key, id, 1);
            m.location.storage_ref = path.string();
            if (items[i].on_disk) storage::test::write_file(path, pattern(id, items[i].on_disk));
            if (items[i].recycled) recycled = path;
        }
        storage::test::PauseFirstReadOf pause(*recycled,
                                              [&] { storage::test::recycle_and_refill(*recycled, pattern(9, 8192)); });
        auto out = h.run(RequestDeadline::from_timeout_ms(kNoLimitMs));
        ASSERT_TRUE(pause.ran());
        ASSERT_EQ(out.size(), std::size(items));
        auto records = by_index(out);
        for (std::size_t i = 0; i < std::size(items); ++i) {
            SCOPED_TRACE(items[i].name);
            const auto& r = *records.at(i);
            if (r.result.ok()) {
                EXPECT_EQ(*h.buffers[i], pattern(i + 1, items[i].size));
                outcomes[batched].push_back("ok");
            } else {
                EXPECT_EQ(r.outcome, GetOutcome::Miss);
                // The two runs have roots of their own.
                auto message = r.result.error().message();
                const auto canonical = std::filesystem::canonical(dir.path()).string();
                if (auto at = message.find(canonical); at != std::string::npos) message.replace(at, canonical.size(), "<root>");
                outcomes[batched].push_back(std::move(message));
            }
        }
    }
    EXPECT_EQ(outcomes[true], outcomes[false]);
    const auto& got = outcomes[true];
    ASSERT_EQ(got.size(), std::size(items));
    EXPECT_EQ(got[0], "ok");
    EXPECT_EQ(got[1], "ok");
    EXPECT_EQ(got[2], "No such file or directory (os error 2)");
    EXPECT_EQ(got[3], "shared-fs object file <root>/7a/object-4-v1.data has 4096 bytes, expected 8192");
    EXPECT_EQ(got[4], "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrum::client::shared_fs_pipeline
