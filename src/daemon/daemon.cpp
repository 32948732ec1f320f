#include "daemon/daemon.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>

#include "daemon/cli.hpp"
#include "daemon/daemon_rpc.hpp"
#include "daemon/get_batch.hpp"
#include "daemon/listener.hpp"
#include "daemon/memory_release.hpp"
#include "daemon/prometheus_endpoint.hpp"
#include "daemon/sdk_server.hpp"
#include "kestrum/client/builder.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/error/setting_failure.hpp"
#include "kestrum/error/utf8.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/metadata/redis_url.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/policy.hpp"
#include "kestrum/transport/inmemory/inmemory_transport.hpp"
#include "kestrum/transport/nixl/discovery.hpp"
#include "kestrum/transport/nixl/nixl_transport.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"

namespace kestrum::daemon {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "kestrum_client";
constexpr std::size_t kMaxMessageSize = std::size_t{256} << 20;

// The log filter from SPDLOG_LEVEL: each comma-separated directive that parses is kept, each
// one that does not is reported on stderr and ignored; with no valid directive (the variable
// unset or empty included) only errors are written.
void install_logging() {
    std::string kept;
    if (const char* text = std::getenv("SPDLOG_LEVEL")) {
        std::string_view rest = text;
        while (true) {
            auto comma = rest.find(',');
            std::string_view part = rest.substr(0, comma);
            bool blank = part.find_first_not_of(" \t") == std::string_view::npos;
            if (!blank) {
                if (log::parse_directives(part)) {
                    if (!kept.empty()) kept += ',';
                    kept += part;
                } else {
                    std::fprintf(stderr, "ignoring invalid log directive \"%s\" in SPDLOG_LEVEL\n",
                                 utf8_lossy(part).c_str());
                }
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (kept.empty() || !log::set_filter(kept)) log::set_filter("error");
}

std::string system_hostname() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return utf8_lossy(buf);
}

std::string ascii_lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The shutdown signal: set once by the interrupt watcher (or when the watcher cannot install
// its handler); the main thread waits for it.
class Shutdown {
public:
    void signal() {
        std::lock_guard lock(mu_);
        signalled_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return signalled_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

// Installs the handler for SIGINT and SIGTERM on the runtime and signals `shutdown` on the first
// delivery of either: an interrupt at the terminal and a stop from `kill`, a service manager or
// a container runtime drain alike. The handler stays installed afterwards, so later signals of
// either kind change nothing while the servers drain. If the handler cannot be installed, the
// shutdown is signalled at once.
std::shared_ptr<asio::signal_set> spawn_interrupt_watcher(runtime::Runtime& rt, std::shared_ptr<Shutdown> shutdown) {
    std::shared_ptr<asio::signal_set> signals;
    try {
        signals = std::make_shared<asio::signal_set>(rt.io(), SIGINT, SIGTERM);
    } catch (const std::exception& e) {
        KESTRUM_LOG_ERROR(kTarget, "failed to install the interrupt handler", log::field("err", e.what()));
        shutdown->signal();
        return nullptr;
    }
    signals->async_wait([shutdown](const boost::system::error_code&, int) { shutdown->signal(); });
    return signals;
}


std::unique_ptr<SdkServer> build_server(runtime::Runtime& rt, const client::ClientPtr& client,
                                        const std::shared_ptr<MemoryRelease>& memory, std::string_view listener) {
    // A handler object of its own per server; all of them share the one client.
    ClientDaemonServiceServer wrapper(std::make_shared<DaemonRpc>(client, &rt), rt.executor());
    wrapper.set_max_decoding_message_size(kMaxMessageSize);
    wrapper.set_max_encoding_message_size(kMaxMessageSize);
    wrapper.set_memory_release(memory);
    return std::make_unique<SdkServer>(std::move(wrapper), connection_limits_from_settings(), listener);
}

// Drains every server at once, each on a blocking-pool thread, and waits for all of them.
void drain_all(const std::vector<SdkServer*>& servers) {
    std::vector<std::future<void>> drained;
    for (auto* s : servers) {
        auto task = std::make_shared<std::packaged_task<void()>>([s] { s->drain(); });
        drained.push_back(task->get_future());
        runtime::blocking_pool().post([task] { (*task)(); });
    }
    for (auto& f : drained) f.get();
}

runtime::Task<std::shared_ptr<metadata::RedisMetadataStore>> connect_store(std::string url, std::string ns) {
    co_return std::make_shared<metadata::RedisMetadataStore>(
        co_await metadata::RedisMetadataStore::connect_from_url(std::move(url), std::move(ns)));
}

void stop_client(runtime::Runtime& rt, const client::ClientPtr& client) { rt.block_on(client::stop(client)); }

// The command-line option behind a setting that the core library could not use.
std::string option_of(Setting setting) {
    switch (setting) {
        case Setting::DataPlaneAddr: return "--data-plane-addr";
        case Setting::CacheNodeRpcAddr: return "--cache-node-rpc-addr";
        case Setting::SharedFsRoot: return "--shared-fs-root";
    }
    return "an option";
}

// The current exception as the failure to bind `option`'s `value`.
Error bind_failure(std::string_view option, const std::string& value) {
    return to_error(std::current_exception()).context(fmt::format("failed to bind {} {}", option, value));
}

// Start-up, serving and shutdown. Returns the error that ends the daemon, if any. `watcher`
// receives the interrupt handler, which the caller keeps installed until the process ends.
std::optional<Error> main_body(runtime::Runtime& rt, const Args& args, std::shared_ptr<asio::signal_set>& watcher) {
    client::ClientPtr client;
    // Declared after the client: the servers (and the handlers they hold) go first.
    std::unique_ptr<SdkServer> uds_server, tcp_server;
    try {
        remove_stale_socket(args.uds_path);

        auto store = rt.block_on(connect_store(args.redis, args.cluster));

        std::string hostname = args.hostname.empty() ? system_hostname() : args.hostname;

        std::shared_ptr<transport::Transport> transport;
        std::string data_plane = args.data_plane_addr;
        std::string kind = ascii_lower(args.transport);
        if (kind == "nixl") {
            transport = transport::nixl::NixlTransport::create(args.client_id);
        } else if (kind == "inmemory") {
            // Its own endpoint registry: nothing outside this process's client can reach it.
            transport = std::make_shared<transport::inmemory::InMemoryTransport>();
            data_plane = args.client_id;
        } else {
            transport = std::make_shared<transport::tcp::TcpTransport>();
        }
        // The data-plane server stops before the runtime does, after everything else: its stop
        // waits for its connection tasks, which a stopped runtime would strand.
        struct DataPlaneStop {
            runtime::Runtime& rt;
            std::shared_ptr<transport::Transport> transport;
            ~DataPlaneStop() {
                try {
                    rt.block_on(transport->stop_serving());
                } catch (...) {
                    KESTRUM_LOG_WARN(kTarget, "failed to stop the data plane",
                                     log::field("err", to_error(std::current_exception())));
                }
            }
        } data_plane_stop{rt, transport};
        KESTRUM_LOG_INFO(kTarget, "resolved daemon config", log::field("client_id", args.client_id),
                         log::field("hostname", hostname), log::field("data_plane", data_plane));

        client::KestrumClientBuilder builder(args.client_id, hostname, data_plane, store, transport, args.capacity);
        std::optional<storage::SharedFsConfig> shared_fs;
        if (!args.shared_fs_root.empty()) {
            shared_fs = storage::SharedFsConfig{args.shared_fs_root, args.shared_fs_backend};
        }
        builder.shared_fs(shared_fs);
        builder.fixed_block_size(args.block_size_bytes ? std::optional(args.block_size_bytes) : std::nullopt);
        builder.hot_cache_fraction(args.hot_cache_fraction);
        builder.hot_cache_min_shared_fs_reads(args.hot_cache_min_shared_fs_reads);
        if (!args.cache_node_rpc_addr.empty()) builder.cache_node_rpc_addr(args.cache_node_rpc_addr);
        if (args.enable_remote_dram) {
            builder.placement_policy(std::make_shared<tier::DefaultPlacementPolicy>(
                tier::DefaultPlacementPolicy::with_remote_dram(tier::DefaultPlacementPolicy(
                    args.capacity, args.hot_cache_min_shared_fs_reads, !args.shared_fs_root.empty(),
                    args.hot_cache_fraction))));
        }
        client = builder.try_build();
        rt.block_on(client::start(client));

        // An address that cannot be used is the endpoint task's own failure; the daemon serves on.
        runtime::TaskHandle metrics_endpoint;
        if (!args.metrics_addr.empty()) {
            metrics_endpoint = spawn_prometheus_endpoint(rt.executor(), args.metrics_addr, client->metrics(), "client",
                                                         client->client_id());
        }

        auto shutdown = std::make_shared<Shutdown>();
        watcher = spawn_interrupt_watcher(rt, shutdown);

        // Large messages' memory goes back to the system once they stop coming, and so do the
        // batch get's buffers kept for reuse.
        auto memory = std::make_shared<MemoryRelease>();
        memory->release_kept([] { return get_batch_buffers().kept_bytes(); }, [] { get_batch_buffers().drop_kept(); });
        memory->start(rt.executor());

        // From here a failure before serving leaves the client registered: its records expire
        // by their time to live.
        Listener uds_listener;
        if (!args.uds_path.empty()) {
            try {
                uds_listener = bind_unix_listener(args.uds_path);
            } catch (...) {
                throw bind_failure("--uds-path", args.uds_path);
            }
            KESTRUM_LOG_INFO(kTarget, "serving client daemon UDS endpoint",
                             log::field("uds_path", args.uds_path));
            uds_server = build_server(rt, client, memory, "uds");
        }
        std::optional<SocketAddress> tcp_address;
        if (!args.listen_tcp.empty()) {
            try {
                tcp_address = parse_socket_address(args.listen_tcp);
            } catch (...) {
                throw bind_failure("--listen-tcp", args.listen_tcp);
            }
            KESTRUM_LOG_INFO(kTarget, "serving client daemon TCP endpoint",
                             log::field("tcp_addr", tcp_address->canonical));
            if (!tcp_address->loopback) {
                KESTRUM_LOG_WARN(
                    kTarget,
                    "SDK TCP endpoint has no authentication or encryption; any host that reaches it can "
                    "read, write and remove objects",
                    log::field("tcp_addr", tcp_address->canonical));
            }
            tcp_server = build_server(rt, client, memory, "tcp");
        }
        log::flush();

        if (!uds_server && !tcp_server) {
            stop_client(rt, client);
            return Error("at least one of --uds-path or --listen-tcp must be set");
        }

        // Serving. The TCP listener is bound only now; when that fails the Unix server goes
        // without draining, and the client is stopped before the error is reported.
        if (tcp_server) {
            Listener tcp_listener;
            try {
                tcp_listener = bind_tcp_listener(*tcp_address);
            } catch (...) {
                // One first line that says both what failed and which option's value it was.
                auto error = to_error(std::current_exception())
                                 .context(fmt::format("transport error: failed to bind --listen-tcp {}", args.listen_tcp));
                if (uds_server) uds_server->drop();
                stop_client(rt, client);
                return error;
            }
            tcp_server->serve(std::move(tcp_listener), true, rt.executor());
        }
        if (uds_server) uds_server->serve(std::move(uds_listener), false, rt.executor());

        shutdown->wait();
        std::vector<SdkServer*> running;
        if (uds_server) running.push_back(uds_server.get());
        if (tcp_server) running.push_back(tcp_server.get());
        drain_all(running);
        stop_client(rt, client);
        return std::nullopt;
    } catch (...) {
        return name_setting(to_error(std::current_exception()), option_of);
    }
}

// The error report, with the Redis URL's password hidden wherever the URL shows.
std::string error_report(const Error& error, const std::string& redis_url) {
    std::string text = error.report();
    std::string redacted = metadata::redact_url(redis_url);
    if (!redis_url.empty() && redacted != redis_url) {
        for (auto at = text.find(redis_url); at != std::string::npos; at = text.find(redis_url, at + redacted.size())) {
            text.replace(at, redis_url.size(), redacted);
        }
    }
    return text;
}

// Batch calls move messages of several MiB (up to 256 MiB): the received frame, its reply,
// gRPC's own buffers. By default malloc maps such buffers afresh for each call and unmaps them
// after it, or trims them off the heap, so every call faults every page in again (slow on
// these machines). Serving buffers up to 32 MiB (malloc's largest allowed threshold) from the
// heap and keeping up to 32 MiB of freed memory at the top of each heap lets steady-state calls
// reuse pages already faulted in, while a burst of larger messages goes back to the system as it
// is freed; MemoryRelease gives back what is freed between blocks still in use. Called while the
// process has one thread, before any large allocation.
void keep_freed_memory_for_reuse() {
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

}  // namespace

int run(int argc, char** argv) {
    // A peer that closes its connection must not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    keep_freed_memory_for_reuse();
    install_logging();
    env::initialize();
    // Parsed before the runtime exists: a malformed command line exits inside the parser, and
    // no worker thread may be running then.
    Args args = Args::parse(argc, argv);
    // The NIXL discovery may export NIXL_PLUGIN_DIR; writing the environment is safe only while
    // this is the process's one thread, so it runs before the runtime starts its threads.
    if (ascii_lower(args.transport) == "nixl") transport::nixl::prepare_nixl_runtime();

    // gRPC takes absl mutexes many times per call. Debian's absl is built in its debug mode,
    // where every such lock also runs absl's deadlock detector (a process-wide lock-order graph):
    // measured at about 5 % of the daemon's CPU on a small Get. Its release build never runs it,
    // and nothing here relies on it: it is switched off before gRPC starts.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

    // The daemon holds the gRPC library for the whole process and never releases it. The last
    // release (the last server's destruction, otherwise) tears the library down and joins its
    // internal threads; after a large response whose write once had to wait for the socket,
    // one of them sits in a poll of up to 10 seconds that nothing wakes, so the exit would wait
    // that long after the drain had already finished. The process ends right after; nothing
    // of the library is needed by then.
    grpc_init();

    std::optional<runtime::Runtime> rt;
    try {
        rt.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        return 1;
    }
    std::shared_ptr<asio::signal_set> watcher;
    std::optional<Error> failure = main_body(*rt, args, watcher);
    rt->shutdown();
    log::flush();
    if (failure) {
        std::fprintf(stderr, "Error: %s\n", error_report(*failure, args.redis).c_str());
        return 1;
    }
    return 0;
}

}  // namespace kestrum::daemon
