// The batch reads end to end: a reader, a holder and a shared-filesystem writer started over TCP
// on 127.0.0.1 against one redis-server, sharing a POSIX shared-filesystem root on disk. Whole
// objects, byte ranges and the submit-only local read, with their per-item outcomes, counters
// and summary lines; leases that keep a local object's bytes through a racing remove; a local
// copy that runs inline when small and on the blocking pool when large; and a local copy that is
// always over before the call returns.

#include <map>
#include <mutex>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <fmt/format.h>
#include <sstream>
#include <future>
#include <limits>
#include <latch>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrum/client/read/access.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/local_copy.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/storage/object_read.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/tcp/connection_pool.hpp"
#include "fixtures/held_runtime.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::client::testing {
namespace {

constexpr std::size_t kSize = 4096;

// Caller memory for one item: `regions` back to back in one buffer filled with `poison`. Copies
// share the buffer.
struct Target {
    Target(std::vector<std::uint64_t> lengths, std::uint8_t poison = 0xee) : poison(poison) {
        std::uint64_t total = 0;
        for (auto len : lengths) total += len;
        buffer->assign(total, poison);
        std::uint64_t offset = 0;
        for (auto len : lengths) {
            regions.push_back({reinterpret_cast<std::uint64_t>(buffer->data()) + offset, len});
            offset += len;
        }
    }
    std::uint8_t poison;
    std::shared_ptr<std::vector<std::uint8_t>> buffer = std::make_shared<std::vector<std::uint8_t>>();
    std::vector<transport::MemRegion> regions;

    // Whether the buffer starts with bytes [from, from + n) of a payload of `fill` and holds the
    // poison after them.
    ::testing::AssertionResult holds(std::uint8_t fill, std::size_t from, std::size_t n) const {
        for (std::size_t i = 0; i < buffer->size(); ++i) {
            const std::uint8_t want = i < n ? payload_byte(fill, from + i) : poison;
            if ((*buffer)[i] != want) return ::testing::AssertionFailure() << "byte " << i;
        }
        return ::testing::AssertionSuccess();
    }
    bool untouched() const {
        for (auto b : *buffer) {
            if (b != poison) return false;
        }
        return true;
    }
};

// Reads of `keys`, each whole into a target of kSize bytes of its own (appended to `targets`).
std::vector<ScatterGetItem> whole_items(const std::vector<std::string>& keys, std::vector<Target>& targets) {
    targets.reserve(targets.size() + keys.size());
    std::vector<ScatterGetItem> items;
    for (const auto& key : keys) {
        targets.emplace_back(std::vector<std::uint64_t>{kSize});
        items.push_back({key, targets.back().regions});
    }
    return items;
}

// The touches a holder's store takes, counted per object from the moment this is made.
class HolderTouches {
public:
    explicit HolderTouches(const ClientPtr& holder) {
        holder->local_dram()->store().add_touch_hook([state = state_](std::uint64_t id) {
            std::lock_guard lock(state->mu);
            ++state->count[id];
        });
    }
    void clear() {
        std::lock_guard lock(state_->mu);
        state_->count.clear();
    }
    // Whether `objects` objects were touched since the last clear, each `times` times.
    ::testing::AssertionResult each(std::size_t objects, int times) const {
        std::lock_guard lock(state_->mu);
        if (state_->count.size() != objects) {
            return ::testing::AssertionFailure() << state_->count.size() << " objects touched, not " << objects;
        }
        for (const auto& [id, n] : state_->count) {
            if (n != times) return ::testing::AssertionFailure() << "object " << id << " touched " << n << " times";
        }
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult each_once(std::size_t objects) const { return each(objects, 1); }

private:
    struct State {
        std::mutex mu;
        std::map<std::uint64_t, int> count;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class BatchGetTest : public ::testing::Test {
protected:
    void SetUp() override {
        const storage::SharedFsConfig fs{(root.path() / "shared").string(), storage::SharedFsBackendKind::Posix};
        fs_policy->placement = {tier::TierClass::SharedFs};
        fs_policy->bypass = {};
        fs_writer = builder_for("fs-writer", open_store(server)).shared_fs(fs).placement_policy(fs_policy).try_build();
        holder = builder_for("holder", open_store(server)).try_build();
        reader = builder_for("reader", open_store(server)).shared_fs(fs).try_build();
        for (const auto& c : {fs_writer, holder, reader}) run(start(c));
    }
    void TearDown() override {
        set_local_copy_pause(nullptr);
        set_remote_touch_pause(nullptr);
        transport::set_inline_copy_max_bytes(transport::kInlineCopyMaxBytes);
        for (const auto& c : {reader, holder, fs_writer}) run(stop(c));
    }

    std::vector<Result<std::uint64_t>> get(std::vector<ScatterGetItem> items,
                                           model::GetOptions options = model::GetOptions::defaults()) {
        return run(get_raw_scatter_batch(reader, std::move(items), options));
    }

    // Reads `keys` whole, each into a target of its own, and checks that item i got the payload
    // of `fill(i)`; `batch` names the read in failures.
    template <class Fill>
    void read_back(const std::vector<std::string>& keys, Fill fill, int batch) {
        std::vector<Target> targets;
        auto got = get(whole_items(keys, targets));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            ASSERT_TRUE(got[i].ok()) << batch << "/" << i << ": " << got[i].error().message();
            EXPECT_TRUE(targets[i].holds(fill(i), 0, kSize)) << batch << "/" << i;
        }
    }

    // Puts `n` objects on the holder, object i of payload `fill(i)`, and reads them once: the
    // reader then has their records cached, and the touches of that first read are over. Their keys.
    template <class Fill>
    std::vector<std::string> held_and_read_once(const std::string& prefix, std::size_t n, Fill fill) {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < n; ++i) {
            keys.push_back(prefix + std::to_string(i));
            put_published(holder, store, payloads, {keys[i]}, kSize, fill(i));
        }
        std::vector<Target> targets;
        for (const auto& r : get(whole_items(keys, targets))) EXPECT_TRUE(r.ok()) << r.error().message();
        EXPECT_TRUE(wait_until([&] { return reader->runtime()->follow_ups_running() == 0; }));
        return keys;
    }

    RedisServer server;
    kestrum::testing::TempDir root{true};
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    std::shared_ptr<ScriptedPolicy> fs_policy = std::make_shared<ScriptedPolicy>();
    ClientPtr fs_writer, holder, reader;
    Payloads payloads;
};

TEST_F(BatchGetTest, EachItemEndsByWhereItsObjectIsAndTheSummaryCountsThem) {
    put_published(reader, store, payloads, {"mine", "mine-small"}, kSize, 1);
    put_published(holder, store, payloads, {"theirs"}, kSize, 2);
    put_published(fs_writer, store, payloads, {"cold", "cold-small"}, kSize, 3);
    ASSERT_EQ(record_of(store, "cold")->location.tier, model::Tier::SharedFs);

    std::vector<Target> targets{Target({kSize}), Target({1000, 3096, 100}), Target({kSize}), Target({kSize}),
                                Target({kSize - 1}), Target({kSize - 1, 0}), Target({2000, 2096})};
    const std::vector<std::string> keys{"mine", "theirs", "cold", "absent", "mine-small", "cold-small", "mine"};
    std::vector<ScatterGetItem> items;
    for (std::size_t i = 0; i < keys.size(); ++i) items.push_back({keys[i], targets[i].regions});
    const auto& m = *reader->metrics();
    const auto before_total = m.get_total.get();
    const auto before_miss = m.get_miss_total.get();
    log::Capture capture;

    auto out = get(items);
    ASSERT_EQ(out.size(), keys.size());
    struct Want {
        std::uint8_t fill;
        std::string error;  // empty: a hit of kSize bytes
    };
    const std::vector<Want> want{
        {1, ""},
        {2, ""},
        {3, ""},
        {0, "cache miss: absent"},
        {0, "object mine-small is 4096 bytes, total dst capacity is 4095"},
        {0, "object cold-small: object is 4096 bytes, total dst capacity is 4095"},
        {1, ""},
    };
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (want[i].error.empty()) {
            ASSERT_TRUE(out[i].ok()) << keys[i] << ": " << out[i].error().message();
            EXPECT_EQ(out[i].value(), kSize);
            EXPECT_TRUE(targets[i].holds(want[i].fill, 0, kSize)) << keys[i];
        } else {
            ASSERT_FALSE(out[i].ok()) << keys[i];
            EXPECT_EQ(out[i].error().message(), want[i].error);
        }
    }
    EXPECT_TRUE(out[3].error().is_cache_miss());

