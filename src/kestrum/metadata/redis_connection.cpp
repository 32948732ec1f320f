#include "kestrum/metadata/redis_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <hiredis/hiredis.h>

#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::metadata {

namespace asio = boost::asio;
using runtime::Task;

namespace {

std::error_code to_std(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return std::error_code(ec.value(), std::system_category());
    return std::error_code(ec);
}

RedisValue convert_reply(const redisReply* r) {
    switch (r->type) {
        case REDIS_REPLY_STRING: return RedisValue::string(std::string(r->str, r->len));
        case REDIS_REPLY_STATUS: return RedisValue::status(std::string(r->str, r->len));
        case REDIS_REPLY_ERROR: return RedisValue::error(std::string(r->str, r->len));
        case REDIS_REPLY_INTEGER: return RedisValue::integer(r->integer);
        case REDIS_REPLY_ARRAY: {
            std::vector<RedisValue> items;
            items.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i) items.push_back(convert_reply(r->element[i]));
            return RedisValue::array(std::move(items));
        }
        default: return RedisValue::nil();
    }
}

// Appends the RESP encoding of one command.
void format_command(const RedisCommand& cmd, std::string& out) {
    const auto& args = cmd.args();
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    char* target = nullptr;
    int n = redisFormatCommandArgv(&target, static_cast<int>(argv.size()), argv.data(), lens.data());
    if (n < 0 || !target) throw RedisError(RedisErrorKind::Type, "redis command could not be encoded");
    out.append(target, static_cast<std::size_t>(n));
    redisFreeCommand(target);
}

}  // namespace

namespace detail {

// One caller's command group waiting for its replies.
struct Group {
    std::size_t expected = 0;
    bool sent = false;  // its bytes were handed to a write: a failure from now on leaves its outcome unknown
    std::vector<RedisValue> replies;
    std::optional<RedisError> error;
    runtime::Event done;
};

// The socket and its queues. Everything but `broken_flag` is touched only on `strand`.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
    ConnectionCore(runtime::Executor ex, RedisAddress addr)
        : strand(runtime::fresh_strand(ex)), socket(strand), address(std::move(addr)), reader(redisReaderCreate()) {}
    ~ConnectionCore() {
        if (reader) redisReaderFree(reader);
    }

    runtime::Executor strand;
    asio::generic::stream_protocol::socket socket;
    RedisAddress address;
    redisReader* reader;
    std::deque<std::shared_ptr<Group>> pending;  // written (or queued to be), oldest first
    std::string outbuf;                          // bytes waiting for the next write
    std::string writing;                         // bytes of the write in flight
    bool write_active = false;
    std::optional<RedisError> broken;
    std::atomic<bool> broken_flag{false};
    std::atomic<int> fd{-1};
    std::array<char, 16384> readbuf{};

    void submit(std::shared_ptr<Group> g, std::string bytes) {
        auto self = shared_from_this();
        auto job = [self, g = std::move(g), bytes = std::move(bytes)]() mutable {
            if (self->broken) {
                g->error = *self->broken;
                g->done.set();
                return;
            }
            self->outbuf.append(bytes);
            self->pending.push_back(std::move(g));
            if (!self->write_active) self->start_write();
        };
        asio::post(strand, std::move(job));
    }

    void start_write() {
        write_active = true;
        writing.swap(outbuf);
        outbuf.clear();
        // Every group whose bytes were waiting goes out now; those are the newest ones.
        for (auto it = pending.rbegin(); it != pending.rend() && !(*it)->sent; ++it) (*it)->sent = true;
        auto self = shared_from_this();
        auto done = [self](boost::system::error_code ec, std::size_t) { self->on_written(ec); };
        asio::async_write(socket, asio::buffer(writing), asio::bind_executor(strand, std::move(done)));
    }

    void on_written(boost::system::error_code ec) {
        write_active = false;
        writing.clear();
        if (ec) {
            fail(RedisError::io(fmt::format("redis connection to {} failed while writing: {}", display_address(address),
                                            ec.message()),
                                to_std(ec)));
            return;
        }
        if (!broken && !outbuf.empty()) start_write();
    }

