// TCP data plane: READ and WRITE_AT of 256 KiB at 1, 4 and 16 operations at once, and TOUCH,
// through TcpTransport (client and server in this process, over loopback) beside RawServer /
// RawClient doing the same requests on persistent connections (and, for TOUCH, also on a new
// connection per request). Both sides read into and write from caller buffers that were
// faulted in beforehand: Kestrum through read_into and write_gathered_at, the forms a client
// uses for caller memory. At 16 at once also beside a raw side that runs as many threads as
// the runtime does.

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "bench/env.hpp"
#include "bench/raw_tcp.hpp"
#include "bench/rows.hpp"
#include "bench/workers.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"

namespace kestrum::bench {

namespace {

using transport::Bytes;
using transport::LocalStore;
using transport::tcp::TcpTransport;

constexpr std::uint64_t kObjectLen = 256 * 1024;

// A Kestrum server: a store of `slots` object slots of kObjectLen, served by its own
// TcpTransport, which also acts as the client. With `bind`, slot i holds object i + 1 (for
// reads); without, the slots stay free for plain writes. Stops serving when dropped.
struct KestrumPeer {
    KestrumPeer(Env& env, std::size_t slots, bool bind)
        : rt(env.runtime()), store(LocalStore::create(kObjectLen * slots, false)) {
        auto arena = store.arena_ptr_len();
        fault_in(reinterpret_cast<std::uint8_t*>(arena.ptr), arena.len);
        Buffer pattern(kObjectLen, 1);
        for (std::size_t i = 0; bind && i < slots; ++i) {
            rt.block_on(store.insert(i + 1, i * kObjectLen, Bytes(pattern.data(), pattern.data() + kObjectLen)));
        }
        endpoint = rt.block_on(transport->serve_local("127.0.0.1:0", store));
    }
    ~KestrumPeer() { rt.block_on(transport->stop_serving()); }

    runtime::Runtime& rt;
    LocalStore store;
    std::shared_ptr<TcpTransport> transport = std::make_shared<TcpTransport>();
    std::string endpoint;
};

// Operations per worker in one sample: 64 in all at 1 and 4 at once, 128 at 16.
std::uint64_t ops_per_worker(std::size_t concurrency, Scale scale) {
    std::uint64_t total = scale.ops(concurrency >= 16 ? 128 : 64);
    return std::max<std::uint64_t>(1, total / concurrency);
}

runtime::Task<void> read_loop(std::shared_ptr<TcpTransport> t, std::string endpoint, std::uint64_t id,
                              std::uint64_t dst, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        auto len = co_await t->read_into(endpoint, id, dst, kObjectLen);
        if (len != kObjectLen) throw std::runtime_error("tcp read: wrong length");
    }
}

runtime::Task<void> write_loop(std::shared_ptr<TcpTransport> t, std::string endpoint, std::uint64_t offset,
                               std::uint64_t src, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
        std::vector<transport::MemRegion> sources{{src, kObjectLen}};
        co_await t->write_gathered_at(endpoint, offset, std::move(sources), kObjectLen);
    }
}

runtime::Task<void> touch_loop(std::shared_ptr<TcpTransport> t, std::string endpoint, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) co_await t->touch(endpoint, 1);
}

// Raw persistent clients, one thread each, with a faulted-in buffer per client.
struct RawClients {
    RawClients(int port, std::size_t n) : team(n) {
        for (std::size_t i = 0; i < n; ++i) {
            clients.push_back(std::make_unique<RawClient>(port));
            buffers.emplace_back(kObjectLen, static_cast<std::uint8_t>(1));
        }
    }
    ThreadTeam team;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<Buffer> buffers;
};

// How many raw clients a row runs: one per Kestrum worker, or with `runtime_threads` as many
// threads in all as the runtime the Kestrum side runs on (half of them clients, each served by a
// server thread of its own), so both sides get the same share of a loaded machine.
std::size_t raw_clients_for(std::size_t concurrency, std::size_t runtime_threads) {
    if (runtime_threads == 0) return concurrency;
    return std::max<std::size_t>(1, std::min(concurrency, runtime_threads / 2));
}