    EXPECT_EQ(m.get_total.get() - before_total, keys.size());
    EXPECT_EQ(m.get_miss_total.get() - before_miss, 3u);
    EXPECT_EQ(m.get_hit_local_total.get(), 2u);
    EXPECT_EQ(m.get_hit_remote_total.get(), 1u);
    EXPECT_EQ(m.get_hit_shared_fs_total.get(), 1u);
    const auto summary = capture.with_message("get_raw_scatter_batch");
    ASSERT_EQ(summary.size(), 1u);
    const std::vector<std::pair<std::string, std::string>> fields{
        {"client_id", "reader"}, {"items", "7"},          {"hit", "4"},    {"miss", "3"},
        {"local_hits", "2"},     {"remote_hits", "1"},    {"shared_fs_hits", "1"},
        {"bytes", std::to_string(4 * kSize)},
    };
    for (const auto& [name, value] : fields) {
        ASSERT_TRUE(summary[0].field(name)) << name;
        EXPECT_EQ(*summary[0].field(name), value) << name;
    }
    for (const auto* name : {"lookup_us", "classify_us", "data_us", "elapsed_us", "throughput_mib_s"}) {
        EXPECT_TRUE(summary[0].field(name)) << name;
    }
    EXPECT_EQ(capture.with_message("get_raw_scatter item miss").size(), 3u);
    EXPECT_EQ(capture.with_message("get_raw_scatter item").size(), 4u);
}

// TCP connections of this process to `port` on 127.0.0.1 that are open or were closed lately
// (TIME_WAIT): each stands for one connect.
std::size_t connects_to(int port) {
    std::ifstream f("/proc/self/net/tcp");
    std::string line;
    std::getline(f, line);  // the header
    std::size_t n = 0;
    const auto remote = fmt::format("0100007F:{:04X}", port);
    while (std::getline(f, line)) {
        std::istringstream fields(line);
        std::string slot, local, rem;
        fields >> slot >> local >> rem;
        if (rem == remote) ++n;
    }
    return n;
}

// A batch of 32 reads from one holder (and the touches that follow its hits) runs no more
// exchanges at once than the transport keeps idle connections to it, on each runtime context:
// the warm-up batch opens at most the pool's count for one endpoint, and later batches, with
// their touches, open none. (This suite runs with a long I/O limit, so the pool never ages out a
// connection between batches on a slow machine.)
// A batch's reads from one holder go back to back on one connection, and the touches that
// follow its hits go out together on the connection the reads left: warm batches open no
// connection at all, and each batch touches each object it read once.
TEST_F(BatchGetTest, BatchesFromOneHolderOpenNoConnectionAfterTheFirst) {
    constexpr std::size_t kItems = 32;
    constexpr int kRounds = 3;
    // Each item has a payload of its own and reads into a buffer of its own, so an item whose
    // bytes landed in another item's memory shows.
    const auto fill = [](std::size_t i) { return static_cast<std::uint8_t>(16 + i); };
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kItems; ++i) {
        keys.push_back("far" + std::to_string(i));
        put_published(holder, store, payloads, {keys[i]}, kSize, fill(i));
    }
    HolderTouches touches(holder);
    const auto endpoint = holder->data_plane_addr();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const auto before = connects_to(port);

    std::vector<std::size_t> after;
    for (int round = 0; round <= kRounds; ++round) {
        touches.clear();
        std::vector<Target> targets;
        auto items = whole_items(keys, targets);
        const auto hits = reader->metrics()->get_hit_remote_total.get();
        auto got = get(std::move(items));
        for (std::size_t i = 0; i < kItems; ++i) {
            ASSERT_TRUE(got[i].ok()) << i << ": " << got[i].error().message();
            EXPECT_TRUE(targets[i].holds(fill(i), 0, kSize)) << i;
        }
        ASSERT_EQ(reader->metrics()->get_hit_remote_total.get(), hits + kItems) << "round " << round;
        // The touches that follow the hits have run (and connected, had they needed to).
        ASSERT_TRUE(wait_until([&] { return reader->runtime()->follow_ups_running() == 0; }));
        after.push_back(connects_to(port) - before);
        EXPECT_TRUE(touches.each_once(kItems)) << "round " << round;
    }
    // The first batch's lookup goes to Redis and may carry on on another context than the
    // later ones, whose records are cached: the count is steady from the second batch on.
    EXPECT_GE(after[0], 1u);
    EXPECT_LE(after[1], 2u);
    for (int round = 2; round <= kRounds; ++round) EXPECT_EQ(after[round], after[1]) << "round " << round;
}