    // Fails every waiting group with `e` and closes the socket (first failure wins).
    void fail(RedisError e) {
        if (broken) return;
        broken = e;
        broken_flag.store(true, std::memory_order_release);
        auto waiting = std::move(pending);
        pending.clear();
        outbuf.clear();
        for (auto& g : waiting) {
            g->error = g->sent ? e.with_outcome_unknown() : e;
            g->done.set();
        }
        boost::system::error_code ignored;
        socket.close(ignored);
        fd.store(-1);
    }

    void deliver(RedisValue v) {
        if (pending.empty()) {
            fail(RedisError(RedisErrorKind::Protocol,
                            fmt::format("redis connection to {} received a reply nobody asked for: {}",
                                        display_address(address), v.debug())));
            return;
        }
        auto& g = pending.front();
        g->replies.push_back(std::move(v));
        if (g->replies.size() == g->expected) {
            auto finished = std::move(g);
            pending.pop_front();
            finished->done.set();
        }
    }

    void close() {
        auto self = shared_from_this();
        auto job = [self] { self->fail(RedisError::io("redis connection was closed")); };
        asio::post(strand, std::move(job));
    }
};

Task<void> read_loop(std::shared_ptr<ConnectionCore> self) {
    for (;;) {
        auto buffer = asio::buffer(self->readbuf);
        auto [ec, n] = co_await self->socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        if (self->broken) co_return;
        if (ec) {
            if (ec == asio::error::eof)
                self->fail(RedisError::io(
                    fmt::format("redis connection to {} was closed by the server", display_address(self->address)),
                    std::make_error_code(std::errc::connection_reset)));
            else
                self->fail(RedisError::io(
                    fmt::format("redis connection to {} failed: {}", display_address(self->address), ec.message()),
                    to_std(ec)));
            co_return;
        }
        if (redisReaderFeed(self->reader, self->readbuf.data(), n) != REDIS_OK) {
            self->fail(RedisError(RedisErrorKind::Protocol,
                                  fmt::format("redis protocol error: {}", self->reader->errstr)));
            co_return;
        }
        for (;;) {
            void* raw = nullptr;
            if (redisReaderGetReply(self->reader, &raw) != REDIS_OK) {
                self->fail(RedisError(RedisErrorKind::Protocol,
                                      fmt::format("redis protocol error: {}", self->reader->errstr)));
                co_return;
            }
            if (!raw) break;
            auto value = convert_reply(static_cast<redisReply*>(raw));
            freeReplyObject(raw);
            self->deliver(std::move(value));
            if (self->broken) co_return;
        }
    }
}

// The handle's shared part: closes the connection when the last handle goes.
struct ConnectionOwner {
    std::shared_ptr<ConnectionCore> core;
    ~ConnectionOwner() {
        if (core) core->close();
    }
};

}  // namespace detail

