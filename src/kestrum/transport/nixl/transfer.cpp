// The one-sided transfers of a NixlState and the wait that all of them share.

#include <chrono>
#include <limits>
#include <thread>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/device.hpp"
#include "kestrum/transport/nixl/siphash.hpp"
#include "kestrum/transport/nixl/state.hpp"

namespace kestrum::transport::nixl {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Polls that only yield the thread before the wait starts sleeping between polls.
constexpr int kYieldPolls = 256;
constexpr auto kPollSleep = std::chrono::microseconds(50);
// Passing this limit causes one warning and does not end the wait.
constexpr auto kStallAfter = std::chrono::seconds(1);

// The type applies to the whole list, which is why the transfers below insist on regions of one
// kind.
XferDListHandle make_xfer_dlist(MemType type) {
    capi::XferDList raw = nullptr;
    capi::check("create_xfer_dlist", capi::api().create_xfer_dlist(static_cast<int>(type), &raw));
    return XferDListHandle(raw);
}

void add_desc(const XferDListHandle& list, std::uint64_t addr, std::uint64_t len, std::uint64_t device) {
    capi::check("xfer_dlist_add_desc", capi::api().xfer_dlist_add_desc(list.get(), addr, len, device));
}

std::uint64_t elapsed_ms(SteadyClock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// A covering registration answers from its stored type and device, without asking about the
// pointer again.
MemClass NixlState::local_class(std::uint64_t ptr, std::uint64_t len) const {
    if (const auto* p = covering(ptr, len)) return MemClass{p->mem_type, p->device_id};
    return classify_memory(ptr);
}

MemClass NixlState::local_class_with_context(std::uint64_t ptr, std::uint64_t len) const {
    const MemClass c = local_class(ptr, len);
    // The context belongs to the calling thread, and pool jobs may land on different threads, so
    // it is set for each transfer and not once per state.
    if (c.type == MemType::Vram) cuda::ensure_cuda_context(static_cast<std::int32_t>(c.device_id));
    return c;
}

// The registration is owned by `res` and lasts as long as the request does, including when a
// timed-out pull moves `res` into the unfinished list.
void NixlState::register_temporary(TransferResources& res, std::uint64_t ptr, std::uint64_t len, MemClass mem) const {
    if (covering(ptr, len)) return;
    res.temporary.push_back(Registration::create(agent_, backend_, ptr, len, mem, res.opt_args.get()));
}

void NixlState::add_contiguous_remote(TransferResources& res, const std::vector<MemRegion>& local, MemClass mem,
                                      std::uint64_t remote_addr) const {
    res.local = make_xfer_dlist(mem.type);
    res.remote = make_xfer_dlist(MemType::Dram);
    // With remote_addr 1000 and local regions of 100 and 50 bytes, the remote descriptors are 1000
    // for 100 and 1100 for 50. Both lists get one entry per region with equal lengths, so entry i
    // on one side pairs with entry i on the other.
    std::uint64_t offset = 0;
    for (const auto& r : local) {
        register_temporary(res, r.ptr, r.len, mem);
        add_desc(res.local, r.ptr, r.len, mem.device_id);
        add_desc(res.remote, remote_addr + offset, r.len, 0);
        offset += r.len;
    }
}

void NixlState::create_request(TransferResources& res, int direction, const std::string& remote_name) const {
    capi::XferReq raw = nullptr;
    capi::check("create_xfer_req", capi::api().create_xfer_req(agent_, direction, res.local.get(), res.remote.get(),
                                                                remote_name.c_str(), res.opt_args.get(), &raw));
    // From here the handle owns the request; if creation failed, the check above has thrown and
    // `res` holds only its lists and registrations.
    res.request = XferRequest(agent_, raw);
}

std::chrono::milliseconds NixlState::pull_limit() const {
    const std::uint64_t ms = env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get();
    // The setting is unsigned and the duration's count is signed, so a value above the signed
    // maximum is capped before the cast, which would otherwise turn it negative.
    const auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms > cap ? cap : ms));
}