// Batches sent right behind one another, each while the touch round of the one before may be
// starting on the same context: a touch round runs only while no read of that holder does there,
// on the connection the reads left idle, so the stream opens no connection after the first batch
// (one more beside the reads' would have the holder serve two of a batch's stripes on one thread),
// every batch reads its own bytes and each read is touched once.
TEST_F(BatchGetTest, BatchesRightBehindTheirTouchRoundsOpenNoConnectionBesideTheReads) {
    constexpr std::size_t kItems = 4;
    constexpr int kBatches = 200;
    const auto fill = [](std::size_t i) { return static_cast<std::uint8_t>(100 + i); };
    const auto keys = held_and_read_once("behind", kItems, fill);
    // The first read's lookup went to Redis and may have carried on on another context: one more
    // read from the cached records opens what the stream's context needs.
    std::vector<Target> warm;
    for (const auto& r : get(whole_items(keys, warm))) ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(wait_until([&] { return reader->runtime()->follow_ups_running() == 0; }));
    const auto endpoint = holder->data_plane_addr();
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    const auto before = connects_to(port);
    HolderTouches touches(holder);
    for (int b = 0; b < kBatches; ++b) {
        read_back(keys, fill, b);
        if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_TRUE(wait_until([&] { return reader->runtime()->follow_ups_running() == 0; }));
    EXPECT_EQ(connects_to(port), before);
    EXPECT_TRUE(touches.each(kItems, kBatches));
}

// A batch read from one holder, and how many turns of that holder's gate were free on the
// batch's context before it started and at the moment it answered.
struct GateAtAnswer {
    std::vector<Result<std::uint64_t>> got;
    std::size_t free_before = 0;
    std::size_t free_at_answer = 0;
};
runtime::Task<GateAtAnswer> get_watching_gate(ClientPtr reader, std::vector<ScatterGetItem> items,
                                              std::string endpoint) {
    const auto ex = co_await boost::asio::this_coro::executor;
    const auto gate = reader->data_plane_gates()->gate(endpoint, ex);
    GateAtAnswer out;
    out.free_before = gate->available();
    auto batch = get_raw_scatter_batch(reader, std::move(items), model::GetOptions::defaults());
    out.got = co_await std::move(batch);
    out.free_at_answer = gate->available();
    co_return out;
}

// The touch that tells a holder of a batch's hits there starts only once the batch has given its
// answer, on the batch's own context: at the answer it holds no turn of the holder's gate (it
// would if it had started). Then it tells the holder of every object once.
TEST_F(BatchGetTest, AHoldersHitsAreTouchedOnlyAfterTheBatchAnswered) {
    constexpr std::size_t kItems = 4;
    const auto fill = [](std::size_t i) { return static_cast<std::uint8_t>(40 + i); };
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kItems; ++i) {
        keys.push_back("told" + std::to_string(i));
        put_published(holder, store, payloads, {keys[i]}, kSize, fill(i));
    }
    HolderTouches touches(holder);
    // The first batch finds the records in Redis, the second in the reader's cache.
    for (int round = 0; round < 2; ++round) {
        touches.clear();
        std::vector<Target> targets;
        auto items = whole_items(keys, targets);
        auto seen = run(get_watching_gate(reader, std::move(items), holder->data_plane_addr()));
        ASSERT_EQ(seen.got.size(), kItems);
        for (std::size_t i = 0; i < kItems; ++i) {
            ASSERT_TRUE(seen.got[i].ok()) << i << ": " << seen.got[i].error().message();
            EXPECT_TRUE(targets[i].holds(fill(i), 0, kSize)) << i;
        }
        EXPECT_GT(seen.free_before, 0u) << "round " << round;
        EXPECT_EQ(seen.free_at_answer, seen.free_before) << "round " << round;
        ASSERT_TRUE(wait_until([&] { return reader->runtime()->follow_ups_running() == 0; }));
        EXPECT_TRUE(touches.each_once(kItems)) << "round " << round;
    }
}

// The holder-touch rounds a test saw at the sender's seam: how many ids each took. The first one
// is held there until `released` (for 30 s at most, so a test that fails first still ends).
struct TouchRounds {
    std::mutex mu;
    std::vector<std::size_t> rounds;
    std::atomic<bool> released{false};
};
runtime::Task<void> hold_first_touch_round(std::shared_ptr<TouchRounds> seen, std::size_t ids) {
    bool first = false;
    {
        std::lock_guard lock(seen->mu);
        seen->rounds.push_back(ids);
        first = seen->rounds.size() == 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (first && !seen->released.load() && std::chrono::steady_clock::now() < until) {
        auto nap = runtime::sleep_for(std::chrono::milliseconds(1));
        co_await std::move(nap);
    }
}

// Batches that read from a holder while its touch round is under way only queue their hits: the
// next round tells the holder of all of them in one exchange, each read counted once. Held at the
// start of the first round (after it took the first batch's hits), three more batches answer;
// the second round then carries their twelve touches, and no third round is needed.
TEST_F(BatchGetTest, BatchesWhileAHoldersTouchIsUnderWayShareItsNextRound) {
    constexpr std::size_t kItems = 4;
    constexpr int kBatches = 4;
    const auto fill = [](std::size_t i) { return static_cast<std::uint8_t>(60 + i); };
    const auto keys = held_and_read_once("shared-round", kItems, fill);
    HolderTouches touches(holder);
    auto seen = std::make_shared<TouchRounds>();
    set_remote_touch_pause([seen](std::size_t ids) { return hold_first_touch_round(seen, ids); });
    const auto rounds_before = reader->runtime()->remote_touches()->rounds();
    const auto rounds_seen = [&] {
        std::lock_guard lock(seen->mu);
        return seen->rounds.size();
    };
    for (int b = 0; b < kBatches; ++b) {
        read_back(keys, fill, b);
        if (::testing::Test::HasFatalFailure()) return;
        if (b == 0) {
            ASSERT_TRUE(wait_until([&] { return rounds_seen() == 1; }));
        }
    }
    seen->released = true;
    ASSERT_TRUE(wait_until([&] { return reader->runtime()->follow_ups_running() == 0; }));
    set_remote_touch_pause(nullptr);
    {
        std::lock_guard lock(seen->mu);
        EXPECT_EQ(seen->rounds, (std::vector<std::size_t>{kItems, kItems * (kBatches - 1)}));
    }
    EXPECT_EQ(reader->runtime()->remote_touches()->rounds() - rounds_before, 2u);
    EXPECT_TRUE(touches.each(kItems, kBatches));
}

// Batches from several threads at once (so from several contexts) read from one holder while its
// touch rounds come and go: every batch reads back its own bytes, and once the rounds have ended
// the holder has counted each read of each object exactly once, none lost to a round that was
// ending or starting as a batch queued its hits.
TEST_F(BatchGetTest, ConcurrentBatchesFromOneHolderEachHaveEveryReadTouchedOnce) {
    constexpr std::size_t kItems = 4;
    constexpr int kThreads = 4;
    constexpr int kBatches = 8;
    const auto fill = [](std::size_t i) { return static_cast<std::uint8_t>(80 + i); };
    const auto keys = held_and_read_once("many-rounds", kItems, fill);
    HolderTouches touches(holder);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int b = 0; b < kBatches; ++b) {
                std::vector<Target> targets;
                auto got = get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), reader,
                                                          whole_items(keys, targets), model::GetOptions::defaults());
                for (std::size_t i = 0; i < kItems; ++i) {
                    if (!got.at(i).ok() || !targets[i].holds(fill(i), 0, kSize)) ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE(wait_until([&] { return reader->runtime()->follow_ups_running() == 0; }));
    EXPECT_TRUE(touches.each(kItems, kThreads * kBatches));
}

