// A fake NIXL C API for tests, built as libnixl_capi.so. It implements the functions that
// kestrum declares (src/kestrum/transport/nixl/capi.hpp) inside one process: agents, a UCX
// backend, memory registrations, metadata blobs and transfers that copy with memcpy.
//
// Metadata blob: the magic "FKNX", the agent name (u32 length, bytes) and the agent's
// registrations at the time of the call (u32 count, then address u64, length u64, device u64,
// type u32 each), little-endian. Loading a blob that does not start with the magic fails.
//
// A transfer request is checked when it is created: both lists of the same length, each pair of
// descriptors of equal length, every local descriptor inside a live registration of the agent
// with the list's type and device, every remote one inside a registration that the loaded blob
// names (and, while that agent lives, still registered). VRAM addresses of the fake CUDA runtime
// are copied through its backing memory.
//
// Knobs: every knob NAME starts from the environment variable FAKE_NIXL_<NAME> (or 0) and can be
// changed at run time with fake_nixl_set(). For each C API function S (without the nixl_capi_
// prefix): S_FAIL_AT (the n-th call, 1-based, fails), S_FAIL_FROM (every call from the n-th on
// fails), S_FAIL_STATUS (the failure status, default -7), S_THROW_AT (the n-th call throws a
// std::runtime_error instead of returning, as a C++ library may let an exception escape).
// IN_PROGRESS_POLLS: polls of a posted transfer that answer "in progress" before it completes
// (-1: forever); IN_PROGRESS_MS: the same as a time since posting. NO_BACKEND: 1 makes the
// backend lookup find nothing. DESTROY_AGENT_DELAY_MS: destroy_agent sleeps this long before it
// does anything else (its call is counted after the sleep), as a slow teardown would.
// Counters: fake_nixl_calls(S); RELEASED_IN_PROGRESS (requests released before they ended).

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Status = int;
constexpr Status kOk = 0;
constexpr Status kInProgress = 1;
constexpr Status kInvalid = -2;

std::recursive_mutex g_mu;
std::map<std::string, long long> g_knobs;
std::map<std::string, long long> g_calls;

long long knob_locked(const std::string& name) {
    auto it = g_knobs.find(name);
    if (it != g_knobs.end()) return it->second;
    long long value = 0;
    if (name.size() > 12 && name.compare(name.size() - 12, 12, "_FAIL_STATUS") == 0) value = -7;
    if (const char* env = std::getenv(("FAKE_NIXL_" + name).c_str())) value = std::strtoll(env, nullptr, 10);
    g_knobs.emplace(name, value);
    return value;
}

// Counts a call and returns the injected failure status, or 0; throws when the call is the one
// to throw.
Status injected(const char* fn) {
    const std::string s(fn);
    const long long n = ++g_calls[s];
    const long long throw_at = knob_locked(s + "_THROW_AT");
    if (throw_at > 0 && n == throw_at) throw std::runtime_error("fake NIXL: " + s + " threw");
    const long long at = knob_locked(s + "_FAIL_AT");
    const long long from = knob_locked(s + "_FAIL_FROM");
    if ((at > 0 && n == at) || (from > 0 && n >= from)) return static_cast<Status>(knob_locked(s + "_FAIL_STATUS"));
    return kOk;
}

struct Desc {
    std::uint64_t addr = 0;
    std::uint64_t len = 0;
    std::uint64_t dev = 0;
};

struct DList {
    int type = 0;
    std::vector<Desc> descs;
};

struct Reg {
    const DList* list = nullptr;  // the registration's handle
    int type = 0;
    Desc desc;
};

struct Agent;

struct Backend {
    Agent* agent = nullptr;
};

struct Agent {
    std::string name;
    Backend* backend = nullptr;
    std::vector<Reg> regs;
    std::map<std::string, std::vector<Reg>> remotes;  // loaded blobs by agent name
};

struct Params {
    Agent* agent = nullptr;
};

struct OptArgs {
    std::vector<Backend*> backends;
};

struct Request {
    Agent* agent = nullptr;
    int direction = 0;
    int local_type = 0;
    int remote_type = 0;
    std::vector<Desc> local;
    std::vector<Desc> remote;
    bool posted = false;
    bool done = false;
    long long polls_left = 0;
    std::chrono::steady_clock::time_point posted_at;
};

