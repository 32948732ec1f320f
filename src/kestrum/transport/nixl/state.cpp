/*
 * Sets up one agent and its UCX backend, keeps the tables of what is registered and which peers
 * are loaded, and tears them down in dependency order. covering() is the shared lookup over
 * long-lived registrations; per-object registrations sit in a separate table that only describing
 * and forgetting an object touch. A change to either table drops the cached local metadata, so the
 * next describe or export fetches a blob that matches the registrations. Peer blobs become agent
 * names here, and the transfers need such a name before they can create a request.
 */
#include "kestrum/transport/nixl/state.hpp"

#include <set>

#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/nixl/siphash.hpp"

namespace kestrum::transport::nixl {

namespace {
constexpr const char* kPlugin = "UCX";
}

// Until the constructor takes them over, the agent and backend are raw handles, so the catch block
// has to release them, backend first.
std::unique_ptr<NixlState> NixlState::create(std::string agent_name) {
    const auto& api = capi::api();
    capi::Agent agent = nullptr;
    capi::check("create_agent", api.create_agent(agent_name.c_str(), &agent));
    capi::MemList mems = nullptr;
    capi::Params params = nullptr;
    capi::Backend backend = nullptr;
    try {
        capi::check("get_plugin_params", api.get_plugin_params(agent, kPlugin, &mems, &params));
        // The status is held back and checked only after the memory list and parameters are
        // destroyed, so both are freed whether or not the backend was created.
        const auto created = api.create_backend(agent, kPlugin, params, &backend);
        api.destroy_mem_list(mems);
        api.destroy_params(params);
        capi::check("create_backend", created);
        capi::Backend found = nullptr;
        capi::check("get_backend", api.get_backend(agent, kPlugin, &found));
        if (!found) throw Error("UCX backend unavailable after creation");
        backend = found;
    } catch (...) {
        if (backend) api.destroy_backend(agent, backend);
        api.destroy_agent(agent);
        throw;
    }
    return std::unique_ptr<NixlState>(new NixlState(std::move(agent_name), agent, backend));
}

// Teardown order matters: unfinished requests first, then registrations, then loaded peers, then
// the backend, and the agent last, because each step still uses the agent handle.
NixlState::~NixlState() {
    // Transfers still running when the state goes: a request NIXL will not release may still
    // move bytes, so its registrations (and the agent they belong to) are left alone for good.
    bool leaked = false;
    for (auto& u : unfinished_) {
        if (!u.resources.request.try_release()) {
            KESTRUM_LOG_WARN(kNixlLogTarget,
                             "NIXL transfer still running at agent release; keeping its memory registered",
                             log::field("agent", agent_name_));
            new Unfinished(std::move(u));  // never freed: the fence and registrations stay
            leaked = true;
        }
    }
    unfinished_.clear();
    if (leaked) {
        // The running transfer may target memory that a long-lived registration covers.
        new std::vector<PreRegistered>(std::move(pre_registered_));
        new std::unordered_map<std::uint64_t, ObjectRegistration>(std::move(object_registrations_));
        // Returning here leaves the backend and agent undestroyed, since the leaked request and
        // registrations still refer to them.
        return;
    }
    object_registrations_.clear();
    pre_registered_.clear();
    const auto& api = capi::api();
    std::set<std::string> loaded;
    for (const auto& [key, name] : remote_agents_) loaded.insert(name);
    for (const auto& name : loaded) api.invalidate_remote_md(agent_, name.c_str());
    api.destroy_backend(agent_, backend_);
    api.destroy_agent(agent_);
}

OptArgsHandle NixlState::opt_args() const { return make_opt_args(backend_); }

// Each entry is tested alone, so a range that spans two adjacent registrations counts as
// uncovered. The pointer refers into the vector and is good only until the next buffer is
// registered.
const PreRegistered* NixlState::covering(std::uint64_t ptr, std::uint64_t len) const {
    for (const auto& p : pre_registered_) {
        if (covers(p.ptr, p.len, ptr, len)) return &p;
    }
    return nullptr;
}

Bytes NixlState::cached_local_md() {
    if (local_md_cache_) return *local_md_cache_;
    const auto& api = capi::api();
    void* data = nullptr;
    std::size_t len = 0;
    capi::check("get_local_md", api.get_local_md(agent_, &data, &len));
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The bytes are copied out before NIXL's buffer is freed. A failed fetch throws earlier and
    // leaves the cache empty, so the next call tries again.
    Bytes md(p, p + len);
    api.free_buffer(data);
    local_md_cache_ = md;
    return md;
}

void NixlState::register_caller_buffer(std::uint64_t ptr, std::uint64_t len) {
    if (covering(ptr, len)) {
        KESTRUM_LOG_DEBUG(kNixlLogTarget, "NIXL caller buffer already pre-registered", log::field("ptr", ptr),
                          log::field("len", len));
        return;
    }
    auto args = opt_args();
    const MemClass mem = classify_memory_with_context(ptr);
    // If this throws, neither the table nor the cached metadata has changed.
    auto registration = Registration::create(agent_, backend_, ptr, len, mem, args.get());
    pre_registered_.push_back(PreRegistered{ptr, len, mem.device_id, mem.type, std::move(registration)});
    local_md_cache_.reset();
}

std::optional<ObjectDescriptor> NixlState::describe_object(std::uint64_t object_id,
                                                           const std::optional<LocalStore>& store) {
    if (!store) return std::nullopt;
    auto where = store->ptr_len_blocking(object_id);
    if (!where) return std::nullopt;
    const auto known = object_registrations_.find(object_id);
    // The id alone is not enough, because an object may have moved. If id 7 was registered at 4096
    // for 64 bytes and the store now reports 8192, the entry does not match and the new range is
    // registered.
    const bool registered = known != object_registrations_.end() && known->second.ptr == where->ptr &&
                            known->second.len == where->len;
    if (!covering(where->ptr, where->len) && !registered) {
        const MemClass mem = classify_memory_with_context(where->ptr);
        auto args = opt_args();
        auto registration = Registration::create(agent_, backend_, where->ptr, where->len, mem, args.get());
        // Assigning releases a registration the same id held for another range.
        object_registrations_[object_id] = ObjectRegistration{where->ptr, where->len, std::move(registration)};
        local_md_cache_.reset();
    }
    // Fetched after any registration above, so the blob handed to the reader includes the region
    // it is about to read.
    return ObjectDescriptor{cached_local_md(), where->ptr, where->len};
}

void NixlState::forget_object(std::uint64_t object_id, MemRegion range) {
    auto it = object_registrations_.find(object_id);
    // The range must match as well as the id: a late call for an old range must not drop the
    // registration made since for the same id at a new place.
    if (it == object_registrations_.end() || it->second.ptr != range.ptr || it->second.len != range.len) return;
    object_registrations_.erase(it);
    // Peers must not be handed metadata that still names the dropped region.
    local_md_cache_.reset();
}

std::string NixlState::load_remote_md_cached(const Bytes& md, std::string_view op) {
    const std::uint64_t key = metadata_key(md);
    if (auto it = remote_agents_.find(key); it != remote_agents_.end()) return it->second;
    const auto& api = capi::api();
    auto load = [&]() -> std::pair<capi::Status, std::string> {
        char* name = nullptr;
        const auto status = api.load_remote_md(agent_, md.data(), md.size(), &name);
        std::string text;
        if (status == capi::kOk && name) {
            // Copied before the buffer holding the name is freed below.
            text = name;
        }
        if (name) api.free_buffer(name);
        return {status, text};
    };
    auto [status, name] = load();
    if (status == capi::kOk) {
        // Only successful loads are remembered, so a failed blob is loaded afresh on its next use.
        remote_agents_.emplace(key, name);
        return name;
    }
    KESTRUM_LOG_WARN(kNixlLogTarget,
                     "NIXL load_remote_md failed; invalidating cached remote metadata and retrying",
                     log::field("err", capi::call_error("load_remote_md", status)), log::field("op", op),
                     log::field("cached_remotes", remote_agents_.size()));
    std::optional<Error> invalidate_err;
    // Several blobs of one peer (taken before and after its registrations changed) name the
    // same loaded agent: forget each agent once.
    std::set<std::string> loaded;
    for (const auto& [k, remote] : remote_agents_) loaded.insert(remote);
    for (const auto& remote : loaded) {
        const auto s = api.invalidate_remote_md(agent_, remote.c_str());
        if (s != capi::kOk && !invalidate_err) invalidate_err = capi::call_error("invalidate_remote_md", s);
    }
    // A failed invalidation is only logged, first error only; the outcome of the retry decides
    // whether the call fails.
    if (invalidate_err) {
        KESTRUM_LOG_WARN(kNixlLogTarget, "failed to invalidate NIXL remote metadata before retry",
                         log::field("invalidate_err", *invalidate_err), log::field("op", op));
    }
    // The names must go along with the agents they stood for. Other peers are loaded again when
    // next used.
    remote_agents_.clear();
    auto [retry_status, retry_name] = load();
    if (retry_status != capi::kOk) throw capi::call_error("load_remote_md", retry_status);
    remote_agents_.emplace(key, retry_name);
    return retry_name;
}

// A region outside the long-lived registrations, or a mix of memory kinds or devices, yields
// nullopt, while an unsupported memory type throws. An empty list gives a source with metadata and
// no regions.
std::optional<TransportSource> NixlState::export_registered_source(const std::vector<MemRegion>& regions) {
    TransportSource source;
    const PreRegistered* first = nullptr;
    for (const auto& r : regions) {
        const PreRegistered* entry = covering(r.ptr, r.len);
        if (!entry) return std::nullopt;
        if (first && (entry->mem_type != first->mem_type || entry->device_id != first->device_id)) return std::nullopt;
        if (!first) first = entry;
        if (entry->mem_type != MemType::Dram && entry->mem_type != MemType::Vram) {
            throw make_error("unsupported NIXL memory type for export: {}", mem_type_name(entry->mem_type));
        }
        // Records the requested range, not the whole registration that covers it, with the
        // registration's type and device.
        source.regions.push_back(
            RawRegion{r.ptr, r.len, static_cast<std::uint8_t>(entry->mem_type), entry->device_id});
    }
    source.md = cached_local_md();
    return source;
}

}  // namespace kestrum::transport::nixl