TEST_F(BatchGetTest, ALookupThatRunsOutOfTimeFailsEveryItemWithoutASummary) {
    put_published(reader, store, payloads, {"mine"}, kSize, 1);
    Target a({kSize}), b({kSize});
    log::Capture capture;
    const auto before_miss = reader->metrics()->get_miss_total.get();
    auto out = run(get_raw_scatter_batch_within(reader, {{"mine", a.regions}, {"absent", b.regions}},
                                                model::GetOptions::defaults(), spent_deadline()));
    ASSERT_EQ(out.size(), 2u);
    for (const auto& r : out) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "batch metadata lookup failed: request timed out after 1 ms");
        EXPECT_TRUE(r.error().is_timeout());
    }
    EXPECT_EQ(reader->metrics()->get_miss_total.get() - before_miss, 2u);
    EXPECT_TRUE(capture.with_message("get_raw_scatter_batch").empty());
    EXPECT_TRUE(a.untouched());
}

TEST_F(BatchGetTest, AnEmptyBatchReturnsNothingAndStillLogsItsSummary) {
    log::Capture capture;
    EXPECT_TRUE(get({}).empty());
    const auto summary = capture.with_message("get_raw_scatter_batch");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(*summary[0].field("items"), "0");
    EXPECT_EQ(*summary[0].field("throughput_mib_s"), "0");
}

// A remove runs while the local copy job is held before its copy: the object's bytes stay
// leased, so a new object cannot take its range and the reader still gets the removed object's
// bytes.
TEST_F(BatchGetTest, ARemoveDuringTheLocalCopyNeverHandsOverAnotherObjectsBytes) {
    // The copy is held on the blocking pool, where holding it stalls no runtime thread.
    transport::set_inline_copy_max_bytes(0);
    auto small = builder_for("small", open_store(server), nullptr, kSize).try_build();
    run(start(small));
    put_published(small, store, payloads, {"first"}, kSize, 5);
    std::promise<void> entered, go;
    auto go_future = go.get_future().share();
    std::atomic<bool> paused{false};
    set_local_copy_pause([&] {
        if (paused.exchange(true)) return;
        entered.set_value();
        go_future.wait_for(std::chrono::seconds(60));
    });
    Target target({kSize});
    auto reading = std::async(std::launch::async, [&] {
        return run(get_raw_scatter_batch(small, {{"first", target.regions}}, model::GetOptions::defaults()));
    });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(run(remove(small, "first")));
    // The arena has room for one object only; the removed one's range is still leased.
    auto second = put_batch(small, {payloads.item("second", kSize, 9)});
    go.set_value();
    auto out = reading.get();
    ASSERT_TRUE(out[0].ok()) << out[0].error().message();
    EXPECT_TRUE(target.holds(5, 0, kSize));
    if (second[0].ok()) {
        EXPECT_NE(run(lookup_objects(small, {"second"}))[0].value()->location.offset, 0u);
    }
    run(stop(small));
}

// The deadline runs out while the local copy is held back: the call still waits for the copy,
// reports the time-out, and nothing reaches the caller's memory after it returned. The same
// whether the copy runs on the blocking pool, inline on a runtime thread, or on the caller's own
// thread (a batch served from memory).
TEST_F(BatchGetTest, ALocalCopyPastTheDeadlineIsOverBeforeTheCallReturns) {
    put_published(reader, store, payloads, {"mine", "also-mine"}, kSize, 7);
    enum class Where { Pool, RuntimeThread, CallersThread };
    for (const auto where : {Where::Pool, Where::RuntimeThread, Where::CallersThread}) {
        SCOPED_TRACE(static_cast<int>(where));
        transport::set_inline_copy_max_bytes(where == Where::Pool ? 0 : transport::kInlineCopyMaxBytes);
        std::atomic<bool> released{false};
        std::atomic<bool> on_runtime{false};
        std::atomic<std::thread::id> copier{};
        set_local_copy_pause([&] {
            on_runtime = runtime::on_runtime_thread();
            copier = std::this_thread::get_id();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            released = true;
        });
        Target a({kSize}), b({kSize});
        // The manual clock stands still, so the steps before the copy cannot run out of time;
        // only the wait for the copy job, 100 ms of real time, can.
        auto clock = std::make_shared<runtime::ManualTimeSource>();
        auto deadline = runtime::RequestDeadline::from_timeout_ms(100, clock);
        std::vector<ScatterGetItem> items{{"mine", a.regions}, {"also-mine", b.regions}};
        std::vector<Result<std::uint64_t>> out;
        if (where == Where::CallersThread) {
            auto here = get_raw_scatter_batch_here(reader, items, model::GetOptions::defaults(), deadline);
            ASSERT_TRUE(here);
            out = std::move(*here);
            EXPECT_EQ(copier.load(), std::this_thread::get_id());
        } else {
            out = run(get_raw_scatter_batch_within(reader, std::move(items), model::GetOptions::defaults(), deadline));
        }
        EXPECT_TRUE(released.load());
        EXPECT_EQ(on_runtime.load(), where == Where::RuntimeThread);
        std::fill(a.buffer->begin(), a.buffer->end(), 0xee);
        std::fill(b.buffer->begin(), b.buffer->end(), 0xee);
        set_local_copy_pause(nullptr);
        // Give a copy that outlived the call every chance to land.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(a.untouched());
        EXPECT_TRUE(b.untouched());
        for (const auto& r : out) {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().is_timeout());
            EXPECT_EQ(r.error().message(),
                      "local scatter batch timed out: local scatter batch timed out after 100 ms");
        }
    }
}

// A batch answered from memory (this arena's objects, a miss the negative cache knows) runs on
// the caller's thread: it completes while every runtime thread is held, and its copy runs on
// the calling thread. A batch with an item that needs I/O (a key Redis must answer, a peer's
// object) is handed to the runtime and completes there. Bytes, errors and counters are the same
// either way.
TEST_F(BatchGetTest, ABatchFromMemoryRunsOnTheCallersThreadAndOneNeedingIOOnTheRuntime) {
    put_published(reader, store, payloads, {"mine", "also-mine"}, kSize, 1);
    put_published(holder, store, payloads, {"theirs"}, kSize, 2);
    std::atomic<std::thread::id> copier{};
    set_local_copy_pause([&] { copier = std::this_thread::get_id(); });
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        bool absent_known;  // "absent" is in the negative cache before the call
        bool here;
    };
    const std::vector<Case> cases{
        {"this arena's objects", {"mine", "also-mine"}, false, true},
        {"a key Redis must answer", {"mine", "absent"}, false, false},
        {"a miss the negative cache knows", {"mine", "absent"}, true, true},
        {"a peer's object", {"also-mine", "theirs"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        copier = std::thread::id{};
        std::vector<Target> targets;
        std::vector<ScatterGetItem> items;
        for (std::size_t i = 0; i < c.keys.size(); ++i) targets.emplace_back(std::vector<std::uint64_t>{kSize});
        for (std::size_t i = 0; i < c.keys.size(); ++i) items.push_back({c.keys[i], targets[i].regions});
        auto& cache = *reader->metadata_cache();
        {
            auto guard = cache.mu.lock_blocking();
            if (c.absent_known) {
                cache.value.missing.insert("absent");
            } else {
                cache.value.missing.remove("absent");
            }
        }
        const auto total_before = reader->metrics()->get_total.get();
        const auto local_before = reader->metrics()->get_hit_local_total.get();
        std::vector<Result<std::uint64_t>> out;
        if (c.here) {
            kestrum::testing::HeldRuntime held;
            out = get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), reader, std::move(items),
                                                 model::GetOptions::defaults());
        } else {
            out = get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), reader, std::move(items),
                                                 model::GetOptions::defaults());
        }
        EXPECT_EQ(copier.load() == std::this_thread::get_id(), c.here);
        ASSERT_EQ(out.size(), c.keys.size());
        std::uint64_t local_hits = 0;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            const auto& key = c.keys[i];
            if (key == "absent") {
                ASSERT_FALSE(out[i].ok());
                EXPECT_EQ(out[i].error().message(), "cache miss: absent");
                EXPECT_TRUE(targets[i].untouched());
                continue;
            }
            ASSERT_TRUE(out[i].ok()) << key << ": " << out[i].error().message();
            EXPECT_EQ(out[i].value(), kSize);
            EXPECT_TRUE(targets[i].holds(key == "theirs" ? 2 : 1, 0, kSize)) << key;
            if (key != "theirs") ++local_hits;
        }
        EXPECT_EQ(reader->metrics()->get_total.get() - total_before, c.keys.size());
        EXPECT_EQ(reader->metrics()->get_hit_local_total.get() - local_before, local_hits);
    }
}