std::set<Agent*> g_agents;
std::set<Request*> g_requests;
long long g_released_in_progress = 0;
std::vector<Desc> g_last_local;
std::vector<Desc> g_last_remote;
int g_last_local_type = -1;
int g_last_remote_type = -1;
int g_last_direction = -1;
std::string g_last_agent;

Agent* live_agent_named(const std::string& name) {
    for (auto* a : g_agents) {
        if (a->name == name) return a;
    }
    return nullptr;
}

bool inside(const std::vector<Reg>& regs, int type, const Desc& d) {
    for (const auto& r : regs) {
        if (r.type == type && r.desc.dev == d.dev && r.desc.addr <= d.addr && d.len <= r.desc.len &&
            d.addr - r.desc.addr <= r.desc.len - d.len) {
            return true;
        }
    }
    return false;
}

bool opt_names_backend_of(const OptArgs* opt, const Agent* agent) {
    if (!opt) return false;
    for (auto* b : opt->backends) {
        if (b && b->agent == agent) return true;
    }
    return false;
}

// The host address through which `addr` of memory type `type` is read and written: device
// memory of the fake CUDA runtime is reached through its backing.
unsigned char* host_view(std::uint64_t addr, int type) {
    if (type == 1) {
        static void* (*backing)(const void*) = [] {
            void* h = dlopen("libcudart.so", RTLD_LAZY | RTLD_NOLOAD);
            return h ? reinterpret_cast<void* (*)(const void*)>(dlsym(h, "fake_cuda_backing")) : nullptr;
        }();
        if (backing) {
            if (void* p = backing(reinterpret_cast<const void*>(addr))) return static_cast<unsigned char*>(p);
        }
    }
    return reinterpret_cast<unsigned char*>(addr);
}

void run_copy(Request* r) {
    for (std::size_t i = 0; i < r->local.size(); ++i) {
        unsigned char* local = host_view(r->local[i].addr, r->local_type);
        unsigned char* remote = host_view(r->remote[i].addr, r->remote_type);
        if (r->direction == 0) {
            std::memmove(local, remote, r->local[i].len);
        } else {
            std::memmove(remote, local, r->local[i].len);
        }
    }
    r->done = true;
}

bool still_running(Request* r) {
    const long long ms = knob_locked("IN_PROGRESS_MS");
    if (ms > 0 && std::chrono::steady_clock::now() - r->posted_at < std::chrono::milliseconds(ms)) return true;
    // "Forever" lasts while the knob still says so: a test ends a hung transfer by changing it.
    if (r->polls_left < 0) return knob_locked("IN_PROGRESS_POLLS") < 0;
    if (r->polls_left > 0) {
        --r->polls_left;
        return true;
    }
    return false;
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Reader {
    const unsigned char* p;
    std::size_t left;
    bool ok = true;
    std::uint64_t take(int n) {
        if (left < static_cast<std::size_t>(n)) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        p += n;
        left -= static_cast<std::size_t>(n);
        return v;
    }
};

char* dup_buffer(const std::string& s, bool terminate) {
    char* out = static_cast<char*>(std::malloc(s.size() + (terminate ? 1 : 0) + 1));
    std::memcpy(out, s.data(), s.size());
    if (terminate) out[s.size()] = '\0';
    return out;
}

// Registration and transfer descriptor lists are the same thing here.
Status new_dlist(int mem_type, void** out) {
    *out = new DList{mem_type, {}};
    return kOk;
}
Status add_to_dlist(void* list, std::uint64_t addr, std::uint64_t len, std::uint64_t dev) {
    static_cast<DList*>(list)->descs.push_back(Desc{addr, len, dev});
    return kOk;
}
Status delete_dlist(void* list) {
    delete static_cast<DList*>(list);
    return kOk;
}

}  // namespace

#define ENTER(fn)                                  \
    std::lock_guard lock(g_mu);                    \
    if (Status injected_status = injected(fn)) return injected_status

// ---- agents and backends ----

FAKE_EXPORT Status nixl_capi_create_agent(const char* name, void** out) {
    ENTER("create_agent");
    auto* a = new Agent{name ? name : "", nullptr, {}, {}};
    g_agents.insert(a);
    *out = a;
    return kOk;
}

