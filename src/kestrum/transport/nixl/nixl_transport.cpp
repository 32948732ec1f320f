/*
 * Moves object bytes between this host and its peers through one main NIXL agent and a set of lane
 * agents, each behind its own mutex. An operation first fetches a descriptor over the peer's
 * control channel if the caller brought no metadata, checks sizes, and then runs the transfer on
 * the blocking pool with one agent locked. Lanes take reads and writes in turn, while the main
 * agent serves the store, exports sources and receives pulls. In the background, a sweeper polls
 * the main agent's unfinished transfers and a queue drops the registrations of removed objects.
 */
#include "kestrum/transport/nixl/nixl_transport.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/endpoint/endpoint.hpp"
#include "kestrum/transport/nixl/control.hpp"
#include "kestrum/transport/nixl/discovery.hpp"

namespace kestrum::transport::nixl {

namespace asio = boost::asio;
using runtime::Task;

namespace detail {

// Everything the transport's operations share; each operation's coroutine holds a handle to it,
// never to the transport object.
struct NixlShared {
    std::string agent_name;
    // Arena memory is registered with this agent, so whatever touches the arena has to go through
    // it and not through a lane.
    std::shared_ptr<LockedState> main;
    // Filled while the transport is created and left unchanged afterwards, which is why pick_lane
    // can read it without a lock.
    std::vector<std::shared_ptr<LockedState>> lanes;
    std::atomic<std::uint64_t> next_lane{0};
    // The slot exists from the start but is filled by serve_local, so code that reads it must cope
    // with finding no store.
    std::shared_ptr<StoreSlot> store = std::make_shared<StoreSlot>();

    // Objects that left the store, whose DESCRIBE registrations are dropped by a blocking job.
    std::mutex forget_mu;
    // Guarded by forget_mu. The step from empty to non-empty is what posts a drain job, so entries
    // must be added through on_object_removed.
    std::vector<std::pair<std::uint64_t, MemRegion>> forget_queue;

    // Whether a task is polling the main state's transfers that outlived their wait.
    std::atomic<bool> sweeping{false};