// Caller memory for the single-object reads below: `regions` back to back from `offset` bytes
// past a 4096-aligned address, filled with a poison byte.
struct AlignedTarget {
    AlignedTarget(std::vector<std::uint64_t> lengths, std::size_t offset) {
        std::uint64_t total = 0;
        for (auto len : lengths) total += len;
        size = offset + total;
        base = static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096));
        std::memset(base, 0xee, size);
        std::uint64_t at = offset;
        for (auto len : lengths) {
            regions.push_back({reinterpret_cast<std::uint64_t>(base) + at, len});
            at += len;
        }
        start = base + offset;
    }
    ~AlignedTarget() { std::free(base); }
    AlignedTarget(const AlignedTarget&) = delete;
    AlignedTarget& operator=(const AlignedTarget&) = delete;

    std::vector<std::uint8_t> bytes() const { return {start, base + size}; }

    std::uint8_t* base = nullptr;
    std::uint8_t* start = nullptr;
    std::size_t size = 0;
    std::vector<transport::MemRegion> regions;
};

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Puts `bytes` under `path` as a new file (a new inode), renamed into place.
void replace_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    const auto temp = path.string() + ".test-tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::filesystem::rename(temp, path);
}

// A batch of one shared-filesystem object whose record the client holds in its metadata cache is
// read on the caller's thread (get_raw_scatter_batch_here serves it: this thread opens, reads
// and closes the file), and answers exactly as the pipeline on the runtime answers the same
// batch: the same result or error text, the same bytes in the caller's memory, the same hit
// counter (a failed read may leave part of the file in the regions, as the tier's read_into
// does). Each case runs both ways over the same file state: aligned and unaligned object
// sizes, aligned and unaligned caller memory, a direct open the filesystem refuses (the
// buffered fall-back), split and too small regions, a missing file, a file of another length,
// a file replaced under its path while it is read (its bytes are never served), and a deadline
// that passes during the read.
TEST_F(BatchGetTest, ASingleSharedFsObjectIsReadOnTheCallersThreadAsThePipelineReadsIt) {
    constexpr std::size_t kAligned = 8192;
    constexpr std::size_t kOdd = 5000;
    const auto aligned = put_published(fs_writer, store, payloads, {"fs-aligned"}, kAligned, 3).front();
    put_published(fs_writer, store, payloads, {"fs-odd"}, kOdd, 4);
    const std::filesystem::path path(*aligned.location.storage_ref);
    const auto original = file_bytes(path);
    ASSERT_EQ(original.size(), kAligned);
    std::vector<std::uint8_t> other(kAligned, 0x5a);

    enum class Change { None, Missing, OtherLength, ReplacedDuringRead, LateRead };
    struct Case {
        const char* name;
        std::string key;
        std::vector<std::uint64_t> regions;
        std::size_t offset;
        Change change;
        std::uint64_t direct_refusals;
        bool hit;
    };
    const std::vector<Case> cases{
        {"aligned object into aligned memory", "fs-aligned", {kAligned}, 0, Change::None, 0, true},
        {"aligned object into unaligned memory", "fs-aligned", {kAligned}, 1, Change::None, 0, true},
        {"unaligned object size", "fs-odd", {kOdd}, 0, Change::None, 0, true},
        {"direct open refused", "fs-aligned", {kAligned}, 0, Change::None, 1, true},
        {"split regions", "fs-aligned", {3000, kAligned - 3000}, 0, Change::None, 0, true},
        {"too small a region", "fs-aligned", {kAligned - 1}, 0, Change::None, 0, false},
        {"missing file", "fs-aligned", {kAligned}, 0, Change::Missing, 0, false},
        {"file of another length", "fs-aligned", {kAligned}, 0, Change::OtherLength, 0, false},
        {"file replaced during the read", "fs-aligned", {kAligned}, 0, Change::ReplacedDuringRead, 0, false},
        {"deadline passes during the read", "fs-aligned", {kAligned}, 0, Change::LateRead, 0, false},
    };
    // The writer reads its own objects: its policy takes no hot-cache copies, so every read is
    // a file read, and its metadata cache holds both records from here on.
    const auto& client = fs_writer;
    ASSERT_EQ(lookup(client, {"fs-aligned", "fs-odd"}).size(), 2u);

    struct Run {
        std::optional<Result<std::uint64_t>> result;
        std::vector<std::uint8_t> bytes;
        std::uint64_t hits = 0;
        std::optional<std::thread::id> reader_thread;
    };
    const auto run_case = [&](const Case& c, bool here) {
        replace_file(path, c.change == Change::OtherLength ? std::vector<std::uint8_t>(4096, 1) : original);
        if (c.change == Change::Missing) std::filesystem::remove(path);
        Run out;
        std::mutex mu;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        auto options = model::GetOptions::defaults();
        if (c.change == Change::LateRead) options.timeout_ms = 1000;
        storage::set_object_read_pause_for_testing([&](const std::filesystem::path& read) {
            {
                std::lock_guard lock(mu);
                out.reader_thread = std::this_thread::get_id();
            }
            if (read != path) return;
            if (c.change == Change::ReplacedDuringRead) replace_file(path, other);
            if (c.change == Change::LateRead) std::this_thread::sleep_until(started + std::chrono::milliseconds(1300));
        });
        storage::backend::inject_direct_read_failures(c.direct_refusals);
        AlignedTarget target(c.regions, c.offset);
        std::vector<ScatterGetItem> items{{c.key, target.regions}};
        const auto hits_before = client->metrics()->get_hit_shared_fs_total.get();
        if (here) {
            auto deadline = runtime::RequestDeadline::from_timeout_ms(options.timeout_ms);
            auto served = get_raw_scatter_batch_here(client, items, options, deadline);
            if (served && served->size() == 1) out.result = std::move(served->front());
        } else {
            auto got = run(get_raw_scatter_batch(client, items, options));
            if (got.size() == 1) out.result = std::move(got.front());
        }
        storage::set_object_read_pause_for_testing(nullptr);
        storage::backend::inject_direct_read_failures(0);
        out.hits = client->metrics()->get_hit_shared_fs_total.get() - hits_before;
        out.bytes = target.bytes();
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pooled = run_case(c, false);
        const auto here = run_case(c, true);
        ASSERT_TRUE(pooled.result.has_value());
        ASSERT_TRUE(here.result.has_value()) << "not served on the caller's thread";
        // A file that is missing or of another length is refused before it is read.
        if (c.change != Change::Missing && c.change != Change::OtherLength) {
            ASSERT_TRUE(here.reader_thread.has_value() && pooled.reader_thread.has_value());
            EXPECT_EQ(*here.reader_thread, std::this_thread::get_id());
            EXPECT_NE(*pooled.reader_thread, std::this_thread::get_id());
        }
        ASSERT_EQ(here.result->ok(), c.hit) << (here.result->ok() ? "" : here.result->error().message());
        ASSERT_EQ(pooled.result->ok(), c.hit);
        if (c.hit) {
            EXPECT_EQ(here.result->value(), pooled.result->value());
            EXPECT_EQ(here.bytes, pooled.bytes);
            const auto& want = c.key == "fs-odd" ? expected_payload(kOdd, 4) : original;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), here.bytes.begin()));
        } else {
            EXPECT_EQ(here.result->error().message(), pooled.result->error().message());
        }
        EXPECT_EQ(here.hits, pooled.hits);
        if (c.change == Change::ReplacedDuringRead) {
            EXPECT_EQ(here.result->error().message(), "No such file or directory (os error 2)");
        }
        if (c.change == Change::LateRead) {
            EXPECT_TRUE(here.result->error().is_timeout()) << here.result->error().message();
        }
    }
    replace_file(path, original);
}