// Without a limit this returns true or throws, so the callers that pass nullopt ignore the result.
// False means the transfer is still running, and the caller must then keep `res` alive.
bool NixlState::wait_for_transfer(TransferResources& res, const Stall& stall,
                                  std::optional<std::chrono::milliseconds> limit) const {
    const auto& api = capi::api();
    const auto posted = api.post_xfer_req(agent_, res.request.get());
    // A transfer may complete while being posted, in which case there is nothing to poll.
    if (posted == capi::kOk) return true;
    if (posted != capi::kInProgress) throw capi::call_error("post_xfer_req", posted);
    const auto start = SteadyClock::now();
    bool stall_logged = false;
    int yields = 0;
    for (;;) {
        // The status is read before the limit is tested, so a transfer that has finished counts as
        // done even if the time is up, and a limit of zero still gets one poll.
        const auto status = api.get_xfer_status(agent_, res.request.get());
        if (status == capi::kOk) return true;
        if (status != capi::kInProgress) throw capi::call_error("get_xfer_status", status);
        const auto elapsed = SteadyClock::now() - start;
        if (!stall_logged && elapsed >= kStallAfter) {
            stall_logged = true;
            KESTRUM_LOG_WARN(kNixlLogTarget, stall.message,
                             log::field("wait_elapsed_ms", elapsed_ms(elapsed)),
                             log::field("segments", stall.segments), log::field("bytes", stall.bytes));
        }
        if (limit && elapsed >= *limit) return false;
        // Short transfers finish within the yielding polls without paying for a sleep; after 256
        // of them the thread sleeps 50 microseconds between polls and stops burning a core.
        if (yields < kYieldPolls) {
            ++yields;
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(kPollSleep);
        }
    }
}

std::uint64_t NixlState::read_remote_into_scatter(const Bytes& md, std::uint64_t remote_addr, std::uint64_t size,
                                                  const std::vector<MemRegion>& dst) {
    const std::uint64_t capacity = total_region_len(dst);
    // Spare capacity is allowed; only a destination that is too small is refused, before any
    // metadata is loaded.
    if (capacity < size) throw make_error("remote object is {} bytes, total dst capacity is {}", size, capacity);
    if (size == 0) return 0;

    // The segments: each destination takes what is left, up to its length.
    std::vector<MemRegion> segments;
    // For size 150 and destinations of 100, 0 and 80 bytes, the segments are 100 and 50: the empty
    // one is skipped and the last one is cut to what remains.
    std::uint64_t remaining = size;
    for (const auto& d : dst) {
        if (remaining == 0) break;
        const std::uint64_t take = std::min(remaining, d.len);
        if (take == 0) continue;
        segments.push_back(MemRegion{d.ptr, take});
        remaining -= take;
    }
    // One descriptor list has one memory type: every segment must be of the first one's kind.
    const MemClass first = local_class(segments.front().ptr, segments.front().len);
    for (const auto& s : segments) {
        if (local_class(s.ptr, s.len) != first) {
            throw Error("NIXL scatter read requires homogeneous destination memory regions");
        }
    }

    const std::string name = load_remote_md_cached(md, "scatter-read");
    TransferResources res;
    res.opt_args = opt_args();
    // Classifies the first segment again, this time to make a VRAM device's context current before
    // registration and transfer.
    const MemClass common = local_class_with_context(segments.front().ptr, segments.front().len);
    add_contiguous_remote(res, segments, common, remote_addr);
    create_request(res, capi::kXferRead, name);
    // Waits without a time limit: the destinations belong to the caller, and returning early would
    // leave NIXL writing into memory the caller may reuse.
    wait_for_transfer(res, Stall{"NIXL scatter Read still in progress \u2014 backend stall", segments.size(), size},
                      std::nullopt);
    return size;
}

void NixlState::write_remote_from_gather(const Bytes& md, std::uint64_t remote_addr,
                                         const std::vector<MemRegion>& sources, std::uint64_t stored_size) {
    if (stored_size == 0) return;
    std::uint64_t total = 0;
    for (const auto& s : sources) {
        // Compares against the room left instead of adding first, since an unsigned sum would wrap
        // to a small value and pass the size check below.
        if (s.len > std::numeric_limits<std::uint64_t>::max() - total) throw Error("gather payload size overflow");
        total += s.len;
    }
    if (total > stored_size) throw make_error("gather payload is {} bytes but stored_size is {}", total, stored_size);
    // The slot must be filled exactly; a write of nothing would leave it as it was.
    if (sources.empty()) {
        throw make_error("NIXL gather write payload is {} bytes but stored_size is {}", total, stored_size);
    }
    std::vector<MemClass> classes;
    classes.reserve(sources.size());
    // Classified before the peer's metadata is loaded; the comparison comes later, once the first
    // source's class has been taken with its context.
    for (const auto& s : sources) classes.push_back(local_class(s.ptr, s.len));

    const std::string name = load_remote_md_cached(md, "gather-write");
    TransferResources res;
    res.opt_args = opt_args();
    const MemClass type0 = local_class_with_context(sources.front().ptr, sources.front().len);
    for (const auto& c : classes) {
        if (c != type0) throw Error("NIXL gather write requires homogeneous source memory regions");
    }
    add_contiguous_remote(res, sources, type0, remote_addr);
    // Too short a payload is refused before a request exists, so nothing has been written to the
    // peer. The temporary registrations made above are released as `res` unwinds.
    if (total < stored_size) {
        throw make_error("NIXL gather write payload is {} bytes but stored_size is {}", total, stored_size);
    }
    create_request(res, capi::kXferWrite, name);
    wait_for_transfer(res, Stall{"NIXL Write still in progress \u2014 backend stall", sources.size(), stored_size},
                      std::nullopt);
}

