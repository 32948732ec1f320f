#include "kv_store.hpp"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <unistd.h>

#include "bindings.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "kestrum/client/builder.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/env/parsers.hpp"
#include "kestrum/error/setting_failure.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/storage/kind.hpp"
#include "kestrum/tier/policy.hpp"
#include "kestrum/transport/inmemory/inmemory_transport.hpp"
#include "kestrum/transport/nixl/discovery.hpp"
#include "kestrum/transport/nixl/nixl_transport.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "worker_runtime.hpp"

namespace kestrum::python {

namespace {

constexpr const char* kClassDoc =
    "KvStore(*, redis_url, client_id, data_plane_addr, capacity, hostname=..., cluster=..., transport=..., "
    "shared_fs_root=None, shared_fs_backend=..., block_size_bytes=None, hot_cache_fraction=0.20, "
    "hot_cache_min_shared_fs_reads=2, default_ttl_ms=..., cache_node_rpc_addr=None, enable_remote_dram=False)\n"
    "--\n\n";

// The constructor's own signature: signature inspection of the class reads it (minus self), so
// help() shows it. It spells out the defaults that the class's text signature leaves as "..."
// (which help() would print as "Ellipsis"); they are the py::arg defaults below.
constexpr const char* kInitDoc =
    "__init__(self, /, *, redis_url, client_id, data_plane_addr, capacity, hostname='localhost', cluster='default', "
    "transport='nixl', shared_fs_root=None, shared_fs_backend='posix', block_size_bytes=None, "
    "hot_cache_fraction=0.20, hot_cache_min_shared_fs_reads=2, default_ttl_ms=1800000, cache_node_rpc_addr=None, "
    "enable_remote_dram=False)\n"
    "--\n\n";

constexpr const char* kCloseDoc =
    "close(self)\n--\n\n"
    "Stop background tasks and remove this process's local DRAM metadata.";

constexpr std::uint64_t kDefaultTtlMs = 30 * 60 * 1000;

// Added to a refusal of a negative capacity, which the messages alone would not explain.
constexpr const char* kNegativeSize = "; a size cannot be negative";

// An int that fits 64 bits, or a size text ("4GiB"); anything else is refused.
std::uint64_t capacity_bytes(py::handle value) {
    if (PyUnicode_Check(value.ptr())) {
        const auto text = to_text(value, "capacity");
        auto parsed = model::parse_size_bytes(text);
        if (auto* message = std::get_if<std::string>(&parsed)) {
            const bool negative = env::trim_unicode_whitespace(text).starts_with('-');
            throw py::value_error(negative ? *message + kNegativeSize : *message);
        }
        return std::get<std::uint64_t>(parsed);
    }
    bool negative = false;
    if (!PyFloat_Check(value.ptr()) && PyIndex_Check(value.ptr())) {
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
        if (index) {
            unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
            if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
            PyErr_Clear();
            negative = PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT) == 1;
        }
        PyErr_Clear();
    }
    std::string message = "capacity must be an int or size string";
    if (negative) message += kNegativeSize;
    throw py::value_error(message);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::shared_ptr<transport::Transport> make_transport(std::string name, const std::string& client_id) {
    name = lower(std::move(name));
    if (name == "tcp") return std::make_shared<transport::tcp::TcpTransport>();
    if (name == "nixl") return transport::nixl::NixlTransport::create(client_id);
    // Its own endpoint registry: only this store's client is reachable through it.
    if (name == "inmemory") return std::make_shared<transport::inmemory::InMemoryTransport>();
    throw py::value_error("unknown transport: " + name + "; expected one of inmemory/tcp/nixl");
}

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// The constructor parameter behind a setting that the core library could not use.
std::string parameter_of(Setting setting) {
    switch (setting) {
        case Setting::DataPlaneAddr: return "data_plane_addr";
        case Setting::CacheNodeRpcAddr: return "cache_node_rpc_addr";
        case Setting::SharedFsRoot: return "shared_fs_root";
    }
    return "a parameter";
}

// A failure of a setting names its parameter, with the reason on the same line: the exception
// shows only the outermost message. Any other error stays as it is.
Error named_by_parameter(const Error& e) {
    if (!e.cause_as<SettingFailure>()) return e;
    return Error(name_setting(e, parameter_of).full_text());
}

runtime::Task<std::shared_ptr<metadata::RedisMetadataStore>> connect_store(std::string url, std::string ns) {
    co_return std::make_shared<metadata::RedisMetadataStore>(
        co_await metadata::RedisMetadataStore::connect_from_url(std::move(url), std::move(ns)));
}

std::unique_ptr<KvStore> construct(py::object redis_url_arg, py::object client_id_arg, py::object data_plane_addr_arg,
                                   py::object capacity_arg, py::object hostname_arg, py::object cluster_arg,
                                   py::object transport_arg, py::object shared_fs_root_arg,
                                   py::object shared_fs_backend_arg, py::object block_size_bytes_arg,
                                   py::object hot_cache_fraction_arg, py::object hot_cache_min_reads_arg,
                                   py::object default_ttl_ms_arg, py::object cache_node_rpc_addr_arg,
                                   py::object enable_remote_dram_arg) {
    auto redis_url = to_text(redis_url_arg, "redis_url");
    auto client_id = to_text(client_id_arg, "client_id");
    auto data_plane_addr = to_text(data_plane_addr_arg, "data_plane_addr");
    auto hostname = to_text(hostname_arg, "hostname");
    auto cluster = to_text(cluster_arg, "cluster");
    auto transport_name = to_text(transport_arg, "transport");
    auto shared_fs_root = to_optional_text(shared_fs_root_arg, "shared_fs_root");
    auto shared_fs_backend = to_text(shared_fs_backend_arg, "shared_fs_backend");
    auto block_size_bytes = to_optional_u64(block_size_bytes_arg, "block_size_bytes");
    auto hot_cache_fraction = to_f64(hot_cache_fraction_arg, "hot_cache_fraction");
    auto hot_cache_min_reads = to_u32(hot_cache_min_reads_arg, "hot_cache_min_shared_fs_reads");
    auto default_ttl_ms = to_u64(default_ttl_ms_arg, "default_ttl_ms");
    auto cache_node_rpc_addr = to_optional_text(cache_node_rpc_addr_arg, "cache_node_rpc_addr");
    auto enable_remote_dram = to_flag(enable_remote_dram_arg, "enable_remote_dram");

    if (default_ttl_ms == 0) throw py::value_error("default_ttl_ms must be > 0");
    auto capacity = capacity_bytes(capacity_arg);

    // The NIXL discovery may export NIXL_PLUGIN_DIR, which must happen while no thread of the
    // module runs: before the first store builds the worker runtime.
    if (lower(transport_name) == "nixl") transport::nixl::prepare_nixl_runtime();
    auto& rt = worker_runtime();
    auto store = run_released(rt, connect_store(redis_url, cluster));

    auto transport = make_transport(transport_name, client_id);
    storage::SharedFsBackendKind backend;
    try {
        backend = storage::SharedFsBackendKind::from_str(shared_fs_backend);
    } catch (const Error& e) {
        throw py::value_error(e.message());
    }

    client::KestrumClientBuilder builder(client_id, hostname, data_plane_addr, store, transport, capacity);
    builder.shared_fs(shared_fs_root ? std::optional(storage::SharedFsConfig{*shared_fs_root, backend}) : std::nullopt);
    builder.fixed_block_size(block_size_bytes);
    builder.hot_cache_fraction(hot_cache_fraction);
    builder.hot_cache_min_shared_fs_reads(hot_cache_min_reads);
    // A blank address means no cache node; a given one is passed on untrimmed.
    if (cache_node_rpc_addr && !blank(*cache_node_rpc_addr)) builder.cache_node_rpc_addr(*cache_node_rpc_addr);
    if (enable_remote_dram) {
        auto policy = tier::DefaultPlacementPolicy::with_remote_dram(tier::DefaultPlacementPolicy(
            capacity, hot_cache_min_reads, shared_fs_root.has_value(), hot_cache_fraction));
        builder.placement_policy(std::make_shared<tier::DefaultPlacementPolicy>(std::move(policy)));
    }
    try {
        client::ClientPtr built = builder.try_build();
        run_released(rt, client::start(built));
        return std::make_unique<KvStore>(std::move(built), default_ttl_ms, rt);
    } catch (const Error& e) {
        throw named_by_parameter(e);
    }
}

runtime::Task<void> stop_detached(client::ClientPtr client) { co_await client::stop(std::move(client)); }

// How long freeing a store waits for its client's teardown to end on the runtime.
constexpr std::chrono::seconds kTeardownBound{10};

}  // namespace

KvStore::~KvStore() {
    if (!client) return;
    if (runtime->forked_away()) {
        // The parent's client: stopping it would deregister the parent from Redis, and
        // destroying it would close the parent's sockets and run into its runtime. It stays as
        // it is, for the rest of this process's life.
        new client::ClientPtr(std::move(client));
        return;
    }
    const bool closed = stopped.load();
    try {
        if (runtime::on_runtime_thread()) {
            // A runtime thread must not block on a runtime: the stop runs on, detached.
            if (!closed) runtime->spawn(stop_detached(client), "stop freed KvStore client");
        } else {
            if (!closed) runtime->block_on(client::stop(client));
            // The stop's own coroutine may hold the client's last reference a moment longer on
            // a runtime thread: wait until the client and its transport are gone, so that
            // nothing of this store is torn down behind the caller's back (at interpreter exit,
            // into libraries already unloaded).
            auto torn_down = client->runtime();
            client.reset();
            torn_down->wait_torn_down(kTeardownBound);
        }
    } catch (...) {
        // Freeing never raises; stop itself never fails.
    }
}

namespace {

constexpr const char* kClosed = "this KvStore is closed";

Error inherited(const runtime::Runtime& rt) {
    return Error(fmt::format("this KvStore belongs to the parent process {} (its sockets and arena are the parent's): "
                             "make a new KvStore in this forked process {}",
                             rt.owner_pid(), ::getpid()));
}

}  // namespace

runtime::Runtime& KvStore::home_runtime() const {
    if (client::entry_refusal(*client, runtime) == client::EntryRefusal::Forked) throw inherited(*runtime);
    return *runtime;
}

runtime::Runtime& KvStore::runtime_here() const {
    if (auto reason = client::entry_refusal(*client, runtime)) {
        if (*reason == client::EntryRefusal::Forked) throw inherited(*runtime);
        throw Error(kClosed);
    }
    return *runtime;
}

runtime::Runtime* KvStore::batch_runtime(std::string_view method, std::size_t keys) const {
    auto reason = client::entry_refusal(*client, runtime);
    if (!reason) return runtime;
    if (*reason == client::EntryRefusal::Forked) throw inherited(*runtime);
    KESTRUM_LOG_WARN(kModuleLogTarget, kClosed, log::field("method", method), log::field("keys", keys));
    return nullptr;
}

KvStoreClass define_kv_store(py::module_& m) {
    KvStoreClass cls(m, "KvStore", kClassDoc, py::is_final());
    cls.def(py::init(&construct), py::kw_only(), py::arg("redis_url"), py::arg("client_id"),
            py::arg("data_plane_addr"), py::arg("capacity"), py::arg("hostname") = "localhost",
            py::arg("cluster") = "default", py::arg("transport") = "nixl", py::arg("shared_fs_root") = py::none(),
            py::arg("shared_fs_backend") = "posix", py::arg("block_size_bytes") = py::none(),
            py::arg("hot_cache_fraction") = 0.20, py::arg("hot_cache_min_shared_fs_reads") = 2,
            py::arg("default_ttl_ms") = kDefaultTtlMs, py::arg("cache_node_rpc_addr") = py::none(),
            py::arg("enable_remote_dram") = false, kInitDoc);
    // No weak references to instances (pybind11 gives every class a weak-reference slot).
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_weaklistoffset = 0;
    return cls;
}

void add_close(KvStoreClass& cls) {
    cls.def(
        "close",
        [](KvStore& self) {
            auto client = self.client;
            try {
                // An inherited store is left alone (home_runtime refuses it before the store is
                // marked); a closed one is not stopped again.
                auto& rt = self.home_runtime();
                if (self.stopped.exchange(true)) return;
                run_released(rt, client::stop(client));
            } catch (...) {
                // close() never raises; stop itself never fails.
            }
        },
        kCloseDoc);
}

}  // namespace kestrum::python