// Single-object gets on callers' threads racing removes and new puts under the same keys: every
// get that succeeds holds one whole object that was put under its key, never part of another.
TEST_F(BatchGetTest, CallersThreadReadsRacingReplacementsServeWholeObjects) {
    constexpr std::size_t kObject = 8192;
    constexpr int kKeys = 3;
    constexpr int kRounds = 12;
    const auto fill_of = [](int key, int round) { return static_cast<std::uint8_t>(key * 32 + round); };
    const auto key_of = [](int key) { return "race-" + std::to_string(key); };
    for (int k = 0; k < kKeys; ++k) put_published(fs_writer, store, payloads, {key_of(k)}, kObject, fill_of(k, 0));
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> hits{0};
    std::vector<std::string> wrong;
    std::mutex wrong_mu;
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            AlignedTarget target({kObject}, 0);
            while (!done.load()) {
                for (int k = 0; k < kKeys; ++k) {
                    auto got = get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), fs_writer,
                                                              {{key_of(k), target.regions}},
                                                              model::GetOptions::defaults());
                    if (!got.at(0).ok()) continue;
                    ++hits;
                    const auto bytes = target.bytes();
                    bool whole = false;
                    for (int r = 0; r <= kRounds && !whole; ++r) whole = bytes == expected_payload(kObject, fill_of(k, r));
                    if (!whole) {
                        std::lock_guard lock(wrong_mu);
                        wrong.push_back(key_of(k));
                    }
                }
            }
        });
    }
    for (int r = 1; r <= kRounds; ++r) {
        for (int k = 0; k < kKeys; ++k) {
            run(remove(fs_writer, key_of(k)));
            put_published(fs_writer, store, payloads, {key_of(k)}, kObject, fill_of(k, r));
        }
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " reads held no whole object, the first of " << wrong.front();
    EXPECT_GT(hits.load(), 0u);
}

