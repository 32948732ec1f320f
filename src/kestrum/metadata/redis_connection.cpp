#include "kestrum/metadata/redis_connection.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <hiredis/hiredis.h>

#include "kestrum/runtime/closed_with_context.hpp"
#include "kestrum/runtime/fork_stamp.hpp"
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

// The reply parser's object functions: each reply is built as a RedisValue straight from the
// parser's buffer, instead of hiredis building a reply tree of its own (an allocation and a copy
// per string) that would then be copied into a RedisValue and freed. An array's elements are
// placed in its item list, reserved for all of them before the first arrives, so an element's
// address holds while the parser fills it. The parser frees only a root it gives up on (an
// unfinished reply when it is freed); every element belongs to its root.
RedisValue* place_value(const redisReadTask* task, RedisValue value) noexcept {
    try {
        if (task->parent == nullptr) return new RedisValue(std::move(value));
        auto& items = static_cast<RedisValue*>(task->parent->obj)->items();
        items.push_back(std::move(value));
        return &items.back();
    } catch (const std::bad_alloc&) {
        return nullptr;  // the parser reports it as out of memory
    }
}

void* create_string_value(const redisReadTask* task, char* str, std::size_t len) noexcept {
    try {
        std::string text(str, len);
        switch (task->type) {
            case REDIS_REPLY_STATUS: return place_value(task, RedisValue::status(std::move(text)));
            case REDIS_REPLY_ERROR: return place_value(task, RedisValue::error(std::move(text)));
            default: return place_value(task, RedisValue::string(std::move(text)));
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* create_array_value(const redisReadTask* task, int elements) noexcept {
    try {
        std::vector<RedisValue> items;
        items.reserve(static_cast<std::size_t>(std::max(elements, 0)));
        return place_value(task, RedisValue::array(std::move(items)));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* create_integer_value(const redisReadTask* task, long long value) noexcept {
    return place_value(task, RedisValue::integer(value));
}

void* create_nil_value(const redisReadTask* task) noexcept { return place_value(task, RedisValue::nil()); }

void free_value(void* value) noexcept { delete static_cast<RedisValue*>(value); }

redisReplyObjectFunctions value_functions{create_string_value, create_array_value, create_integer_value,
                                          create_nil_value, free_value};

// How many bytes the reader loop hands the reply parser at a time: the parser's own threshold
// for moving what it has not parsed yet to the front of its buffer (see read_loop).
constexpr std::size_t kParserFeedPiece = 1024;

// A reply parser whose replies are RedisValues (taken with take_value).
redisReader* create_value_reader() { return redisReaderCreateWithFunctions(&value_functions); }

// The reply the parser handed over, owned from here on.
RedisValue take_value(void* raw) {
    std::unique_ptr<RedisValue> value(static_cast<RedisValue*>(raw));
    return std::move(*value);
}

// A point where a test holds a thread of the connection (to run another step in between, in a
// chosen order). Unset it costs an atomic load. Set and passed from any thread.
class ThreadPause {
public:
    void set(std::function<void()> pause) {
        std::lock_guard lock(mu_);
        pause_ = pause ? std::make_shared<const std::function<void()>>(std::move(pause)) : nullptr;
        set_.store(pause_ != nullptr, std::memory_order_release);
    }
    void pass() const {
        if (!set_.load(std::memory_order_acquire)) return;
        std::shared_ptr<const std::function<void()>> pause;
        {
            std::lock_guard lock(mu_);
            pause = pause_;
        }
        if (pause) (*pause)();
    }

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mu_;
    std::shared_ptr<const std::function<void()>> pause_;
};

// Never destroyed: a connection's thread may pass by while statics are torn down.
ThreadPause& direct_write_seam() {
    static auto* seam = new ThreadPause;
    return *seam;
}
ThreadPause& blocked_wake_seam() {
    static auto* seam = new ThreadPause;
    return *seam;
}

}  // namespace

void set_direct_write_pause_for_testing(std::function<void()> pause) { direct_write_seam().set(std::move(pause)); }
void set_blocked_wake_pause_for_testing(std::function<void()> pause) { blocked_wake_seam().set(std::move(pause)); }

namespace detail {

using Waiter = asio::any_completion_handler<void(boost::system::error_code)>;

// A thread blocked in send_blocking. Woken once, by whoever finishes its group (the reader, a
// failure), after the core's mutex is released; the caller may have given up waiting by then,
// so the waker holds it by a handle of its own. A bare futex word: the waker stores and wakes
// with one call, and the sleeper sleeps with one call until then or its deadline.
struct BlockedCaller {
    std::atomic<std::uint32_t> woken{0};

    void wake() {
        woken.store(1, std::memory_order_release);
        ::syscall(SYS_futex, &woken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    // Whether it was woken before `deadline`.
    bool wait_until(runtime::Deadline deadline) {
        timespec at{};
        const bool bounded = deadline != runtime::Deadline::max();
        if (bounded) {
            // The steady clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
            // A deadline before the clock's epoch has passed: a negative time is refused
            // (EINVAL), which would leave this loop spinning until the replies came.
            const auto ns = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count());
            at.tv_sec = static_cast<time_t>(ns / 1000000000);
            at.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        while (woken.load(std::memory_order_acquire) == 0) {
            const auto rc = ::syscall(SYS_futex, &woken, FUTEX_WAIT_BITSET_PRIVATE, 0, bounded ? &at : nullptr,
                                      nullptr, FUTEX_BITSET_MATCH_ANY);
            if (rc != 0 && errno == ETIMEDOUT) return woken.load(std::memory_order_acquire) != 0;
        }
        return true;
    }
};

// One caller's command group waiting for its replies. Guarded by the core's mutex until
// `finished` is set; from then on only the waiter reads the result fields, and the reader only
// counts the group's late replies.
struct Group {
    std::size_t expected = 0;
    std::size_t received = 0;
    runtime::Deadline deadline = runtime::Deadline::max();
    bool sent = false;      // its bytes were handed to a write: a failure from now on leaves its outcome unknown
    bool finished = false;  // its waiter was completed (answer, failure, deadline or cancellation)
    bool deadline_passed = false;
    std::vector<RedisValue> replies;
    std::optional<RedisError> error;
    std::optional<Waiter> waiter;
    runtime::Executor waiter_executor;
    // Set instead of `waiter` when the caller is a thread blocked in send_blocking.
    std::shared_ptr<BlockedCaller> blocked;
};

// A waiter to resume once the core's mutex is released: a coroutine's handler with its
// executor, or a blocked thread.
struct Completion {
    Waiter waiter;
    runtime::Executor executor;
    boost::system::error_code ec;
    std::shared_ptr<BlockedCaller> blocked;
};
using Completions = std::vector<Completion>;

// Resumes waiters: a blocked thread is woken directly; of the coroutines, the last one on this
// thread when `inline_last` (where the caller's executor allows it), the others through their
// executors.
void resume(Completions& done, bool inline_last) {
    for (std::size_t i = 0; i < done.size(); ++i) {
        auto& c = done[i];
        if (c.blocked) {
            blocked_wake_seam().pass();
            c.blocked->wake();
            continue;
        }
        auto job = [w = std::move(c.waiter), ec = c.ec]() mutable { std::move(w)(ec); };
        if (inline_last && i + 1 == done.size()) asio::dispatch(c.executor, std::move(job));
        else asio::post(c.executor, std::move(job));
    }
    done.clear();
}

// The reader's form: a reply handed to a caller on another thread than the reader's is
// counted (runtime::off_context_connection_steps), so tests can tell that callers were
// answered on the thread that read their reply.
void resume_from_reader(Completions& done) {
    for (const auto& c : done) {
        if (!c.blocked) runtime::note_connection_step(c.executor);
    }
    resume(done, true);
}

// Bytes of a group not yet written: a shared encoded buffer from `offset` on.
struct Chunk {
    std::shared_ptr<const std::string> bytes;
    std::size_t offset = 0;
    std::shared_ptr<Group> group;
};

// The socket and its queues. `mu` guards the queues, the groups and the broken state; the
// socket object, the reply parser, the timer and the write in flight belong to `strand`. A
// caller writes directly to the descriptor while no other write is in flight and the
// connection is not broken; it makes the system call without `mu` (the reader takes `mu` for
// every reply and must not wait for a send), having claimed the socket under it
// (`write_active`, `writing_here`). The socket is closed only once it is marked broken under
// `mu` and no caller is in such a call.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore>, runtime::ClosedWithContext {
    ConnectionCore(runtime::Executor ex, RedisAddress addr)
        : strand(runtime::caller_strand(ex)),
          socket(strand),
          timer(strand),
          address(std::move(addr)),
          reader(create_value_reader()) {}
    ~ConnectionCore() {
        if (reader) redisReaderFree(reader);
    }

    runtime::Executor strand;
    asio::generic::stream_protocol::socket socket;
    asio::steady_timer timer;
    RedisAddress address;
    // Set while the connection opens, before the core is shared; read-only afterwards: the
    // handshake and the server's address as connected, for a caller thread's own socket.
    RedisConnectionInfo info;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    redisReader* reader;
    std::array<char, 16384> readbuf{};
    std::vector<Chunk> writing;                       // strand: the chunks of the write in flight
    std::vector<asio::const_buffer> write_buffers;    // strand: their buffers

    std::mutex mu;
    int descriptor = -1;                   // the socket, for direct writes
    std::deque<std::shared_ptr<Group>> pending;  // written (or queued to be), oldest first
    std::deque<Chunk> queued;              // bytes waiting for a write, oldest first
    bool write_active = false;             // a write is in flight; callers queue behind it
    bool writing_here = false;             // that write is a caller's system call, made without `mu`
    std::size_t holds = 0;                 // live WriteHolds: callers queue, the last release writes
    bool timer_active = false;             // the timer is set for `timer_expiry`
    runtime::Deadline timer_expiry{};
    std::optional<RedisError> broken;

    std::atomic<bool> broken_flag{false};
    std::atomic<int> fd{-1};

    // Queues `group` with its bytes and writes them. Completes the group's waiter at once
    // (through its executor) when the connection is broken.
    void submit(std::shared_ptr<Group> group, std::shared_ptr<const std::string> bytes) {
        Completions done;
        {
            std::unique_lock lock(mu);
            if (broken) {
                group->finished = true;
                group->error = *broken;
                done.push_back(take_waiter(*group, {}));
            } else {
                pending.push_back(group);
                if (group->deadline != runtime::Deadline::max()) watch_deadline_locked(group->deadline);
                queued.push_back(Chunk{std::move(bytes), 0, std::move(group)});
                write_queued(lock, done);
            }
        }
        resume(done, false);
    }

    static Completion take_waiter(Group& g, boost::system::error_code ec) {
        if (g.blocked) return Completion{Waiter(), runtime::Executor(), ec, std::move(g.blocked)};
        Completion c{std::move(*g.waiter), std::move(g.waiter_executor), ec, nullptr};
        g.waiter.reset();
        return c;
    }

    // Writes the queued chunks on this thread in one gathered write, unless a write is in
    // flight (it takes them when it ends) or a hold holds them back (its end writes them).
    // `lock` holds `mu` and is released for the system call only: meanwhile the chunks stay at
    // the front of the queue, other callers queue behind them as behind any write in flight,
    // and a failure leaves the socket open for this call to close. What the socket does not
    // take at once goes to an asynchronous write on the strand.
    void write_queued(std::unique_lock<std::mutex>& lock, Completions& done) {
        if (write_active || holds > 0 || broken || queued.empty()) return;
        std::array<iovec, 64> parts{};
        // The bytes are held here for the call: a failure meanwhile drops the queue, and a
        // request's own holder may be gone by then.
        std::array<std::shared_ptr<const std::string>, 64> held;
        std::size_t count = 0;
        for (auto& c : queued) {
            if (count == parts.size()) break;
            c.group->sent = true;
            held[count] = c.bytes;
            parts[count++] = iovec{const_cast<char*>(c.bytes->data()) + c.offset, c.bytes->size() - c.offset};
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        write_active = true;
        writing_here = true;
        const int socket_fd = descriptor;
        lock.unlock();
        direct_write_seam().pass();
        const auto n = ::sendmsg(socket_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int err = n < 0 ? errno : 0;
        lock.lock();
        writing_here = false;
        if (broken) {
            // Failed meanwhile: the queue is gone, and the socket waited for this call to end.
            write_active = false;
            close_socket_later();
            return;
        }
        if (n < 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
            write_active = false;
            auto code = std::error_code(err, std::system_category());
            fail_locked(RedisError::io(fmt::format("redis connection to {} failed while writing: {}",
                                                   display_address(address), code.message()),
                                       code),
                        done);
            return;
        }
        auto written = n > 0 ? static_cast<std::size_t>(n) : 0;
        while (written > 0) {
            auto& front = queued.front();
            const auto rest = front.bytes->size() - front.offset;
            if (written < rest) {
                front.offset += written;
                break;
            }
            written -= rest;
            queued.pop_front();
        }
        if (queued.empty()) {
            write_active = false;
            return;
        }
        asio::post(strand, [self = shared_from_this()] { self->start_write(); });
    }

    void hold() {
        std::lock_guard lock(mu);
        ++holds;
    }

    // Ends one hold; the last one writes what it held back.
    void release_hold() {
        Completions done;
        {
            std::unique_lock lock(mu);
            --holds;
            write_queued(lock, done);
        }
        resume(done, false);
    }

    // Strand: writes every queued chunk in one gathered write.
    void start_write() {
        {
            std::lock_guard lock(mu);
            if (broken) {
                write_active = false;
                queued.clear();
                return;
            }
            writing.assign(std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
            queued.clear();
            for (auto& c : writing) c.group->sent = true;
        }
        write_buffers.clear();
        for (const auto& c : writing) write_buffers.push_back(asio::buffer(*c.bytes) + c.offset);
        auto done = [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_written(ec); };
        asio::async_write(socket, write_buffers, asio::bind_executor(strand, std::move(done)));
    }

    void on_written(boost::system::error_code ec) {
        writing.clear();
        write_buffers.clear();
        Completions done;
        bool more = false;
        {
            std::lock_guard lock(mu);
            if (ec) {
                fail_locked(RedisError::io(fmt::format("redis connection to {} failed while writing: {}",
                                                       display_address(address), ec.message()),
                                           to_std(ec)),
                            done);
            } else if (!broken && !queued.empty()) {
                more = true;
            } else {
                write_active = false;
            }
        }
        resume(done, false);
        if (more) start_write();
    }

    // Sets the timer for `deadline` unless it is set for an earlier one already.
    void watch_deadline_locked(runtime::Deadline deadline) {
        if (timer_active && timer_expiry <= deadline) return;
        timer_active = true;
        timer_expiry = deadline;
        asio::post(strand, [self = shared_from_this()] { self->arm_timer(); });
    }

    // Strand: (re)starts the timer for the earliest deadline being watched.
    void arm_timer() {
        runtime::Deadline at;
        {
            std::lock_guard lock(mu);
            if (!timer_active || broken) return;
            at = timer_expiry;
        }
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this(), at](boost::system::error_code ec) {
            if (!ec) self->on_timer(at);
        });
    }

    // Strand: gives up every group whose deadline has passed and watches the next deadline.
    void on_timer(runtime::Deadline fired_for) {
        Completions done;
        bool rearm = false;
        {
            std::lock_guard lock(mu);
            // A later arm_timer moved the timer: that wait is the one in charge.
            if (broken || !timer_active || timer_expiry != fired_for) return;
            auto now = runtime::Clock::now();
            auto next = runtime::Deadline::max();
            for (auto& g : pending) {
                if (g->finished || g->deadline == runtime::Deadline::max()) continue;
                if (g->deadline <= now) {
                    g->finished = true;
                    g->deadline_passed = true;
                    done.push_back(take_waiter(*g, {}));
                } else if (g->deadline < next) {
                    next = g->deadline;
                }
            }
            timer_active = next != runtime::Deadline::max();
            timer_expiry = next;
            rearm = timer_active;
        }
        resume(done, false);
        if (rearm) arm_timer();
    }

    // Fails every waiting group with `e` and closes the socket on the strand (first failure
    // wins). The waiters go into `done`, to be resumed once `mu` is released.
    void fail_locked(RedisError e, Completions& done) {
        if (broken) return;
        broken = e;
        broken_flag.store(true, std::memory_order_release);
        for (auto& g : pending) {
            if (g->finished) continue;
            g->finished = true;
            g->error = g->sent ? e.with_outcome_unknown() : e;
            done.push_back(take_waiter(*g, {}));
        }
        pending.clear();
        queued.clear();
        descriptor = -1;
        timer_active = false;
        // A caller in a system call on the descriptor closes the socket when the call is done.
        if (!writing_here) close_socket_later();
    }

    // Closes the socket and stops the timer on the strand.
    void close_socket_later() {
        asio::post(strand, [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->socket.close(ignored);
            self->timer.cancel();
            self->fd.store(-1);
        });
    }

    void fail(RedisError e) {
        Completions done;
        {
            std::lock_guard lock(mu);
            fail_locked(std::move(e), done);
        }
        resume(done, false);
    }

    // Strand: hands parsed replies to their groups in order.
    void deliver(std::vector<RedisValue>& values) {
        Completions done;
        {
            std::lock_guard lock(mu);
            for (auto& v : values) {
                if (broken) break;
                if (pending.empty()) {
                    fail_locked(RedisError(RedisErrorKind::Protocol,
                                           fmt::format("redis connection to {} received a reply nobody asked for: {}",
                                                       display_address(address), v.debug())),
                                done);
                    break;
                }
                auto& g = *pending.front();
                ++g.received;
                if (!g.finished) g.replies.push_back(std::move(v));
                if (g.received == g.expected) {
                    if (!g.finished) {
                        g.finished = true;
                        done.push_back(take_waiter(g, {}));
                    }
                    pending.pop_front();
                }
            }
        }
        values.clear();
        resume_from_reader(done);
    }

    // A blocked caller whose deadline passed: its group is given up (its replies will be
    // dropped) unless it was finished meanwhile, whose outcome then stands. Nobody is woken.
    void give_up_blocked(Group& g) {
        std::lock_guard lock(mu);
        if (g.finished) return;
        g.finished = true;
        g.deadline_passed = true;
        g.blocked.reset();
    }

    // A waiter that stopped waiting: its group is given up, its replies will be dropped.
    void abandon(const std::shared_ptr<Group>& g) {
        Completions done;
        {
            std::lock_guard lock(mu);
            if (g->finished) return;
            g->finished = true;
            done.push_back(take_waiter(*g, asio::error::operation_aborted));
        }
        resume(done, false);
    }

    bool behind_given_up_work() {
        std::lock_guard lock(mu);
        return std::any_of(pending.begin(), pending.end(),
                           [](const std::shared_ptr<Group>& g) { return g->finished && g->received < g->expected; });
    }

    void close() { fail(RedisError::io("redis connection was closed")); }

    // The runtime ends: the requests still waiting are failed, so that their coroutines,
    // which hold this connection, are resumed or dropped rather than kept for ever.
    void close_with_context() override { close(); }
};

Task<void> read_loop(std::shared_ptr<ConnectionCore> self) {
    std::vector<RedisValue> values;
    for (;;) {
        auto buffer = asio::buffer(self->readbuf);
        auto [ec, n] = co_await self->socket.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
        if (self->broken_flag.load(std::memory_order_acquire)) co_return;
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
        // The parser gets the bytes a piece at a time, and gives the replies complete after each
        // piece. Once it has parsed 1 KiB it moves the bytes it has not parsed yet to the front
        // of its buffer, after every reply: fed all 16 KiB at once, a read of small replies (a
        // batch of records) would be moved about ten times over; fed 1 KiB at a time, only the
        // part of the reply that straddles a piece moves.
        for (std::size_t fed = 0; fed < n;) {
            const std::size_t piece = std::min(kParserFeedPiece, n - fed);
            if (redisReaderFeed(self->reader, self->readbuf.data() + fed, piece) != REDIS_OK) {
                self->deliver(values);
                self->fail(RedisError(RedisErrorKind::Protocol,
                                      fmt::format("redis protocol error: {}", self->reader->errstr)));
                co_return;
            }
            fed += piece;
            for (;;) {
                void* raw = nullptr;
                if (redisReaderGetReply(self->reader, &raw) != REDIS_OK) {
                    self->deliver(values);
                    self->fail(RedisError(RedisErrorKind::Protocol,
                                          fmt::format("redis protocol error: {}", self->reader->errstr)));
                    co_return;
                }
                if (!raw) break;
                values.push_back(take_value(raw));
            }
        }
        self->deliver(values);
        if (self->broken_flag.load(std::memory_order_acquire)) co_return;
    }
}

// The handle's shared part: closes the connection when the last handle goes.
struct ConnectionOwner {
    std::shared_ptr<ConnectionCore> core;
    ~ConnectionOwner() {
        if (core) core->close();
    }
};

// Parks the caller until `group` is finished; a cancellation abandons the group.
Task<void> wait_for_group(std::shared_ptr<ConnectionCore> core, std::shared_ptr<Group> group,
                          std::shared_ptr<const std::string> bytes) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [core, group, bytes](auto handler) mutable {
            // The cancellation handler goes in first: once submitted, the group may finish and
            // resume the caller on another thread at once, which frees this lambda.
            auto slot = asio::get_associated_cancellation_slot(handler);
            group->waiter_executor = asio::get_associated_executor(handler);
            group->waiter.emplace(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([wcore = std::weak_ptr<ConnectionCore>(core),
                             wgroup = std::weak_ptr<Group>(group)](asio::cancellation_type) {
                    auto c = wcore.lock();
                    auto g = wgroup.lock();
                    if (c && g) c->abandon(g);
                });
            }
            auto c = std::move(core);
            c->submit(std::move(group), std::move(bytes));
        },
        asio::use_awaitable);
}

}  // namespace detail

namespace {

using detail::ConnectionOwner;
using detail::Group;

Task<std::vector<RedisValue>> do_send(std::shared_ptr<ConnectionOwner> owner, RedisRequest request,
                                      runtime::Deadline deadline) {
    if (request.empty()) co_return std::vector<RedisValue>{};
    auto core = owner->core;
    if (core->broken_flag.load(std::memory_order_acquire))
        throw RedisError::io(fmt::format("redis connection to {} is closed", display_address(core->address)),
                             std::make_error_code(std::errc::not_connected));
    auto group = std::make_shared<Group>();
    group->expected = request.size();
    group->deadline = deadline;
    group->replies.reserve(request.size());
    auto wait = detail::wait_for_group(std::move(core), group, request.buffer());
    co_await std::move(wait);
    if (group->deadline_passed) throw RedisDeadlinePassed();
    if (group->error) throw *group->error;
    co_return std::move(group->replies);
}

Task<std::vector<RedisValue>> do_exchange(std::shared_ptr<ConnectionOwner> owner, std::vector<RedisCommand> cmds) {
    auto replies = co_await do_send(std::move(owner), RedisRequest(cmds), runtime::Deadline::max());
    co_return replies;
}

Task<RedisValue> do_command(std::shared_ptr<ConnectionOwner> owner, RedisCommand cmd) {
    auto replies = co_await do_send(std::move(owner), RedisRequest(cmd), runtime::Deadline::max());
    replies.front().throw_if_error();
    co_return std::move(replies.front());
}

Task<std::vector<RedisValue>> do_pipeline(std::shared_ptr<ConnectionOwner> owner, std::vector<RedisCommand> cmds) {
    auto replies = co_await do_send(std::move(owner), RedisRequest(cmds), runtime::Deadline::max());
    for (const auto& r : replies) r.throw_if_error();
    co_return replies;
}

Task<std::vector<RedisValue>> do_transaction(std::shared_ptr<ConnectionOwner> owner,
                                             std::vector<RedisCommand> cmds) {
    auto replies = co_await do_send(std::move(owner), transaction_request(cmds), runtime::Deadline::max());
    co_return transaction_replies(std::move(replies));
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

bool RedisConnection::behind_given_up_work() const { return owner_ && owner_->core->behind_given_up_work(); }

const RedisAddress& RedisConnection::address() const { return owner_->core->address; }

int RedisConnection::native_handle() const { return owner_ ? owner_->core->fd.load() : -1; }

runtime::Executor RedisConnection::executor() const { return owner_->core->strand; }

WriteHold RedisConnection::hold_writes() const {
    if (!owner_) return WriteHold();
    owner_->core->hold();
    return WriteHold(owner_->core);
}

WriteHold& WriteHold::operator=(WriteHold&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

void WriteHold::release() {
    if (auto core = std::move(core_)) core->release_hold();
}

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

Task<std::vector<RedisValue>> RedisConnection::send(RedisRequest request) const {
    return do_send(owner_, std::move(request), runtime::Deadline::max());
}

Task<std::vector<RedisValue>> RedisConnection::send(RedisRequest request, runtime::Deadline deadline) const {
    return do_send(owner_, std::move(request), deadline);
}

std::vector<RedisValue> RedisConnection::send_blocking(RedisRequest request, runtime::Deadline deadline) const {
    if (runtime::on_runtime_thread()) {
        fatal("RedisConnection::send_blocking called on a runtime thread: the reader that answers may need this "
              "thread; co_await send() instead");
    }
    if (request.empty()) return {};
    const auto& core = owner_->core;
    if (core->broken_flag.load(std::memory_order_acquire))
        throw RedisError::io(fmt::format("redis connection to {} is closed", display_address(core->address)),
                             std::make_error_code(std::errc::not_connected));
    auto group = std::make_shared<Group>();
    group->expected = request.size();
    group->replies.reserve(request.size());
    // The group carries no deadline of its own: this thread watches it, so the connection's timer
    // (on its context) takes no part in the exchange.
    auto blocked = std::make_shared<detail::BlockedCaller>();
    group->blocked = blocked;
    core->submit(group, request.buffer());
    if (!blocked->wait_until(deadline)) core->give_up_blocked(*group);
    if (group->deadline_passed) throw RedisDeadlinePassed();
    if (group->error) throw *group->error;
    return std::move(group->replies);
}

namespace {

// The handshake of a connection: AUTH (user name and password, or the password alone) and
// SELECT for a database other than 0.
std::vector<RedisCommand> handshake_commands(const RedisConnectionInfo& info) {
    std::vector<RedisCommand> hello;
    if (info.password) {
        RedisCommand a{"AUTH"};
        if (info.username) a.arg(*info.username);
        a.arg(*info.password);
        hello.push_back(std::move(a));
    }
    if (info.db != 0) hello.push_back(RedisCommand{"SELECT"}.arg(info.db));
    return hello;
}

// ---- A caller thread's own socket to a connection's server ----

// Waits until `fd` is ready for `events` or `deadline` passes (false then).
bool wait_ready(int fd, short events, runtime::Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        timespec wait{};
        const bool bounded = deadline != runtime::Deadline::max();
        if (bounded) {
            const auto left = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - runtime::Clock::now()).count());
            wait.tv_sec = static_cast<time_t>(left / 1000000000);
            wait.tv_nsec = static_cast<long>(left % 1000000000);
        }
        const int rc = ::ppoll(&p, 1, bounded ? &wait : nullptr, nullptr);
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return true;  // the next system call reports the error
    }
}

// A socket of one thread outside the runtime to the server of one connection (its core), so
// that thread writes its requests and reads their replies itself: an exchange then wakes it
// once, as a plain blocking client is woken, and the connection's context takes no part. Used
// by one thread only; dropped on any failure, and whenever its connection broke or is gone.
struct ThreadSocket {
    std::weak_ptr<detail::ConnectionCore> core;
    // Tells a socket inherited through fork() without a system call per request.
    runtime::ForkStamp made_in;
    int fd = -1;
    redisReader* reader = nullptr;
    std::array<char, 16384> buffer{};

    ThreadSocket() = default;
    ThreadSocket(const ThreadSocket&) = delete;
    ThreadSocket& operator=(const ThreadSocket&) = delete;
    ~ThreadSocket() {
        if (fd >= 0) ::close(fd);
        if (reader) redisReaderFree(reader);
    }

    // Writes `bytes` and reads `expected` replies, all before `deadline`. Throws
    // RedisDeadlinePassed, or RedisError: Io (outcome unknown once a byte was written) or
    // Protocol; after a throw the socket is of no further use.
    std::vector<RedisValue> exchange(const std::string& bytes, std::size_t expected, runtime::Deadline deadline,
                                     const RedisAddress& address) {
        std::vector<RedisValue> replies;
        replies.reserve(expected);
        const Stage stage{&bytes, expected};
        exchange(std::span<const Stage>(&stage, 1), deadline, address,
                 [&replies](std::size_t, RedisValue reply) { replies.push_back(std::move(reply)); });
        return replies;
    }

    // A request of a staged exchange: its bytes and the number of its replies.
    struct Stage {
        const std::string* bytes = nullptr;
        std::size_t expected = 0;
    };

    // exchange of the stages' requests in turn, all before `deadline`: the first written at
    // once, each later one as soon as the replies of the one before are all read and before
    // those go to `sink` (numbered across the stages), so the server runs it while the sink
    // works. Throws as exchange does (what the sink throws as it is).
    void exchange(std::span<const Stage> stages, runtime::Deadline deadline, const RedisAddress& address,
                  const RedisConnection::ReplySink& sink) {
        bool wrote = false;
        const auto io_failure = [&](const char* what, int err) {
            auto e = RedisError::io(fmt::format("redis connection to {} failed while {}: {}", display_address(address),
                                                what, std::error_code(err, std::system_category()).message()),
                                    std::error_code(err, std::system_category()));
            return wrote ? e.with_outcome_unknown() : e;
        };
        const auto write = [&](const std::string& bytes) {
            std::size_t written = 0;
            while (written < bytes.size()) {
                const auto n =
                    ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    wrote = true;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (!wait_ready(fd, POLLOUT, deadline)) throw RedisDeadlinePassed();
                    continue;
                }
                throw io_failure("writing", n < 0 ? errno : EPIPE);
            }
        };
        direct_write_seam().pass();
        if (stages.empty()) return;
        write(*stages.front().bytes);
        std::vector<RedisValue> replies;
        std::size_t index = 0;
        for (std::size_t s = 0; s < stages.size(); ++s) {
            replies.clear();
            replies.reserve(stages[s].expected);
            // The server cannot have answered by the time the send returns: the first read waits
            // for the reply instead of trying a read that finds nothing.
            bool wait_first = true;
            while (replies.size() < stages[s].expected) {
                void* raw = nullptr;
                if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
                    throw RedisError(RedisErrorKind::Protocol,
                                     fmt::format("redis protocol error: {}", reader->errstr));
                }
                if (raw) {
                    replies.push_back(take_value(raw));
                    continue;
                }
                if (std::exchange(wait_first, false) && !wait_ready(fd, POLLIN, deadline)) throw RedisDeadlinePassed();
                const auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    if (redisReaderFeed(reader, buffer.data(), static_cast<std::size_t>(n)) != REDIS_OK) {
                        throw RedisError(RedisErrorKind::Protocol,
                                         fmt::format("redis protocol error: {}", reader->errstr));
                    }
                    continue;
                }
                if (n == 0) throw io_failure("reading", ECONNRESET).with_outcome_unknown();
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!wait_ready(fd, POLLIN, deadline)) throw RedisDeadlinePassed();
                    continue;
                }
                throw io_failure("reading", errno).with_outcome_unknown();
            }
            if (s + 1 < stages.size()) write(*stages[s + 1].bytes);
            for (auto& reply : replies) sink(index++, std::move(reply));
        }
    }
};