// Both sides of a row at `concurrency`: the Kestrum peer, the raw server with one persistent
// client per raw worker, and the operations each worker does per sample (the raw workers share
// the same total among them).
struct TcpRig {
    TcpRig(Env& env, Scale scale, std::size_t concurrency, bool bind, std::size_t runtime_threads = 0)
        : concurrency(concurrency), peer(env, concurrency, bind), server(kObjectLen, concurrency, true),
          raw(server.port(), raw_clients_for(concurrency, runtime_threads)),
          per_worker(ops_per_worker(concurrency, scale)), total(per_worker * concurrency),
          raw_per_worker(total / raw.clients.size()), raw_total(raw_per_worker * raw.clients.size()) {
        for (std::size_t i = 0; i < concurrency; ++i) buffers.emplace_back(kObjectLen, static_cast<std::uint8_t>(2));
    }

    std::size_t concurrency;
    KestrumPeer peer;
    std::vector<Buffer> buffers;  // the Kestrum workers' caller buffers
    RawServer server;
    RawClients raw;
    std::uint64_t per_worker;
    std::uint64_t total;
    std::uint64_t raw_per_worker;
    std::uint64_t raw_total;
};

void expect_bytes(const std::uint8_t* got, const std::uint8_t* expected, const char* what) {
    if (std::memcmp(got, expected, kObjectLen) != 0) throw std::runtime_error(fmt::format("{}: other bytes", what));
}

RowSides read_sides(Env& env, Scale scale, std::size_t concurrency, bool raw_as_runtime) {
    auto rig = std::make_shared<TcpRig>(env, scale, concurrency, true,
                                        raw_as_runtime ? env.runtime().thread_count() : 0);

    // Both sides must move the right bytes before their speed means anything.
    Buffer expected(kObjectLen, 1);
    auto got = env.runtime().block_on(
        rig->peer.transport->read_into(rig->peer.endpoint, 1, rig->buffers[0].addr(), kObjectLen));
    if (got != kObjectLen) throw std::runtime_error("kestrum read: wrong length");
    expect_bytes(rig->buffers[0].data(), expected.data(), "kestrum read");
    if (rig->raw.clients[0]->read(1, rig->raw.buffers[0].data(), kObjectLen) != kObjectLen) {
        throw std::runtime_error("raw read: wrong length");
    }
    expect_bytes(rig->raw.buffers[0].data(), expected.data(), "raw read");

    RowSides sides;
    sides.kestrum = [rig] {
        return time_sample(rig->total, rig->total * kObjectLen, [&] {
            run_tasks(rig->peer.rt, rig->concurrency, [&](std::size_t i) {
                return read_loop(rig->peer.transport, rig->peer.endpoint, i + 1, rig->buffers[i].addr(),
                                 rig->per_worker);
            });
        });
    };
    sides.raw = [rig] {
        return time_sample(rig->raw_total, rig->raw_total * kObjectLen, [&] {
            rig->raw.team.run([&](std::size_t i) {
                for (std::uint64_t k = 0; k < rig->raw_per_worker; ++k) {
                    if (rig->raw.clients[i]->read(i + 1, rig->raw.buffers[i].data(), kObjectLen) != kObjectLen) {
                        throw std::runtime_error("raw read: wrong length");
                    }
                }
            });
        });
    };
    return sides;
}