// The range form the same way: ranges of this arena's objects, with a miss the negative cache
// knows and items whose ranges the copy refuses, are served on the caller's thread while every
// runtime thread is held; a batch with a range of a peer's object completes on the runtime.
// Bytes, error texts, counters and the summary line are the same either way.
TEST_F(BatchGetTest, ARangeBatchFromMemoryRunsOnTheCallersThreadAndOneNeedingIOOnTheRuntime) {
    put_published(reader, store, payloads, {"mine", "also-mine"}, kSize, 1);
    put_published(holder, store, payloads, {"theirs"}, kSize, 2);
    std::atomic<std::thread::id> copier{};
    set_local_copy_pause([&] { copier = std::this_thread::get_id(); });
    struct Item {
        std::string key;
        std::uint64_t offset, length;
        std::vector<std::uint64_t> regions;
        std::uint8_t fill;
        std::string error;  // empty: `length` bytes from `offset`
    };
    const std::vector<Item> common{
        {"mine", 100, 1000, {600, 400}, 1, ""},
        {"mine", 4000, 96, {96}, 1, ""},
        {"also-mine", 0, kSize, {kSize}, 1, ""},
        {"mine", 4000, 1000, {1000}, 0, "range 4000..5000 invalid for mine: object_size=4096, total_dst_capacity=1000"},
        {"mine", std::numeric_limits<std::uint64_t>::max(), 2, {2}, 0, "range offset overflow for mine"},
        {"absent", 0, 10, {10}, 0, "cache miss: absent"},
    };
    struct Case {
        const char* name;
        std::optional<Item> extra;
        bool here;
    };
    const std::vector<Case> cases{
        {"this arena's objects and a known miss", std::nullopt, true},
        {"with a range of a peer's object", Item{"theirs", 1024, 2048, {2048}, 2, ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto want = common;
        if (c.extra) want.push_back(*c.extra);
        {
            auto& cache = *reader->metadata_cache();
            auto guard = cache.mu.lock_blocking();
            cache.value.missing.insert("absent");
        }
        copier = std::thread::id{};
        std::vector<Target> targets;
        for (const auto& item : want) targets.emplace_back(item.regions);
        std::vector<RangeScatterGetItem> items;
        for (std::size_t i = 0; i < want.size(); ++i) {
            items.push_back({want[i].key, want[i].offset, want[i].length, targets[i].regions});
        }
        const auto total_before = reader->metrics()->get_total.get();
        const auto local_before = reader->metrics()->get_hit_local_total.get();
        log::Capture capture;
        std::vector<Result<std::uint64_t>> out;
        if (c.here) {
            HeldRuntime held;
            out = get_raw_range_scatter_batch_blocking(kestrum::testing::test_runtime(), reader, std::move(items),
                                                       model::GetOptions::defaults());
        } else {
            out = get_raw_range_scatter_batch_blocking(kestrum::testing::test_runtime(), reader, std::move(items),
                                                       model::GetOptions::defaults());
        }
        EXPECT_EQ(copier.load() == std::this_thread::get_id(), c.here);
        ASSERT_EQ(out.size(), want.size());
        std::uint64_t hits = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const auto& w = want[i];
            if (w.error.empty()) {
                ASSERT_TRUE(out[i].ok()) << i << ": " << out[i].error().message();
                EXPECT_EQ(out[i].value(), w.length);
                EXPECT_TRUE(targets[i].holds(w.fill, w.offset, w.length)) << i;
                ++hits;
            } else {
                ASSERT_FALSE(out[i].ok()) << i;
                EXPECT_EQ(out[i].error().message(), w.error);
                EXPECT_TRUE(targets[i].untouched()) << i;
            }
        }
        EXPECT_EQ(reader->metrics()->get_total.get() - total_before, want.size());
        EXPECT_EQ(reader->metrics()->get_hit_local_total.get() - local_before, 3u);
        const auto summary = capture.with_message("get_raw_range_scatter_batch");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(*summary[0].field("hit"), std::to_string(hits));
        EXPECT_EQ(*summary[0].field("local_hits"), "3");
        EXPECT_EQ(*summary[0].field("miss"), std::to_string(want.size() - hits));
    }
}

// Readers on 8 threads serve batches from memory, whole objects and byte ranges in turn, while
// another thread removes the keys and puts them again with new bytes: every hit holds bytes of
// one payload (the lease keeps an object's range from being reused under its copy), every other
// answer is a miss (the key absent, or its object gone between lookup and lease), and afterwards
// each key reads its last payload. The readers share the local table's lock for their touches
// while the puts and removes take it alone.
// The arena holds four objects. A removed object's range stays taken while a reader still holds
// its lease, and a put that finds every range taken fails (no eviction frees a leased range at
// once): on a loaded machine a reader stalled in its copy for a round or two, beside the two
// objects just removed, is enough. So each round puts only once the removed objects' ranges left
// room for its two; no reader can lease anything meanwhile, the keys being absent.
TEST_F(BatchGetTest, BatchesFromMemoryOnManyThreadsNeverSeeAReusedRange) {
    auto small = builder_for("small", open_store(server), nullptr, 4 * kSize).try_build();
    run(start(small));
    const std::vector<std::string> keys{"k0", "k1"};
    put_published(small, store, payloads, keys, kSize, 10);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> hits{0};
    std::vector<std::thread> readers;
    // However the writer's steps end, the readers are stopped and joined.
    struct JoinReaders {
        std::atomic<bool>& done;
        std::vector<std::thread>& readers;
        ~JoinReaders() {
            done = true;
            for (auto& r : readers) {
                if (r.joinable()) r.join();
            }
        }
    } join_readers{done, readers};
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            // Odd readers read bytes [kRangeFrom, kRangeFrom + kRangeLength) of each object.
            constexpr std::uint64_t kRangeFrom = 1000, kRangeLength = 2000;
            const bool ranges = t % 2 == 1;
            const std::uint64_t from = ranges ? kRangeFrom : 0;
            const std::uint64_t length = ranges ? kRangeLength : kSize;
            while (!done.load()) {
                std::vector<Target> targets(keys.size(), Target({length}));
                std::vector<Result<std::uint64_t>> out;
                if (ranges) {
                    std::vector<RangeScatterGetItem> items;
                    for (std::size_t i = 0; i < keys.size(); ++i) {
                        items.push_back({keys[i], from, length, targets[i].regions});
                    }
                    out = get_raw_range_scatter_batch_blocking(kestrum::testing::test_runtime(), small,
                                                               std::move(items), model::GetOptions::defaults());
                } else {
                    std::vector<ScatterGetItem> items;
                    for (std::size_t i = 0; i < keys.size(); ++i) items.push_back({keys[i], targets[i].regions});
                    out = get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), small, std::move(items),
                                                         model::GetOptions::defaults());
                }
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    if (!out[i].ok()) {
                        const bool gone = out[i].error().is_cache_miss() ||
                                          out[i].error().message() == "local object missing for " + keys[i];
                        if (!gone && bad.fetch_add(1) < 3) {
                            ADD_FAILURE() << out[i].error().full_text();
                        }
                        continue;
                    }
                    // The payload's fill, recovered from the first byte read.
                    const auto fill = static_cast<std::uint8_t>((*targets[i].buffer)[0] - from % 7);
                    if (!targets[i].holds(fill, from, length) && bad.fetch_add(1) < 3) {
                        ADD_FAILURE() << "mixed bytes under fill " << int(fill);
                    }
                    hits.fetch_add(1);
                }
            }
        });
    }
    std::uint8_t fill = 10;
    for (int round = 0; round < 40; ++round) {
        fill = static_cast<std::uint8_t>(10 + 7 * (round % 20 + 1));
        for (const auto& key : keys) run(remove(small, key));
        const auto& arena = *small->local_dram();
        ASSERT_TRUE(wait_until([&] { return arena.capacity_total() - arena.allocated_now() >= keys.size() * kSize; }))
            << "the removed objects' ranges were never given back";
        put_published(small, store, payloads, keys, kSize, fill);
    }
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(hits.load(), 0u);
    std::vector<Target> targets(keys.size(), Target({kSize}));
    std::vector<ScatterGetItem> items;
    for (std::size_t i = 0; i < keys.size(); ++i) items.push_back({keys[i], targets[i].regions});
    auto out = get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), small, std::move(items),
                                              model::GetOptions::defaults());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(out[i].ok()) << out[i].error().message();
        EXPECT_TRUE(targets[i].holds(fill, 0, kSize));
    }
    run(stop(small));
}