// Opens a thread's socket to `core`'s server (the address it is connected to) and runs the
// connection's handshake on it, within `deadline` and the connect limit. None when that fails:
// the caller then goes through the connection itself, which reports any real fault.
std::unique_ptr<ThreadSocket> open_thread_socket(const std::shared_ptr<detail::ConnectionCore>& core,
                                                 runtime::Deadline deadline) {
    if (core->peer_len == 0) return nullptr;
    deadline = std::min(deadline, runtime::deadline_after(kConnectTimeout));
    auto own = std::make_unique<ThreadSocket>();
    own->core = core;
    const auto family = core->peer.ss_family;
    own->fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (own->fd < 0) return nullptr;
    if (::connect(own->fd, reinterpret_cast<const sockaddr*>(&core->peer), core->peer_len) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return nullptr;
        if (!wait_ready(own->fd, POLLOUT, deadline)) return nullptr;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(own->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return nullptr;
    }
    if (family == AF_INET || family == AF_INET6) apply_tcp_options(own->fd);
    own->reader = create_value_reader();
    if (!own->reader) return nullptr;
    const auto hello = handshake_commands(core->info);
    if (hello.empty()) return own;
    try {
        RedisRequest request(hello);
        for (const auto& r : own->exchange(*request.buffer(), request.size(), deadline, core->address)) {
            if (r.is_error()) return nullptr;
        }
    } catch (const RedisError&) {
        return nullptr;
    } catch (const RedisDeadlinePassed&) {
        return nullptr;
    }
    return own;
}

// The calling thread's sockets, one per connection it has sent through; those of connections
// gone or broken are dropped as the thread comes back.
thread_local std::vector<std::unique_ptr<ThreadSocket>> t_thread_sockets;

// The calling thread's socket to `core`'s server, opened when it has none; none when it cannot
// be opened.
ThreadSocket* thread_socket_for(const std::shared_ptr<detail::ConnectionCore>& core, runtime::Deadline deadline) {
    auto& sockets = t_thread_sockets;
    ThreadSocket* found = nullptr;
    std::erase_if(sockets, [&](const std::unique_ptr<ThreadSocket>& s) {
        // A socket inherited from the process this one was forked from is its parent's.
        if (s->made_in.forked_away()) {
            ::close(std::exchange(s->fd, -1));
            return true;
        }
        auto live = s->core.lock();
        if (!live || live->broken_flag.load(std::memory_order_acquire)) return true;
        if (live.get() == core.get()) found = s.get();
        return false;
    });
    if (found) return found;
    auto opened = open_thread_socket(core, deadline);
    if (!opened) return nullptr;
    sockets.push_back(std::move(opened));
    return sockets.back().get();
}

void drop_thread_socket(const ThreadSocket* socket) {
    std::erase_if(t_thread_sockets, [&](const std::unique_ptr<ThreadSocket>& s) { return s.get() == socket; });
}

}  // namespace