RowSides write_sides(Env& env, Scale scale, std::size_t concurrency, bool raw_as_runtime) {
    auto rig = std::make_shared<TcpRig>(env, scale, concurrency, false,
                                        raw_as_runtime ? env.runtime().thread_count() : 0);
    auto source = std::make_shared<Buffer>(kObjectLen, 2);

    // The last slot receives one write from each side before timing starts.
    auto last = (concurrency - 1) * kObjectLen;
    env.runtime().block_on(write_loop(rig->peer.transport, rig->peer.endpoint, last, source->addr(), 1));
    expect_bytes(reinterpret_cast<const std::uint8_t*>(rig->peer.store.arena_ptr_len().ptr) + last, source->data(),
                 "kestrum write_at");
    rig->raw.clients[0]->write_at(last, source->data(), kObjectLen);
    expect_bytes(rig->server.arena().data() + last, source->data(), "raw write_at");

    RowSides sides;
    sides.kestrum = [rig, source] {
        return time_sample(rig->total, rig->total * kObjectLen, [&] {
            run_tasks(rig->peer.rt, rig->concurrency, [&](std::size_t i) {
                return write_loop(rig->peer.transport, rig->peer.endpoint, i * kObjectLen, source->addr(),
                                  rig->per_worker);
            });
        });
    };
    sides.raw = [rig, source] {
        return time_sample(rig->raw_total, rig->raw_total * kObjectLen, [&] {
            rig->raw.team.run([&](std::size_t i) {
                for (std::uint64_t k = 0; k < rig->raw_per_worker; ++k) {
                    rig->raw.clients[i]->write_at(i * kObjectLen, source->data(), kObjectLen);
                }
            });
        });
    };
    return sides;
}

RowSides touch_sides(Env& env, Scale scale, bool raw_connects_per_request) {
    auto peer = std::make_shared<KestrumPeer>(env, 1, true);
    auto server = std::make_shared<RawServer>(kObjectLen, 1, !raw_connects_per_request);
    auto n = scale.ops(256);
    RowSides sides;
    sides.kestrum = [peer, n] {
        return time_sample(n, 0, [&] { peer->rt.block_on(touch_loop(peer->transport, peer->endpoint, n)); });
    };
    if (raw_connects_per_request) {
        sides.raw = [server, n] {
            return time_sample(n, 0, [&] {
                for (std::uint64_t k = 0; k < n; ++k) RawClient::touch_once(server->port(), 1);
            });
        };
    } else {
        auto client = std::make_shared<RawClient>(server->port());
        sides.raw = [server, client, n] {
            return time_sample(n, 0, [&] {
                for (std::uint64_t k = 0; k < n; ++k) client->touch(1);
            });
        };
    }
    return sides;
}

}  // namespace

void add_tcp_rows(RowTable& rows) {
    // The goal is set at 1 and at 16 operations at once; 4 shows the way between.
    auto goal = [](std::size_t c) -> Target {
        if (c == 1) return 0.8;
        if (c == 16) return 0.8;
        return std::nullopt;
    };
    // At 16 at once, the raw side with one blocking thread per connection each way runs four
    // times as many threads as a runtime of 8; the "rt-threads" rows give it as many threads in
    // all as the runtime has.
    const char* same_threads = "raw persistent loopback sockets, as many threads as the runtime";
    for (std::size_t c : {1, 4, 16}) {
        rows.push_back({fmt::format("tcp/read/256KiB/c{}", c), "raw persistent loopback socket", Metric::Throughput,
                        goal(c), [c](Env& env, Scale scale) { return read_sides(env, scale, c, false); }});
    }
    rows.push_back({"tcp/read/256KiB/c16/rt-threads", same_threads, Metric::Throughput, goal(16),
                    [](Env& env, Scale scale) { return read_sides(env, scale, 16, true); }});
    for (std::size_t c : {1, 4, 16}) {
        rows.push_back({fmt::format("tcp/write_at/256KiB/c{}", c), "raw persistent loopback socket", Metric::Throughput,
                        goal(c), [c](Env& env, Scale scale) { return write_sides(env, scale, c, false); }});
    }
    rows.push_back({"tcp/write_at/256KiB/c16/rt-threads", same_threads, Metric::Throughput, goal(16),
                    [](Env& env, Scale scale) { return write_sides(env, scale, 16, true); }});
    rows.push_back({"tcp/touch/persistent", "raw request/response on a persistent socket", Metric::Latency, 1.5,
                    [](Env& env, Scale scale) { return touch_sides(env, scale, false); }});
    rows.push_back({"tcp/touch/connect", "raw connect + request/response per touch", Metric::Latency, std::nullopt,
                    [](Env& env, Scale scale) { return touch_sides(env, scale, true); }});
}

}  // namespace kestrum::bench