namespace {

using detail::ConnectionOwner;
using detail::Group;

Task<std::vector<RedisValue>> do_exchange(std::shared_ptr<ConnectionOwner> owner, std::vector<RedisCommand> cmds) {
    if (cmds.empty()) co_return std::vector<RedisValue>{};
    auto& core = owner->core;
    if (core->broken_flag.load(std::memory_order_acquire))
        throw RedisError::io(fmt::format("redis connection to {} is closed", display_address(core->address)),
                             std::make_error_code(std::errc::not_connected));
    std::string bytes;
    for (const auto& c : cmds) format_command(c, bytes);
    auto group = std::make_shared<Group>();
    group->expected = cmds.size();
    group->replies.reserve(cmds.size());
    core->submit(group, std::move(bytes));
    co_await group->done.wait();
    if (group->error) throw *group->error;
    co_return std::move(group->replies);
}

Task<RedisValue> do_command(std::shared_ptr<ConnectionOwner> owner, RedisCommand cmd) {
    std::vector<RedisCommand> cmds;
    cmds.push_back(std::move(cmd));
    auto replies = co_await do_exchange(std::move(owner), std::move(cmds));
    replies.front().throw_if_error();
    co_return std::move(replies.front());
}

Task<std::vector<RedisValue>> do_pipeline(std::shared_ptr<ConnectionOwner> owner, std::vector<RedisCommand> cmds) {
    auto replies = co_await do_exchange(std::move(owner), std::move(cmds));
    for (const auto& r : replies) r.throw_if_error();
    co_return replies;
}

Task<std::vector<RedisValue>> do_transaction(std::shared_ptr<ConnectionOwner> owner,
                                             std::vector<RedisCommand> cmds) {
    std::vector<RedisCommand> all;
    all.reserve(cmds.size() + 2);
    all.push_back(RedisCommand{"MULTI"});
    for (auto& c : cmds) all.push_back(std::move(c));
    all.push_back(RedisCommand{"EXEC"});
    auto replies = co_await do_exchange(std::move(owner), std::move(all));
    // MULTI's reply, then one QUEUED (or a queuing error) per command, then EXEC's reply.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) replies[i].throw_if_error();
    auto& exec = replies.back();
    exec.throw_if_error();
    if (exec.is_nil()) throw RedisError(RedisErrorKind::ExecAbort, "EXECABORT redis transaction was aborted");
    exec.as_array();  // throws a type error for anything but an array
    auto out = std::move(exec.items());
    for (const auto& r : out) r.throw_if_error();
    co_return out;
}

void set_int_option(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

void apply_tcp_options(int fd) {
    set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepaliveIdle.count()));
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepaliveInterval.count()));
    set_int_option(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepaliveCount);
    set_int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(kTcpUserTimeout.count()));
}

// Connects the core's socket to its address (no time limit here; the caller bounds it).
Task<void> connect_socket(std::shared_ptr<detail::ConnectionCore> core, HostLookup lookup) {
    auto& sock = core->socket;
    if (auto* unix_addr = std::get_if<UnixAddress>(&core->address)) {
        asio::local::stream_protocol::endpoint ep(unix_addr->path);
        asio::generic::stream_protocol::endpoint gep(ep);
        sock.open(gep.protocol());
        auto [ec] = co_await sock.async_connect(gep, asio::as_tuple(asio::use_awaitable));
        if (ec)
            throw RedisError::io(
                fmt::format("redis connection to {} failed: {}", display_address(core->address), ec.message()),
                to_std(ec));
        co_return;
    }
    const auto& tcp = std::get<TcpAddress>(core->address);
    std::vector<asio::ip::tcp::endpoint> endpoints;
    boost::system::error_code literal_ec;
    auto literal = asio::ip::make_address(tcp.host, literal_ec);
    if (!literal_ec) {
        endpoints.emplace_back(literal, tcp.port);
    } else {
        // getaddrinfo cannot be cancelled and Asio's async_resolve ignores per-operation
        // cancellation, so a stalled resolver would hold the opening past its limit: the lookup
        // runs on the blocking pool, whose awaiter gives up as soon as the limit cancels it.
        auto job = [lookup = std::move(lookup), host = tcp.host, port = tcp.port] { return lookup(host, port); };
        endpoints = co_await runtime::spawn_blocking(std::move(job));
    }
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : endpoints) {
        asio::generic::stream_protocol::endpoint gep(entry);
        boost::system::error_code ignored;
        if (sock.is_open()) sock.close(ignored);
        sock.open(gep.protocol());
        auto [ec] = co_await sock.async_connect(gep, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            apply_tcp_options(sock.native_handle());
            co_return;
        }
        last = ec;
    }
    throw RedisError::io(
        fmt::format("redis connection to {} failed: {}", display_address(core->address), last.message()),
        to_std(last));
}

Task<RedisConnection> open_unbounded(std::shared_ptr<ConnectionOwner> owner, RedisConnectionInfo info);

}  // namespace

bool RedisConnection::is_broken() const { return !owner_ || owner_->core->broken_flag.load(std::memory_order_acquire); }

const RedisAddress& RedisConnection::address() const { return owner_->core->address; }

int RedisConnection::native_handle() const { return owner_ ? owner_->core->fd.load() : -1; }