std::vector<RedisValue> RedisConnection::send_from_thread(RedisRequest request, runtime::Deadline deadline) const {
    std::vector<RedisValue> replies;
    replies.reserve(request.size());
    std::vector<RedisRequest> stages;
    stages.push_back(std::move(request));
    send_from_thread(std::move(stages), deadline,
                     [&replies](std::size_t, RedisValue reply) { replies.push_back(std::move(reply)); });
    return replies;
}

void RedisConnection::send_from_thread(std::vector<RedisRequest> stages, runtime::Deadline deadline,
                                       const ReplySink& sink) const {
    if (runtime::on_runtime_thread()) {
        fatal("RedisConnection::send_from_thread called on a runtime thread; co_await send() instead");
    }
    std::erase_if(stages, [](const RedisRequest& r) { return r.empty(); });
    if (stages.empty()) return;
    const auto& core = owner_->core;
    if (core->broken_flag.load(std::memory_order_acquire))
        throw RedisError::io(fmt::format("redis connection to {} is closed", display_address(core->address)),
                             std::make_error_code(std::errc::not_connected));
    if (runtime::Clock::now() >= deadline) throw RedisDeadlinePassed();
    auto* own = thread_socket_for(core, deadline);
    if (!own) {
        std::size_t index = 0;
        for (auto& stage : stages) {
            for (auto& reply : send_blocking(std::move(stage), deadline)) sink(index++, std::move(reply));
        }
        return;
    }
    std::vector<ThreadSocket::Stage> parts;
    parts.reserve(stages.size());
    for (const auto& stage : stages) parts.push_back({stage.buffer().get(), stage.size()});
    try {
        own->exchange(parts, deadline, core->address, sink);
    } catch (...) {
        // A failed or abandoned exchange may leave replies on the way: the socket goes.
        drop_thread_socket(own);
        throw;
    }
}

namespace {

// Connects, starts the reader and runs the handshake.
Task<RedisConnection> open_connection(ConnectionSettings settings, HostLookup lookup) {
    auto ex = co_await asio::this_coro::executor;
    auto core = std::make_shared<detail::ConnectionCore>(ex, settings.address);
    runtime::close_with_context(core->strand, core);
    auto owner = std::make_shared<ConnectionOwner>();
    owner->core = core;
    co_await connect_socket(core, std::move(lookup));
    core->fd.store(core->socket.native_handle());
    core->descriptor = core->socket.native_handle();  // nothing else touches the core yet
    core->info = settings.redis;
    core->peer_len = sizeof core->peer;
    if (::getpeername(core->descriptor, reinterpret_cast<sockaddr*>(&core->peer), &core->peer_len) != 0) {
        core->peer_len = 0;
    }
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
    auto hello = handshake_commands(info);
    const bool auth = info.password.has_value();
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