// A batch's local copy runs on the runtime thread while all its items together (the smaller of
// object and regions for each) stay within the bound, and on the blocking pool above it: alone
// and next to a remote read, for whole objects, ranges and the submit-only read. Each copy still
// delivers its bytes.
TEST_F(BatchGetTest, ALocalCopyRunsInlineWithinTheBoundAndOnTheBlockingPoolAbove) {
    put_published(reader, store, payloads, {"mine", "also-mine"}, kSize, 4);
    put_published(holder, store, payloads, {"theirs"}, kSize, 6);
    std::atomic<int> copies{0};
    std::atomic<bool> on_runtime{false};
    set_local_copy_pause([&] {
        copies.fetch_add(1);
        on_runtime = runtime::on_runtime_thread();
    });
    enum class Call { Whole, Range, SubmitLocal };
    struct Case {
        const char* name;
        Call call;
        bool with_remote;
        std::uint64_t bound;
        bool inline_copy;
    };
    // Two local items of kSize each; a range item reads 1000 bytes of each.
    const std::vector<Case> cases{
        {"whole, alone, at the bound", Call::Whole, false, 2 * kSize, true},
        {"whole, alone, one byte over", Call::Whole, false, 2 * kSize - 1, false},
        {"whole, next to a remote read, at the bound", Call::Whole, true, 2 * kSize, true},
        {"whole, next to a remote read, one byte over", Call::Whole, true, 2 * kSize - 1, false},
        {"range, at the bound", Call::Range, true, 2000, true},
        {"range, one byte over", Call::Range, true, 1999, false},
        {"submit-only, at the bound", Call::SubmitLocal, false, 2 * kSize, true},
        {"submit-only, one byte over", Call::SubmitLocal, false, 2 * kSize - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        transport::set_inline_copy_max_bytes(c.bound);
        copies = 0;
        const std::uint64_t len = c.call == Call::Range ? 1000 : kSize;
        Target a({len}), b({len}), remote({kSize});
        std::vector<std::string> keys{"mine", "also-mine"};
        if (c.with_remote) keys.push_back("theirs");
        std::vector<Target*> targets{&a, &b, &remote};
        if (c.call == Call::SubmitLocal) {
            auto submitted = run(get_raw_scatter_batch_submit_local(reader, {{"mine", a.regions}, {"also-mine", b.regions}},
                                                                    model::GetOptions::defaults()));
            submitted.synchronize();
        } else if (c.call == Call::Range) {
            std::vector<RangeScatterGetItem> items;
            for (std::size_t i = 0; i < keys.size(); ++i) items.push_back({keys[i], 50, len, targets[i]->regions});
            auto out = run(get_raw_range_scatter_batch(reader, std::move(items), model::GetOptions::defaults()));
            for (const auto& r : out) ASSERT_TRUE(r.ok()) << r.error().message();
        } else {
            std::vector<ScatterGetItem> items;
            for (std::size_t i = 0; i < keys.size(); ++i) items.push_back({keys[i], targets[i]->regions});
            auto out = get(std::move(items));
            for (const auto& r : out) ASSERT_TRUE(r.ok()) << r.error().message();
        }
        EXPECT_EQ(copies.load(), 1);
        EXPECT_EQ(on_runtime.load(), c.inline_copy);
        const std::size_t from = c.call == Call::Range ? 50 : 0;
        EXPECT_TRUE(a.holds(4, from, len));
        EXPECT_TRUE(b.holds(4, from, len));
        if (c.with_remote) {
            EXPECT_TRUE(remote.holds(6, from, c.call == Call::Range ? len : kSize));
        }
    }
}

TEST_F(BatchGetTest, RangesComeFromLocalRemoteAndSharedFsObjects) {
    put_published(reader, store, payloads, {"mine"}, kSize, 1);
    put_published(holder, store, payloads, {"theirs"}, kSize, 2);
    put_published(fs_writer, store, payloads, {"cold"}, kSize, 3);
    struct Case {
        std::string key;
        std::uint64_t offset, length;
        std::vector<std::uint64_t> regions;
        std::uint8_t fill;
        std::string error;  // empty: `length` bytes from `offset`
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases{
        {"mine", 100, 1000, {600, 400}, 1, ""},
        {"mine", 4000, 96, {96}, 1, ""},
        {"mine", 4096, 0, {}, 1, ""},
        {"theirs", 1024, 2048, {2048}, 2, ""},
        {"cold", 10, 4000, {4000, 5}, 3, ""},
        {"mine", 4000, 1000, {1000}, 0, "range 4000..5000 invalid for mine: object_size=4096, total_dst_capacity=1000"},
        {"mine", max, 2, {2}, 0, "range offset overflow for mine"},
        {"mine", 0, 100, {99}, 0, "range 0..100 invalid for mine: object_size=4096, total_dst_capacity=99"},
        {"absent", 0, 10, {10}, 0, "cache miss: absent"},
    };
    std::vector<Target> targets;
    for (const auto& c : cases) targets.emplace_back(c.regions);
    std::vector<RangeScatterGetItem> items;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        items.push_back({cases[i].key, cases[i].offset, cases[i].length, targets[i].regions});
    }
    const auto gets_before = store_ops(reader, "get_objects");
    log::Capture capture;
    auto out = run(get_raw_range_scatter_batch(reader, std::move(items), model::GetOptions::defaults()));
    ASSERT_EQ(out.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (c.error.empty()) {
            ASSERT_TRUE(out[i].ok()) << i << ": " << out[i].error().message();
            EXPECT_EQ(out[i].value(), c.length);
            EXPECT_TRUE(targets[i].holds(c.fill, c.offset, c.length)) << i;
        } else {
            ASSERT_FALSE(out[i].ok()) << i;
            EXPECT_EQ(out[i].error().message(), c.error);
        }
    }
    // One lookup for the batch, whatever the number of items per key.
    EXPECT_LE(store_ops(reader, "get_objects") - gets_before, 1u);
    const auto summary = capture.with_message("get_raw_range_scatter_batch");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(*summary[0].field("hit"), "5");
    EXPECT_EQ(*summary[0].field("miss"), "4");
}

TEST_F(BatchGetTest, SubmitLocalQueuesAllItemsOrNone) {
    put_published(reader, store, payloads, {"mine", "also-mine"}, kSize, 1);
    put_published(holder, store, payloads, {"theirs"}, kSize, 2);
    put_published(fs_writer, store, payloads, {"cold"}, kSize, 3);
    struct Case {
        std::vector<std::string> keys;
        std::string error;
    };
    const std::vector<Case> refused{
        {{"mine", "also-mine", "theirs"}, "object theirs is remote, not local"},
        {{"mine", "cold"}, "object cold is shared-fs, not local"},
        {{"mine", "absent"}, "cache miss: absent"},
    };
    const auto hits_before = reader->metrics()->get_hit_local_total.get();
    for (const auto& c : refused) {
        std::vector<Target> targets;
        std::vector<ScatterGetItem> items;
        for (std::size_t i = 0; i < c.keys.size(); ++i) targets.emplace_back(std::vector<std::uint64_t>{kSize});
        for (std::size_t i = 0; i < c.keys.size(); ++i) items.push_back({c.keys[i], targets[i].regions});
        try {
            run(get_raw_scatter_batch_submit_local(reader, std::move(items), model::GetOptions::defaults()));
            ADD_FAILURE() << c.error;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        for (const auto& t : targets) EXPECT_TRUE(t.untouched()) << c.error;
    }
    EXPECT_EQ(reader->metrics()->get_hit_local_total.get(), hits_before);

    Target a({0, kSize}), b({1000, 3096});
    auto submitted = run(get_raw_scatter_batch_submit_local(reader, {{"mine", a.regions}, {"also-mine", b.regions}},
                                                            model::GetOptions::defaults()));
    // Host copies are done when the call returns: no event, or one already complete.
    EXPECT_TRUE(!submitted.has_event() || submitted.is_complete());
    EXPECT_TRUE(a.holds(1, 0, kSize));
    EXPECT_TRUE(b.holds(1, 0, kSize));
    EXPECT_EQ(reader->metrics()->get_hit_local_total.get() - hits_before, 2u);

    auto nothing = run(get_raw_scatter_batch_submit_local(reader, {}, model::GetOptions::defaults()));
    EXPECT_FALSE(nothing.has_event());
}

}  // namespace
}  // namespace kestrum::client::testing