Task<RedisValue> RedisConnection::command(RedisCommand cmd) const { return do_command(owner_, std::move(cmd)); }

Task<std::vector<RedisValue>> RedisConnection::pipeline(std::vector<RedisCommand> cmds) const {
    return do_pipeline(owner_, std::move(cmds));
}

Task<std::vector<RedisValue>> RedisConnection::transaction(std::vector<RedisCommand> cmds) const {
    return do_transaction(owner_, std::move(cmds));
}

Task<std::vector<RedisValue>> RedisConnection::exchange(std::vector<RedisCommand> cmds) const {
    return do_exchange(owner_, std::move(cmds));
}

namespace {

// Connects, starts the reader and runs the handshake.
Task<RedisConnection> open_connection(ConnectionSettings settings, HostLookup lookup) {
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<detail::ConnectionCore>(ex, settings.address);
    auto owner = std::make_shared<ConnectionOwner>();
    owner->core = core;
    co_await connect_socket(core, std::move(lookup));
    core->fd.store(core->socket.native_handle());
    auto loop = detail::read_loop(core);
    asio::co_spawn(core->strand, std::move(loop), asio::detached);

    RedisConnection conn = co_await open_unbounded(owner, settings.redis);
    co_return conn;
}

}  // namespace

namespace detail {
struct ConnectionAccess {
    static RedisConnection make(std::shared_ptr<ConnectionOwner> owner) { return RedisConnection(std::move(owner)); }
};
}  // namespace detail

namespace {

Task<RedisConnection> open_unbounded(std::shared_ptr<ConnectionOwner> owner, RedisConnectionInfo info) {
    if (info.protocol != ProtocolVersion::Resp2)
        throw RedisError(RedisErrorKind::InvalidClientConfig,
                         "RESP3 is not supported: this Redis client speaks RESP2 only");
    std::vector<RedisCommand> hello;
    bool auth = info.password.has_value();
    if (auth) {
        RedisCommand a{"AUTH"};
        if (info.username) a.arg(*info.username);
        a.arg(*info.password);
        hello.push_back(std::move(a));
    }
    if (info.db != 0) hello.push_back(RedisCommand{"SELECT"}.arg(info.db));
    auto conn = detail::ConnectionAccess::make(owner);
    if (hello.empty()) co_return conn;
    auto replies = co_await conn.exchange(std::move(hello));
    std::size_t i = 0;
    if (auth) {
        const auto& r = replies[i++];
        if (r.is_error())
            throw RedisError(RedisErrorKind::AuthenticationFailed,
                             fmt::format("redis authentication failed: {}", r.text()));
    }
    if (info.db != 0) {
        const auto& r = replies[i++];
        if (r.is_error()) {
            auto e = RedisError::from_reply(r.text());
            throw RedisError(e.kind(), fmt::format("redis refused to select database {}: {}", info.db, r.text()));
        }
    }
    co_return conn;
}

}  // namespace

Task<RedisConnection> RedisConnection::open(ConnectionSettings settings) {
    return open(std::move(settings), OpenOptions{});
}

Task<RedisConnection> RedisConnection::open(ConnectionSettings settings, OpenOptions options) {
    auto where = display_address(settings.address);
    auto job = open_connection(std::move(settings), std::move(options.lookup));
    auto result = co_await runtime::run_for(options.limit, std::move(job));
    if (!result)
        throw RedisError::io(fmt::format("redis connection to {} did not open within {} ms", where,
                                         options.limit.count()),
                             std::make_error_code(std::errc::timed_out));
    co_return std::move(*result);
}

std::vector<asio::ip::tcp::endpoint> system_host_lookup(std::string host, std::uint16_t port) {
    asio::io_context ctx;
    asio::ip::tcp::resolver resolver(ctx);
    boost::system::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec)
        throw RedisError::io(fmt::format("redis connection to {} failed: cannot resolve host: {}",
                                         display_address(TcpAddress{host, port}), ec.message()),
                             to_std(ec));
    std::vector<asio::ip::tcp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
}

}  // namespace kestrum::metadata