    // Takes the lanes in turn: with 4 lanes, counter values 0 to 5 pick lanes 0, 1, 2, 3, 0, 1.
    // There must be at least one lane, since the count is the divisor.
    std::shared_ptr<LockedState> pick_lane() {
        const std::uint64_t n = next_lane.fetch_add(1, std::memory_order_seq_cst);
        return lanes[static_cast<std::size_t>(n % lanes.size())];
    }
};

}  // namespace detail

namespace {

using Shared = std::shared_ptr<detail::NixlShared>;
using State = std::shared_ptr<LockedState>;

// How often the main state's unfinished transfers are polled.
constexpr auto kSweepInterval = std::chrono::milliseconds(10);

// Runs `f(state)` on the blocking pool with the state's mutex held. `joined` for jobs that
// move bytes into or out of memory they do not own.
template <class F>
auto on_state(State s, F f, bool joined) {
    // The job holds its own handle to the state, so the state outlives a caller that goes away.
    // Jobs on one state run one after another, and a job that waits for the mutex occupies a pool
    // thread meanwhile; jobs on different lanes can overlap.
    auto job = [s = std::move(s), f = std::move(f)]() mutable {
        std::lock_guard lock(s->mu);
        return f(*s->state);
    };
    return joined ? runtime::spawn_blocking_joined(std::move(job)) : runtime::spawn_blocking(std::move(job));
}

std::uint64_t sum_len(const std::vector<MemRegion>& regions) { return total_region_len(regions); }

// Whoever starts this must already have set the sweeping flag, which the task then owns and
// clears. The state's mutex is held during each poll and not during the sleep, so pulls can run
// between two sweeps.
Task<void> sweep_unfinished(Shared shared) {
    for (;;) {
        co_await runtime::sleep_for(kSweepInterval);
        auto sweep = [](NixlState& st) { return st.sweep_unfinished(); };
        auto sweeping = on_state(shared->main, sweep, false);
        std::size_t running = co_await std::move(sweeping);
        if (running > 0) continue;
        // Cleared before the final count, not after it. A pull that found the flag still set had
        // already left its transfer with the state, so the count below sees it; a pull that comes
        // later finds the flag clear and starts a sweeper itself.
        shared->sweeping.store(false);
        // A pull may have left a transfer behind after the last sweep but before the flag fell.
        auto count = [](NixlState& st) { return st.unfinished_transfers(); };
        auto counting = on_state(shared->main, count, false);
        running = co_await std::move(counting);
        // When the exchange returns true, another task has taken the flag and sweeps from here on.
        // When it returns false, this task has taken the flag back and goes on looping.
        if (running == 0 || shared->sweeping.exchange(true)) co_return;
    }
}

Task<void> start_sweeper_if_needed(Shared shared) {
    auto count = [](NixlState& st) { return st.unfinished_transfers(); };
    auto counting = on_state(shared->main, count, false);
    const std::size_t running = co_await std::move(counting);
    // The count is tested first, so the flag stays untouched when nothing is unfinished. Otherwise
    // the exchange lets one caller through, and the others rely on the sweeper that is already
    // running.
    if (running == 0 || shared->sweeping.exchange(true)) co_return;
    auto ex = co_await asio::this_coro::executor;
    // Detached, so the failed pull does not wait for the sweeper. The task's handle to the shared
    // state keeps the main agent alive until its transfers have ended.
    asio::co_spawn(runtime::fresh_strand(ex), sweep_unfinished(std::move(shared)), asio::detached);
}

// Drops the DESCRIBE registrations of objects that left the store.
void drain_forget_queue(const Shared& shared) {
    std::vector<std::pair<std::uint64_t, MemRegion>> batch;
    {
        std::lock_guard lock(shared->forget_mu);
        // Swapping leaves the queue empty, so the next removal posts a new job. The queue's mutex
        // is released before the main state's is taken: a long transfer may hold the latter, and a
        // removal hook must not have to wait for that.
        batch.swap(shared->forget_queue);
    }
    if (batch.empty()) return;
    std::lock_guard lock(shared->main->mu);
    for (const auto& [id, range] : batch) shared->main->state->forget_object(id, range);
}

void on_object_removed(const std::weak_ptr<detail::NixlShared>& weak, std::uint64_t object_id, MemRegion range) {
    auto shared = weak.lock();
    if (!shared) return;
    bool first = false;
    {
        std::lock_guard lock(shared->forget_mu);
        // Read before the append. If objects A, B and C are removed before the drain runs, A finds
        // the queue empty and posts the job, B and C only append, and that one job handles all
        // three.
        first = shared->forget_queue.empty();
        shared->forget_queue.emplace_back(object_id, range);
    }
    // The hook must return at once and may run on a runtime thread: the NIXL work goes to the
    // blocking pool, one job per batch of removals.
    if (first) runtime::blocking_pool().post([shared] { drain_forget_queue(shared); });
}

Task<std::string> serve_local_impl(Shared shared, std::string bind_addr, LocalStore store) {
    // The store is attached and its hook added before the listener opens, so the first peer to
    // connect already finds the store in place.
    shared->store->attach(store);
    // The hook lives in the store, and the shared state reaches the store through its slot. A
    // strong handle here could close a cycle that keeps both alive, so the hook holds a weak one
    // and does nothing once the state is gone.
    store.add_removal_hook([weak = std::weak_ptr<detail::NixlShared>(shared)](std::uint64_t id, MemRegion range) {
        on_object_removed(weak, id, range);
    });
    auto addrs = co_await endpoint::resolve_socket_addrs(bind_addr);
    auto ex = co_await asio::this_coro::executor;
    auto loop_ex = runtime::fresh_strand(ex);
    auto listener = tcp::bind_first_listener(loop_ex, addrs);
    // Works from the endpoint the listener really has, because a request for port 0 gets its port
    // number only when it is bound.
    auto advertised = endpoint::resolve_bound_endpoint(bind_addr, listener.local_endpoint());
    KESTRUM_LOG_INFO(kNixlLogTarget, "serving NIXL control channel", log::field("endpoint", advertised),
                     log::field("requested", bind_addr));
    // Detached on the strand the listener was made for: the caller gets the address back at once
    // while the loop goes on accepting.
    asio::co_spawn(loop_ex, control_accept_loop(std::move(listener), shared->main, shared->store), asio::detached);
    co_return advertised;
}

Task<Bytes> read_impl(Shared shared, std::string endpoint, std::uint64_t object_id) {
    KESTRUM_LOG_DEBUG(kNixlLogTarget, "NIXL peer read", log::field("endpoint", endpoint),
                      log::field("object_id", object_id));
    auto d = co_await fetch_descriptor(endpoint, object_id);
    auto lane = shared->pick_lane();
    auto job = [d = std::move(d)](NixlState& st) {
        // Allocated inside the job, once the descriptor has told the size. The job owns the buffer
        // until it returns it, so no caller memory is at stake and the job need not be joined.
        Bytes buf(static_cast<std::size_t>(d.size));
        st.read_remote_into_scatter(d.md, d.address, d.size,
                                    {MemRegion{reinterpret_cast<std::uint64_t>(buf.data()), d.size}});
        return buf;
    };
    co_return co_await on_state(std::move(lane), std::move(job), false);
}

// A read of `len` bytes at `address` of the described object into caller regions, on a lane.
Task<std::uint64_t> read_described(Shared shared, ObjectDescriptor d, std::uint64_t address, std::uint64_t len,
                                   std::vector<MemRegion> regions) {
    auto lane = shared->pick_lane();
    // The address and length come separately from the descriptor because a range read starts past
    // the object's first byte and may end before its last.
    auto job = [md = std::move(d.md), address, len, regions = std::move(regions)](NixlState& st) {
        return st.read_remote_into_scatter(md, address, len, regions);
    };
    // Joined because the regions belong to the caller, whose memory must not be given up while the
    // job may still write to it.
    co_return co_await on_state(std::move(lane), std::move(job), true);
}

Task<std::uint64_t> read_into_impl(Shared shared, std::string endpoint, std::uint64_t object_id, std::uint64_t dst,
                                   std::uint64_t dst_len) {
    KESTRUM_LOG_DEBUG(kNixlLogTarget, "NIXL peer read (zero-copy)", log::field("endpoint", endpoint),
                      log::field("object_id", object_id));
    auto d = co_await fetch_descriptor(endpoint, object_id);
    // The size is known only from the descriptor, so the check comes after the fetch but before a
    // lane is taken. A 4096-byte object is refused by a 4000-byte buffer; an 8192-byte buffer is
    // accepted, and 4096 bytes are requested.
    if (dst_len < d.size) throw make_error("object {} is {} bytes, dst buffer is {}", object_id, d.size, dst_len);
    // Copied out first because the descriptor is moved away in the call below, where the order of
    // evaluating the arguments is unspecified.
    const auto address = d.address;
    const auto size = d.size;
    std::vector<MemRegion> regions{MemRegion{dst, dst_len}};
    auto reading = read_described(std::move(shared), std::move(d), address, size, std::move(regions));
    co_return co_await std::move(reading);
}

Task<std::uint64_t> read_into_scatter_impl(Shared shared, std::string endpoint, std::uint64_t object_id,
                                           std::vector<MemRegion> regions) {
    KESTRUM_LOG_DEBUG(kNixlLogTarget, "NIXL peer scatter-read (zero-copy)", log::field("endpoint", endpoint),
                      log::field("object_id", object_id), log::field("segments", regions.size()));
    auto d = co_await fetch_descriptor(endpoint, object_id);
    // Capacity counts as a sum, not per region: regions of 1000, 2000 and 1096 bytes together can
    // take a 4096-byte object.
    const std::uint64_t total = sum_len(regions);
    if (total < d.size) throw make_error("object {} is {} bytes, total dst capacity is {}", object_id, d.size, total);
    const auto address = d.address;
    const auto size = d.size;
    co_return co_await read_described(std::move(shared), std::move(d), address, size, std::move(regions));
}

Task<std::uint64_t> read_range_impl(Shared shared, std::string endpoint, std::uint64_t object_id,
                                    std::uint64_t range_offset, std::uint64_t range_len,
                                    std::vector<MemRegion> regions) {
    KESTRUM_LOG_DEBUG(kNixlLogTarget, "NIXL peer range scatter-read (zero-copy)",
                      log::field("endpoint", endpoint), log::field("object_id", object_id),
                      log::field("range_offset", range_offset), log::field("range_len", range_len),
                      log::field("segments", regions.size()));
    auto d = co_await fetch_descriptor(endpoint, object_id);
    // Must come before the addition, which could wrap: an offset 10 below 2^64 with a length of 20
    // would give an end of 10 and pass the size check.
    if (range_len > std::numeric_limits<std::uint64_t>::max() - range_offset) throw Error("range offset overflow");
    const std::uint64_t end = range_offset + range_len;
    // The end is exclusive: in a 100-byte object, offset 60 with length 40 ends at 100 and passes,
    // while length 41 throws.
    if (d.size < end) {
        throw make_error("range {}..{} exceeds remote object {} size {}", range_offset, end, object_id, d.size);
    }
    const std::uint64_t total = sum_len(regions);
    if (total < range_len) throw make_error("range is {} bytes, total dst capacity is {}", range_len, total);
    // Only the remote address moves by the offset. The regions are passed unchanged, as their
    // capacity was measured against the range and not against the whole object.
    const auto address = d.address + range_offset;
    co_return co_await read_described(std::move(shared), std::move(d), address, range_len, std::move(regions));
}

Task<void> register_buffer_impl(Shared shared, std::uint64_t ptr, std::uint64_t len) {
    KESTRUM_LOG_INFO(kNixlLogTarget, "NIXL pre-register caller buffer", log::field("ptr", ptr),
                     log::field("len", len));
    std::vector<State> targets{shared->main};
    // Stays false while no store is attached, so the buffer then goes to every agent.
    bool in_arena = false;
    if (auto store = shared->store->get()) {
        const auto arena = store->arena_ptr_len();
        in_arena = covers(arena.ptr, arena.len, ptr, len);
    }
    // The arena is served and pulled into by the main agent only; caller buffers are registered
    // with every agent so that any lane can move them without a temporary registration.
    if (!in_arena) targets.insert(targets.end(), shared->lanes.begin(), shared->lanes.end());
    // Locks one state at a time, so waiting for a busy lane does not block the others. A failure
    // ends the loop: agents already visited keep their registration, and the later ones are not
    // reached.
    auto job = [targets = std::move(targets), ptr, len]() {
        for (const auto& t : targets) {
            std::lock_guard lock(t->mu);
            t->state->register_caller_buffer(ptr, len);
        }
    };
    co_await runtime::spawn_blocking(std::move(job));
}

Task<std::optional<TransportSource>> export_impl(Shared shared, std::vector<MemRegion> sources) {
    auto job = [sources = std::move(sources)](NixlState& st) { return st.export_registered_source(sources); };
    // Uses the main state because sources may lie in the arena as well as in caller buffers, and
    // register_buffer gives both kinds to that agent.
    co_return co_await on_state(shared->main, std::move(job), false);
}

Task<std::optional<Bytes>> local_md_impl(Shared shared) {
    // The value is present whenever this returns; a failure arrives as an exception, not as
    // nullopt.
    auto job = [](NixlState& st) { return std::optional<Bytes>(st.cached_local_md()); };
    co_return co_await on_state(shared->main, job, false);
}

Task<std::uint64_t> read_with_md_impl(Shared shared, Bytes md, std::uint64_t remote_addr, std::uint64_t size,
                                      std::vector<MemRegion> regions) {
    // No control-channel round trip is needed here: the caller brings the peer's metadata, address
    // and size, so the work starts with choosing a lane.
    auto lane = shared->pick_lane();
    auto job = [md = std::move(md), remote_addr, size, regions = std::move(regions)](NixlState& st) {
        return st.read_remote_into_scatter(md, remote_addr, size, regions);
    };
    co_return co_await on_state(std::move(lane), std::move(job), true);
}

Task<std::uint64_t> pull_impl(Shared shared, Bytes md, std::vector<RawRegion> sources, std::uint64_t local_dst,
                              std::uint64_t stored_size) {
    // Fetched up front and moved into the job, which holds it for the whole pull. It is empty when
    // no store has been attached.
    auto store = shared->store->get();
    auto job = [md = std::move(md), sources = std::move(sources), local_dst, stored_size,
                store = std::move(store)](NixlState& st) {
        return st.read_remote_gather_into_local(md, sources, local_dst, stored_size, store);
    };
    // Runs on the main state and not on a lane, since pulls land in the arena and the sweeper
    // looks for leftover transfers only there. Joined, because the job writes to memory it does
    // not own.
    auto pulling = on_state(shared->main, std::move(job), true);
    std::optional<Error> failure;
    try {
        co_return co_await std::move(pulling);
    } catch (const Error& e) {
        // A coroutine cannot co_await inside a catch handler, so the error is kept and thrown
        // again once the sweeper has been seen to. Exceptions of other types pass straight
        // through.
        failure = e;
    }
    // A pull that timed out left its transfer with the main state: poll it until it ends.
    co_await start_sweeper_if_needed(shared);
    throw *failure;
}

Task<void> write_gathered_impl(Shared shared, Bytes md, std::uint64_t remote_addr, std::vector<MemRegion> sources,
                               std::uint64_t stored_size) {
    auto lane = shared->pick_lane();
    auto job = [md = std::move(md), remote_addr, sources = std::move(sources), stored_size](NixlState& st) {
        st.write_remote_from_gather(md, remote_addr, sources, stored_size);
    };
    // Joined because the job reads from the caller's source regions, which have to stay valid
    // until it has ended.
    co_await on_state(std::move(lane), std::move(job), true);
}

Task<void> write_bytes_impl(Shared shared, Bytes md, std::uint64_t remote_addr, Bytes bytes) {
    auto lane = shared->pick_lane();
    auto job = [md = std::move(md), remote_addr, bytes = std::move(bytes)](NixlState& st) {
        // The address is taken inside the job, from the buffer the closure owns. That buffer lives
        // as long as the closure, so the job need not be joined.
        const std::vector<MemRegion> sources{MemRegion{reinterpret_cast<std::uint64_t>(bytes.data()), bytes.size()}};
        st.write_remote_from_gather(md, remote_addr, sources, bytes.size());
    };
    co_await on_state(std::move(lane), std::move(job), false);
}

}  // namespace

std::shared_ptr<NixlTransport> NixlTransport::create(std::string agent_name) {
    // Has to happen before the first agent is created, so that the C API binding can find the
    // library. Finding no runtime is not an error at this point; creation simply goes on.
    if (auto paths = prepare_nixl_runtime()) preload_nixl_capi(paths->lib_path);
    auto shared = std::make_shared<detail::NixlShared>();
    shared->agent_name = agent_name;
    shared->main = std::make_shared<LockedState>();
    shared->main->state = NixlState::create(agent_name);
    const std::uint64_t lanes = env::KESTRUM_NIXL_READ_LANES.get();
    for (std::uint64_t j = 0; j < lanes; ++j) {
        auto lane = std::make_shared<LockedState>();
        // The index keeps the names distinct: agent "w1" with two lanes gets "w1-read-0" and
        // "w1-read-1". If one creation throws, no transport is returned, and the states made so
        // far go with the shared handle.
        lane->state = NixlState::create(fmt::format("{}-read-{}", agent_name, j));
        shared->lanes.push_back(std::move(lane));
    }
    KESTRUM_LOG_INFO(kNixlLogTarget, "initialized NIXL transport (UCX backend)",
                     log::field("agent", agent_name), log::field("read_lanes", lanes));
    return std::make_shared<NixlTransport>(std::move(shared));
}

const std::string& NixlTransport::agent_name() const { return shared_->agent_name; }
std::size_t NixlTransport::read_lane_count() const { return shared_->lanes.size(); }
// Callers have to lock the returned state's mutex before they use the state inside, as the jobs
// here do.
std::shared_ptr<LockedState> NixlTransport::main_state() const { return shared_->main; }
// An index past the last lane throws std::out_of_range.
std::shared_ptr<LockedState> NixlTransport::lane_state(std::size_t index) const { return shared_->lanes.at(index); }

Task<std::string> NixlTransport::serve_local(std::string bind_addr, LocalStore store) {
    return serve_local_impl(shared_, std::move(bind_addr), std::move(store));
}
Task<Bytes> NixlTransport::read(std::string endpoint, std::uint64_t object_id) {
    return read_impl(shared_, std::move(endpoint), object_id);
}
Task<void> NixlTransport::touch(std::string endpoint, std::uint64_t object_id) {
    // Goes over the control channel alone, so it takes no lane and waits for no agent's mutex.
    return touch_control(std::move(endpoint), object_id);
}
Task<std::uint64_t> NixlTransport::read_into(std::string endpoint, std::uint64_t object_id, std::uint64_t dst,
                                             std::uint64_t dst_len) {
    return read_into_impl(shared_, std::move(endpoint), object_id, dst, dst_len);
}
Task<std::uint64_t> NixlTransport::read_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                     std::vector<MemRegion> regions) {
    return read_into_scatter_impl(shared_, std::move(endpoint), object_id, std::move(regions));
}
Task<std::uint64_t> NixlTransport::read_range_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                           std::uint64_t range_offset, std::uint64_t range_len,
                                                           std::vector<MemRegion> regions) {
    return read_range_impl(shared_, std::move(endpoint), object_id, range_offset, range_len, std::move(regions));
}
Task<void> NixlTransport::register_buffer(std::uint64_t addr, std::uint64_t len) {
    return register_buffer_impl(shared_, addr, len);
}
Task<std::optional<TransportSource>> NixlTransport::export_source_regions(std::vector<MemRegion> sources) {
    return export_impl(shared_, std::move(sources));
}
Task<std::optional<Bytes>> NixlTransport::local_md() { return local_md_impl(shared_); }
Task<std::uint64_t> NixlTransport::read_into_scatter_with_md(Bytes peer_md, std::uint64_t remote_addr,
                                                             std::uint64_t size, std::vector<MemRegion> regions) {
    return read_with_md_impl(shared_, std::move(peer_md), remote_addr, size, std::move(regions));
}
Task<std::uint64_t> NixlTransport::pull_source_to_local(Bytes peer_md, std::vector<RawRegion> remote_sources,
                                                        std::uint64_t local_dst, std::uint64_t stored_size) {
    return pull_impl(shared_, std::move(peer_md), std::move(remote_sources), local_dst, stored_size);
}
// The bytes are handed over by value, so the caller has nothing to keep alive during the write.
Task<void> NixlTransport::write_at_with_md(Bytes peer_md, std::uint64_t remote_addr, Bytes bytes) {
    return write_bytes_impl(shared_, std::move(peer_md), remote_addr, std::move(bytes));
}
// Unlike write_at_with_md, this borrows its sources: the regions must stay valid and unchanged
// until the task has finished.
Task<void> NixlTransport::write_gathered_at_with_md(Bytes peer_md, std::uint64_t remote_addr,
                                                    std::vector<MemRegion> sources, std::uint64_t stored_size) {
    return write_gathered_impl(shared_, std::move(peer_md), remote_addr, std::move(sources), stored_size);
}

}  // namespace kestrum::transport::nixl