FAKE_EXPORT Status nixl_capi_destroy_agent(void* agent) {
    long long delay_ms = 0;
    {
        std::lock_guard lock(g_mu);
        delay_ms = knob_locked("DESTROY_AGENT_DELAY_MS");
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ENTER("destroy_agent");
    auto* a = static_cast<Agent*>(agent);
    if (!g_agents.erase(a)) return kInvalid;
    delete a->backend;
    delete a;
    return kOk;
}

FAKE_EXPORT Status nixl_capi_get_plugin_params(void* agent, const char* plugin, void** mems, void** params) {
    ENTER("get_plugin_params");
    if (!plugin || std::string(plugin) != "UCX") return kInvalid;
    *mems = new int(0);
    *params = new Params{static_cast<Agent*>(agent)};
    return kOk;
}

FAKE_EXPORT Status nixl_capi_destroy_mem_list(void* mems) {
    ENTER("destroy_mem_list");
    delete static_cast<int*>(mems);
    return kOk;
}

FAKE_EXPORT Status nixl_capi_destroy_params(void* params) {
    ENTER("destroy_params");
    delete static_cast<Params*>(params);
    return kOk;
}

FAKE_EXPORT Status nixl_capi_create_backend(void* agent, const char* plugin, void* params, void** out) {
    ENTER("create_backend");
    auto* a = static_cast<Agent*>(agent);
    // The backend must be made from exactly the parameter set that the plugin query gave.
    auto* p = static_cast<Params*>(params);
    if (!p || p->agent != a || !plugin || std::string(plugin) != "UCX" || a->backend) return kInvalid;
    a->backend = new Backend{a};
    *out = a->backend;
    return kOk;
}

FAKE_EXPORT Status nixl_capi_destroy_backend(void* agent, void* backend) {
    ENTER("destroy_backend");
    auto* a = static_cast<Agent*>(agent);
    if (a->backend != backend) return kInvalid;
    delete a->backend;
    a->backend = nullptr;
    return kOk;
}

FAKE_EXPORT Status nixl_capi_get_backend(void* agent, const char* plugin, void** out) {
    ENTER("get_backend");
    auto* a = static_cast<Agent*>(agent);
    *out = (knob_locked("NO_BACKEND") || !plugin || std::string(plugin) != "UCX") ? nullptr : a->backend;
    return kOk;
}

// ---- optional arguments ----

FAKE_EXPORT Status nixl_capi_create_opt_args(void** out) {
    ENTER("create_opt_args");
    *out = new OptArgs{};
    return kOk;
}

FAKE_EXPORT Status nixl_capi_opt_args_add_backend(void* args, void* backend) {
    ENTER("opt_args_add_backend");
    static_cast<OptArgs*>(args)->backends.push_back(static_cast<Backend*>(backend));
    return kOk;
}

FAKE_EXPORT Status nixl_capi_destroy_opt_args(void* args) {
    ENTER("destroy_opt_args");
    delete static_cast<OptArgs*>(args);
    return kOk;
}

// ---- registrations ----

FAKE_EXPORT Status nixl_capi_create_reg_dlist(int mem_type, void** out) {
    ENTER("create_reg_dlist");
    return new_dlist(mem_type, out);
}

FAKE_EXPORT Status nixl_capi_reg_dlist_add_desc(void* list, std::uint64_t addr, std::uint64_t len, std::uint64_t dev) {
    ENTER("reg_dlist_add_desc");
    return add_to_dlist(list, addr, len, dev);
}

FAKE_EXPORT Status nixl_capi_destroy_reg_dlist(void* list) {
    ENTER("destroy_reg_dlist");
    return delete_dlist(list);
}

FAKE_EXPORT Status nixl_capi_register_mem(void* agent, void* list, void* args) {
    ENTER("register_mem");
    auto* a = static_cast<Agent*>(agent);
    auto* l = static_cast<DList*>(list);
    if (!opt_names_backend_of(static_cast<OptArgs*>(args), a) || l->descs.empty()) return kInvalid;
    for (const auto& d : l->descs) a->regs.push_back(Reg{l, l->type, d});
    return kOk;
}

FAKE_EXPORT Status nixl_capi_deregister_mem(void* agent, void* list, void*) {
    ENTER("deregister_mem");
    auto* a = static_cast<Agent*>(agent);
    const auto before = a->regs.size();
    std::erase_if(a->regs, [list](const Reg& r) { return r.list == list; });
    return a->regs.size() == before ? kInvalid : kOk;
}

// ---- metadata ----

FAKE_EXPORT Status nixl_capi_get_local_md(void* agent, void** data, std::size_t* len) {
    ENTER("get_local_md");
    auto* a = static_cast<Agent*>(agent);
    std::string blob = "FKNX";
    put_u32(blob, static_cast<std::uint32_t>(a->name.size()));
    blob += a->name;
    put_u32(blob, static_cast<std::uint32_t>(a->regs.size()));
    for (const auto& r : a->regs) {
        put_u64(blob, r.desc.addr);
        put_u64(blob, r.desc.len);
        put_u64(blob, r.desc.dev);
        put_u32(blob, static_cast<std::uint32_t>(r.type));
    }
    *data = dup_buffer(blob, false);
    *len = blob.size();
    return kOk;
}

FAKE_EXPORT Status nixl_capi_load_remote_md(void* agent, const void* data, std::size_t len, char** name_out) {
    ENTER("load_remote_md");
    auto* a = static_cast<Agent*>(agent);
    if (len < 4 || std::memcmp(data, "FKNX", 4) != 0) return kInvalid;
    Reader rd{static_cast<const unsigned char*>(data) + 4, len - 4};
    const auto name_len = rd.take(4);
    if (!rd.ok || rd.left < name_len) return kInvalid;
    std::string name(reinterpret_cast<const char*>(rd.p), name_len);
    rd.p += name_len;
    rd.left -= name_len;
    const auto count = rd.take(4);
    std::vector<Reg> regs;
    for (std::uint64_t i = 0; i < count && rd.ok; ++i) {
        Reg r;
        r.desc.addr = rd.take(8);
        r.desc.len = rd.take(8);
        r.desc.dev = rd.take(8);
        r.type = static_cast<int>(rd.take(4));
        regs.push_back(r);
    }
    if (!rd.ok || rd.left != 0) return kInvalid;
    a->remotes[name] = std::move(regs);
    *name_out = dup_buffer(name, true);
    return kOk;
}

FAKE_EXPORT Status nixl_capi_invalidate_remote_md(void* agent, const char* name) {
    ENTER("invalidate_remote_md");
    return static_cast<Agent*>(agent)->remotes.erase(name ? name : "") ? kOk : kInvalid;
}

FAKE_EXPORT Status nixl_capi_free_buffer(void* buffer) {
    ENTER("free_buffer");
    std::free(buffer);
    return kOk;
}

// ---- transfers ----

FAKE_EXPORT Status nixl_capi_create_xfer_dlist(int mem_type, void** out) {
    ENTER("create_xfer_dlist");
    return new_dlist(mem_type, out);
}

FAKE_EXPORT Status nixl_capi_xfer_dlist_add_desc(void* list, std::uint64_t addr, std::uint64_t len, std::uint64_t dev) {
    ENTER("xfer_dlist_add_desc");
    return add_to_dlist(list, addr, len, dev);
}

FAKE_EXPORT Status nixl_capi_destroy_xfer_dlist(void* list) {
    ENTER("destroy_xfer_dlist");
    return delete_dlist(list);
}

FAKE_EXPORT Status nixl_capi_create_xfer_req(void* agent, int direction, void* local, void* remote,
                                             const char* remote_name, void* args, void** out) {
    ENTER("create_xfer_req");
    auto* a = static_cast<Agent*>(agent);
    auto* l = static_cast<DList*>(local);
    auto* r = static_cast<DList*>(remote);
    if (!opt_names_backend_of(static_cast<OptArgs*>(args), a)) return kInvalid;
    if ((direction != 0 && direction != 1) || l->descs.size() != r->descs.size() || l->descs.empty()) return kInvalid;
    auto loaded = a->remotes.find(remote_name ? remote_name : "");
    if (loaded == a->remotes.end()) return -3;
    Agent* peer = live_agent_named(loaded->first);
    for (std::size_t i = 0; i < l->descs.size(); ++i) {
        if (l->descs[i].len != r->descs[i].len) return kInvalid;
        if (!inside(a->regs, l->type, l->descs[i])) return -4;
        if (!inside(loaded->second, r->type, r->descs[i])) return -5;
        if (peer && !inside(peer->regs, r->type, r->descs[i])) return -6;
    }
    auto* req = new Request;
    req->agent = a;
    req->direction = direction;
    req->local_type = l->type;
    req->remote_type = r->type;
    req->local = l->descs;
    req->remote = r->descs;
    g_requests.insert(req);
    g_last_local = l->descs;
    g_last_remote = r->descs;
    g_last_local_type = l->type;
    g_last_remote_type = r->type;
    g_last_direction = direction;
    g_last_agent = a->name;
    *out = req;
    return kOk;
}

FAKE_EXPORT Status nixl_capi_post_xfer_req(void*, void* request) {
    ENTER("post_xfer_req");
    auto* r = static_cast<Request*>(request);
    if (r->posted) return kInvalid;
    r->posted = true;
    r->posted_at = std::chrono::steady_clock::now();
    r->polls_left = knob_locked("IN_PROGRESS_POLLS");
    if (r->polls_left != 0 || knob_locked("IN_PROGRESS_MS") > 0) return kInProgress;
    run_copy(r);
    return kOk;
}

FAKE_EXPORT Status nixl_capi_get_xfer_status(void*, void* request) {
    ENTER("get_xfer_status");
    auto* r = static_cast<Request*>(request);
    if (!r->posted) return kInvalid;
    if (r->done) return kOk;
    if (still_running(r)) return kInProgress;
    run_copy(r);
    return kOk;
}

FAKE_EXPORT Status nixl_capi_release_xfer_req(void*, void* request) {
    ENTER("release_xfer_req");
    auto* r = static_cast<Request*>(request);
    if (r->posted && !r->done) ++g_released_in_progress;
    return kOk;
}

FAKE_EXPORT Status nixl_capi_destroy_xfer_req(void* request) {
    ENTER("destroy_xfer_req");
    auto* r = static_cast<Request*>(request);
    g_requests.erase(r);
    delete r;
    return kOk;
}

// ---- test control ----

FAKE_EXPORT long long fake_nixl_get(const char* name) {
    std::lock_guard lock(g_mu);
    if (std::string(name) == "RELEASED_IN_PROGRESS") return g_released_in_progress;
    return knob_locked(name);
}

FAKE_EXPORT void fake_nixl_set(const char* name, long long value) {
    std::lock_guard lock(g_mu);
    g_knobs[name] = value;
}

FAKE_EXPORT long long fake_nixl_calls(const char* fn) {
    std::lock_guard lock(g_mu);
    auto it = g_calls.find(fn);
    return it == g_calls.end() ? 0 : it->second;
}

FAKE_EXPORT void fake_nixl_reset_calls() {
    std::lock_guard lock(g_mu);
    g_calls.clear();
    g_released_in_progress = 0;
}

// Live registrations of the agent named `agent` (all agents when null).
FAKE_EXPORT long long fake_nixl_registrations(const char* agent) {
    std::lock_guard lock(g_mu);
    long long n = 0;
    for (auto* a : g_agents) {
        if (!agent || a->name == agent) n += static_cast<long long>(a->regs.size());
    }
    return n;
}

FAKE_EXPORT long long fake_nixl_live_agents() {
    std::lock_guard lock(g_mu);
    return static_cast<long long>(g_agents.size());
}

// Requests that exist (created, not destroyed), and those of them that are posted and unfinished.
FAKE_EXPORT long long fake_nixl_live_requests() {
    std::lock_guard lock(g_mu);
    return static_cast<long long>(g_requests.size());
}

FAKE_EXPORT long long fake_nixl_running_requests() {
    std::lock_guard lock(g_mu);
    long long n = 0;
    for (auto* r : g_requests) n += (r->posted && !r->done) ? 1 : 0;
    return n;
}

// The last created request: its agent's name (valid until the next request), its direction, list types and descriptors (side 0 local, 1 remote).
FAKE_EXPORT int fake_nixl_last_direction() {
    std::lock_guard lock(g_mu);
    return g_last_direction;
}

FAKE_EXPORT const char* fake_nixl_last_agent() {
    std::lock_guard lock(g_mu);
    return g_last_agent.c_str();
}

FAKE_EXPORT int fake_nixl_last_type(int side) {
    std::lock_guard lock(g_mu);
    return side == 0 ? g_last_local_type : g_last_remote_type;
}

FAKE_EXPORT long long fake_nixl_last_desc_count() {
    std::lock_guard lock(g_mu);
    return static_cast<long long>(g_last_local.size());
}

FAKE_EXPORT int fake_nixl_last_desc(int side, long long index, std::uint64_t* addr, std::uint64_t* len,
                                    std::uint64_t* dev) {
    std::lock_guard lock(g_mu);
    const auto& v = side == 0 ? g_last_local : g_last_remote;
    if (index < 0 || static_cast<std::size_t>(index) >= v.size()) return -1;
    *addr = v[static_cast<std::size_t>(index)].addr;
    *len = v[static_cast<std::size_t>(index)].len;
    *dev = v[static_cast<std::size_t>(index)].dev;
    return 0;
}