// The mirror of the scatter read: many remote regions, one contiguous local range. The total may
// be less than stored_size, and the return value is that total.
std::uint64_t NixlState::read_remote_gather_into_local(const Bytes& md, const std::vector<RawRegion>& sources,
                                                       std::uint64_t local_dst, std::uint64_t stored_size,
                                                       const std::optional<LocalStore>& store) {
    if (sources.empty()) return 0;
    std::uint64_t total = 0;
    for (const auto& s : sources) {
        // Same wrap-free test as for the gather write: the total is used below as a registration
        // length and as the bound of the local range.
        if (s.len > std::numeric_limits<std::uint64_t>::max() - total) throw Error("remote source length overflow");
        total += s.len;
    }
    if (total > stored_size) {
        throw make_error("remote source payload is {} bytes but stored_size is {}", total, stored_size);
    }
    const auto& head = sources.front();
    for (const auto& s : sources) {
        // The remote list is built with the first region's type, so a region of another type could
        // not be described in it; a differing device is refused too.
        if (s.mem_type != head.mem_type || s.device_id != head.device_id) {
            throw Error("NIXL pull requires homogeneous remote source memory regions");
        }
    }

    const std::string name = load_remote_md_cached(md, "remote-source-read");
    TransferResources res;
    res.opt_args = opt_args();
    const MemClass local = local_class_with_context(local_dst, total);
    // One registration spans the whole destination, so the pieces added below need none of their
    // own.
    register_temporary(res, local_dst, total, local);
    res.local = make_xfer_dlist(local.type);
    res.remote = make_xfer_dlist(mem_type_from(head.mem_type));
    std::uint64_t offset = 0;
    for (const auto& s : sources) {
        // Sources of 64 and 32 bytes land at local_dst and local_dst + 64, in the order given and
        // with no gaps.
        add_desc(res.local, local_dst + offset, s.len, local.device_id);
        add_desc(res.remote, s.ptr, s.len, s.device_id);
        offset += s.len;
    }
    create_request(res, capi::kXferRead, name);
    const auto limit = pull_limit();
    const bool done = wait_for_transfer(
        res, Stall{"NIXL remote-source Read still in progress \u2014 backend stall", sources.size(), total}, limit);
    if (!done) {
        // The transfer may still write into [local_dst, local_dst + total): keep the request and
        // its registrations, and fence the range when it lies in the arena, until NIXL says it
        // ended. The caller is told at once.
        std::optional<RangeFence> fence;
        if (store) {
            const auto arena = store->arena_ptr_len();
            // The fence takes an offset into the arena, not an address: with the arena at 4096 and
            // local_dst at 5120, the offset is 1024. A destination outside the arena gets no
            // fence.
            if (covers(arena.ptr, arena.len, local_dst, total)) fence = store->fence_range(local_dst - arena.ptr, total);
        }
        // Must happen before the throw: unwinding would otherwise destroy `res` and with it the
        // request and registrations that the running transfer still uses.
        unfinished_.push_back(Unfinished{std::move(fence), std::move(res)});
        throw make_error("NIXL remote-source Read timed out after {} ms", limit.count());
    }
    return total;
}

// Asks for each status once and does not wait, so a transfer still running stays listed until a
// later call finds it ended.
std::size_t NixlState::sweep_unfinished() {
    const auto& api = capi::api();
    std::vector<Unfinished> running;
    for (auto& u : unfinished_) {
        const auto status = api.get_xfer_status(agent_, u.resources.request.get());
        if (status == capi::kInProgress) {
            running.push_back(std::move(u));
            continue;
        }
        // A failed transfer has ended as well, so it is logged and released like a finished one;
        // its caller was already given the timeout error.
        if (status != capi::kOk) {
            KESTRUM_LOG_WARN(kNixlLogTarget, "NIXL transfer that outlived its wait failed",
                             log::field("agent", agent_name_),
                             log::field("err", capi::call_error("get_xfer_status", status)));
        }
        // Dropping `u` releases the request, then the registrations, then the fence.
    }
    // Running entries were moved out above, so replacing the vector disposes of the ended ones
    // left behind in it.
    unfinished_ = std::move(running);
    return unfinished_.size();
}

}  // namespace kestrum::transport::nixl
